// The Tweedie log density for 1 < p < 2 with its normalising constant, by
// the series of Dunn and Smyth (2005): a compound Poisson sum of gammas, so
// for y > 0
//   f(y) = W(y) / y * exp((y mu^(1-p) / (1-p) - mu^(2-p) / (2-p)) / phi),
//   W(y) = sum_{j >= 1} W_j,
//   log W_j = j z - log j! - log Gamma(-j alpha),  alpha = (2-p) / (1-p) < 0,
//   z = -alpha log y + alpha log(p-1) - (1-alpha) log phi - log(2-p),
// and f(0) = exp(-mu^(2-p) / (phi (2-p))). The W_j are unimodal in j with
// their peak near j_max = y^(2-p) / (phi (2-p)); the sum runs out from the
// peak on both sides until a term falls below exp(-37) of the largest, where
// it no longer changes the double.
#pragma once

#include <algorithm>
#include <cmath>

#include "numeric.h"
#include "terms.h"

namespace family_terms {

struct TweedieDensity {
    double log_density;
    // Series terms summed; 0 at y = 0.
    int terms;
};

// log(W(y) / y) for y > 0: the part of the log density that does not
// involve mu, with the series terms it summed.
inline TweedieDensity tweedie_log_series(double y, double phi, double p) {
    const double two_p = 2.0 - p;
    const double one_p = 1.0 - p;
    const double alpha = two_p / one_p;
    const double z = -alpha * std::log(y) + alpha * std::log(p - 1.0) -
                     (1.0 - alpha) * std::log(phi) - std::log(two_p);
    const auto log_w = [&](double j) {
        return j * z - log_gamma_positive(j + 1.0) - log_gamma_positive(-j * alpha);
    };
    const double j_peak = std::max(1.0, std::round(std::pow(y, two_p) / (phi * two_p)));
    const double top = log_w(j_peak);
    const double cut = top - 37.0;
    // The peak's term is 1 after scaling by exp(-top).
    double sum = 1.0;
    int terms = 1;
    for (double j = j_peak + 1.0;; j += 1.0) {
        const double lw = log_w(j);
        ++terms;
        sum += std::exp(lw - top);
        if (lw < cut || !is_finite_double(lw)) break;
    }
    for (double j = j_peak - 1.0; j >= 1.0; j -= 1.0) {
        const double lw = log_w(j);
        ++terms;
        sum += std::exp(lw - top);
        if (lw < cut || !is_finite_double(lw)) break;
    }
    return {top + std::log(sum) - std::log(y), terms};
}

inline TweedieDensity tweedie_log_density(double y, double mu, double phi, double p) {
    const double two_p = 2.0 - p;
    const double one_p = 1.0 - p;
    if (y == 0.0) return {-std::exp(two_p * std::log(mu)) / (two_p * phi), 0};
    const double kernel =
        (y * std::exp(one_p * std::log(mu)) / one_p - std::exp(two_p * std::log(mu)) / two_p) /
        phi;
    const TweedieDensity series = tweedie_log_series(y, phi, p);
    return {series.log_density + kernel, series.terms};
}

}  // namespace family_terms
