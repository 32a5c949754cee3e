#include "blocked.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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
#include "thread_pool.h"

namespace {

// A block holds about this many linear predictors, 128 KB: small enough
// for the second-level cache, large enough that the threads meet rarely.
constexpr int block_elements = 16384;
constexpr int min_block_rows = 512;

int block_rows(int K) {
    return std::max(min_block_rows, block_elements / K);
}

// x, or null when x[from .. from + count) are all `value`: unit weights and
// zero offsets, which the terms skip (fast_terms.h).
const double* unless_all(const double* x, R_xlen_t from, R_xlen_t count, double value) {
    for (R_xlen_t i = from; i < from + count; ++i) {
        if (!(x[i] == value)) return x;
    }
    return nullptr;
}

inline const double* from_row(const double* x, R_xlen_t g) { return x == nullptr ? x : x + g; }

// The term of vector k: the pass's own, except for a negative binomial
// (under any link) whose vectors each bring the log of their theta.
template <typename Term>
inline const Term& term_of(const Term& term, const double*, int) {
    return term;
}

inline family_terms::NegativeBinomialTerm term_of(const family_terms::NegativeBinomialTerm& term,
                                                  const double* log_theta, int k) {
    if (log_theta == nullptr) return term;
    const double u = log_theta[k];
    return family_terms::NegativeBinomialTerm{term.scale, std::exp(u), u};
}

template <typename Link>
inline family_terms::NegativeBinomialLinkedTerm<Link> term_of(
    const family_terms::NegativeBinomialLinkedTerm<Link>& term, const double* log_theta, int k) {
    if (log_theta == nullptr) return term;
    const double u = log_theta[k];
    return family_terms::NegativeBinomialLinkedTerm<Link>{term.scale, std::exp(u), u};
}

// with_family_term()'s visitor that hands back the term of the pass's own
// type: a vector's parameters are those of the same family, so the other
// overload is never taken.
template <typename Term>
struct SameTerm {
    const Term& fallback;
    Term operator()(const Term& t) const { return t; }
    template <typename Other>
    Term operator()(const Other&) const {
        return fallback;
    }
};

// The term of vector k where the vectors bring family parameters of their
// own (`each`, one per vector, as with_family_term() takes them), else
// term_of()'s.
template <typename Term>
inline Term vector_term(const Term& term, const double* log_theta, const FamilyParameters* each,
                        LikelihoodFamily family, int k) {
    if (each != nullptr) {
        return family_terms::with_family_term(family, each[k], SameTerm<Term>{term});
    }
    return term_of(term, log_theta, k);
}

// Replaces each linear predictor in E (m rows x K vectors) by its
// observation's weighted term.
template <typename Term>
void block_terms(const Term& term, const double* y, const double* w, const double* off, int m,
                 int K, double* E, const double* log_theta, const FamilyParameters* each,
                 LikelihoodFamily family) {
    for (int k = 0; k < K; ++k) {
        double* e = E + static_cast<std::size_t>(k) * m;
        family_terms::column_terms(vector_term(term, log_theta, each, family, k), y, w, off, m,
                                   e, e);
    }
}

#ifdef MORVANE_CAN_FORK
// GNU OpenMP's thread pool does not survive fork(): a child of a process
// that has run a parallel region, ours or any other library's, hangs in its
// own first one. The package's passes run on threads of its own
// (thread_pool.h), which a child starts afresh; only block_pool_signals()
// still enters an OpenMP region, to reach other libraries' pools. A child
// forked after this library was loaded knows it from the handler below;
// one forked before (a package loaded only in the child) is told so by the
// R side (parallel's children), see set_forked_child().
std::atomic<bool> forked_child(false);

void note_fork_in_child() { forked_child.store(true); }

struct ForkWatch {
    ForkWatch() { pthread_atfork(nullptr, nullptr, &note_fork_in_child); }
};
const ForkWatch fork_watch;
#endif

}  // namespace

void set_forked_child() {
#ifdef MORVANE_CAN_FORK
    forked_child.store(true);
#endif
}

