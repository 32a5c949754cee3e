// Small numerical helpers shared by the likelihood and sampling code.
#pragma once

#include <cmath>
#include <limits>

// |x| <= DBL_MAX: false for NaN and both infinities.
inline bool is_finite_double(double x) {
    return std::fabs(x) <= 1.7976931348623157e308;
}

// A log density as the samplers take it: x itself when finite, else R's
// minus infinity (NaN included), which no proposal's ratio can pass.
inline double finite_or_neg_inf(double x) {
    return is_finite_double(x) ? x : -std::numeric_limits<double>::infinity();
}

// The penalised log posterior of a log-likelihood ll and a quadratic form
// q = beta' S beta: ll - q / (2 scale), finite or minus infinity. Every
// evaluator forms it here, so that they all round it alike.
inline double penalised(double ll, double q, double scale) {
    return finite_or_neg_inf(ll - q / (2.0 * scale));
}
