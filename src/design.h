// The model matrix as the passes read it: an R numeric matrix, or the
// Matrix package's compressed sparse columns (dgCMatrix) with its rows
// compressed once more for the row-block passes.
#pragma once

#include <Rcpp.h>

#include <memory>
#include <vector>

// A dgCMatrix, read in place (its slots `i`, `p` and `x`), and the same
// entries by rows: row r's entries are row_start[r] .. row_start[r + 1] - 1
// of row_col and row_x, in ascending column. The row copy lives outside
// R's heap, so that the threads of a pass may read it; it costs 12 bytes
// per stored entry and 8 per row.
struct SparseColumns {
    int n = 0;
    int p = 0;
    const int* col_start = nullptr;  // p + 1 offsets into row_of / value
    const int* row_of = nullptr;     // ascending within each column
    const double* value = nullptr;
    std::vector<R_xlen_t> row_start;
    std::vector<int> row_col;
    std::vector<double> row_x;

    R_xlen_t nnz() const { return col_start[p]; }
    // Whether row r stores an entry in column j (a binary search of the
    // row's columns).
    bool stores(R_xlen_t r, int j) const;
};

class Design {
public:
    Design() = default;
    // A dense matrix (not explicit: every dense caller passes one).
    Design(const Rcpp::NumericMatrix& X) : dense_(X), n_(X.nrow()), p_(X.ncol()) {}

    int n() const { return n_; }
    int p() const { return p_; }
    bool sparse() const { return static_cast<bool>(sparse_); }
    // Only for a dense design.
    const Rcpp::NumericMatrix& dense() const { return dense_; }
    // Only for a sparse one.
    const SparseColumns& columns() const { return *sparse_; }

    // Wraps a dgCMatrix whose structure check_sparse_structure() accepted.
    static Design from_sparse(SEXP X);

private:
    Rcpp::NumericMatrix dense_;
    // Keeps the dgCMatrix's slots alive while the views point into them.
    Rcpp::RObject owner_;
    std::shared_ptr<const SparseColumns> sparse_;
    int n_ = 0;
    int p_ = 0;
};

// Whether x is an object of class dgCMatrix (by its class attribute, which
// needs neither the methods nor the Matrix package in this process).
bool is_sparse_design(SEXP x);

// A numeric matrix (numeric_matrix_arg()) or a dgCMatrix. A dgCMatrix
// whose slots do not describe a sparse matrix (wrong types or lengths,
// offsets that decrease, rows out of range or not strictly ascending within
// a column, values that are not finite) stops with "Invalid sparse model
// matrix: ..." saying what is wrong.
Design design_arg(SEXP x);

// Entries that are not finite where a product would multiply an unstored
// zero by them: a dense product forms 0 * Inf = NaN there, and a sparse
// one must give the same. For each of K vectors (columns of the p x K
// matrix B), the coefficients that are not finite, as (k, j) pairs; empty
// in every ordinary pass.
struct NonFiniteCoefficients {
    std::vector<int> k;
    std::vector<int> j;
    void find(const double* B, int p, int K);
    bool empty() const { return k.empty(); }
};

// What a pass over a sparse X prepares once for its p x K matrix B: the
// coefficients that are not finite, and B transposed (K x p), so that the
// K products of one stored entry read adjacent doubles. The buffers grow to
// the largest pass and are then reused.
struct SparsePass {
    NonFiniteCoefficients bad;
    std::vector<double> Bt;
    const double* B = nullptr;
    int K = 0;
    void prepare(const double* B, int p, int K);
};

// E[k * lde + r] = sum over the stored entries of row i0 + r of x_rj B[j + k p],
// in ascending j from zero, one product at a time: the same double as the
// dense block_product() (product.h) gives for the same matrix, since the
// entries it skips would add exact zeros to the running sum (which is never
// -0: it starts at +0, and a sum of two numbers is -0 only when both are).
// A row without a stored entry in a column whose coefficient is not finite
// (`bad`, found for this B) is NaN, as 0 * Inf makes it in the dense sum.
// `pass` is prepared for this B.
void sparse_block_product(const SparseColumns& X, const SparsePass& pass, R_xlen_t i0, int rows,
                          double* E, R_xlen_t lde);

// The product of a design's rows i0 .. i0 + rows - 1 with B: block_product()
// or sparse_block_product(), with the same bits either way. `pass` is only
// read for a sparse design, and must then be prepared for this B.
void design_block_product(const Design& X, const SparsePass& pass, R_xlen_t i0, int rows,
                          const double* B, int K, double* E, R_xlen_t lde);

// X beta for one vector, every element summed in ascending column order as
// the dense products are (and as the reference BLAS's dgemv forms them).
void design_product(const Design& X, const double* beta, double* eta);

// X' v for one vector, every element summed in ascending row order, as the
// reference BLAS's transposed dgemv forms it; NaN where a dense product
// multiplies an unstored zero by an entry of v that is not finite.
void sparse_transposed_product(const SparseColumns& X, const double* v, double* out);
