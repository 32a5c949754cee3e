// Result list of both samplers.
#include "sampler.h"

// When the walk is off, chain_result's NA rate passes through unchanged, so rw.accept is NA, not
// zero.
Rcpp::List make_sampler_result(const Rcpp::NumericMatrix& draws, double accept_rate,
                               double rw_accept_rate) {
    return Rcpp::List::create(Rcpp::Named("bs") = draws, Rcpp::Named("accept") = accept_rate,
                              Rcpp::Named("rw.accept") = rw_accept_rate);
}
