#include "blocked.h"

#include <algorithm>

#ifdef _OPENMP
#include <omp.h>
#ifndef _WIN32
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
// for the second-level cache, large enough that handing the sum from one
// thread to the next costs little beside the block's work.
constexpr int block_elements = 16384;
constexpr int min_block_rows = 512;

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

// Adds a block's terms into the K accumulators in observation order.
void add_block(const double* E, int m, int K, double* ll) {
    for (int r = 0; r < m; ++r) {
        for (int k = 0; k < K; ++k) ll[k] += E[static_cast<std::size_t>(k) * m + r];
    }
}

#ifdef MORVANE_CAN_FORK
// GNU OpenMP's thread pool does not survive fork(): a child of a process
// that has run a parallel region hangs in its own first one. A forked child
// (parallel::mcparallel, mclapply) therefore works on one thread; it knows
// itself by a process id other than the one that loaded the package.
const pid_t loading_process = getpid();
#endif

}  // namespace

int available_threads(int requested) {
#ifdef _OPENMP
#ifdef MORVANE_CAN_FORK
    if (getpid() != loading_process) return 1;
#endif
    return std::max(1, requested);
#else
    (void)requested;
    return 1;
#endif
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
      blocks_(static_cast<std::size_t>(threads_) *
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
    auto fill_block = [&](R_xlen_t b, double* E) {
        const R_xlen_t i0 = b * rows;
        const int m = static_cast<int>(std::min<R_xlen_t>(rows, n - i0));
        block_product(X, n, p, i0, m, B, K, E, m);
        block_terms(term, y + i0, w + i0, off + i0, m, K, E);
        return m;
    };

    const int threads = static_cast<int>(std::min<R_xlen_t>(threads_, n_blocks));
    if (threads <= 1) {
        double* E = blocks_.data();
        for (R_xlen_t b = 0; b < n_blocks; ++b) add_block(E, fill_block(b, E), K, ll);
    } else {
#ifdef _OPENMP
        const std::size_t per_thread = blocks_.size() / static_cast<std::size_t>(threads_);
        // Blocks go round the threads one at a time and are added in block
        // order, so the additions happen in the order of the one-thread loop
        // while the next blocks are being formed.
#pragma omp parallel num_threads(threads)
        {
            double* E = blocks_.data() + per_thread * static_cast<std::size_t>(omp_get_thread_num());
#pragma omp for ordered schedule(static, 1)
            for (R_xlen_t b = 0; b < n_blocks; ++b) {
                const int m = fill_block(b, E);
#pragma omp ordered
                add_block(E, m, K, ll);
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
