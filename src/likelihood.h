// Built-in likelihood families and the kernel that evaluates them.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <string>

#include "numeric.h"

// Codes of the built-in families. The values are part of the interface: the
// kernel dispatches on them and anything that is not 0 to 3 is treated as nb.
enum LikelihoodFamily : std::int32_t {
    family_gaussian = 0,
    family_poisson = 1,
    family_binomial = 2,
    family_gamma = 3,
    family_nb = 4
};

// Exact, case-sensitive lookup of a family name; stops with
// "Unsupported sampling likelihood." for anything else.
LikelihoodFamily parse_likelihood_family(const std::string& name);

// Weighted log-likelihood of the family at X beta + offset, divided by scale.
// Writes X beta (without the offset) into eta and the weighted derivative of
// every observation's term with respect to its linear predictor into score;
// both must have nrow(X) elements. Returns R_NegInf when the sum is not
// finite. Never throws.
double log_likelihood_and_score(const Rcpp::NumericMatrix& X,
                                const Rcpp::NumericVector& beta,
                                const Rcpp::NumericVector& y,
                                const Rcpp::NumericVector& weights,
                                const Rcpp::NumericVector& offset,
                                LikelihoodFamily family, double scale, double theta,
                                Rcpp::NumericVector& eta, Rcpp::NumericVector& score);

// The same value as log_likelihood_and_score, bit for bit, without forming
// the score; for callers that need the value alone.
double log_likelihood_value(const Rcpp::NumericMatrix& X, const Rcpp::NumericVector& beta,
                            const Rcpp::NumericVector& y, const Rcpp::NumericVector& weights,
                            const Rcpp::NumericVector& offset, LikelihoodFamily family,
                            double scale, double theta, Rcpp::NumericVector& eta);
