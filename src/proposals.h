// Sampler input validation, proposal draws and the t proposal's log kernel.
#pragma once

#include <Rcpp.h>

// Checks shared by both samplers; stops with "Invalid compiled sampler inputs."
// (or Rcpp's not-a-matrix error for R) before anything is allocated or drawn.
void validate_sampler_inputs(const Rcpp::NumericVector& beta_mode, const Rcpp::NumericMatrix& R,
                             const Rcpp::NumericVector& beta_start, int n_draws, int burnin,
                             int thin, double df);

// out = factor * R' z with z drawn as length(out) standard normals into z_work.
// Reads only the upper triangle of R. out and z_work must be distinct.
void draw_scaled_gaussian(Rcpp::NumericVector& out, const Rcpp::NumericMatrix& R,
                          Rcpp::NumericVector& z_work, double factor);

// Log kernel of the multivariate t with location mu, scale R'R and df degrees
// of freedom, without the terms that are constant within a run.
double log_mvt_kernel(const Rcpp::NumericVector& x, const Rcpp::NumericVector& mu,
                      const Rcpp::NumericMatrix& R, double df, Rcpp::NumericVector& u_work);

// Independence proposal beta_mode + R' z / sqrt(chisq_df / df).
void draw_t_proposal(Rcpp::NumericVector& proposal, const Rcpp::NumericVector& beta_mode,
                     const Rcpp::NumericMatrix& R, double df, Rcpp::NumericVector& z_work);

// Gaussian random walk current + sqrt(rw_scale) R' z.
void draw_random_walk_proposal(Rcpp::NumericVector& proposal, const Rcpp::NumericVector& current,
                               const Rcpp::NumericMatrix& R, double rw_scale,
                               Rcpp::NumericVector& rw_increment, Rcpp::NumericVector& z_work);
