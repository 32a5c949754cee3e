// The floor for one sampler iteration: the same chain as one flat loop over raw
// buffers, doing only the work an iteration cannot avoid.
//
// Per iteration: 2p + 3 variates from R's generator (p normals, a chi-square
// and a uniform for the t step; p normals and a uniform for the walk), two
// triangular products R'z, two log posteriors (each an S beta and an X beta
// dgemv plus one pass over the observations), one forward solve for the t
// proposal's kernel and, after an accepted walk step, the kernel at the new
// state (the next t step needs it). No per-observation score is formed, no
// draws are stored and no interrupt is polled. A walk factor that is not
// finite and positive switches the walk off, as in the sampler: the
// iteration is then the t step alone, p + 2 variates and one log posterior.
//
// With `with_score` the pass also writes each observation's weighted score,
// as the module's likelihood kernel does (the sampler never reads it); the
// bench script uses that variant to attribute the difference.
//
// The per-observation terms use the module's parenthesisation, so the chain
// makes the same accept/reject decisions as the compiled sampler from the same
// seed; the bench script checks that before it times anything.
#define USE_FC_LEN_T
#include <Rcpp.h>
#include <R_ext/BLAS.h>
#include <Rmath.h>
#ifndef FCONE
#define FCONE
#endif

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

inline void gemv_n(const double* a, int m, int n, const double* x, double* y) {
    const double one = 1.0;
    const double zero = 0.0;
    const int inc = 1;
    F77_CALL(dgemv)("N", &m, &n, &one, a, &m, x, &inc, &zero, y, &inc FCONE);
}

inline bool is_finite(double x) { return std::fabs(x) <= 1.7976931348623157e308; }

// The binomial term's two pieces, written as the module writes them so that
// they round alike: log(1 + exp(u)) without overflow, and the logistic
// function through the branch whose exp cannot overflow.
inline double softplus(double u) { return std::max(u, 0.0) + std::log1p(std::exp(-std::fabs(u))); }

inline double logistic(double u) {
    if (u >= 0.0) return 1.0 / (std::exp(-u) + 1.0);
    const double eu = std::exp(u);
    return eu / (eu + 1.0);
}

struct Data {
    const double* X;
    const double* S;
    const double* y;
    const double* w;
    const double* off;
    int n;
    int p;
    int family;  // 0 gaussian, 1 poisson, 2 binomial
    double scale;
    double* sb;
    double* eta;
    double* score;  // written only by log_posterior<true>
};

template <bool WithScore>
double log_posterior(const Data& d, const double* b) {
    gemv_n(d.S, d.p, d.p, b, d.sb);
    double q = 0.0;
    for (int i = 0; i < d.p; ++i) q += d.sb[i] * b[i];

    gemv_n(d.X, d.n, d.p, b, d.eta);
    double ll = 0.0;
    const double scale = d.scale;
    if (d.family == 0) {
        for (int i = 0; i < d.n; ++i) {
            const double wi = d.w[i];
            if (wi == 0.0) {
                if (WithScore) d.score[i] = 0.0;
                continue;
            }
            const double r = d.y[i] - (d.eta[i] + d.off[i]);
            ll += ((-r * r) / (2.0 * scale)) * wi;
            if (WithScore) d.score[i] = (r / scale) * wi;
        }
    } else if (d.family == 1) {
        for (int i = 0; i < d.n; ++i) {
            const double wi = d.w[i];
            if (wi == 0.0) {
                if (WithScore) d.score[i] = 0.0;
                continue;
            }
            const double e = d.eta[i] + d.off[i];
            const double mu = std::exp(e);
            ll += ((d.y[i] * e - mu) / scale) * wi;
            if (WithScore) d.score[i] = ((d.y[i] - mu) / scale) * wi;
        }
    } else {
        for (int i = 0; i < d.n; ++i) {
            const double wi = d.w[i];
            if (wi == 0.0) {
                if (WithScore) d.score[i] = 0.0;
                continue;
            }
            const double e = d.eta[i] + d.off[i];
            ll += ((d.y[i] * e - softplus(e)) / scale) * wi;
            if (WithScore) d.score[i] = ((d.y[i] - logistic(e)) / scale) * wi;
        }
    }
    if (!is_finite(ll)) ll = R_NegInf;
    const double lp = ll - q / (2.0 * scale);
    return is_finite(lp) ? lp : R_NegInf;
}

