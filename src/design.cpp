/*
 * Turns an R object into a Design and multiplies it by coefficient vectors, giving dense and
 * sparse input the same results. design_arg() picks the form, and for a sparse matrix
 * from_sparse() validates the slots, borrows their memory and builds a second index by rows.
 * Products with coefficients walk that row index and need a SparsePass prepared from the current
 * coefficients, while the transposed product walks the original columns. Both sparse products
 * patch in NaN afterwards where a skipped zero would have met a non-finite factor.
 */
#include "design.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "convert.h"
#include "numeric.h"
#include "product.h"

// Each element is its row's sum of x_j b_j in the order of j, one
// multiplication and one addition at a time, as in product.cpp: a fused
// multiply-add would round differently from the dense kernels.
#include "no_fused_multiply_add.h"

namespace {

[[noreturn]] void invalid_sparse(const std::string& why) {
    Rcpp::stop("Invalid sparse model matrix: " + why);
}

// The slot is tested first so that its absence is reported through invalid_sparse(), a C++
// exception, instead of an R error raised inside R_do_slot().
SEXP slot(SEXP x, const char* name) {
    SEXP sym = Rf_install(name);
    if (!R_has_slot(x, sym)) invalid_sparse(std::string("it has no slot `") + name + "`.");
    return R_do_slot(x, sym);
}

// The checks that make every later read in bounds, once per call: O(nnz).
void check_sparse_structure(SEXP dim, SEXP i, SEXP p, SEXP x) {
    if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2) {
        invalid_sparse("`Dim` must be two whole numbers.");
    }
    const int n = INTEGER(dim)[0];
    const int ncol = INTEGER(dim)[1];
    if (n == NA_INTEGER || ncol == NA_INTEGER || n < 0 || ncol < 0) {
        invalid_sparse("`Dim` must be two whole numbers that are not negative.");
    }
    if (TYPEOF(i) != INTSXP || TYPEOF(p) != INTSXP) {
        invalid_sparse("slots `i` and `p` must be integer vectors.");
    }
    if (TYPEOF(x) != REALSXP) invalid_sparse("slot `x` must be a double vector.");
    // The cast comes before the + 1, which would overflow an int for the largest column count.
    // Passing also means p has at least one element, so cp[0] exists even with zero columns.
    if (Rf_xlength(p) != static_cast<R_xlen_t>(ncol) + 1) {
        invalid_sparse("slot `p` must have one element more than the matrix has columns.");
    }
    const int* cp = INTEGER(p);
    const int* ri = INTEGER(i);
    const double* v = REAL(x);
    if (cp[0] != 0) invalid_sparse("slot `p` must start at 0.");
    // Starting at 0 and not decreasing puts every offset between 0 and cp[ncol]; with the length
    // check below, that bounds every index into i and x.
    for (int j = 0; j < ncol; ++j) {
        if (cp[j + 1] == NA_INTEGER || cp[j + 1] < cp[j]) {
            invalid_sparse("slot `p` must not decrease.");
        }
    }
    const R_xlen_t nnz = cp[ncol];
    if (Rf_xlength(i) != nnz || Rf_xlength(x) != nnz) {
        invalid_sparse("slots `i` and `x` must have as many elements as the last of `p`.");
    }
    for (int j = 0; j < ncol; ++j) {
        for (int e = cp[j]; e < cp[j + 1]; ++e) {
            const int r = ri[e];
            if (r == NA_INTEGER || r < 0 || r >= n) {
                invalid_sparse(tfm::format("column %d has a row index outside 0 .. %d.", j + 1,
                                           n - 1));
            }
            // The e > cp[j] test keeps a column's first entry from being compared with the
            // previous column's last. Equal rows are refused too: a duplicate would be counted
            // twice in sparse_transposed_product().
            if (e > cp[j] && r <= ri[e - 1]) {
                invalid_sparse(tfm::format("the row indices of column %d are not strictly "
                                           "ascending.", j + 1));
            }
        }
    }
    for (R_xlen_t e = 0; e < nnz; ++e) {
        // An explicitly stored 0 passes and remains an entry, so stores() reports it and the
        // products multiply by it.
        if (!is_finite_double(v[e])) {
            invalid_sparse("its values must not be missing, NaN or infinite.");
        }
    }
}

}  // namespace

// The search relies on row_col ascending within the row, as from_sparse() builds it. An empty row
// has first == last and gives false.
bool SparseColumns::stores(R_xlen_t r, int j) const {
    const int* first = row_col.data() + row_start[r];
    const int* last = row_col.data() + row_start[r + 1];
    return std::binary_search(first, last, j);
}

