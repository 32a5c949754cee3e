#include "blocked.h"

#include <algorithm>
#include <atomic>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#define MORVANE_CAN_FORK
#endif
#endif

#include "numeric.h"
#include "product.h"
#include "terms.h"

namespace {

using namespace family_terms;

// A block holds about this many linear predictors, 128 KB: small enough
// for the second-level cache, large enough that the threads meet rarely.
constexpr int block_elements = 16384;
constexpr int min_block_rows = 512;

// Smaller passes run on one thread: a parallel region ends only when every
// thread of its team has reached the end, and on a busy machine a thread
// can wait a whole time slice for a core, far longer than such a pass.
constexpr R_xlen_t min_parallel_elements = 4 * static_cast<R_xlen_t>(block_elements);

// Blocks formed ahead of the sum, per thread: a thread that loses its core
// in the middle of a block holds the sum up only once the others have
// filled this many slots.
constexpr int slots_per_thread = 8;

int block_rows(int K) {
    return std::max(min_block_rows, block_elements / K);
}

// Replaces each linear predictor in E (m rows x K vectors) by its
// observation's weighted term, as the one-vector pass forms it, and a
// zero-weight observation's by zero, which leaves a sum unchanged.
template <typename Term>
void block_terms(const Term& term, const double* y, const double* w, const double* off, int m,
                 int K, double* E) {
    double unused = 0.0;
    for (int k = 0; k < K; ++k) {
        double* e = E + static_cast<std::size_t>(k) * m;
        for (int r = 0; r < m; ++r) {
            const double wr = w[r];
            e[r] = wr == 0.0 ? 0.0 : term.template eval<false>(y[r], e[r] + off[r], unused) * wr;
        }
    }
}

// The same terms added straight into the K accumulators, in observation
// order, for a pass on one thread: no block is kept for another thread.
template <typename Term>
void add_block_terms(const Term& term, const double* y, const double* w, const double* off,
                     int m, int K, const double* E, double* ll) {
    double unused = 0.0;
    for (int k = 0; k < K; ++k) {
        const double* e = E + static_cast<std::size_t>(k) * m;
        double acc = ll[k];
        for (int r = 0; r < m; ++r) {
            const double wr = w[r];
            if (wr == 0.0) continue;
            acc += term.template eval<false>(y[r], e[r] + off[r], unused) * wr;
        }
        ll[k] = acc;
    }
}

// Adds a block's terms into the K accumulators in observation order.
void add_block(const double* E, int m, int K, double* ll) {
    for (int r = 0; r < m; ++r) {
        for (int k = 0; k < K; ++k) ll[k] += E[static_cast<std::size_t>(k) * m + r];
    }
}

#ifdef MORVANE_CAN_FORK
// GNU OpenMP's thread pool does not survive fork(): a child of a process
// that has run a parallel region, ours or any other library's, hangs in its
// own first one. A child forked after this library was loaded knows it from
// the handler below; one forked before (a package loaded only in the child)
// is told so by the R side (parallel's children), see set_forked_child().
std::atomic<bool> forked_child(false);

void note_fork_in_child() { forked_child.store(true); }

struct ForkWatch {
    ForkWatch() { pthread_atfork(nullptr, nullptr, &note_fork_in_child); }
};
const ForkWatch fork_watch;

// R handles asynchronous signals (SIGINT above all) on its own thread:
// its handler longjmps to R's top level, which from any other thread jumps
// onto the main thread's stack. The pool's threads outlive a pass, so each
// blocks those signals the first time it works for the package; the kernel
// then delivers them to R's thread. Synchronous faults stay unblocked, so
// that a crash is still reported where it happens.
thread_local bool signals_blocked = false;

void block_async_signals() {
    if (signals_blocked) return;
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
        sigdelset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_blocked = true;
}
#endif

// The cores this process may run on; more threads than that only share them.
int available_cores() {
#ifdef _OPENMP
    return std::max(1, omp_get_num_procs());
#else
    return 1;
#endif
}

}  // namespace

void set_forked_child() {
#ifdef MORVANE_CAN_FORK
    forked_child.store(true);
#endif
}

ThreadsAvailable threads_available(int requested) {
    ThreadsAvailable out{std::max(1, requested), ThreadsLimit::none};
#ifdef _OPENMP
#ifdef MORVANE_CAN_FORK
    if (forked_child.load()) out = ThreadsAvailable{1, ThreadsLimit::forked};
#endif
    const int cores = available_cores();
    if (out.threads > cores) out = ThreadsAvailable{cores, ThreadsLimit::cores};
#else
    out = ThreadsAvailable{1, ThreadsLimit::no_openmp};
#endif
    return out;
}

int available_threads(int requested) {
    return threads_available(requested).threads;
}

namespace {

// No pass has more blocks than this, so no more threads can have work.
int useful_threads(int threads, R_xlen_t n) {
    const R_xlen_t most_blocks = (n + min_block_rows - 1) / min_block_rows;
    return static_cast<int>(std::max<R_xlen_t>(1, std::min<R_xlen_t>(threads, most_blocks)));
}

}  // namespace

