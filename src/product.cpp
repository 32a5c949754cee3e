#include "product.h"

#include <algorithm>

#include "cpu.h"

// Each element of a product is its row's sum of x_j b_j in the order of j,
// one multiplication and one addition at a time, in every build; AVX-512
// has fused multiply-adds, which the compiler must not use.
#include "no_fused_multiply_add.h"

namespace {

// GCC's loop pragma, which clang accepts too, unrolls the tile loops
// completely so that the accumulators live in registers; R's -O2 does not
// unroll them on its own.
#if defined(__GNUC__)
#define MORVANE_UNROLL _Pragma("GCC unroll 16")
#else
#define MORVANE_UNROLL
#endif

// The kernels are inlined into each of the entry points below, so that
// each is compiled for its own instruction set.
#if defined(__GNUC__)
#define MORVANE_KERNEL inline __attribute__((always_inline))
#else
#define MORVANE_KERNEL inline
#endif

constexpr int row_tile = 4;
constexpr int proposal_tile = 4;

// A tile of Rows rows by four vectors held in registers while the columns
// of X go by; the compiler vectorises it across the rows, and each lane
// still sums its own element in the order of j. Eight registers of
// accumulators keep the adders busy: 4 rows in the baseline build (two SSE2
// registers a vector), 8 with AVX2 and 16 with AVX-512.
template <int Rows>
MORVANE_KERNEL void product_tile(const double* x, R_xlen_t ldx, int p, const double* b, double* e,
                                 R_xlen_t lde) {
    double acc[proposal_tile][Rows];
    MORVANE_UNROLL
    for (int k = 0; k < proposal_tile; ++k) {
        MORVANE_UNROLL
        for (int r = 0; r < Rows; ++r) acc[k][r] = 0.0;
    }
    for (int j = 0; j < p; ++j) {
        const double* xj = x + j * ldx;
        MORVANE_UNROLL
        for (int k = 0; k < proposal_tile; ++k) {
            const double bjk = b[j + k * p];
            MORVANE_UNROLL
            for (int r = 0; r < Rows; ++r) acc[k][r] += xj[r] * bjk;
        }
    }
    MORVANE_UNROLL
    for (int k = 0; k < proposal_tile; ++k) {
        MORVANE_UNROLL
        for (int r = 0; r < Rows; ++r) e[k * lde + r] = acc[k][r];
    }
}

// The rows left over after the full tiles, one at a time.
MORVANE_KERNEL void product_row(const double* x, R_xlen_t ldx, int p, const double* b, double* e,
                        R_xlen_t lde) {
    double acc[proposal_tile];
    MORVANE_UNROLL
    for (int k = 0; k < proposal_tile; ++k) acc[k] = 0.0;
    for (int j = 0; j < p; ++j) {
        const double xj = x[j * ldx];
        MORVANE_UNROLL
        for (int k = 0; k < proposal_tile; ++k) acc[k] += xj * b[j + k * p];
    }
    MORVANE_UNROLL
    for (int k = 0; k < proposal_tile; ++k) e[k * lde] = acc[k];
}

// One vector, the way a matrix-vector product streams memory best: down the
// columns, four at a time, with the block's linear predictors in the cache.
// Every element still adds its products in the order of j. This is the
// pass of a random-walk proposal, where nothing is shared with other
// vectors and the columns' traffic is the whole cost.
MORVANE_KERNEL void product_single(const double* x, R_xlen_t ldx, int p, int rows, const double* b, double* e) {
    std::fill(e, e + rows, 0.0);
    int j = 0;
    for (; j + 4 <= p; j += 4) {
        const double* x0 = x + j * ldx;
        const double* x1 = x0 + ldx;
        const double* x2 = x1 + ldx;
        const double* x3 = x2 + ldx;
        const double b0 = b[j];
        const double b1 = b[j + 1];
        const double b2 = b[j + 2];
        const double b3 = b[j + 3];
        int r = 0;
        // Four rows at a time, written out so that the compiler pairs them
        // into vector instructions without an epilogue of its own.
        for (; r + row_tile <= rows; r += row_tile) {
            double a[row_tile];
            MORVANE_UNROLL
            for (int i = 0; i < row_tile; ++i) a[i] = e[r + i];
            MORVANE_UNROLL
            for (int i = 0; i < row_tile; ++i) a[i] += x0[r + i] * b0;
            MORVANE_UNROLL
            for (int i = 0; i < row_tile; ++i) a[i] += x1[r + i] * b1;
            MORVANE_UNROLL
            for (int i = 0; i < row_tile; ++i) a[i] += x2[r + i] * b2;
            MORVANE_UNROLL
            for (int i = 0; i < row_tile; ++i) a[i] += x3[r + i] * b3;
            MORVANE_UNROLL
            for (int i = 0; i < row_tile; ++i) e[r + i] = a[i];
        }
        for (; r < rows; ++r) {
            double a = e[r];
            a += x0[r] * b0;
            a += x1[r] * b1;
            a += x2[r] * b2;
            a += x3[r] * b3;
            e[r] = a;
        }
    }
    for (; j < p; ++j) {
        const double* x0 = x + j * ldx;
        const double b0 = b[j];
        for (int r = 0; r < rows; ++r) e[r] += x0[r] * b0;
    }
}

template <int Rows>
MORVANE_KERNEL void block_product_kernel(const double* X, R_xlen_t ldx, int p, R_xlen_t i0, int rows,
                                         const double* B, int K, double* E, R_xlen_t lde) {
    const double* x = X + i0;
    const int grouped = K - K % proposal_tile;
    // Groups of four vectors share each row tile, whose p cache lines of X
    // stay in the first-level cache while the groups go by.
    int r = 0;
    for (; r + Rows <= rows; r += Rows) {
        for (int k = 0; k < grouped; k += proposal_tile) {
            product_tile<Rows>(x + r, ldx, p, B + k * p, E + k * lde + r, lde);
        }
    }
    for (; r < rows; ++r) {
        for (int k = 0; k < grouped; k += proposal_tile) {
            product_row(x + r, ldx, p, B + k * p, E + k * lde + r, lde);
        }
    }
    for (int k = grouped; k < K; ++k) product_single(x, ldx, p, rows, B + k * p, E + k * lde);
}

// The same kernel compiled for AVX2 and for AVX-512 (see cpu.h) does each
// element's operations in the same order on wider registers, so it gives
// the same bits two or four times as fast where the processor has them.
#ifdef MORVANE_AVX2_DISPATCH
__attribute__((target("avx2"))) void block_product_avx2(const double* X, R_xlen_t ldx, int p,
                                                        R_xlen_t i0, int rows, const double* B,
                                                        int K, double* E, R_xlen_t lde) {
    block_product_kernel<8>(X, ldx, p, i0, rows, B, K, E, lde);
}
#endif
#ifdef MORVANE_AVX512_DISPATCH
__attribute__((target("avx512f"))) void block_product_avx512(const double* X, R_xlen_t ldx,
                                                            int p, R_xlen_t i0, int rows,
                                                            const double* B, int K, double* E,
                                                            R_xlen_t lde) {
    block_product_kernel<16>(X, ldx, p, i0, rows, B, K, E, lde);
}
#endif

}  // namespace

void block_product(const double* X, R_xlen_t ldx, int p, R_xlen_t i0, int rows, const double* B,
                   int K, double* E, R_xlen_t lde) {
    switch (morvane::vector_level()) {
#ifdef MORVANE_AVX512_DISPATCH
    case 2:
        return block_product_avx512(X, ldx, p, i0, rows, B, K, E, lde);
#endif
#ifdef MORVANE_AVX2_DISPATCH
    case 1:
        return block_product_avx2(X, ldx, p, i0, rows, B, K, E, lde);
#endif
    default:
        return block_product_kernel<row_tile>(X, ldx, p, i0, rows, B, K, E, lde);
    }
}
