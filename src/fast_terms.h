// The weighted terms of one column of linear predictors at a time, for the
// blocked pass: the families' formulas of terms.h with exp and softplus from
// the vector kernels (vector_math.h) instead of the C library, so that they
// agree with the one-vector pass to within a few ulp per term.
#pragma once

#include <algorithm>

#include "terms.h"
#include "vector_math.h"

namespace family_terms {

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

inline void column_terms(const PoissonTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e) {
    vector_math::poisson_terms(vector_math::TermData{y, w, off, term.scale, 0.0, 0.0}, m, eta, e);
}

inline void column_terms(const GammaTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e) {
    vector_math::gamma_terms(vector_math::TermData{y, w, off, term.scale, 0.0, 0.0}, m, eta, e);
}

inline void column_terms(const BinomialTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e) {
    vector_math::binomial_terms(vector_math::TermData{y, w, off, term.scale, 0.0, 0.0}, m, eta,
                                e);
}

inline void column_terms(const NegativeBinomialTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e) {
    vector_math::negative_binomial_terms(
        vector_math::TermData{y, w, off, term.scale, term.theta, term.log_theta}, m, eta, e);
}

}  // namespace family_terms
