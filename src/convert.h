// The seven argument kinds of the .Call boundary, converted with Rcpp's
// conversions and messages.
#pragma once

#include <Rcpp.h>

#include <string>

// Each throws Rcpp::not_compatible (or Rcpp::not_a_matrix) with Rcpp's own
// message for an object of the wrong kind. The R side of a conversion (R's
// coercion, whose warnings a caller may turn into errors, and R's length,
// which refuses long vectors) runs under unwind protection.

// A double vector: x itself when it already is one, else R's coercion of a
// logical, integer, complex or raw vector.
Rcpp::NumericVector numeric_vector_arg(SEXP x);

// The same, with a "dim" attribute of two elements.
Rcpp::NumericMatrix numeric_matrix_arg(SEXP x);

// A single value of a logical, integer, double, complex or raw vector,
// coerced by R's rules; a flag is true for every non-zero value and NA.
double real_arg(SEXP x);
bool flag_arg(SEXP x);

// The same as an int, for a count: NA stays NA_INTEGER (INT_MIN, which
// every caller's lower bound refuses), and a double with a fraction is
// refused, naming the argument, rather than truncated as R's coercion
// would (2.9 would quietly become the count 2). The one rule for whole
// numbers at the .Call boundary.
int whole_arg(SEXP x, const char* name);

// The bytes of a character vector's single element.
std::string text_arg(SEXP x);

// A closure, special or builtin.
Rcpp::Function function_arg(SEXP x);
