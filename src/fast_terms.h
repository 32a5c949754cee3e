// The weighted terms of one column of linear predictors at a time, for the
// blocked pass: the families' formulas of terms.h with exp and softplus from
// the vector kernels (vector_math.h) instead of the C library, so that they
// agree with the one-vector pass to within a few ulp per term.
#pragma once

#include <algorithm>
#include <limits>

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

// mgcv's families with an exp or softplus per term, a chunk of rows at a
// time through the vector kernels: the predictors of the chunk are read
// (e may be eta) before its terms are written.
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

// The Poisson mean exp(e) and the zero model's exp(z) through the vector
// exp; expm1 and log stay per row, as in the one-vector formula.
inline void column_terms(const ZeroInflatedPoissonTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e,
                         const double* step = nullptr) {
    double u[detail::chunk_rows];
    double mu[detail::chunk_rows];
    double q[detail::chunk_rows];
    for (int first = 0; first < m; first += detail::chunk_rows) {
        const int c = std::min(detail::chunk_rows, m - first);
        for (int r = 0; r < c; ++r) {
            u[r] = detail::predictor(eta, step, off, first + r);
            q[r] = term.theta1 + term.slope * u[r];
        }
        vector_math::exp_array(u, c, mu);
        vector_math::exp_array(q, c, q);
        for (int r = 0; r < c; ++r) {
            const int i = first + r;
            const double wr = w == nullptr ? 1.0 : w[i];
            if (wr == 0.0) {
                e[i] = 0.0;
                continue;
            }
            const double yi = y[i];
            const double z = term.theta1 + term.slope * u[r];
            const double t = yi == 0.0 ? -q[r]
                                       : log_not_zero(z, q[r]) + yi * u[r] - mu[r] -
                                             log_not_zero(u[r], mu[r]);
            e[i] = (t / term.scale) * wr;
        }
    }
}

// The softplus of the upper and of the lower cut point of each row's
// category; a category without one takes 0 there.
inline void column_terms(const OrderedCategoricalTerm& term, const double* y, const double* w,
                         const double* off, int m, const double* eta, double* e,
                         const double* step = nullptr) {
    double upper[detail::chunk_rows];
    double lower[detail::chunk_rows];
    int category[detail::chunk_rows];
    const int R = term.categories;
    for (int first = 0; first < m; first += detail::chunk_rows) {
        const int c = std::min(detail::chunk_rows, m - first);
        for (int r = 0; r < c; ++r) {
            const int i = first + r;
            const double u = detail::predictor(eta, step, off, i);
            const double yi = y[i];
            const bool wanted = w == nullptr || w[i] != 0.0;
            const int k = wanted && yi >= 1.0 && yi <= R && yi == static_cast<int>(yi)
                              ? static_cast<int>(yi)
                              : 0;
            category[r] = k;
            upper[r] = k >= 1 && k < R ? u - term.cuts[k - 1] : 0.0;
            lower[r] = k > 1 ? term.cuts[k - 2] - u : 0.0;
        }
        vector_math::softplus_array(upper, c, upper);
        vector_math::softplus_array(lower, c, lower);
        for (int r = 0; r < c; ++r) {
            const int i = first + r;
            const double wr = w == nullptr ? 1.0 : w[i];
            const int k = category[r];
            if (wr == 0.0) {
                e[i] = 0.0;
            } else if (k == 0) {
                e[i] = std::numeric_limits<double>::quiet_NaN();
            } else {
                double t = 0.0;
                if (k < R) t -= upper[r];
                if (k > 1) t -= lower[r];
                e[i] = ((t + term.width[k - 1]) / term.scale) * wr;
            }
        }
    }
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