BlockedLikelihood::BlockedLikelihood(const Model& model, int max_batch, int threads)
    : model_(model), threads_(useful_threads(available_threads(threads), model.n())),
      slots_(threads_ == 1 ? 1 : static_cast<std::size_t>(threads_) * slots_per_thread),
      blocks_(slots_.size() *
              static_cast<std::size_t>(std::max(block_elements, min_block_rows * max_batch))) {}

template <typename Term>
void BlockedLikelihood::evaluate_terms(const Term& term, const double* B, int K, double* ll) {
    const R_xlen_t n = model_.n();
    const int p = model_.p();
    const double* X = model_.X().begin();
    const double* y = model_.y();
    const double* w = model_.weights();
    const double* off = model_.offset();
    const int rows = block_rows(K);
    const R_xlen_t n_blocks = (n + rows - 1) / rows;

    std::fill(ll, ll + K, 0.0);
    const bool parallel = n * K >= min_parallel_elements;
    const int threads = parallel ? static_cast<int>(std::min<R_xlen_t>(threads_, n_blocks)) : 1;
    if (threads <= 1) {
        double* E = blocks_.data();
        for (R_xlen_t b = 0; b < n_blocks; ++b) {
            const R_xlen_t i0 = b * rows;
            const int m = static_cast<int>(std::min<R_xlen_t>(rows, n - i0));
            block_product(X, n, p, i0, m, B, K, E, m);
            add_block_terms(term, y + i0, w + i0, off + i0, m, K, E, ll);
        }
    } else {
        auto fill_block = [&](R_xlen_t b, double* E) {
            const R_xlen_t i0 = b * rows;
            const int m = static_cast<int>(std::min<R_xlen_t>(rows, n - i0));
            block_product(X, n, p, i0, m, B, K, E, m);
            block_terms(term, y + i0, w + i0, off + i0, m, K, E);
            return m;
        };
#ifdef _OPENMP
        // The blocks go into a ring of slots. Each thread in turn forms the
        // next unclaimed block while its slot is free, and adds up the
        // blocks that are ready, in block order, while no other thread is
        // doing so; the additions are thus those of the one-thread loop.
        // No thread ever waits for one particular other, so a thread that
        // the system deschedules (a busy machine) delays the pass by its
        // own share of the work, not every block by a time slice.
        const R_xlen_t n_slots = std::min<R_xlen_t>(n_blocks, slots_.size());
        const std::size_t slot_size = blocks_.size() / slots_.size();
        for (R_xlen_t s = 0; s < n_slots; ++s) {
            slots_[s].ready.store(-1, std::memory_order_relaxed);
        }
        std::atomic<R_xlen_t> claimed(0);
        std::atomic<R_xlen_t> summed(0);
        std::atomic<bool> summing(false);
#pragma omp parallel num_threads(threads)
        {
#ifdef MORVANE_CAN_FORK
            if (omp_get_thread_num() != 0) block_async_signals();
#endif
            int idle = 0;
            for (;;) {
                if (!summing.exchange(true, std::memory_order_acquire)) {
                    R_xlen_t b = summed.load(std::memory_order_relaxed);
                    for (; b < n_blocks; ++b) {
                        BlockSlot& slot = slots_[b % n_slots];
                        if (slot.ready.load(std::memory_order_acquire) != b) break;
                        add_block(blocks_.data() + slot_size * (b % n_slots), slot.rows, K, ll);
                        summed.store(b + 1, std::memory_order_release);
                    }
                    summing.store(false, std::memory_order_release);
                }
                const R_xlen_t done = summed.load(std::memory_order_acquire);
                if (done == n_blocks) break;

                R_xlen_t b = claimed.load(std::memory_order_relaxed);
                if (b < n_blocks && b < done + n_slots &&
                    claimed.compare_exchange_strong(b, b + 1, std::memory_order_acq_rel)) {
                    BlockSlot& slot = slots_[b % n_slots];
                    slot.rows = fill_block(b, blocks_.data() + slot_size * (b % n_slots));
                    slot.ready.store(b, std::memory_order_release);
                    idle = 0;
                } else if (++idle > 64) {
                    // Nothing to form and nothing ready to add: let the
                    // thread that holds the next block have the core.
                    std::this_thread::yield();
                }
            }
        }
#endif
    }
    for (int k = 0; k < K; ++k) {
        if (!is_finite_double(ll[k])) ll[k] = R_NegInf;
    }
}

void BlockedLikelihood::evaluate(const double* B, int K, double* ll) {
    const double scale = model_.scale();
    switch (model_.family()) {
    case LikelihoodFamily::gaussian:
        return evaluate_terms(GaussianTerm{scale}, B, K, ll);
    case LikelihoodFamily::poisson:
        return evaluate_terms(PoissonTerm{scale}, B, K, ll);
    case LikelihoodFamily::binomial:
        return evaluate_terms(BinomialTerm{scale}, B, K, ll);
    case LikelihoodFamily::gamma:
        return evaluate_terms(GammaTerm{scale}, B, K, ll);
    case LikelihoodFamily::nb: {
        const double theta = model_.theta();
        return evaluate_terms(NegativeBinomialTerm{scale, theta, std::log(theta)}, B, K, ll);
    }
    }
    Rcpp::stop("Unsupported sampling likelihood.");
}
