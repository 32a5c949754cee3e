// Rows held elsewhere: the log posterior from exact partial sums that other
// processes form over their own rows, merged here and rounded once.
#pragma once

#include <Rcpp.h>

#include <vector>

#include "exact_sum.h"
#include "posterior.h"

// Merges, for each of K columns, the unrounded exact sums of every part
// (each part a state_size x K matrix of ExactSum states) into ll[k]: the
// rounded total, or R_NegInf where it is not finite. False when a part is
// not such a matrix or holds a state that ExactSum cannot read.
bool merge_state_parts(SEXP parts, int K, double* ll);

// The log posterior whose log-likelihood comes from an R function of the
// p x K matrix of coefficient vectors that returns the parts of its exact
// sums (a list of state matrices, see merge_state_parts). The function does
// the traffic with the processes that hold the rows; everything that makes
// the value, the merge, the rounding and the penalty, happens here, term for
// term as in BlockedLogPosterior, so that the value is the same double as
// that of one process holding all the rows. An error or interrupt in the
// function leaves through protected_call.
class ShardedLogPosterior {
public:
    ShardedLogPosterior(const Rcpp::NumericMatrix& S, const Rcpp::Function& parts_fn,
                        double scale, int max_batch);

    void evaluate(const double* B, int K, double* lp);

    double operator()(const double* beta) {
        double lp = 0.0;
        evaluate(beta, 1, &lp);
        return lp;
    }

private:
    QuadraticPenalty penalty_;
    Rcpp::Function parts_fn_;
    double scale_;
    std::vector<double> ll_;
    // The matrices handed to the function, one per batch size used: made
    // once, rewritten in place.
    std::vector<Rcpp::NumericMatrix> handed_;
};

// The messages of the random walk by kept predictors between the chain and
// the processes that hold the rows, each of which keeps a PredictorState
// over its own rows. A message is one double vector:
//   [0] the request (shard_walk_request), [1] k or the batch's K,
//   [2] whether the t proposal of a pending rebuild-and-walk was taken,
//   [3] whether the pending walk was taken, [4] whether the t proposal of
//   iteration k was taken (a walk), then the request's coefficients: beta
//   (a rebuild), the p x 2K pairs (a batch).
// The decisions of the chain travel with the next request, so that a batch
// costs one round trip and a walk step one more, carrying a few numbers.
enum class ShardWalkRequest { rebuild = 0, batch = 1, walk = 2, rebuild_walk = 3 };
constexpr int shard_walk_header = 5;

// The kept-predictor walk of run_chain_kept_predictors where the rows are
// elsewhere: `walk_fn(message)` hands the message to every process and
// returns their exact-sum states (a list of state_size x m matrices: m = 1
// for a rebuild or a walk, K for a batch, 3 for a rebuild-and-walk). The
// rebuild before iteration k of a batch is answered with iteration k's walk
// from both states it may start from (the rebuilt one, or t proposal k's),
// so that it needs no round trip of its own. The values are merged and
// penalised as BlockedLogPosterior does, term for term: every process
// makes, row for row, the arithmetic that one PredictorState over all the
// rows makes, so every value is the same double as in one process.
class ShardedKeptPosterior {
public:
    ShardedKeptPosterior(const Rcpp::NumericMatrix& S, const Rcpp::Function& walk_fn,
                         double scale, int max_batch);

    double rebuild(const double* beta);
    double rebuild_before(int k, const double* beta);
    void evaluate_pairs(const double* TS, int K, double* lp);
    void take_independence(int) { t_taken_ = true; }
    double walk(int k, const double* proposal);
    void take_walk() { walk_taken_ = true; }

private:
    // Sends the message of `request` with the pending decisions and
    // `count` coefficients, and merges the `values` sums that come back
    // into ll_.
    void exchange(ShardWalkRequest request, int k, const double* coefficients,
                  std::size_t count, int values);
    double with_penalty(double ll, const double* beta);

    QuadraticPenalty penalty_;
    Rcpp::Function walk_fn_;
    double scale_;
    std::vector<double> ll_;
    // The message vectors, one per length used: made once, rewritten in
    // place.
    std::vector<Rcpp::NumericVector> handed_;
    // Decisions not yet told: the t proposal of the iteration about to
    // walk, that of the latest rebuild-and-walk, and the latest walk.
    bool t_taken_ = false;
    bool rebuilt_t_taken_ = false;
    bool walk_taken_ = false;
    // The walk of iteration rebuilt_k_ from the rebuilt state and from its
    // t proposal, answered with the rebuild; -1 when none is pending.
    int rebuilt_k_ = -1;
    double walk_rejected_ = 0.0;
    double walk_accepted_ = 0.0;
};
