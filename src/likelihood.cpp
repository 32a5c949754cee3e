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

// Each family computes the term t and its derivative s for one observation.
// The parenthesisation is deliberate: it fixes the rounding of every result.
struct GaussianTerm {
    double scale;
    void operator()(double y, double e, double& t, double& s) const {
        const double r = y - e;
        t = (-r * r) / (2.0 * scale);
        s = r / scale;
    }
};

struct PoissonTerm {
    double scale;
    void operator()(double y, double e, double& t, double& s) const {
        const double mu = std::exp(e);
        t = (y * e - mu) / scale;
        s = (y - mu) / scale;
    }
};

struct BinomialTerm {
    double scale;
    void operator()(double y, double e, double& t, double& s) const {
        t = (y * e - softplus(e)) / scale;
        s = (y - logistic(e)) / scale;
    }
};

struct GammaTerm {
    double scale;
    void operator()(double y, double e, double& t, double& s) const {
        const double l = y * std::exp(-e);
        t = (-l - e) / scale;
        s = (l - 1.0) / scale;
    }
};

struct NegativeBinomialTerm {
    double scale;
    double theta;
    double log_theta;
    void operator()(double y, double e, double& t, double& s) const {
        const double e_shifted = e - log_theta;
        t = (y * e - softplus(e_shifted) * (theta + y)) / scale;
        s = (y - (theta + y) * logistic(e_shifted)) / scale;
    }
};

// One pass in observation order with a single accumulator, so the sum is
// reproducible bit for bit. A zero weight skips the observation entirely:
// its y and offset may hold anything, NaN included.
template <typename Term>
double accumulate_terms(R_xlen_t n, const double* eta, const double* y, const double* weights,
                        const double* offset, double* score, const Term& term) {
    double ll = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) {
        const double w = weights[i];
        if (w == 0.0) {
            score[i] = 0.0;
            continue;
        }
        const double e = eta[i] + offset[i];
        double t;
        double s;
        term(y[i], e, t, s);
        ll += t * w;
        score[i] = s * w;
    }
    return ll;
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
    const int n = X.nrow();
    const int p = X.ncol();
    if (n < 1) return 0.0;
    matvec(X.begin(), n, p, beta.begin(), eta.begin());

    const double* e = eta.begin();
    const double* yv = y.begin();
    const double* w = weights.begin();
    const double* off = offset.begin();
    double* s = score.begin();

    double ll;
    switch (family) {
    case family_gaussian:
        ll = accumulate_terms(n, e, yv, w, off, s, GaussianTerm{scale});
        break;
    case family_poisson:
        ll = accumulate_terms(n, e, yv, w, off, s, PoissonTerm{scale});
        break;
    case family_binomial:
        ll = accumulate_terms(n, e, yv, w, off, s, BinomialTerm{scale});
        break;
    case family_gamma:
        ll = accumulate_terms(n, e, yv, w, off, s, GammaTerm{scale});
        break;
    default:
        ll = accumulate_terms(n, e, yv, w, off, s,
                              NegativeBinomialTerm{scale, theta, std::log(theta)});
        break;
    }
    return is_finite_double(ll) ? ll : R_NegInf;
}
