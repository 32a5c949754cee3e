// The log-likelihood of several coefficient vectors in one pass over the
// data, with the observations shared out over threads.
#pragma once

#include <atomic>
#include <vector>

#include "likelihood.h"

// The pass reads the model matrix once for all the vectors it is given, and
// each thread works on its own blocks of rows. The value of every vector is
// the same double whatever the number of vectors or threads: each linear
// predictor is summed over the columns in order, each term is formed as the
// one-vector pass forms it, and the terms are added in observation order
// into one accumulator per vector, block after block. No R API is used while
// the threads run.
class BlockedLikelihood {
public:
    // At most max_batch vectors per call, on at most threads threads
    // (one where the package was built without OpenMP).
    BlockedLikelihood(const Model& model, int max_batch, int threads);

    // ll[k] = the model's log_likelihood() at column k of the p x K matrix
    // B, for 1 <= K <= max_batch.
    void evaluate(const double* B, int K, double* ll);

private:
    template <typename Term>
    void evaluate_terms(const Term& term, const double* B, int K, double* ll);

    // A block of rows x vectors formed and waiting to be added: its index
    // once it is ready.
    struct BlockSlot {
        std::atomic<R_xlen_t> ready{-1};
        int rows = 0;
    };

    const Model& model_;
    int threads_;
    std::vector<BlockSlot> slots_;
    // The slots' terms, outside R's heap: the threads write to it, and it
    // is not R's to move or collect.
    std::vector<double> blocks_;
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
