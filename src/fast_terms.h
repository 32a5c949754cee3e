// The weighted terms of one column of linear predictors at a time, for the
// blocked pass: the families' formulas of terms.h with exp and softplus from
// the vector kernels (vector_math.h) instead of the C library, so that they
// agree with the one-vector pass to within a few ulp per term.
#pragma once

#include <algorithm>

#include "terms.h"
#include "vector_math.h"

namespace family_terms {

// Rows per call of a vector kernel: a buffer that stays in the first-level
// cache.
constexpr int fast_chunk = 256;

// e[r] becomes the weighted term of the observation whose linear predictor
// without offset is eta[r] (X beta of row r), and a zero-weight
// observation's zero, which leaves a sum unchanged (its y and offset may be
// anything). e may be eta. Families without a transcendental function take
// the one-vector formula as it is.
template <typename Term>
inline void column_terms(const Term& term, const double* y, const double* w, const double* off,
                         int m, const double* eta, double* e) {
    double unused = 0.0;
    for (int r = 0; r < m; ++r) {
        e[r] = w[r] == 0.0 ? 0.0
                           : term.template eval<false>(y[r], eta[r] + off[r], unused) * w[r];
    }
}

// The chunks of a column for a vector kernel: e[r] = eta[r] + off[r] (the
// full linear predictor), the kernel maps input(e[r]) in place, and
// finish(r, value) forms term r from e[r] and the kernel's value.
template <typename Input, typename Finish>
inline void by_chunks(int m, void (*kernel)(const double*, int, double*), const double* eta,
                      const double* off, double* e, Input input, Finish finish) {
    double buffer[fast_chunk];
    for (int r0 = 0; r0 < m; r0 += fast_chunk) {
        const int len = std::min(fast_chunk, m - r0);
        for (int i = 0; i < len; ++i) {
            e[r0 + i] = eta[r0 + i] + off[r0 + i];
            buffer[i] = input(e[r0 + i]);
        }
        kernel(buffer, len, buffer);
        for (int i = 0; i < len; ++i) finish(r0 + i, buffer[i]);
    }
}

// The kernel's input for the families whose kernel takes the predictor itself.
struct AsIs {
    double operator()(double u) const { return u; }
};

inline void column_terms(const PoissonTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e) {
    const double scale = term.scale;
    by_chunks(m, &vector_math::exp_array, eta, off, e, AsIs(), [&](int r, double mu) {
        e[r] = w[r] == 0.0 ? 0.0 : ((y[r] * e[r] - mu) / scale) * w[r];
    });
}

inline void column_terms(const GammaTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e) {
    const double scale = term.scale;
    by_chunks(
        m, &vector_math::exp_array, eta, off, e, [](double u) { return -u; },
        [&](int r, double inverse_mean) {
            const double l = y[r] * inverse_mean;
            e[r] = w[r] == 0.0 ? 0.0 : ((-l - e[r]) / scale) * w[r];
        });
}

inline void column_terms(const BinomialTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e) {
    const double scale = term.scale;
    by_chunks(m, &vector_math::softplus_array, eta, off, e, AsIs(), [&](int r, double sp) {
        e[r] = w[r] == 0.0 ? 0.0 : ((y[r] * e[r] - sp) / scale) * w[r];
    });
}

inline void column_terms(const NegativeBinomialTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e) {
    const double scale = term.scale;
    const double theta = term.theta;
    const double log_theta = term.log_theta;
    by_chunks(
        m, &vector_math::softplus_array, eta, off, e,
        [&](double u) { return u - log_theta; },
        [&](int r, double sp) {
            e[r] = w[r] == 0.0 ? 0.0 : ((y[r] * e[r] - sp * (theta + y[r])) / scale) * w[r];
        });
}

}  // namespace family_terms
