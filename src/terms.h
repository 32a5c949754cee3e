// The per-observation log-likelihood term of each built-in family, shared by
// the one-vector pass and the blocked pass so that both round alike. The
// terms know nothing of family codes: family_table.h maps each code to its
// term.
#pragma once

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vector_math.h"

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

// log Gamma(x) for x > 0, by the C library's lgamma_r where it has one
// (lgamma itself writes a global sign, a race between threads) and else by
// R's own routine, kept off the arguments at which that would warn: a
// warning from a worker thread would reach R's API off its thread. Near 0
// the series -log x - gamma x is exact to rounding.
inline double log_gamma_positive(double x) {
    if (!(x > 0.0)) return std::numeric_limits<double>::infinity();
    if (x < 1e-10) return -std::log(x) - 0.57721566490153286 * x;
    if (x > 1e300) return std::numeric_limits<double>::infinity();
#if defined(__GLIBC__) || defined(__APPLE__)
    // The C library's reentrant form, several times faster than R's.
    int sign = 0;
    return ::lgamma_r(x, &sign);
#else
    return ::Rf_lgammafn(x);
#endif
}

// digamma(x) for x > 0 under the same guards.
inline double digamma_positive(double x) {
    if (!(x > 0.0)) return -std::numeric_limits<double>::infinity();
    if (x < 1e-10) return -1.0 / x - 0.57721566490153286;
    if (x > 1e300) return std::log(x);
    return ::Rf_digamma(x);
}

// log(1 - exp(-q)) for q = exp(u) > 0 given both, the log probability that
// a Poisson count of mean q is not zero. Below u = -20 the mean is too
// small for expm1 to keep its digits, and u - q / 2 is exact to rounding.
inline double log_not_zero(double u, double q) {
    if (u < -20.0) return u - 0.5 * q;
    return std::log(-std::expm1(-q));
}

// Its derivative in u: q / (exp(q) - 1), which runs from 1 (q -> 0) to 0
// (q large) without forming exp(q).
inline double log_not_zero_slope(double q) {
    if (q < 1e-10) return 1.0 - 0.5 * q;
    if (q > 745.0) return 0.0;
    return q * std::exp(-q) / -std::expm1(-q);
}

// The compiled families that mgcv estimates parameters for. Each holds the
// family's parameters as the package passes them (family_table.h) and, like
// the families above, returns the log density of one observation without
// the summands that are constant in e, divided by scale.

// Tweedie, 1 < p < 2, log link: with mu = exp(e) the density's dependence
// on mu is (y mu^(1-p) / (1-p) - mu^(2-p) / (2-p)) / phi, phi the scale.
// The series of its normalising constant does not involve mu, so the
// sampler never evaluates it (tweedie.h does, for the densities).
struct TweedieTerm {
    double scale;
    double one_minus_p;
    double two_minus_p;
    TweedieTerm(double scale_, double power)
        : scale(scale_), one_minus_p(1.0 - power), two_minus_p(2.0 - power) {}
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        const double a = std::exp(one_minus_p * e);  // mu^(1-p)
        const double b = std::exp(two_minus_p * e);  // mu^(2-p)
        if (WithScore) s = (y * a - b) / scale;
        return (y * a / one_minus_p - b / two_minus_p) / scale;
    }
};

// Beta regression, logit link, precision phi: y ~ Beta(mu phi, (1 - mu) phi).
// mu and 1 - mu come from one exp of -|e|, so that each keeps its digits
// where the other is near 1; logit(y) is log(y / (1 - y)), 1 - y being
// exact near 1. lgamma(a) + lgamma(b) is the package's own (vector_math.h),
// the same bits on every platform.
struct BetaTerm {
    double scale;
    double phi;
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        const double ee = std::exp(-std::fabs(e));
        const double big = 1.0 / (1.0 + ee);
        const double small = ee / (1.0 + ee);
        const double mu = e >= 0.0 ? big : small;
        const double nu = e >= 0.0 ? small : big;
        const double a = mu * phi;
        const double b = nu * phi;
        const double logit_y = std::log(y / (1.0 - y));
        if (WithScore) {
            s = (mu * nu * phi * (logit_y - digamma_positive(a) + digamma_positive(b))) / scale;
        }
        return (a * logit_y - vector_math::lgamma_pair_one(a, b)) / scale;
    }
};

// Scaled t, identity link: (y - e) / sigma follows a t with nu degrees of
// freedom. With z = (y - e) / sqrt(nu sigma^2) the term is
// -(nu + 1) / 2 log(1 + z^2); beyond |z| = 1e150, where z^2 would overflow,
// log(1 + z^2) is 2 log |z| to rounding. The score
// (nu + 1) z / (s (1 + z^2)) is formed as (nu + 1) / (s (1 / z + z)),
// which neither overflows nor divides 0 by 0.
struct ScaledTTerm {
    double scale;
    double half_nu_plus_one;
    double root_nu_sigma2;
    ScaledTTerm(double scale_, double nu, double sigma)
        : scale(scale_), half_nu_plus_one(0.5 * (nu + 1.0)),
          root_nu_sigma2(std::sqrt(nu) * sigma) {}
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        const double z = (y - e) / root_nu_sigma2;
        if (WithScore) {
            s = (2.0 * half_nu_plus_one / (root_nu_sigma2 * (1.0 / z + z))) / scale;
        }
        const double az = std::fabs(z);
        const double l = az > 1e150 ? 2.0 * std::log(az) : std::log1p(z * z);
        return (-half_nu_plus_one * l) / scale;
    }
};

