// The log-likelihood of several coefficient vectors in one pass over the
// data, with the observations shared out over threads.
#pragma once

#include <cstddef>
#include <vector>

#include "exact_sum.h"
#include "likelihood.h"

// The pass reads the model matrix once for all the vectors it is given, and
// the threads claim blocks of rows as they come free. Each vector's terms
// go into exact accumulators (exact_sum.h), one per thread, merged at the
// end and rounded once: the value of every vector is the same double
// whatever the number of vectors or threads and however the rows are
// split into blocks. It agrees with the one-vector pass (Model), which
// rounds at every addition, to rounding. No R API is used while the
// threads run.
class BlockedLikelihood {
public:
    // At most max_batch vectors per call, on at most threads threads
    // (one where the package was built without OpenMP).
    BlockedLikelihood(const Model& model, int max_batch, int threads);

    // ll[k] = the model's log-likelihood at column k of the p x K matrix B,
    // for 1 <= K <= max_batch: finite, or R_NegInf.
    void evaluate(const double* B, int K, double* ll);

    // The same pass, but column k's exact sum is written unrounded as
    // states[k * ExactSum::state_size ...] (see ExactSum::write_state), for
    // a caller that merges it with sums over other rows before rounding.
    void evaluate_states(const double* B, int K, double* states);

private:
    // Runs the pass and leaves column k's exact sum in sums_[k].
    void accumulate(const double* B, int K);

    template <typename Term>
    void one_thread_pass(const Term& term, const double* B, int K);
    template <typename Term>
    void threaded_pass(const Term& term, const double* B, int K, int threads);
    // Forms block b's terms in E and adds them to the K accumulators sums.
    template <typename Term>
    void add_block(const Term& term, const double* B, int K, R_xlen_t b, double* E,
                   morvane::ExactSum* sums) const;

    const Model& model_;
    int threads_;
    int max_batch_;
    // Per thread: max_batch accumulators and one block of terms, outside
    // R's heap: the threads write to them, and they are not R's to move or
    // collect.
    std::vector<morvane::ExactSum> sums_;
    std::vector<double> blocks_;
    std::size_t block_size_;
};

// Why a pass gets fewer threads than it asked for.
enum class ThreadsLimit { none, no_openmp, forked, cores };

struct ThreadsAvailable {
    int threads;
    ThreadsLimit limit;
};

// The threads a pass may use when `requested` are asked for: 1 without
// OpenMP and in a forked process, never more than the cores available.
ThreadsAvailable threads_available(int requested);
int available_threads(int requested);

// Marks this process as a forked child, whose OpenMP runtime may be the
// parent's broken pool: every later pass runs on one thread.
void set_forked_child();
