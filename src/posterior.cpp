// Log-posterior evaluators.
#include "posterior.h"

#include <Rmath.h>

#include "blas.h"

namespace {

inline double finite_or_neg_inf(double lp) {
    return is_finite_double(lp) ? lp : R_NegInf;
}

SEXP store_rng_state(void*) {
    PutRNGstate();
    return R_NilValue;
}

SEXP load_rng_state(void*) {
    GetRNGstate();
    return R_NilValue;
}

}  // namespace

double quadratic_penalty(const Rcpp::NumericMatrix& S, const Rcpp::NumericVector& beta, int p,
                         Rcpp::NumericVector& Sb) {
    const double* b = beta.begin();
    double* sb = Sb.begin();
    matvec(S.begin(), p, p, b, sb);
    double q = 0.0;
    for (int i = 0; i < p; ++i) q += sb[i] * b[i];
    return q;
}

double PenalizedLogPosterior::operator()(const Rcpp::NumericVector& beta) {
    // The penalty comes first and the likelihood is evaluated even when the
    // penalty is already non-finite: both always cost the same work.
    const double q = quadratic_penalty(S_, beta, static_cast<int>(beta.size()), Sb_);
    const double ll =
        log_likelihood_value(X_, beta, y_, weights_, offset_, family_, scale_, theta_, eta_);
    return finite_or_neg_inf(ll - q / (2.0 * scale_));
}

double CallbackLogPosterior::operator()(const Rcpp::NumericVector& beta) {
    const double q = quadratic_penalty(S_, beta, p_, Sb_);

    // Inside the call's RNG scope R's generator state lives in memory only.
    // Writing it out before the R function runs and reading it back after
    // makes the function's draws continue the sampler's stream instead of
    // replaying it from a stale .Random.seed. Both steps can raise R errors
    // (for instance a .Random.seed the function broke), so they run under
    // unwind protection like the call itself.
    Rcpp::unwindProtect(&store_rng_state, nullptr);
    Rcpp::RObject result(loglik_fn_(beta));
    Rcpp::unwindProtect(&load_rng_state, nullptr);

    const double value = Rcpp::as<double>(result);
    return finite_or_neg_inf(value - q / (2.0 * scale_));
}
