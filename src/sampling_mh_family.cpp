// Entry point: the sampler for a log-likelihood given as an R function.
#include <Rcpp.h>

#include "alloc.h"
#include "numeric.h"
#include "posterior.h"
#include "proposals.h"
#include "sampler.h"

// [[Rcpp::export]]
Rcpp::List sampling_mh_family_cpp(Rcpp::NumericMatrix S, Rcpp::NumericVector beta_mode,
                                  Rcpp::NumericMatrix R, Rcpp::NumericVector beta_start,
                                  double scale, int n_draws, int burnin, int thin, double df,
                                  double rw_scale, Rcpp::Function loglik_fn) {
    validate_sampler_inputs(beta_mode, R, beta_start, n_draws, burnin, thin, df);

    const int p = static_cast<int>(beta_mode.size());
    // Unlike the built-in sampler, scale divides only the penalty here and a
    // non-positive value can never give a proper prior, so it is refused.
    if (S.nrow() != p || S.ncol() != p || !is_finite_double(scale) || !(scale > 0.0)) {
        Rcpp::stop("Invalid compiled family sampler inputs.");
    }

    Rcpp::NumericVector Sb = zero_vector(p);
    CallbackLogPosterior log_posterior(S, Sb, loglik_fn, scale);
    return run_chain(log_posterior, beta_mode, R, beta_start, n_draws, burnin, thin, df,
                     rw_scale);
}
