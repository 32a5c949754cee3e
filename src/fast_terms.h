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

// e[r] (X beta of row r) becomes the observation's weighted term, and a
// zero-weight observation's zero, which leaves a sum unchanged (its y and
// offset may be anything). Families without a transcendental function take
// the one-vector formula as it is.
template <typename Term>
inline void column_terms(const Term& term, const double* y, const double* w, const double* off,
                         int m, double* e) {
    double unused = 0.0;
    for (int r = 0; r < m; ++r) {
        e[r] = w[r] == 0.0 ? 0.0 : term.template eval<false>(y[r], e[r] + off[r], unused) * w[r];
    }
}

// The chunks of a column: prepare(r0, len, buffer) fills the kernel's
// input, the kernel maps it in place, finish(r, value) forms term r.
template <typename Prepare, typename Finish>
inline void by_chunks(int m, void (*kernel)(const double*, int, double*), Prepare prepare,
                      Finish finish) {
    double buffer[fast_chunk];
    for (int r0 = 0; r0 < m; r0 += fast_chunk) {
        const int len = std::min(fast_chunk, m - r0);
        prepare(r0, len, buffer);
        kernel(buffer, len, buffer);
        for (int i = 0; i < len; ++i) finish(r0 + i, buffer[i]);
    }
}

inline void column_terms(const PoissonTerm& term, const double* y, const double* w,
                         const double* off, int m, double* e) {
    const double scale = term.scale;
    by_chunks(
        m, &vector_math::exp_array,
        [&](int r0, int len, double* b) {
            for (int i = 0; i < len; ++i) {
                e[r0 + i] += off[r0 + i];
                b[i] = e[r0 + i];
            }
        },
        [&](int r, double mu) {
            e[r] = w[r] == 0.0 ? 0.0 : ((y[r] * e[r] - mu) / scale) * w[r];
        });
}

inline void column_terms(const GammaTerm& term, const double* y, const double* w,
                         const double* off, int m, double* e) {
    const double scale = term.scale;
    by_chunks(
        m, &vector_math::exp_array,
        [&](int r0, int len, double* b) {
            for (int i = 0; i < len; ++i) {
                e[r0 + i] += off[r0 + i];
                b[i] = -e[r0 + i];
            }
        },
        [&](int r, double inverse_mean) {
            const double l = y[r] * inverse_mean;
            e[r] = w[r] == 0.0 ? 0.0 : ((-l - e[r]) / scale) * w[r];
        });
}

inline void column_terms(const BinomialTerm& term, const double* y, const double* w,
                         const double* off, int m, double* e) {
    const double scale = term.scale;
    by_chunks(
        m, &vector_math::softplus_array,
        [&](int r0, int len, double* b) {
            for (int i = 0; i < len; ++i) {
                e[r0 + i] += off[r0 + i];
                b[i] = e[r0 + i];
            }
        },
        [&](int r, double sp) {
            e[r] = w[r] == 0.0 ? 0.0 : ((y[r] * e[r] - sp) / scale) * w[r];
        });
}

inline void column_terms(const NegativeBinomialTerm& term, const double* y, const double* w,
                         const double* off, int m, double* e) {
    const double scale = term.scale;
    const double theta = term.theta;
    const double log_theta = term.log_theta;
    by_chunks(
        m, &vector_math::softplus_array,
        [&](int r0, int len, double* b) {
            for (int i = 0; i < len; ++i) {
                e[r0 + i] += off[r0 + i];
                b[i] = e[r0 + i] - log_theta;
            }
        },
        [&](int r, double sp) {
            e[r] = w[r] == 0.0 ? 0.0 : ((y[r] * e[r] - sp * (theta + y[r])) / scale) * w[r];
        });
}

}  // namespace family_terms
