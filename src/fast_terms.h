// The weighted terms of one column of linear predictors at a time, for the
// blocked pass: the families' formulas of terms.h with exp, softplus, log,
// log1p, expm1 and log Gamma from the vector kernels (vector_math.h) instead
// of the C library, so that they agree with the one-vector pass to within a
// few ulp per term.
#pragma once

#include <algorithm>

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

// The Tweedie, a chunk of rows at a time through the vector exp: the
// predictors of the chunk are read (e may be eta) before its terms are
// written.
namespace detail {

constexpr int chunk_rows = 256;

inline double predictor(const double* eta, const double* step, const double* off, int r) {
    const double v = step == nullptr ? eta[r] : eta[r] + step[r];
    return off == nullptr ? v : v + off[r];
}

}  // namespace detail

inline void column_terms(const TweedieTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e,
                         const double* step = nullptr) {
    double a[detail::chunk_rows];
    double b[detail::chunk_rows];
    for (int first = 0; first < m; first += detail::chunk_rows) {
        const int c = std::min(detail::chunk_rows, m - first);
        for (int r = 0; r < c; ++r) {
            const double u = detail::predictor(eta, step, off, first + r);
            a[r] = term.one_minus_p * u;
            b[r] = term.two_minus_p * u;
        }
        vector_math::exp_array(a, c, a);
        vector_math::exp_array(b, c, b);
        for (int r = 0; r < c; ++r) {
            const int i = first + r;
            const double wr = w == nullptr ? 1.0 : w[i];
            e[i] = wr == 0.0 ? 0.0
                             : ((y[i] * a[r] / term.one_minus_p - b[r] / term.two_minus_p) /
                                term.scale) * wr;
        }
    }
}

// The beta, scaled t, zero-inflated Poisson and ordered categorical terms
// whole, in the vector kernels' log, log1p, expm1 and log Gamma.
inline void column_terms(const BetaTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e,
                         const double* step = nullptr) {
    vector_math::beta_terms(vector_math::TermData{y, w, off, term.scale, 0.0, 0.0}, term.phi, m,
                            eta, step, e);
}

inline void column_terms(const ScaledTTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e,
                         const double* step = nullptr) {
    vector_math::scaled_t_terms(vector_math::TermData{y, w, off, term.scale, 0.0, 0.0},
                                term.half_nu_plus_one, term.root_nu_sigma2, m, eta, step, e);
}

inline void column_terms(const ZeroInflatedPoissonTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e,
                         const double* step = nullptr) {
    vector_math::zero_inflated_poisson_terms(
        vector_math::TermData{y, w, off, term.scale, 0.0, 0.0}, term.theta1, term.slope, m, eta,
        step, e);
}

inline void column_terms(const OrderedCategoricalTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e,
                         const double* step = nullptr) {
    vector_math::ordered_categorical_terms(
        vector_math::TermData{y, w, off, term.scale, 0.0, 0.0}, term.cuts, term.width,
        term.categories, m, eta, step, e);
}

// A family under the log link (gaussian, inverse gaussian) with its means
// from the vector exp, a chunk of rows at a time, and the family's density
// in the mean as the one-vector term has it.
template <typename Mean>
inline void column_terms(const LinkedTerm<Mean, LogLink>& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e,
                         const double* step = nullptr) {
    double mu[detail::chunk_rows];
    for (int first = 0; first < m; first += detail::chunk_rows) {
        const int c = std::min(detail::chunk_rows, m - first);
        for (int r = 0; r < c; ++r) mu[r] = detail::predictor(eta, step, off, first + r);
        vector_math::exp_array(mu, c, mu);
        for (int r = 0; r < c; ++r) {
            const int i = first + r;
            const double wr = w == nullptr ? 1.0 : w[i];
            e[i] = wr == 0.0 ? 0.0 : (Mean::log_density(y[i], mu[r]) / term.scale) * wr;
        }
    }
}

}  // namespace family_terms
