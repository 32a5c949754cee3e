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
