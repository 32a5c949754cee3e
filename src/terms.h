// The per-observation log-likelihood term of each built-in family, shared by
// the one-vector pass and the blocked pass so that both round alike. The
// terms know nothing of family codes: family_table.h maps each code to its
// term.
#pragma once

#include <Rcpp.h>

#include <algorithm>
#include <cmath>


namespace family_terms {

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

}  // namespace family_terms
