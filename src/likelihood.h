// Built-in likelihood families and the kernel that evaluates them.
#pragma once

#include <Rcpp.h>

#include <vector>

#include "design.h"
#include "family_table.h"


// The model's data and the linear-predictor vector it works in. The views
// share storage with the caller's R objects and are only read; the model
// matrix is dense or sparse (design.h), with the same values either way.
// Lengths are the caller's to check: y, weights and offset have nrow(X)
// elements and every beta has ncol(X).
class Model {
public:
    Model(const Design& X, const Rcpp::NumericVector& y,
          const Rcpp::NumericVector& weights, const Rcpp::NumericVector& offset,
          LikelihoodFamily family, double scale, double theta,
          const Rcpp::NumericVector& parameters = Rcpp::NumericVector());

    int n() const { return X_.n(); }
    int p() const { return X_.p(); }
    const Design& X() const { return X_; }
    const double* y() const { return y_.begin(); }
    const double* weights() const { return weights_.begin(); }
    const double* offset() const { return offset_.begin(); }
    LikelihoodFamily family() const { return family_; }
    double scale() const { return scale_; }
    double theta() const { return theta_; }
    // What the family's term is made from (family_table.h).
    FamilyParameters parameters() const {
        return FamilyParameters{scale_, theta_, values_.data(), static_cast<int>(values_.size())};
    }

    // Weighted log-likelihood at X beta + offset, every term divided by
    // scale, or R_NegInf when the sum is not finite.
    double log_likelihood(const Rcpp::NumericVector& beta);

    // The same value, and in score (n elements) the weighted derivative of
    // every observation's term with respect to its linear predictor.
    double log_likelihood_and_score(const Rcpp::NumericVector& beta,
                                    Rcpp::NumericVector& score);

    // The sum for the linear predictor eta = X beta (score may be null), in
    // observation order with one accumulator: the reference that the
    // blocked pass (blocked.h) agrees with to rounding.
    double sum_terms(const double* eta, double* score) const;

private:
    Design X_;
    Rcpp::NumericVector y_;
    Rcpp::NumericVector weights_;
    Rcpp::NumericVector offset_;
    LikelihoodFamily family_;
    double scale_;
    double theta_;
    std::vector<double> values_;
    // The one-vector pass's linear predictor, made on its first use: the
    // blocked passes, which most runs make, never need these n doubles.
    Rcpp::NumericVector eta_;
    double* predictor();
    void linear_predictor(const double* beta, double* eta);
    // The sparse product's buffers, reused from one evaluation to the next.
    SparsePass sparse_pass_;
};
