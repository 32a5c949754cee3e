// Log-posterior evaluators: a log-likelihood minus the quadratic penalty
// beta' S beta / (2 scale), finite or exactly R_NegInf.
#pragma once

#include <Rcpp.h>

#include "likelihood.h"

// beta' S beta for the p x p matrix S, with S beta written into Sb.
double quadratic_penalty(const Rcpp::NumericMatrix& S, const Rcpp::NumericVector& beta, int p,
                         Rcpp::NumericVector& Sb);

// Log posterior of a built-in family. Bound once per run to the run's data
// and scratch vectors, which it references and does not own. It asks the
// kernel for the value only: the chain never reads the score.
class PenalizedLogPosterior {
public:
    PenalizedLogPosterior(const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& S,
                          const Rcpp::NumericVector& y, const Rcpp::NumericVector& weights,
                          const Rcpp::NumericVector& offset, LikelihoodFamily family,
                          double scale, double theta, Rcpp::NumericVector& Sb,
                          Rcpp::NumericVector& eta)
        : X_(X), S_(S), y_(y), weights_(weights), offset_(offset), family_(family),
          scale_(scale), theta_(theta), Sb_(Sb), eta_(eta) {}

    double operator()(Rcpp::NumericVector& beta);

private:
    const Rcpp::NumericMatrix& X_;
    const Rcpp::NumericMatrix& S_;
    const Rcpp::NumericVector& y_;
    const Rcpp::NumericVector& weights_;
    const Rcpp::NumericVector& offset_;
    LikelihoodFamily family_;
    double scale_;
    double theta_;
    Rcpp::NumericVector& Sb_;
    Rcpp::NumericVector& eta_;
};

// Log posterior whose log-likelihood is an R function of the coefficient
// vector. The vector is handed to R as it is, without a copy; when the
// function keeps a reference to it, beta is replaced by a copy of itself, so
// callers must not hold on to its data pointer across a call.
class CallbackLogPosterior {
public:
    CallbackLogPosterior(const Rcpp::NumericMatrix& S, Rcpp::NumericVector& Sb,
                         const Rcpp::Function& loglik_fn, double scale)
        : S_(S), Sb_(Sb), loglik_fn_(loglik_fn), scale_(scale) {}

    double operator()(Rcpp::NumericVector& beta);

private:
    const Rcpp::NumericMatrix& S_;
    Rcpp::NumericVector& Sb_;
    const Rcpp::Function& loglik_fn_;
    double scale_;
};
