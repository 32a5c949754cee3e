// Log-posterior evaluators: a log-likelihood minus the quadratic penalty
// beta' S beta / (2 scale), finite or exactly R_NegInf.
#pragma once

#include <Rcpp.h>

#include <memory>
#include <vector>

#include "blocked.h"
#include "likelihood.h"

// beta' S beta for the p x p penalty S, with the scratch vector S beta.
class QuadraticPenalty {
public:
    // With `by_rows` a mostly zero S (a quarter of its entries or fewer
    // non-zero, as the penalties of random effects and of most smooths are)
    // is kept as its non-zeros by rows and each element of S beta summed
    // over them in column order: the cost is S's non-zeros, not p^2, and the
    // value is the one the reference BLAS's dgemv gives, whose sum runs in
    // the same order over all the columns (the zeros left out add exact
    // zeros). A beta with an entry that is not finite goes to the BLAS, where
    // 0 * Inf forms its NaN. Without it, every product is the BLAS's.
    explicit QuadraticPenalty(const Rcpp::NumericMatrix& S, bool by_rows = false);
    double operator()(const Rcpp::NumericVector& beta) { return (*this)(beta.begin()); }
    double operator()(const double* beta);
    int p() const { return S_.nrow(); }

private:
    Rcpp::NumericMatrix S_;
    Rcpp::NumericVector Sb_;
    bool sparse_ = false;
    std::vector<int> row_start_;
    std::vector<int> col_;
    std::vector<double> value_;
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

// The same log posterior for several vectors at a time, from the blocked
// pass: the independence proposals do not depend on the chain's state, so
// the chain can evaluate the proposals of several iterations together.
// Every value is the same double whether it comes in a batch or alone.
class BlockedLogPosterior {
public:
    BlockedLogPosterior(const Model& model, const Rcpp::NumericMatrix& S, double scale,
                        int max_batch, int threads)
        : model_(model), threads_(threads), likelihood_(model, max_batch, threads),
          penalty_(S, true),
          scale_(scale),
          ll_(static_cast<std::size_t>(max_batch)) {}

    // lp[k] for column k of the p x K matrix B, 1 <= K <= max_batch.
    void evaluate(const double* B, int K, double* lp);

    double operator()(const double* beta) {
        double lp = 0.0;
        evaluate(beta, 1, &lp);
        return lp;
    }

    // The random walk by kept predictors (PredictorState), as log
    // posteriors. start_walk sets it up for batches of at most `batch`
    // pairs and returns the batch it can take (0 when the columns do not
    // fit, and then the others must not be called); the columns of TS are
    // the proposal vectors themselves, for the penalty, and `proposal` is
    // the state plus step k.
    int start_walk(int batch);
    double rebuild(const double* beta);
    double rebuild_before(int, const double* beta) { return rebuild(beta); }
    void evaluate_pairs(const double* TS, int K, double* lp);
    void take_independence(int k) { walk_->take_independence(k); }
    double walk(int k, const double* proposal);
    void take_walk() { walk_->take_walk(); }

private:
    double with_penalty(double ll, const double* beta);

    const Model& model_;
    int threads_;
    std::unique_ptr<PredictorState> walk_;
    BlockedLikelihood likelihood_;
    QuadraticPenalty penalty_;
    double scale_;
    std::vector<double> ll_;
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

    // The function's value at the latest call, as it gave it.
    double last_value() const { return last_value_; }

private:
    QuadraticPenalty penalty_;
    Rcpp::Function loglik_fn_;
    double scale_;
    double last_value_ = R_NaReal;
};