// Zero-inflated Poisson with mgcv's ziP() parameterisation: e is log mu, a
// count is non-zero with probability 1 - exp(-exp(z)), z = theta1 + slope e
// (slope = b + exp(theta2)), and given that it follows the zero-truncated
// Poisson of mean mu. y! is left out.
struct ZeroInflatedPoissonTerm {
    double scale;
    double theta1;
    double slope;
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        const double z = theta1 + slope * e;
        const double q = std::exp(z);
        if (y == 0.0) {
            if (WithScore) s = (-slope * q) / scale;
            return -q / scale;
        }
        const double mu = std::exp(e);
        if (WithScore) {
            s = (slope * log_not_zero_slope(q) + y - mu - log_not_zero_slope(mu)) / scale;
        }
        return (log_not_zero(z, q) + y * e - mu - log_not_zero(e, mu)) / scale;
    }
};

// Ordered categories 1..R with a logistic latent variable of mean e and the
// cut points c_1 < ... < c_(R-1): P(y = k) = F(c_k - e) - F(c_(k-1) - e),
// c_0 = -Inf and c_R = Inf. Written as
// log F(c_k - e) + log(1 - F(c_(k-1) - e)) + log(1 - exp(c_(k-1) - c_k)),
// which keeps its digits whatever e; the last summand is the table `width`
// of every middle category. A y that is no category gives NaN.
struct OrderedCategoricalTerm {
    double scale;
    const double* cuts;
    const double* width;
    int categories;
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        const int k = y >= 1.0 && y <= categories ? static_cast<int>(y) : 0;
        if (k == 0 || k != y) {
            if (WithScore) s = std::numeric_limits<double>::quiet_NaN();
            return std::numeric_limits<double>::quiet_NaN();
        }
        double t = 0.0;
        double slope = 0.0;
        if (k < categories) {
            t -= softplus(e - cuts[k - 1]);
            slope -= logistic(e - cuts[k - 1]);
        }
        if (k > 1) {
            t -= softplus(cuts[k - 2] - e);
            slope += logistic(cuts[k - 2] - e);
        }
        if (WithScore) s = slope / scale;
        return (t + width[k - 1]) / scale;
    }
};

// The non-canonical links. A link gives the mean mu at the linear predictor
// e and its slope dmu/de; a predictor outside the link's domain (e < 0 for
// the square root, e <= 0 for 1/mu^2) gives a NaN mean, which every family
// below takes as outside its support. The square root's domain is that of
// R's poisson(link = "sqrt"): its mean e^2 would otherwise mirror every
// mode at -beta.
struct LinkValue {
    double mu;
    double slope;
};

struct IdentityLink {
    static LinkValue at(double e) { return {e, 1.0}; }
};

struct LogLink {
    static LinkValue at(double e) {
        const double mu = std::exp(e);
        return {mu, mu};
    }
};

struct InverseLink {
    static LinkValue at(double e) { return {1.0 / e, -1.0 / (e * e)}; }
};

struct SqrtLink {
    static LinkValue at(double e) {
        if (!(e >= 0.0)) return {std::numeric_limits<double>::quiet_NaN(), 0.0};
        return {e * e, 2.0 * e};
    }
};

// e = 1 / mu^2, the inverse gaussian's canonical link.
struct InverseSquareLink {
    static LinkValue at(double e) {
        if (!(e > 0.0)) return {std::numeric_limits<double>::quiet_NaN(), 0.0};
        const double mu = 1.0 / std::sqrt(e);
        return {mu, -0.5 * mu / e};
    }
};

// The families' log densities in their mean at unit scale, without the
// summands constant in mu, and their slopes in mu. A mean outside the
// support gives -Inf (never NaN), so that a chain or a line search steps
// back from it.
struct GaussianMean {
    static double log_density(double y, double mu) {
        if (!std::isfinite(mu)) return -std::numeric_limits<double>::infinity();
        const double r = y - mu;
        return (-r * r) / 2.0;
    }
    static double slope(double y, double mu) { return y - mu; }
};

// y log mu - mu; a mean of 0 has a zero count for certain.
struct PoissonMean {
    static double log_density(double y, double mu) {
        if (y == 0.0 && mu == 0.0) return 0.0;
        if (!(mu > 0.0) || !std::isfinite(mu)) return -std::numeric_limits<double>::infinity();
        return (y == 0.0 ? 0.0 : y * std::log(mu)) - mu;
    }
    static double slope(double y, double mu) { return y == 0.0 ? -1.0 : y / mu - 1.0; }
};

// -y / mu - log mu, the gamma's at unit dispersion.
struct GammaMean {
    static double log_density(double y, double mu) {
        if (!(mu > 0.0) || !std::isfinite(mu)) return -std::numeric_limits<double>::infinity();
        return -y / mu - std::log(mu);
    }
    static double slope(double y, double mu) { return (y - mu) / (mu * mu); }
};