// The class name must match exactly: an object whose class merely extends dgCMatrix gives false,
// and design_arg() then passes it to numeric_matrix_arg().
bool is_sparse_design(SEXP x) {
    if (!IS_S4_OBJECT(x)) return false;
    SEXP cls = Rf_getAttrib(x, R_ClassSymbol);
    return TYPEOF(cls) == STRSXP && Rf_xlength(cls) == 1 &&
           std::string(CHAR(STRING_ELT(cls, 0))) == "dgCMatrix";
}

Design Design::from_sparse(SEXP X) {
    SEXP dim = slot(X, "Dim");
    SEXP i = slot(X, "i");
    SEXP p = slot(X, "p");
    SEXP x = slot(X, "x");
    check_sparse_structure(dim, i, p, x);
    auto s = std::make_shared<SparseColumns>();
    s->n = INTEGER(dim)[0];
    s->p = INTEGER(dim)[1];
    // These pointers borrow the slots' memory. SparseColumns does not protect it; the Design's
    // owner_ does, so the views must not outlive the Design and its copies.
    s->col_start = INTEGER(p);
    s->row_of = INTEGER(i);
    s->value = REAL(x);
    // The rows by counting: each row's entries come in ascending column
    // because the columns are visited in order.
    const R_xlen_t nnz = s->nnz();
    // Counts go one place up so that the running sum turns them into starts. With 3 rows, p = {0,
    // 2, 3} and i = {0, 2, 2}, the counts {0, 1, 0, 2} become {0, 1, 1, 3}, and row_col ends as
    // {0, 0, 1}.
    s->row_start.assign(static_cast<std::size_t>(s->n) + 1, 0);
    for (R_xlen_t e = 0; e < nnz; ++e) ++s->row_start[s->row_of[e] + 1];
    for (int r = 0; r < s->n; ++r) s->row_start[r + 1] += s->row_start[r];
    s->row_col.resize(static_cast<std::size_t>(nnz));
    s->row_x.resize(static_cast<std::size_t>(nnz));
    // A separate cursor per row, because filling advances it while row_start must keep the
    // offsets.
    std::vector<R_xlen_t> next(s->row_start.begin(), s->row_start.end() - 1);
    for (int j = 0; j < s->p; ++j) {
        for (int e = s->col_start[j]; e < s->col_start[j + 1]; ++e) {
            const R_xlen_t at = next[s->row_of[e]]++;
            s->row_col[at] = j;
            s->row_x[at] = s->value[e];
        }
    }
    Design d;
    d.owner_ = Rcpp::RObject(X);
    d.n_ = s->n;
    d.p_ = s->p;
    // The move empties s, so n_ and p_ have to be read from it first.
    d.sparse_ = std::move(s);
    return d;
}

Design design_arg(SEXP x) {
    if (is_sparse_design(x)) return Design::from_sparse(x);
    return Design(numeric_matrix_arg(x));
}

// The pairs are appended in step, so k[c] and j[c] describe one coefficient; clearing first drops
// those of an earlier pass.
void NonFiniteCoefficients::find(const double* B, int p, int K) {
    k.clear();
    j.clear();
    for (int c = 0; c < K; ++c) {
        const double* b = B + static_cast<std::size_t>(c) * p;
        for (int i = 0; i < p; ++i) {
            if (!is_finite_double(b[i])) {
                k.push_back(c);
                j.push_back(i);
            }
        }
    }
}

// Bt and bad are snapshots of the coefficients: if the values behind B_ change, prepare() must run
// again before the next product.
void SparsePass::prepare(const double* B_, int p, int K_) {
    B = B_;
    K = K_;
    bad.find(B, p, K);
    const std::size_t q = static_cast<std::size_t>(p);
    // Bt only grows, so its size may exceed p * K. Readers must use the current K as the stride:
    // with K = 3, coefficient j = 1 of vector k = 2 sits at 1 * 3 + 2 = 5.
    if (Bt.size() < q * K) Bt.resize(q * K);
    for (int k = 0; k < K; ++k) {
        const double* b = B + k * q;
        for (std::size_t j = 0; j < q; ++j) Bt[j * K + k] = b[j];
    }
}

namespace {

// Vectors whose sums a row keeps in registers at once.
constexpr int vector_tile = 16;

}  // namespace

