#include "product.h"

#include <algorithm>

namespace {

// A tile of row_tile rows by Kb proposals held in registers while the
// columns of X go by. The constant trip counts let the compiler keep the
// accumulators in vector registers with R's default flags; each lane
// still sums its own element in the order of j.
constexpr int row_tile = 4;
constexpr int proposal_tile = 4;

template <int Kb>
inline void product_tile(const double* x, R_xlen_t ldx, int p, const double* b, double* e,
                         R_xlen_t lde) {
    double acc[Kb][row_tile];
    for (int k = 0; k < Kb; ++k) {
        for (int r = 0; r < row_tile; ++r) acc[k][r] = 0.0;
    }
    for (int j = 0; j < p; ++j) {
        const double* xj = x + j * ldx;
        for (int k = 0; k < Kb; ++k) {
            const double bjk = b[j + k * p];
            for (int r = 0; r < row_tile; ++r) acc[k][r] += xj[r] * bjk;
        }
    }
    for (int k = 0; k < Kb; ++k) {
        for (int r = 0; r < row_tile; ++r) e[k * lde + r] = acc[k][r];
    }
}

// The rows left over after the full tiles, one at a time.
template <int Kb>
inline void product_row(const double* x, R_xlen_t ldx, int p, const double* b, double* e,
                        R_xlen_t lde) {
    double acc[Kb];
    for (int k = 0; k < Kb; ++k) acc[k] = 0.0;
    for (int j = 0; j < p; ++j) {
        const double xj = x[j * ldx];
        for (int k = 0; k < Kb; ++k) acc[k] += xj * b[j + k * p];
    }
    for (int k = 0; k < Kb; ++k) e[k * lde] = acc[k];
}

// One row tile (or one row, Tile = product_row) under all K proposals:
// the tile's p cache lines of X stay in the first-level cache while the
// groups of proposals go by.
template <template <int> class Step>
inline void all_proposals(const double* x, R_xlen_t ldx, int p, const double* B, int K, double* e,
                          R_xlen_t lde) {
    int k = 0;
    for (; k + proposal_tile <= K; k += proposal_tile) {
        Step<proposal_tile>::run(x, ldx, p, B + k * p, e + k * lde, lde);
    }
    const double* b = B + k * p;
    double* ek = e + k * lde;
    switch (K - k) {
    case 3:
        Step<3>::run(x, ldx, p, b, ek, lde);
        break;
    case 2:
        Step<2>::run(x, ldx, p, b, ek, lde);
        break;
    case 1:
        Step<1>::run(x, ldx, p, b, ek, lde);
        break;
    default:
        break;
    }
}

template <int Kb>
struct TileStep {
    static void run(const double* x, R_xlen_t ldx, int p, const double* b, double* e,
                    R_xlen_t lde) {
        product_tile<Kb>(x, ldx, p, b, e, lde);
    }
};

template <int Kb>
struct RowStep {
    static void run(const double* x, R_xlen_t ldx, int p, const double* b, double* e,
                    R_xlen_t lde) {
        product_row<Kb>(x, ldx, p, b, e, lde);
    }
};

}  // namespace

void block_product(const double* X, R_xlen_t ldx, int p, R_xlen_t i0, int rows, const double* B,
                   int K, double* E, R_xlen_t lde) {
    const double* x = X + i0;
    int r = 0;
    for (; r + row_tile <= rows; r += row_tile) {
        all_proposals<TileStep>(x + r, ldx, p, B, K, E + r, lde);
    }
    for (; r < rows; ++r) all_proposals<RowStep>(x + r, ldx, p, B, K, E + r, lde);
}
