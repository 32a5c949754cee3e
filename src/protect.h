// R API calls that can raise an R condition, run under unwind protection.
#pragma once

#include <Rcpp.h>

// An R error (or warning turned error, or interrupt) raised inside R's API
// is a longjmp: across C++ frames it would skip their destructors and leak
// every object the call holds. Everything here runs R's side through
// protected_call, which turns such an exit into Rcpp's LongjumpException,
// so the destructors run and the bridge resumes R's unwinding afterwards.

// fn(data) under unwind protection, like Rcpp::unwindProtect, except that
// the continuation token lets go of the result when fn returns. Rcpp's token
// keeps it until the token is collected: one reference that R's counts show
// and that would make every vector allocated here look shared. fn must not
// throw, and the result must be taken by an Rcpp handle at once.
SEXP protected_call(SEXP (*fn)(void* data), void* data);

// R's check for a pending interrupt and for the limits of setTimeLimit().
// Rcpp::checkUserInterrupt runs it inside R_ToplevelExec, where R prints a
// time-limit error, records it as the last error message and reports a mere
// interrupt; under unwind protection the error and the interrupt both leave
// as what they are, and the bridge resumes them after the destructors.
void poll_interrupt();

// A zero-filled double vector of n elements.
Rcpp::NumericVector zero_vector(R_xlen_t n);

// An nrow x ncol double matrix whose contents are left for the caller to write.
Rcpp::NumericMatrix uninitialised_matrix(int nrow, int ncol);

// A duplicate of x, attributes included.
Rcpp::NumericVector duplicate_vector(const Rcpp::NumericVector& x);

// A double vector holding the single value x.
Rcpp::NumericVector scalar_vector(double x);

// A list of n elements with the given names; the elements must already be
// held by the caller.
Rcpp::List named_list(const char* const* names, const SEXP* elements, int n);
