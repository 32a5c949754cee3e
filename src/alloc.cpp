// Allocation of the working storage of a call.
#include "alloc.h"

#include <algorithm>

namespace {

// Carries the length through the single void* a callback receives; it lives on the caller's stack,
// since the callback finishes before unwindProtect returns.
struct VectorRequest {
    R_xlen_t length;
};

struct MatrixRequest {
    int nrow;
    int ncol;
};

SEXP allocate_zero_vector(void* data) {
    const R_xlen_t n = static_cast<VectorRequest*>(data)->length;
    SEXP x = Rf_allocVector(REALSXP, n);
    // R leaves new doubles uninitialised, hence the fill; it allocates nothing, so x needs no
    // PROTECT before the return.
    std::fill(REAL(x), REAL(x) + n, 0.0);
    return x;
}

SEXP allocate_matrix(void* data) {
    const MatrixRequest* request = static_cast<MatrixRequest*>(data);
    // allocMatrix forms nrow * ncol in R_xlen_t, so the size cannot wrap.
    return Rf_allocMatrix(REALSXP, request->nrow, request->ncol);
}

SEXP duplicate_object(void* data) {
    // Here data is the SEXP itself, not a pointer to a request.
    return Rf_duplicate(static_cast<SEXP>(data));
}

}  // namespace

Rcpp::NumericVector zero_vector(R_xlen_t n) {
    VectorRequest request{n};
    return Rcpp::NumericVector(Rcpp::unwindProtect(&allocate_zero_vector, &request));
}

Rcpp::NumericMatrix uninitialised_matrix(int nrow, int ncol) {
    MatrixRequest request{nrow, ncol};
    return Rcpp::NumericMatrix(Rcpp::unwindProtect(&allocate_matrix, &request));
}

Rcpp::NumericVector duplicate_vector(const Rcpp::NumericVector& x) {
    // Copying the Rcpp handle alone would share x's storage, so writes would reach the original.
    return Rcpp::NumericVector(Rcpp::unwindProtect(&duplicate_object, static_cast<SEXP>(x)));
}