// -(y - mu)^2 / (2 mu^2 y), the inverse gaussian's at unit shape lambda.
struct InverseGaussianMean {
    static double log_density(double y, double mu) {
        if (!(mu > 0.0) || !std::isfinite(mu)) return -std::numeric_limits<double>::infinity();
        const double r = (y - mu) / mu;
        return (-r * r) / (2.0 * y);
    }
    static double slope(double y, double mu) { return ((y - mu) / mu) / (mu * mu); }
};

// A family in its mean under a link: the density in mu, its score by the
// chain rule. Outside the support the term is -Inf and the score 0.
template <typename Mean, typename Link>
struct LinkedTerm {
    double scale;
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        const LinkValue m = Link::at(e);
        const double t = Mean::log_density(y, m.mu);
        if (!(t > -std::numeric_limits<double>::infinity())) {
            if (WithScore) s = 0.0;
            return -std::numeric_limits<double>::infinity();
        }
        if (WithScore) s = (Mean::slope(y, m.mu) * m.slope) / scale;
        return t / scale;
    }
};

// The negative binomial of size theta under another link: y log mu -
// (theta + y) log(1 + mu / theta), the log link's term in mu (the rest of
// the density, in theta alone, is the sampler's when it samples theta).
template <typename Link>
struct NegativeBinomialLinkedTerm {
    double scale;
    double theta;
    double log_theta;
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        const LinkValue m = Link::at(e);
        const double mu = m.mu;
        if (y == 0.0 && mu == 0.0) {
            if (WithScore) s = (-m.slope) / scale;
            return 0.0;
        }
        if (!(mu > 0.0) || !std::isfinite(mu)) {
            if (WithScore) s = 0.0;
            return -std::numeric_limits<double>::infinity();
        }
        if (WithScore) {
            s = ((y == 0.0 ? 0.0 : y / mu) - (theta + y) / (theta + mu)) * m.slope / scale;
        }
        const double t = (y == 0.0 ? 0.0 : y * std::log(mu)) - (theta + y) * std::log1p(mu / theta);
        return t / scale;
    }
};

// A binomial link's log probabilities log mu and log(1 - mu) at e, and
// their derivatives in e, each formed on the log scale, so that a
// probability below the smallest double still has its log and slope.
struct LogProbabilities {
    double log_p;
    double log_q;
    double slope_p;
    double slope_q;
};

constexpr double log_root_two_pi = 0.91893853320467274178;
constexpr double log_pi = 1.14472988584940017414;

struct ProbitLink {
    static LogProbabilities at(double e) {
        const double lp = R::pnorm(e, 0.0, 1.0, 1, 1);
        const double lq = R::pnorm(e, 0.0, 1.0, 0, 1);
        const double ld = -0.5 * e * e - log_root_two_pi;
        return {lp, lq, std::exp(ld - lp), -std::exp(ld - lq)};
    }
};

// mu = 1 - exp(-exp(e)): log(1 - mu) = -exp(e), and log mu is the log
// probability that a Poisson count of mean exp(e) is not zero.
struct CloglogLink {
    static LogProbabilities at(double e) {
        const double q = std::exp(e);
        return {log_not_zero(e, q), -q, log_not_zero_slope(q), -q};
    }
};

struct CauchitLink {
    static LogProbabilities at(double e) {
        const double lp = R::pcauchy(e, 0.0, 1.0, 1, 1);
        const double lq = R::pcauchy(e, 0.0, 1.0, 0, 1);
        const double ae = std::fabs(e);
        const double ld = -log_pi - (ae > 1e150 ? 2.0 * std::log(ae) : std::log1p(e * e));
        return {lp, lq, std::exp(ld - lp), -std::exp(ld - lq)};
    }
};

// mu = exp(e), a probability only for e <= 0.
struct BinomialLogLink {
    static LogProbabilities at(double e) {
        if (!(e <= 0.0)) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            return {nan, nan, nan, nan};
        }
        return {e, std::log(-std::expm1(e)), 1.0, -1.0 / std::expm1(-e)};
    }
};

// The binomial with y the proportion of successes: y log mu + (1 - y)
// log(1 - mu), a summand left out where its factor is 0 (a log of 0 there
// is no contradiction).
template <typename Link>
struct BinomialLinkedTerm {
    double scale;
    template <bool WithScore>
    double eval(double y, double e, double& s) const {
        const LogProbabilities l = Link::at(e);
        const double z = 1.0 - y;
        const double t = (y == 0.0 ? 0.0 : y * l.log_p) + (z == 0.0 ? 0.0 : z * l.log_q);
        if (!(t > -std::numeric_limits<double>::infinity())) {
            if (WithScore) s = 0.0;
            return -std::numeric_limits<double>::infinity();
        }
        if (WithScore) {
            s = ((y == 0.0 ? 0.0 : y * l.slope_p) + (z == 0.0 ? 0.0 : z * l.slope_q)) / scale;
        }
        return t / scale;
    }
};

}  // namespace family_terms
