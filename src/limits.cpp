// The limits of limits.h as the R side reads them, so that its checks, its
// defaults and the compiled routines' own refusals agree.
#include <Rcpp.h>

#include "limits.h"

// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector sampling_limits_cpp() {
    Rcpp::IntegerVector out = Rcpp::IntegerVector::create(
        morvane::max_threads, morvane::max_batch, morvane::default_batch,
        static_cast<int>(morvane::min_threaded_predictors),
        static_cast<int>(morvane::walk_rebuild_interval));
    out.names() = Rcpp::CharacterVector::create("max_threads", "max_batch", "default_batch",
                                                "min_threaded_predictors",
                                                "walk_rebuild_interval");
    return out;
}
