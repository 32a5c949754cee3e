// The log-likelihood of several coefficient vectors in one pass over the
// data, with the observations shared out over threads.
#pragma once

#include <cstddef>
#include <memory>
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
    // for 1 <= K <= max_batch: finite, or R_NegInf. For the negative
    // binomial, log_theta (K values, or null for the model's theta) gives
    // each column a size of its own: the log of its theta.
    void evaluate(const double* B, int K, double* ll, const double* log_theta = nullptr);

    // The same pass, but column k's exact sum is written unrounded as
    // states[k * ExactSum::state_size ...] (see ExactSum::write_state), for
    // a caller that merges it with sums over other rows before rounding.
    void evaluate_states(const double* B, int K, double* states,
                         const double* log_theta = nullptr);

    // The same pass, with column k's exact sum left in sums[k].
    void evaluate_sums(const double* B, int K, morvane::ExactSum* sums,
                       const double* log_theta = nullptr);

    // Gives each vector of the calls that follow family parameters of its
    // own: each[k] for column k (the caller keeps them alive and at least
    // as many as the columns); null goes back to the model's.
    void set_vector_parameters(const FamilyParameters* each) { each_ = each; }

private:
    // Runs the pass and leaves column k's exact sum in sums_[k].
    void accumulate(const double* B, int K, const double* log_theta);

    template <typename Term>
    void one_thread_pass(const Term& term, const double* B, int K, const double* log_theta);
    template <typename Term>
    void threaded_pass(const Term& term, const double* B, int K, int threads,
                       const double* log_theta);
    // Forms block b's terms in E and adds them to the K accumulators sums.
    template <typename Term>
    void add_block(const Term& term, const double* B, int K, R_xlen_t b, double* E,
                   morvane::ExactSum* sums, const double* log_theta) const;

    const Model& model_;
    // The model's weights and offsets, or null where every one is 1 or 0.
    const double* weights_;
    const double* offset_;
    int threads_;
    int max_batch_;
    // Per thread: max_batch accumulators and one block of terms, outside
    // R's heap: the threads write to them, and they are not R's to move or
    // collect.
    std::vector<morvane::ExactSum> sums_;
    std::vector<double> blocks_;
    std::size_t block_size_;
    // What the pass over a sparse X prepares for its vectors.
    SparsePass sparse_;
    const FamilyParameters* each_ = nullptr;
};

// The chain's linear predictor kept from one iteration to the next, so that
// a random-walk proposal costs O(n) vector work instead of a pass over X.
// It covers the rows [row0, row0 + rows) of the model, so that an evaluator
// holding a subset of the rows can run the same protocol and hand back
// exact partial sums; the whole model is one such subset.
//
// The protocol, for a chain whose state is beta with predictor eta:
//   rebuild(beta)           eta = X beta; the log-likelihood there.
//   evaluate_batch(TS, K)   TS is p x 2K: t proposals theta_0 .. theta_K-1,
//                           then walk steps s_0 .. s_K-1. One pass over X
//                           forms all 2K products and keeps them; the
//                           log-likelihood of every theta_k.
//   take_independence(k)    the state moves to theta_k: eta = X theta_k,
//                           the kept column.
//   walk(k)                 the log-likelihood at eta + X s_k (the state
//                           plus step k), the kept step column.
//   take_walk()             the state moves to the latest walk's vector.
// Iteration j of a batch (in order) calls take_independence(j) if its t
// proposal is accepted, then walk(j), then take_walk() if that is accepted.
// The values depend only on the calls made, never on the threads or on how
// the rows are split: every element of a product is formed in a fixed
// order (product.h) and each sum is exact until rounded. The predictor that
// walks build up drifts from X beta by a rounding per accepted walk; the
// caller rebuilds at points of its choosing (the chain's every 256th
// iteration), and those must not depend on the batch size either.
// Each call has a form giving exact sums (ExactSum, to be merged with other
// rows' before rounding) and one giving the rounded value, finite or
// R_NegInf. For the negative binomial, log_theta gives the log of the theta
// of each vector the call evaluates (one for a rebuild or a walk, the K t
// proposals' for a batch; null: the model's theta): the predictors do not
// depend on it, only the terms formed from them.
class PredictorState {
public:
    PredictorState(const Model& model, int max_batch, int threads, R_xlen_t row0, R_xlen_t rows);