void sparse_block_product(const SparseColumns& X, const SparsePass& pass, R_xlen_t i0, int rows,
                          double* E, R_xlen_t lde) {
    const R_xlen_t* start = X.row_start.data();
    const int* col = X.row_col.data();
    const double* x = X.row_x.data();
    const int K = pass.K;
    const double* Bt = pass.Bt.data();
    for (int r = 0; r < rows; ++r) {
        const R_xlen_t first = start[i0 + r];
        const R_xlen_t last = start[i0 + r + 1];
        // The row's entries are read again for each tile: K = 20 takes one pass for 16 vectors and
        // another for the last 4.
        for (int k0 = 0; k0 < K; k0 += vector_tile) {
            const int m = std::min(vector_tile, K - k0);
            // Each vector's element adds the row's products in the order of
            // its entries, ascending j: lanes across vectors, never across j.
            double acc[vector_tile] = {0.0};
            for (R_xlen_t e = first; e < last; ++e) {
                const double xe = x[e];
                const double* b = Bt + static_cast<std::size_t>(col[e]) * K + k0;
                // Both branches do the same arithmetic; the full tile merely has a loop length
                // fixed at compile time, which suits vector registers.
                if (m == vector_tile) {
                    for (int k = 0; k < vector_tile; ++k) acc[k] += xe * b[k];
                } else {
                    for (int k = 0; k < m; ++k) acc[k] += xe * b[k];
                }
            }
            // E is overwritten, not added to, and a row without entries gets 0. lde must be at
            // least rows, or the vectors' results would overlap.
            for (int k = 0; k < m; ++k) E[(k0 + k) * lde + r] = acc[k];
        }
    }
    const NonFiniteCoefficients& bad = pass.bad;
    if (bad.empty()) return;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // This runs after the sums because they would overwrite the NaN. Rows that store the column
    // need no patch: their sum already includes the product with the non-finite coefficient.
    for (std::size_t c = 0; c < bad.k.size(); ++c) {
        for (int r = 0; r < rows; ++r) {
            if (!X.stores(i0 + r, bad.j[c])) E[bad.k[c] * lde + r] = nan;
        }
    }
}

void design_block_product(const Design& X, const SparsePass& pass, R_xlen_t i0, int rows,
                          const double* B, int K, double* E, R_xlen_t lde) {
    // The sparse branch ignores B and K and takes both from pass, so a pass prepared for other
    // coefficients would go unnoticed here.
    if (X.sparse()) {
        sparse_block_product(X.columns(), pass, i0, rows, E, lde);
    } else {
        block_product(X.dense().begin(), X.n(), X.p(), i0, rows, B, K, E, lde);
    }
}

void design_product(const Design& X, const double* beta, double* eta) {
    if (!X.sparse()) {
        block_product(X.dense().begin(), X.n(), X.p(), 0, X.n(), beta, 1, eta, X.n());
        return;
    }
    SparsePass pass;
    pass.prepare(beta, X.p(), 1);
    sparse_block_product(X.columns(), pass, 0, X.n(), eta, X.n());
}

void sparse_transposed_product(const SparseColumns& X, const double* v, double* out) {
    // Rows whose v is not finite: a dense column that holds a zero in one
    // of them forms 0 * v = NaN there.
    std::vector<char> bad_row;
    R_xlen_t bad_rows = 0;
    // bad_row is allocated at the first non-finite v and otherwise stays empty, which is why the
    // loop below reads it only when bad_rows > 0.
    for (int r = 0; r < X.n; ++r) {
        if (is_finite_double(v[r])) continue;
        if (bad_row.empty()) bad_row.assign(static_cast<std::size_t>(X.n), 0);
        bad_row[r] = 1;
        ++bad_rows;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int j = 0; j < X.p; ++j) {
        const int first = X.col_start[j];
        const int last = X.col_start[j + 1];
        double acc = 0.0;
        R_xlen_t bad_stored = 0;
        for (int e = first; e < last; ++e) {
            acc += X.value[e] * v[X.row_of[e]];
            if (bad_rows > 0) bad_stored += bad_row[X.row_of[e]];
        }
        // Rows are distinct within a column, so bad_stored equals bad_rows only if the column
        // stores every bad row. For v = (1, Inf, NaN), a column storing rows 0 and 1 counts 1 of 2
        // and becomes NaN; one storing all three keeps its own sum.
        if (bad_stored < bad_rows) acc = nan;
        out[j] = acc;
    }
}