bool block_pool_signals(int threads) {
#ifdef MORVANE_CAN_FORK
    if (forked_child.load() || threads < 2) return false;
    // A team reuses the pool's idle threads before it starts new ones, so a
    // team as large as the process has threads reaches every pool thread,
    // also those that only another library's regions have used so far.
#pragma omp parallel num_threads(threads)
    {
        if (omp_get_thread_num() != 0) morvane::block_async_signals();
    }
    return true;
#else
    (void)threads;
    return false;
#endif
}

ThreadsAvailable threads_available(int requested) {
    ThreadsAvailable out{std::max(1, requested), ThreadsLimit::none};
#ifdef _OPENMP
    // A forked child needs no limit: it starts workers of its own.
    const int cores = morvane::available_cores();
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

using morvane::for_blocks;

// Smaller passes run on one thread: a parallel region ends only when every
// thread of its team has reached the end, and on a busy machine a thread
// can wait a whole time slice for a core, far longer than such a pass. A
// pass never has more threads than blocks.
int pass_threads(int threads, R_xlen_t rows, int columns, R_xlen_t n_blocks) {
    const bool parallel = static_cast<double>(rows) * columns >=
                          static_cast<double>(morvane::min_threaded_predictors);
    return parallel ? static_cast<int>(std::min<R_xlen_t>(threads, n_blocks)) : 1;
}

// No pass has more blocks than this, so no more threads can have work.
int useful_threads(int threads, R_xlen_t n) {
    const R_xlen_t most_blocks = (n + min_block_rows - 1) / min_block_rows;
    return static_cast<int>(std::max<R_xlen_t>(1, std::min<R_xlen_t>(threads, most_blocks)));
}

}  // namespace

BlockedLikelihood::BlockedLikelihood(const Model& model, int max_batch, int threads)
    : model_(model), weights_(unless_all(model.weights(), 0, model.n(), 1.0)),
      offset_(unless_all(model.offset(), 0, model.n(), 0.0)),
      threads_(useful_threads(available_threads(threads), model.n())),
      max_batch_(max_batch),
      sums_(static_cast<std::size_t>(threads_) * static_cast<std::size_t>(max_batch)),
      block_size_(static_cast<std::size_t>(std::max(block_elements, min_block_rows * max_batch))) {
    blocks_.resize(block_size_ * static_cast<std::size_t>(threads_));
}

template <typename Term>
void BlockedLikelihood::add_block(const Term& term, const double* B, int K, R_xlen_t b,
                                  double* E, morvane::ExactSum* sums,
                                  const double* log_theta) const {
    const R_xlen_t n = model_.n();
    const int rows = block_rows(K);
    const R_xlen_t i0 = b * rows;
    const int m = static_cast<int>(std::min<R_xlen_t>(rows, n - i0));
    design_block_product(model_.X(), sparse_, i0, m, B, K, E, m);
    block_terms(term, model_.y() + i0, from_row(weights_, i0), from_row(offset_, i0), m, K, E,
                log_theta, each_, model_.family());
    for (int k = 0; k < K; ++k) sums[k].add_terms(E + static_cast<std::size_t>(k) * m, m);
}

template <typename Term>
void BlockedLikelihood::one_thread_pass(const Term& term, const double* B, int K,
                                        const double* log_theta) {
    const R_xlen_t n_blocks = (model_.n() + block_rows(K) - 1) / block_rows(K);
    for (R_xlen_t b = 0; b < n_blocks; ++b) {
        add_block(term, B, K, b, blocks_.data(), sums_.data(), log_theta);
    }
}

template <typename Term>
void BlockedLikelihood::threaded_pass(const Term& term, const double* B, int K, int threads,
                                      const double* log_theta) {
    const R_xlen_t n_blocks = (model_.n() + block_rows(K) - 1) / block_rows(K);
    for_blocks(n_blocks, threads, [&](R_xlen_t b, int t) {
        add_block(term, B, K, b, blocks_.data() + block_size_ * static_cast<std::size_t>(t),
                  sums_.data() + static_cast<std::size_t>(t) * max_batch_, log_theta);
    });
}