// out = factor * R'z with p fresh normals in z.
inline void scaled_gaussian(const double* r, int p, double* z, double* out, double factor) {
    for (int k = 0; k < p; ++k) z[k] = Rf_rnorm(0.0, 1.0);
    for (int j = 0; j < p; ++j) {
        const double* col = r + static_cast<R_xlen_t>(j) * p;
        double s = 0.0;
        for (int k = 0; k <= j; ++k) s += col[k] * z[k];
        out[j] = s * factor;
    }
}

inline double log_kernel(const double* x, const double* mu, const double* r, int p, double df,
                         double* u) {
    double q = 0.0;
    for (int i = 0; i < p; ++i) {
        const double* col = r + static_cast<R_xlen_t>(i) * p;
        double c = x[i] - mu[i];
        for (int j = 0; j < i; ++j) c -= u[j] * col[j];
        c /= col[i];
        u[i] = c;
        q += c * c;
    }
    return (static_cast<double>(p) + df) * (-0.5) * std::log1p(q / df);
}

}  // namespace

// Runs `iterations` iterations (no burn-in, every one counted) and returns the
// acceptance counts and the final state.
// [[Rcpp::export]]
Rcpp::List bare_chain(Rcpp::NumericMatrix X, Rcpp::NumericMatrix S,
                      Rcpp::NumericVector beta_mode, Rcpp::NumericMatrix R,
                      Rcpp::NumericVector beta_start, Rcpp::NumericVector y,
                      Rcpp::NumericVector weights, Rcpp::NumericVector offset, int family,
                      double scale, int iterations, double df, double rw_scale,
                      bool with_score = false) {
    const int n = X.nrow();
    const int p = X.ncol();
    std::vector<double> sb(p), eta(n), score(with_score ? n : 0), prop(p), inc(p), z(p), u(p);
    std::vector<double> cur(beta_start.begin(), beta_start.end());
    Data d{X.begin(), S.begin(), y.begin(), weights.begin(), offset.begin(), n, p, family,
           scale, sb.data(), eta.data(), score.data()};
    const auto log_post = with_score ? &log_posterior<true> : &log_posterior<false>;
    const double* mode = beta_mode.begin();
    const double* r = R.begin();
    const bool rw_on = is_finite(rw_scale) && rw_scale > 0.0;
    const double rw_factor = rw_on ? std::sqrt(rw_scale) : 0.0;

    double lp_cur = log_post(d, cur.data());
    double lq_cur = log_kernel(cur.data(), mode, r, p, df, u.data());
    int t_acc = 0;
    int rw_acc = 0;
    for (int it = 0; it < iterations; ++it) {
        scaled_gaussian(r, p, z.data(), prop.data(), 1.0);
        const double wt = std::sqrt(Rf_rchisq(df) / df);
        for (int i = 0; i < p; ++i) prop[i] = mode[i] + prop[i] / wt;
        const double lp_t = log_post(d, prop.data());
        const double lq_t = log_kernel(prop.data(), mode, r, p, df, u.data());
        const double log_u = std::log(Rf_runif(0.0, 1.0));
        if (log_u < ((lp_t - lp_cur) + lq_cur) - lq_t && is_finite(lp_t)) {
            std::copy(prop.begin(), prop.end(), cur.begin());
            lp_cur = lp_t;
            lq_cur = lq_t;
            ++t_acc;
        }
        if (!rw_on) continue;

        scaled_gaussian(r, p, z.data(), inc.data(), rw_factor);
        for (int i = 0; i < p; ++i) prop[i] = cur[i] + inc[i];
        const double lp_rw = log_post(d, prop.data());
        const double log_u_rw = std::log(Rf_runif(0.0, 1.0));
        if (log_u_rw < lp_rw - lp_cur && is_finite(lp_rw)) {
            std::copy(prop.begin(), prop.end(), cur.begin());
            lp_cur = lp_rw;
            lq_cur = log_kernel(cur.data(), mode, r, p, df, u.data());
            ++rw_acc;
        }
    }
    return Rcpp::List::create(Rcpp::Named("t_accepts") = t_acc,
                              Rcpp::Named("rw_accepts") = rw_acc,
                              Rcpp::Named("final") = Rcpp::NumericVector(cur.begin(), cur.end()));
}
