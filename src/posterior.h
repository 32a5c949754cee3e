// Log-posterior evaluators: a log-likelihood minus the quadratic penalty
// beta' S beta / (2 scale), finite or exactly R_NegInf.
#pragma once

#include <Rcpp.h>

#include "likelihood.h"

// beta' S beta for the p x p penalty S, with the scratch vector S beta.
class QuadraticPenalty {
public:
    explicit QuadraticPenalty(const Rcpp::NumericMatrix& S);
    double operator()(const Rcpp::NumericVector& beta);

private:
    Rcpp::NumericMatrix S_;
    Rcpp::NumericVector Sb_;
};

// Log posterior of a built-in family. It asks the model for the value only:
// the chain never reads the score.
class PenalizedLogPosterior {
public:
    PenalizedLogPosterior(Model& model, const Rcpp::NumericMatrix& S, double scale)
        : model_(model), penalty_(S), scale_(scale) {}

    double operator()(Rcpp::NumericVector& beta);

private:
    Model& model_;
    QuadraticPenalty penalty_;
    double scale_;
};

// Log posterior whose log-likelihood is an R function of the coefficient
// vector. The vector is handed to R as it is, without a copy; when the
// function keeps a reference to it, beta is replaced by a copy of itself, so
// callers must not hold on to its data pointer across a call.
class CallbackLogPosterior {
public:
    CallbackLogPosterior(const Rcpp::NumericMatrix& S, const Rcpp::Function& loglik_fn,
                         double scale)
        : penalty_(S), loglik_fn_(loglik_fn), scale_(scale) {}

    double operator()(Rcpp::NumericVector& beta);

private:
    QuadraticPenalty penalty_;
    Rcpp::Function loglik_fn_;
    double scale_;
};
