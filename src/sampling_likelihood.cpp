// Entry point: a built-in family's log-likelihood and, on request, its gradient.
#include <Rcpp.h>

#include "alloc.h"
#include "blas.h"
#include "likelihood.h"

// Parameters are taken by value: Rcpp then converts them lazily as the call
// is made, which fixes the order in which bad arguments are reported.

// [[Rcpp::export]]
Rcpp::List sampling_likelihood_cpp(Rcpp::NumericMatrix X, Rcpp::NumericVector beta,
                                   Rcpp::NumericVector y, Rcpp::NumericVector weights,
                                   Rcpp::NumericVector offset, std::string family, double scale,
                                   double theta, bool gradient) {
    const int n = X.nrow();
    const int p = X.ncol();
    if (beta.size() != static_cast<R_xlen_t>(p) || y.size() != static_cast<R_xlen_t>(n) ||
        weights.size() != static_cast<R_xlen_t>(n) || offset.size() != static_cast<R_xlen_t>(n)) {
        Rcpp::stop("Sampling likelihood dimensions do not match.");
    }

    Rcpp::NumericVector eta = zero_vector(n);
    Rcpp::NumericVector score = zero_vector(n);
    Rcpp::NumericVector grad = zero_vector(gradient ? p : 0);

    // Parsed only now, so that a dimension error wins over a bad family name.
    const LikelihoodFamily code = parse_likelihood_family(family);
    const double value =
        log_likelihood_and_score(X, beta, y, weights, offset, code, scale, theta, eta, score);
    if (gradient) matvec_transposed(X.begin(), n, p, score.begin(), grad.begin());

    return Rcpp::List::create(Rcpp::Named("value") = value, Rcpp::Named("gradient") = grad);
}