void BlockedLikelihood::accumulate(const double* B, int K, const double* log_theta) {
    const R_xlen_t n = model_.n();
    const R_xlen_t n_blocks = (n + block_rows(K) - 1) / block_rows(K);
    const int threads = pass_threads(threads_, n, K, n_blocks);
    if (model_.X().sparse()) sparse_.prepare(B, model_.p(), K);
    for (int t = 0; t < threads; ++t) {
        morvane::ExactSum* sums = sums_.data() + static_cast<std::size_t>(t) * max_batch_;
        for (int k = 0; k < K; ++k) sums[k].clear();
    }
    family_terms::with_family_term(model_.family(), model_.parameters(),
                                   [&](const auto& term) {
                                       if (threads <= 1) {
                                           one_thread_pass(term, B, K, log_theta);
                                       } else {
                                           threaded_pass(term, B, K, threads, log_theta);
                                       }
                                   });
    for (int k = 0; k < K; ++k) {
        morvane::ExactSum& total = sums_[k];
        for (int t = 1; t < threads; ++t) {
            total.merge(sums_[static_cast<std::size_t>(t) * max_batch_ + k]);
        }
    }
}

void BlockedLikelihood::evaluate(const double* B, int K, double* ll, const double* log_theta) {
    accumulate(B, K, log_theta);
    // A non-finite term makes the value NaN; every such sum is -Inf.
    for (int k = 0; k < K; ++k) ll[k] = finite_or_neg_inf(sums_[k].value());
}

void BlockedLikelihood::evaluate_states(const double* B, int K, double* states,
                                        const double* log_theta) {
    accumulate(B, K, log_theta);
    for (int k = 0; k < K; ++k) {
        sums_[k].write_state(states + static_cast<std::size_t>(k) * morvane::ExactSum::state_size);
    }
}

void BlockedLikelihood::evaluate_sums(const double* B, int K, morvane::ExactSum* sums,
                                      const double* log_theta) {
    accumulate(B, K, log_theta);
    std::copy(sums_.begin(), sums_.begin() + K, sums);
}

namespace {

// A test's setting of the kept predictors' memory; negative: the rule below.
double predictor_memory_cap = -1.0;

// The kept predictors (2K + 1 columns of n doubles for a batch of K) may
// take as much memory as the model matrix itself, or 64 MB where that is
// more; the batch shrinks to fit, and where not even K = 1 fits (n above
// 2.8 million rows with p = 2, say) the walk goes back to a pass over X per
// proposal. The caller already holds X, so a sampler that at most doubles
// its footprint stays within what the data has shown the machine can
// take, and 64 MB lets small data (10^5 rows at a batch of 32) keep the
// whole batch. None of it changes a run: its values do not depend on the
// batch, and the two walks differ only in rounding.
constexpr double predictor_memory_floor = 64.0 * 1024 * 1024;

// The blocks of a walk or a rebuild, one column per row: a pass of 10^6
// rows has about 250, enough that threads which come late or are kept off
// their core find the others' share still unclaimed.
constexpr int walk_block_rows = 4096;
// Each thread's terms of one block of any pass: block_rows() is at most
// block_elements, and so is walk_block_rows.
constexpr int scratch_rows = block_elements;
static_assert(walk_block_rows <= scratch_rows, "a walk block must fit the scratch");

inline double rounded(const morvane::ExactSum& sum) { return finite_or_neg_inf(sum.value()); }

}  // namespace

namespace {

// Hundreds of megabytes that a run touches from the first batch on. In 4 kB
// pages their first touch costs a page fault each, which on a virtual
// machine is a good part of a short call's time; Linux backs an aligned
// region that asks for it with 2 MB pages, 512 times fewer faults.
double* large_doubles(std::size_t count) {
    const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(double);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge = std::size_t(1) << 21;
    if (bytes >= huge) {
        void* p = nullptr;
        const std::size_t rounded_bytes = (bytes + huge - 1) / huge * huge;
        if (posix_memalign(&p, huge, rounded_bytes) == 0) {
            madvise(p, rounded_bytes, MADV_HUGEPAGE);
            return static_cast<double*>(p);
        }
    }
#endif
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<double*>(p);
}

}  // namespace

void PredictorState::LargeFree::operator()(double* p) const { std::free(p); }

double set_predictor_memory_cap(double bytes) {
    const double previous = predictor_memory_cap;
    predictor_memory_cap = bytes;
    return previous;
}

