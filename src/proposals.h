// The two proposals of a sampler iteration: the multivariate-t independence
// proposal and the Gaussian random walk, both shaped by the factor R.
#pragma once

#include <Rcpp.h>

// A multivariate t with location mode, scale matrix R'R (R upper
// triangular; only its upper triangle is read) and df degrees of freedom,
// with the scratch space its operations write in. All randomness comes from
// R's generator, in a fixed order, so that a seed fixes the stream.
class TProposal {
public:
    TProposal(const Rcpp::NumericVector& mode, const Rcpp::NumericMatrix& R, double df);

    int p() const { return static_cast<int>(mode_.size()); }

    // Every vector here has p elements.

    // out = mode + R'z / sqrt(chisq_df / df): p normals, then one chi-square.
    void draw(double* out);

    // out = sqrt(rw_scale) R'z, the walk's step from wherever the chain is:
    // p normals. It does not depend on the chain's state, so it can be
    // drawn ahead of the step that adds it.
    void draw_random_walk_step(double* out, double rw_scale);

    // out = current + sqrt(rw_scale) R'z: p normals.
    void draw_random_walk(double* out, const double* current, double rw_scale);

    // Log density of the t at x without the terms that are the same for
    // every x (normalising constant, log-determinant), which cancel in the
    // acceptance ratio.
    double log_kernel(const double* x);

private:
    // out = factor * R'z with z drawn as p standard normals, all drawn before
    // any product is formed. out must not be z_.
    void draw_scaled_gaussian(double* out, double factor);

    Rcpp::NumericVector mode_;
    Rcpp::NumericMatrix R_;
    double df_;
    Rcpp::NumericVector z_;
    Rcpp::NumericVector u_;
    Rcpp::NumericVector increment_;
};
