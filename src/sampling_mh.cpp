// Entry point: the sampler for the built-in likelihood families.
#include <Rcpp.h>

#include "alloc.h"
#include "likelihood.h"
#include "posterior.h"
#include "proposals.h"
#include "sampler.h"

// [[Rcpp::export]]
Rcpp::List sampling_mh_cpp(Rcpp::NumericMatrix X, Rcpp::NumericMatrix S,
                           Rcpp::NumericVector beta_mode, Rcpp::NumericMatrix R,
                           Rcpp::NumericVector beta_start, Rcpp::NumericVector y,
                           Rcpp::NumericVector weights, Rcpp::NumericVector offset,
                           std::string family, double scale, double theta, int n_draws,
                           int burnin, int thin, double df, double rw_scale) {
    // Comes first, so whatever it refuses is reported ahead of the dimension and family errors
    // below.
    validate_sampler_inputs(beta_mode, R, beta_start, n_draws, burnin, thin, df);

    const int p = static_cast<int>(beta_mode.size());
    const R_xlen_t n = X.nrow();
    // beta_mode sets p and X sets n: with 3 coefficients and 100 rows, S must be 3 x 3 and y,
    // weights and offset 100 long.
    if (X.ncol() != p || S.nrow() != p || S.ncol() != p || y.size() != n ||
        weights.size() != n || offset.size() != n) {
        Rcpp::stop("Invalid compiled sampler inputs.");
    }
    // Parsed after the dimension check, so a call wrong in both reports the dimensions.
    const LikelihoodFamily code = parse_likelihood_family(family);

    // Allocated once, before the chain starts: eta has one element per row of X, Sb one per
    // coefficient.
    Rcpp::NumericVector eta = zero_vector(n);
    Rcpp::NumericVector Sb = zero_vector(p);
    PenalizedLogPosterior log_posterior(X, S, y, weights, offset, code, scale, theta, Sb, eta);
    return run_chain(log_posterior, beta_mode, R, beta_start, n_draws, burnin, thin, df,
                     rw_scale);
}
