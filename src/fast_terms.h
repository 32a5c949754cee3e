// The weighted terms of one column of linear predictors at a time, for the
// blocked pass: the families' formulas of terms.h with exp and softplus from
// the vector kernels (vector_math.h) instead of the C library, so that they
// agree with the one-vector pass to within a few ulp per term.
#pragma once

#include "terms.h"
#include "vector_math.h"

namespace family_terms {

// e[r] becomes the weighted term of the observation whose linear predictor
// without offset is eta[r] (X beta of row r), and a zero-weight
// observation's zero, which leaves a sum unchanged (its y and offset may be
// anything). e may be eta. w may be null when every weight is 1 and off
// when every offset is 0, which changes no value. A walk's candidate passes
// its step: the predictor is then (eta[r] + step[r]) + off[r]. Families
// without a transcendental function take the one-vector formula as it is.
template <typename Term>
inline void column_terms(const Term& term, const double* y, const double* w, const double* off,
                         int m, const double* eta, double* e, const double* step = nullptr) {
    double unused = 0.0;
    for (int r = 0; r < m; ++r) {
        const double wr = w == nullptr ? 1.0 : w[r];
        const double v = step == nullptr ? eta[r] : eta[r] + step[r];
        const double u = off == nullptr ? v : v + off[r];
        e[r] = wr == 0.0 ? 0.0 : term.template eval<false>(y[r], u, unused) * wr;
    }
}

inline void column_terms(const PoissonTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e,
                         const double* step = nullptr) {
    vector_math::poisson_terms(vector_math::TermData{y, w, off, term.scale, 0.0, 0.0}, m, eta,
                               step, e);
}

inline void column_terms(const GammaTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e,
                         const double* step = nullptr) {
    vector_math::gamma_terms(vector_math::TermData{y, w, off, term.scale, 0.0, 0.0}, m, eta,
                             step, e);
}

inline void column_terms(const BinomialTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e,
                         const double* step = nullptr) {
    vector_math::binomial_terms(vector_math::TermData{y, w, off, term.scale, 0.0, 0.0}, m, eta,
                                step, e);
}

inline void column_terms(const NegativeBinomialTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e,
                         const double* step = nullptr) {
    vector_math::negative_binomial_terms(
        vector_math::TermData{y, w, off, term.scale, term.theta, term.log_theta}, m, eta, step,
        e);
}

}  // namespace family_terms
