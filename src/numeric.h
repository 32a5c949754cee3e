// Small numerical helpers shared by the likelihood and sampling code.
#pragma once

#include <cmath>

// |x| <= DBL_MAX: false for NaN and both infinities.
inline bool is_finite_double(double x) {
    return std::fabs(x) <= 1.7976931348623157e308;
}
