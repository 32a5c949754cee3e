#include "blocked.h"

#include <algorithm>
#include <atomic>

#ifdef _OPENMP
#include <omp.h>
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#define MORVANE_CAN_FORK
#endif
#endif

#include "limits.h"
#include "numeric.h"
#include "product.h"
#include "fast_terms.h"
#include "terms.h"

namespace {

// A block holds about this many linear predictors, 128 KB: small enough
// for the second-level cache, large enough that the threads meet rarely.
constexpr int block_elements = 16384;
constexpr int min_block_rows = 512;

int block_rows(int K) {
    return std::max(min_block_rows, block_elements / K);
}

// Replaces each linear predictor in E (m rows x K vectors) by its
// observation's weighted term.
template <typename Term>
void block_terms(const Term& term, const double* y, const double* w, const double* off, int m,
                 int K, double* E) {
    for (int k = 0; k < K; ++k) {
        family_terms::column_terms(term, y, w, off, m, E + static_cast<std::size_t>(k) * m);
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
      max_batch_(max_batch),
      sums_(static_cast<std::size_t>(threads_) * static_cast<std::size_t>(max_batch)),
      block_size_(static_cast<std::size_t>(std::max(block_elements, min_block_rows * max_batch))) {
    blocks_.resize(block_size_ * static_cast<std::size_t>(threads_));
}

template <typename Term>
void BlockedLikelihood::add_block(const Term& term, const double* B, int K, R_xlen_t b,
                                  double* E, morvane::ExactSum* sums) const {
    const R_xlen_t n = model_.n();
    const int rows = block_rows(K);
    const R_xlen_t i0 = b * rows;
    const int m = static_cast<int>(std::min<R_xlen_t>(rows, n - i0));
    block_product(model_.X().begin(), n, model_.p(), i0, m, B, K, E, m);
    block_terms(term, model_.y() + i0, model_.weights() + i0, model_.offset() + i0, m, K, E);
    for (int k = 0; k < K; ++k) sums[k].add_terms(E + static_cast<std::size_t>(k) * m, m);
}

template <typename Term>
void BlockedLikelihood::one_thread_pass(const Term& term, const double* B, int K) {
    const R_xlen_t n_blocks = (model_.n() + block_rows(K) - 1) / block_rows(K);
    for (R_xlen_t b = 0; b < n_blocks; ++b) add_block(term, B, K, b, blocks_.data(), sums_.data());
}

template <typename Term>
void BlockedLikelihood::threaded_pass(const Term& term, const double* B, int K, int threads) {
#ifdef _OPENMP
    const R_xlen_t n_blocks = (model_.n() + block_rows(K) - 1) / block_rows(K);
    // Blocks go to whichever thread is free: since the sums are exact, it
    // does not matter which thread adds which block or in what order, and
    // a thread that the system deschedules (a busy machine) delays the pass
    // only by the block it holds.
    std::atomic<R_xlen_t> next(0);
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
#ifdef MORVANE_CAN_FORK
        if (t != 0) block_async_signals();
#endif
        double* E = blocks_.data() + block_size_ * static_cast<std::size_t>(t);
        morvane::ExactSum* sums = sums_.data() + static_cast<std::size_t>(t) * max_batch_;
        for (;;) {
            const R_xlen_t b = next.fetch_add(1, std::memory_order_relaxed);
            if (b >= n_blocks) break;
            add_block(term, B, K, b, E, sums);
        }
    }
#else
    (void)threads;
    one_thread_pass(term, B, K);
#endif
}

void BlockedLikelihood::accumulate(const double* B, int K) {
    const R_xlen_t n = model_.n();
    const R_xlen_t n_blocks = (n + block_rows(K) - 1) / block_rows(K);
    // Smaller passes run on one thread: a parallel region ends only when
    // every thread of its team has reached the end, and on a busy machine a
    // thread can wait a whole time slice for a core, far longer than such a
    // pass.
    const bool parallel = static_cast<double>(n) * K >=
                          static_cast<double>(morvane::min_threaded_predictors);
    const int threads = parallel ? static_cast<int>(std::min<R_xlen_t>(threads_, n_blocks)) : 1;
    for (int t = 0; t < threads; ++t) {
        morvane::ExactSum* sums = sums_.data() + static_cast<std::size_t>(t) * max_batch_;
        for (int k = 0; k < K; ++k) sums[k].clear();
    }
    family_terms::with_family_term(model_.family(), model_.scale(), model_.theta(),
                                   [&](const auto& term) {
                                       if (threads <= 1) {
                                           one_thread_pass(term, B, K);
                                       } else {
                                           threaded_pass(term, B, K, threads);
                                       }
                                   });
    for (int k = 0; k < K; ++k) {
        morvane::ExactSum& total = sums_[k];
        for (int t = 1; t < threads; ++t) {
            total.merge(sums_[static_cast<std::size_t>(t) * max_batch_ + k]);
        }
    }
}

void BlockedLikelihood::evaluate(const double* B, int K, double* ll) {
    accumulate(B, K);
    for (int k = 0; k < K; ++k) {
        // A non-finite term makes the value NaN; every such sum is -Inf.
        const double value = sums_[k].value();
        ll[k] = is_finite_double(value) ? value : R_NegInf;
    }
}

void BlockedLikelihood::evaluate_states(const double* B, int K, double* states) {
    accumulate(B, K);
    for (int k = 0; k < K; ++k) {
        sums_[k].write_state(states + static_cast<std::size_t>(k) * morvane::ExactSum::state_size);
    }
}
