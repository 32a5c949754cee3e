// The callback sampler's log posterior at one coefficient vector, from a
// log-likelihood value that the R side already has, evaluated by the
// sampler's own evaluator. The R side asks it at a chain's start, so that a
// start the sampler would refuse is recognised by its value rather than by
// the sampler's message.
#include <Rcpp.h>

#include "convert.h"
#include "numeric.h"
#include "posterior.h"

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