int PredictorState::batch_within_cap(R_xlen_t rows, int p, int batch) {
    const double bytes_per_column = 8.0 * static_cast<double>(std::max<R_xlen_t>(rows, 1));
    const double cap = predictor_memory_cap >= 0.0
                           ? predictor_memory_cap
                           : std::max(predictor_memory_floor, bytes_per_column * p);
    // 2K + 1 columns: the batch's pairs and the state's.
    const double pairs = std::floor((cap / bytes_per_column - 1.0) / 2.0);
    if (!(pairs >= 1.0)) return 0;
    return static_cast<int>(std::min<double>(batch, pairs));
}

PredictorState::PredictorState(const Model& model, int max_batch, int threads, R_xlen_t row0,
                               R_xlen_t rows)
    : model_(model), row0_(row0), rows_(rows),
      weights_(unless_all(model.weights(), row0, rows, 1.0)),
      offset_(unless_all(model.offset(), row0, rows, 0.0)), max_batch_(max_batch),
      threads_(useful_threads(available_threads(threads), rows)),
      sums_(static_cast<std::size_t>(threads_) * static_cast<std::size_t>(max_batch)),
      scratch_(static_cast<std::size_t>(scratch_rows) * static_cast<std::size_t>(threads_)) {
    const std::size_t column = static_cast<std::size_t>(rows);
    storage_.reset(large_doubles(column * (2 * static_cast<std::size_t>(max_batch) + 1)));
    columns_ = storage_.get();
    buffer_ = columns_ + column * 2 * static_cast<std::size_t>(max_batch);
    eta_ = buffer_;
}

template <typename Work>
void PredictorState::over_blocks(int block_rows, int columns, int sums, Work work) {
    const R_xlen_t n_blocks = (rows_ + block_rows - 1) / block_rows;
    used_threads_ = pass_threads(threads_, rows_, columns, n_blocks);
    for (int t = 0; t < used_threads_; ++t) {
        morvane::ExactSum* accumulators =
            sums_.data() + static_cast<std::size_t>(t) * max_batch_;
        for (int k = 0; k < sums; ++k) accumulators[k].clear();
    }
    family_terms::with_family_term(
        model_.family(), model_.parameters(), [&](const auto& term) {
            for_blocks(n_blocks, used_threads_, [&](R_xlen_t b, int t) { work(term, b, t); });
        });
}

void PredictorState::merge_sums(int K) {
    for (int k = 0; k < K; ++k) {
        for (int t = 1; t < used_threads_; ++t) {
            sums_[k].merge(sums_[static_cast<std::size_t>(t) * max_batch_ + k]);
        }
    }
}

void PredictorState::own_predictor() {
    if (eta_ == buffer_) return;
    std::copy(eta_, eta_ + rows_, buffer_);
    eta_ = buffer_;
}

void PredictorState::rebuild_pass(const double* beta, const double* log_theta) {
    double* eta = buffer_;
    if (model_.X().sparse()) sparse_.prepare(beta, model_.p(), 1);
    over_blocks(walk_block_rows, 1, 1, [&](const auto& term, R_xlen_t b, int t) {
        const R_xlen_t i = b * walk_block_rows;
        const int m = static_cast<int>(std::min<R_xlen_t>(walk_block_rows, rows_ - i));
        const R_xlen_t g = row0_ + i;
        design_block_product(model_.X(), sparse_, g, m, beta, 1, eta + i, rows_);
        double* E = scratch_.data() + static_cast<std::size_t>(t) * scratch_rows;
        family_terms::column_terms(vector_term(term, log_theta, each_, model_.family(), 0),
                                   model_.y() + g, from_row(weights_, g), from_row(offset_, g),
                                   m, eta + i, E);
        sums_[static_cast<std::size_t>(t) * max_batch_].add_terms(E, m);
    });
    eta_ = eta;
    walked_ = -1;
    merge_sums(1);
}

