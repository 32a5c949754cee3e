// Built-in likelihood families and the kernel that evaluates them.
#include "likelihood.h"

#include <algorithm>
#include <cmath>

#include "blas.h"

namespace {

// log(1 + exp(u)) without overflow for large u.
inline double softplus(double u) {
    return std::max(u, 0.0) + std::log1p(std::exp(-std::fabs(u)));
}

// 1 / (1 + exp(-u)), choosing the branch whose exp cannot overflow.
inline double logistic(double u) {
    if (u >= 0.0) return 1.0 / (std::exp(-u) + 1.0);
    const double eu = std::exp(u);
    return eu / (eu + 1.0);
}

// Each family returns the term t of one observation and, when asked, writes
// its derivative s with respect to the linear predictor e. The
// parenthesisation is deliberate: it fixes the rounding of every result.
struct GaussianTerm {
    double scale;
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        const double r = y - e;
        if (WithScore) s = r / scale;
        return (-r * r) / (2.0 * scale);
    }
};

struct PoissonTerm {
    double scale;
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        const double mu = std::exp(e);
        if (WithScore) s = (y - mu) / scale;
        return (y * e - mu) / scale;
    }
};

struct BinomialTerm {
    double scale;
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        if (WithScore) s = (y - logistic(e)) / scale;
        return (y * e - softplus(e)) / scale;
    }
};

struct GammaTerm {
    double scale;
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        const double l = y * std::exp(-e);
        if (WithScore) s = (l - 1.0) / scale;
        return (-l - e) / scale;
    }
};

struct NegativeBinomialTerm {
    double scale;
    double theta;
    double log_theta;
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        const double e_shifted = e - log_theta;
        if (WithScore) s = (y - (theta + y) * logistic(e_shifted)) / scale;
        return (y * e - softplus(e_shifted) * (theta + y)) / scale;
    }
};

// One pass in observation order with a single accumulator, so the sum is
// reproducible bit for bit. A zero weight skips the observation entirely:
// its y and offset may hold anything, NaN included. The score is optional
// because the sampler needs only the value, and for the cheap families its
// division costs as much as the term itself.
template <bool WithScore, typename Term>
double accumulate_terms(R_xlen_t n, const double* eta, const double* y, const double* weights,
                        const double* offset, double* score, const Term& term) {
    double ll = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) {
        const double w = weights[i];
        if (w == 0.0) {
            if (WithScore) score[i] = 0.0;
            continue;
        }
        const double e = eta[i] + offset[i];
        double s = 0.0;
        const double t = term.template eval<WithScore>(y[i], e, s);
        ll += t * w;
        if (WithScore) score[i] = s * w;
    }
    return ll;
}

template <bool WithScore>
double evaluate_kernel(const Rcpp::NumericMatrix& X, const Rcpp::NumericVector& beta,
                       const Rcpp::NumericVector& y, const Rcpp::NumericVector& weights,
                       const Rcpp::NumericVector& offset, LikelihoodFamily family, double scale,
                       double theta, Rcpp::NumericVector& eta, double* score) {
    const int n = X.nrow();
    const int p = X.ncol();
    if (n < 1) return 0.0;
    matvec(X.begin(), n, p, beta.begin(), eta.begin());

    const double* e = eta.begin();
    const double* yv = y.begin();
    const double* w = weights.begin();
    const double* off = offset.begin();

    double ll;
    switch (family) {
    case family_gaussian:
        ll = accumulate_terms<WithScore>(n, e, yv, w, off, score, GaussianTerm{scale});
        break;
    case family_poisson:
        ll = accumulate_terms<WithScore>(n, e, yv, w, off, score, PoissonTerm{scale});
        break;
    case family_binomial:
        ll = accumulate_terms<WithScore>(n, e, yv, w, off, score, BinomialTerm{scale});
        break;
    case family_gamma:
        ll = accumulate_terms<WithScore>(n, e, yv, w, off, score, GammaTerm{scale});
        break;
    default:
        ll = accumulate_terms<WithScore>(n, e, yv, w, off, score,
                                         NegativeBinomialTerm{scale, theta, std::log(theta)});
        break;
    }
    return is_finite_double(ll) ? ll : R_NegInf;
}

}  // namespace

LikelihoodFamily parse_likelihood_family(const std::string& name) {
    if (name == "gaussian") return family_gaussian;
    if (name == "poisson") return family_poisson;
    if (name == "binomial") return family_binomial;
    if (name == "gamma") return family_gamma;
    if (name == "nb") return family_nb;
    Rcpp::stop("Unsupported sampling likelihood.");
}

double log_likelihood_and_score(const Rcpp::NumericMatrix& X,
                                const Rcpp::NumericVector& beta,
                                const Rcpp::NumericVector& y,
                                const Rcpp::NumericVector& weights,
                                const Rcpp::NumericVector& offset,
                                LikelihoodFamily family, double scale, double theta,
                                Rcpp::NumericVector& eta, Rcpp::NumericVector& score) {
    return evaluate_kernel<true>(X, beta, y, weights, offset, family, scale, theta, eta,
                                 score.begin());
}

double log_likelihood_value(const Rcpp::NumericMatrix& X, const Rcpp::NumericVector& beta,
                            const Rcpp::NumericVector& y, const Rcpp::NumericVector& weights,
                            const Rcpp::NumericVector& offset, LikelihoodFamily family,
                            double scale, double theta, Rcpp::NumericVector& eta) {
    return evaluate_kernel<false>(X, beta, y, weights, offset, family, scale, theta, eta,
                                  nullptr);
}
