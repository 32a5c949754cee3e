// Allocation of the working storage of a call.
#pragma once

#include <Rcpp.h>

// These run R's allocator under unwind protection: when R cannot allocate
// (its error is a longjmp), the failure becomes a C++ exception, so every
// destructor of the call runs and R's own "cannot allocate" error reaches
// the caller intact.

// fn(data) under unwind protection, like Rcpp::unwindProtect, except that
// the continuation token lets go of the result when fn returns. Rcpp's token
// keeps it until the token is collected, one reference that R's counts show
// and that would make every vector allocated here look shared.
SEXP protected_call(SEXP (*fn)(void* data), void* data);

// A zero-filled double vector of n elements.
Rcpp::NumericVector zero_vector(R_xlen_t n);

// An nrow x ncol double matrix whose contents are left for the caller to write.
Rcpp::NumericMatrix uninitialised_matrix(int nrow, int ncol);

// A duplicate of x, attributes included.
Rcpp::NumericVector duplicate_vector(const Rcpp::NumericVector& x);