    void rebuild(const double* beta, morvane::ExactSum& sum, const double* log_theta = nullptr);
    void evaluate_batch(const double* TS, int K, morvane::ExactSum* sums,
                        const double* log_theta = nullptr);
    void take_independence(int k);
    void walk(int k, morvane::ExactSum& sum, const double* log_theta = nullptr);
    void take_walk();

    double rebuild(const double* beta);
    void evaluate_batch(const double* TS, int K, double* ll);
    double walk(int k);

    // The largest batch, at most `batch`, whose columns fit in the memory
    // that the kept predictors may take over `rows` rows of p columns; 0
    // when not even one pair fits.
    static int batch_within_cap(R_xlen_t rows, int p, int batch);

    // As BlockedLikelihood's: each[k] for the k-th vector a call evaluates
    // (the t proposals of a batch; the one vector of a rebuild or a walk).
    void set_vector_parameters(const FamilyParameters* each) { each_ = each; }

private:
    // Runs work(term, b, t) for each block b of block_rows rows, on thread
    // t, over enough threads for `columns` predictors per row, with each
    // thread's first `sums` accumulators cleared.
    template <typename Work>
    void over_blocks(int block_rows, int columns, int sums, Work work);
    // Each leaves its sums in the first thread's accumulators.
    void rebuild_pass(const double* beta, const double* log_theta);
    void batch_pass(const double* TS, int K, const double* log_theta);
    void walk_pass(int k, const double* log_theta);
    void merge_sums(int K);
    // eta_ as the buffer, not a column of the batch.
    void own_predictor();
    int walk_threads() const;

    const Model& model_;
    R_xlen_t row0_;
    R_xlen_t rows_;
    // As in BlockedLikelihood, over these rows (still indexed from row 0).
    const double* weights_;
    const double* offset_;
    int max_batch_;
    int threads_;
    int K_ = 0;
    int used_threads_ = 1;
    // One allocation of rows x (2 max_batch + 1) doubles, never zeroed:
    // the batch's t products, then its step products, then a buffer for
    // the state's predictor (which may also be a t column).
    struct LargeFree {
        void operator()(double* p) const;
    };
    std::unique_ptr<double[], LargeFree> storage_;
    double* columns_;
    double* buffer_;
    const double* eta_ = nullptr;
    // The latest walk, until it is taken or passed over; -1 when none.
    int walked_ = -1;
    // Per thread: max_batch accumulators and one block of terms.
    std::vector<morvane::ExactSum> sums_;
    std::vector<double> scratch_;
    SparsePass sparse_;
    const FamilyParameters* each_ = nullptr;
};

// Sets the memory that PredictorState::batch_within_cap allows, in bytes
// (a negative value restores the rule it states), and returns the previous
// setting: for the tests, which need both the kept-predictor walk and the
// walk by passes on small data.
double set_predictor_memory_cap(double bytes);

// Why a pass gets fewer threads than it asked for.
enum class ThreadsLimit { none, no_openmp, cores };

struct ThreadsAvailable {
    int threads;
    ThreadsLimit limit;
};

// The threads a pass may use when `requested` are asked for: 1 in a build
// without OpenMP, never more than the cores available. Every threaded loop
// of the package asks this, and runs on the pool of thread_pool.h, which a
// forked child starts anew.
ThreadsAvailable threads_available(int requested);
int available_threads(int requested);

// Marks this process as a forked child, whose OpenMP runtime may be the
// parent's broken pool: block_pool_signals() then keeps out of it.
void set_forked_child();

// Makes the threads of this process's OpenMP pool, up to `threads` of
// them, block the asynchronous signals as the threads of a pass do. FALSE
// when there is no pool to reach: no OpenMP, or a forked child.
bool block_pool_signals(int threads);
