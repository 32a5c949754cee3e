// Helpers of a run's set-up: the callback sampler's log posterior at one
// coefficient vector, from a log-likelihood value that the R side already
// has, evaluated by the sampler's own evaluator (the R side asks it at a
// chain's start, so that a start the sampler would refuse is recognised by
// its value rather than by the sampler's message); and the sparse triangle
// of a wide negative Hessian for the mode search's factor.
#include <Rcpp.h>

#include "convert.h"
#include "numeric.h"
#include "posterior.h"

#include <cmath>
#include <limits>
#include <vector>

// `loglik_fn` returns the known value (it is called once, with `beta`).
// [[Rcpp::export(rng = false)]]
double sampling_callback_log_posterior_cpp(SEXP S, SEXP beta, SEXP scale, SEXP loglik_fn) {
    const Rcpp::Function fn = function_arg(loglik_fn);
    const double scale_value = real_arg(scale);
    Rcpp::NumericVector beta_v = numeric_vector_arg(beta);
    const Rcpp::NumericMatrix S_m = numeric_matrix_arg(S);
    if (S_m.nrow() != beta_v.size() || S_m.ncol() != beta_v.size() ||
        !is_finite_double(scale_value) || !(scale_value > 0.0)) {
        Rcpp::stop("Invalid compiled log posterior inputs.");
    }
    CallbackLogPosterior log_posterior(S_m, fn, scale_value);
    return log_posterior(beta_v);
}

// The upper triangle of the symmetric p x p matrix A - c a a' as 1-based
// triplets list(i, j, x), for a sparse Cholesky factor of a wide negative
// Hessian; `a` empty means A itself. An entry that the rank one cancels to
// within the rounding of its own entries (64 epsilon of |c a_i a_j|) is a
// zero: the rank one is a dense part of A, and what it leaves there is its
// rounding. NULL when more than `fill` of the p^2 entries would remain,
// for the dense factor to take over. One pass, without the p x p
// temporaries the same steps in R would make.
// [[Rcpp::export(rng = false)]]
SEXP sparse_upper_cpp(SEXP A, SEXP a, SEXP c, SEXP fill) {
    const Rcpp::NumericMatrix A_m = numeric_matrix_arg(A);
    const Rcpp::NumericVector a_v = numeric_vector_arg(a);
    const double c_value = real_arg(c);
    const double fill_value = real_arg(fill);
    const R_xlen_t p = A_m.nrow();
    const bool rank_one = a_v.size() > 0;
    if (A_m.ncol() != p || (rank_one && a_v.size() != p)) {
        Rcpp::stop("Sparse triangle dimensions do not match.");
    }
    const double limit = fill_value * static_cast<double>(p) * static_cast<double>(p);
    const double tiny = 64.0 * std::numeric_limits<double>::epsilon();
    std::vector<int> rows;
    std::vector<int> cols;
    std::vector<double> values;
    const double* x = A_m.begin();
    for (R_xlen_t j = 0; j < p; ++j) {
        const double caj = rank_one ? c_value * a_v[j] : 0.0;
        const double* col = x + j * p;
        for (R_xlen_t i = 0; i <= j; ++i) {
            double v = col[i];
            if (rank_one) {
                const double o = a_v[i] * caj;
                v -= o;
                if (std::fabs(v) <= tiny * std::fabs(o)) continue;
            }
            if (v == 0.0) continue;
            if (static_cast<double>(values.size()) >= limit) return R_NilValue;
            rows.push_back(static_cast<int>(i + 1));
            cols.push_back(static_cast<int>(j + 1));
            values.push_back(v);
        }
    }
    return Rcpp::List::create(Rcpp::Named("i") = Rcpp::wrap(rows),
                              Rcpp::Named("j") = Rcpp::wrap(cols),
                              Rcpp::Named("x") = Rcpp::wrap(values));
}
