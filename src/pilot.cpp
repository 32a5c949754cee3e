// The log posterior of many coefficient vectors at once, for the pilot batch
// that tunes the t proposal before a run: one blocked pass per group of
// vectors instead of one pass (and one .Call) per vector.
#include <Rcpp.h>

#include <algorithm>
#include <string>

#include "convert.h"
#include "family_args.h"
#include "likelihood.h"
#include "limits.h"
#include "posterior.h"

namespace {

// Vectors per pass: enough to read the model matrix a few times only for a
// pilot of a few hundred, few enough to keep the pass's buffers small.
constexpr int pilot_batch = 64;

[[noreturn]] void invalid_batch_inputs() {
    Rcpp::stop("Invalid compiled log posterior inputs.");
}

}  // namespace

// lp[k] = the log posterior of the built-in family at column k of the p x K
// matrix B, the same double the samplers compute there (finite or -Inf).
// [[Rcpp::export]]
Rcpp::NumericVector sampling_log_posterior_batch_cpp(SEXP X, SEXP S, SEXP B, SEXP y,
                                                     SEXP weights, SEXP offset, SEXP family,
                                                     SEXP scale, SEXP theta, SEXP threads) {
    const int threads_value = whole_arg(threads, "threads");
    const double scale_value = real_arg(scale);
    const std::string family_name = text_arg(family);
    const Rcpp::NumericVector offset_v = numeric_vector_arg(offset);
    const Rcpp::NumericVector weights_v = numeric_vector_arg(weights);
    const Rcpp::NumericVector y_v = numeric_vector_arg(y);
    const Rcpp::NumericMatrix B_m = numeric_matrix_arg(B);
    const Rcpp::NumericMatrix S_m = numeric_matrix_arg(S);
    const Design X_m = design_arg(X);

    const R_xlen_t n = X_m.n();
    const int p = X_m.p();
    if (p < 1 || B_m.nrow() != p || S_m.nrow() != p || S_m.ncol() != p || y_v.size() != n ||
        weights_v.size() != n || offset_v.size() != n) {
        invalid_batch_inputs();
    }
    // NA is INT_MIN, so this refuses it too.
    if (!(threads_value >= 1 && threads_value <= morvane::max_threads)) invalid_batch_inputs();

    const int K = B_m.ncol();
    Rcpp::NumericVector lp(K);
    if (K == 0) return lp;
    const FamilyArgs fam = family_args(family_name, theta);
    Model model(X_m, y_v, weights_v, offset_v, fam.family, scale_value, fam.theta,
                fam.parameters);
    const int batch = std::min(K, pilot_batch);
    BlockedLogPosterior log_posterior(model, S_m, scale_value, batch, threads_value);
    for (int first = 0; first < K; first += batch) {
        const int k = std::min(batch, K - first);
        log_posterior.evaluate(B_m.begin() + static_cast<std::size_t>(first) * p, k,
                               lp.begin() + first);
    }
    return lp;
}