void PredictorState::batch_pass(const double* TS, int K, const double* log_theta) {
    // The columns are about to be overwritten: a state taken from the last
    // batch's t proposals moves to a buffer first.
    own_predictor();
    walked_ = -1;
    K_ = K;
    if (model_.X().sparse()) sparse_.prepare(TS, model_.p(), 2 * K);
    const int rows_per_block = block_rows(2 * K);
    over_blocks(rows_per_block, 2 * K, K, [&](const auto& term, R_xlen_t b, int t) {
        const R_xlen_t i = b * rows_per_block;
        const int m = static_cast<int>(std::min<R_xlen_t>(rows_per_block, rows_ - i));
        const R_xlen_t g = row0_ + i;
        double* C = columns_ + i;
        design_block_product(model_.X(), sparse_, g, m, TS, 2 * K, C, rows_);
        double* E = scratch_.data() + static_cast<std::size_t>(t) * scratch_rows;
        morvane::ExactSum* sums = sums_.data() + static_cast<std::size_t>(t) * max_batch_;
        for (int k = 0; k < K; ++k) {
            // Read while the block's products are still in the cache.
            family_terms::column_terms(vector_term(term, log_theta, each_, model_.family(), k),
                                       model_.y() + g, from_row(weights_, g),
                                       from_row(offset_, g), m,
                                       C + static_cast<std::size_t>(k) * rows_, E);
            sums[k].add_terms(E, m);
        }
    });
    merge_sums(K);
}

void PredictorState::take_independence(int k) {
    eta_ = columns_ + static_cast<std::size_t>(k) * rows_;
    walked_ = -1;
}

void PredictorState::walk_pass(int k, const double* log_theta) {
    // The candidate lives only block by block in the cache: it is formed
    // again, with the same bits, if it is taken, which most are not.
    const double* step = columns_ + static_cast<std::size_t>(K_ + k) * rows_;
    const double* eta = eta_;
    over_blocks(walk_block_rows, 1, 1, [&](const auto& term, R_xlen_t b, int t) {
        const R_xlen_t i = b * walk_block_rows;
        const int m = static_cast<int>(std::min<R_xlen_t>(walk_block_rows, rows_ - i));
        const R_xlen_t g = row0_ + i;
        double* E = scratch_.data() + static_cast<std::size_t>(t) * scratch_rows;
        family_terms::column_terms(vector_term(term, log_theta, each_, model_.family(), 0),
                                   model_.y() + g, from_row(weights_, g), from_row(offset_, g),
                                   m, eta + i, E, step + i);
        sums_[static_cast<std::size_t>(t) * max_batch_].add_terms(E, m);
    });
    walked_ = k;
    merge_sums(1);
}

void PredictorState::take_walk() {
    if (walked_ < 0) return;
    const double* step = columns_ + static_cast<std::size_t>(K_ + walked_) * rows_;
    const double* eta = eta_;
    // In place when the state is the buffer already.
    double* out = buffer_;
    for_blocks((rows_ + walk_block_rows - 1) / walk_block_rows, walk_threads(), [&](R_xlen_t b, int) {
        const R_xlen_t i = b * walk_block_rows;
        const R_xlen_t end = std::min<R_xlen_t>(rows_, i + walk_block_rows);
        for (R_xlen_t r = i; r < end; ++r) out[r] = eta[r] + step[r];
    });
    eta_ = out;
    walked_ = -1;
}

int PredictorState::walk_threads() const {
    return pass_threads(threads_, rows_, 1, (rows_ + walk_block_rows - 1) / walk_block_rows);
}

void PredictorState::rebuild(const double* beta, morvane::ExactSum& sum,
                             const double* log_theta) {
    rebuild_pass(beta, log_theta);
    sum = sums_[0];
}

void PredictorState::evaluate_batch(const double* TS, int K, morvane::ExactSum* sums,
                                    const double* log_theta) {
    batch_pass(TS, K, log_theta);
    std::copy(sums_.begin(), sums_.begin() + K, sums);
}

void PredictorState::walk(int k, morvane::ExactSum& sum, const double* log_theta) {
    walk_pass(k, log_theta);
    sum = sums_[0];
}

double PredictorState::rebuild(const double* beta) {
    rebuild_pass(beta, nullptr);
    return rounded(sums_[0]);
}

void PredictorState::evaluate_batch(const double* TS, int K, double* ll) {
    batch_pass(TS, K, nullptr);
    for (int k = 0; k < K; ++k) ll[k] = rounded(sums_[k]);
}

double PredictorState::walk(int k) {
    walk_pass(k, nullptr);
    return rounded(sums_[0]);
}
