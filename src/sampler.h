// The Metropolis-Hastings chain shared by both samplers, generic over the
// log-posterior evaluator.
#pragma once

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "alloc.h"
#include "numeric.h"
#include "proposals.h"

// The list returned by both samplers: "bs", "accept", "rw.accept".
Rcpp::List make_sampler_result(const Rcpp::NumericMatrix& draws, double accept_rate,
                               double rw_accept_rate);

// Runs the chain from beta_start and returns make_sampler_result(...).
// LogPosterior is any callable double(const Rcpp::NumericVector&) that
// returns a finite value or R_NegInf. The inputs must have passed
// validate_sampler_inputs. Every working vector is allocated here, once;
// the iterations allocate nothing beyond what the evaluator itself does.
template <typename LogPosterior>
Rcpp::List run_chain(LogPosterior& log_posterior, const Rcpp::NumericVector& beta_mode,
                     const Rcpp::NumericMatrix& R, const Rcpp::NumericVector& beta_start,
                     int n_draws, int burnin, int thin, double df, double rw_scale) {
    const int p = static_cast<int>(beta_mode.size());

    Rcpp::NumericVector current = duplicate_vector(beta_start);
    Rcpp::NumericVector proposal = zero_vector(p);
    Rcpp::NumericVector rw_increment = zero_vector(p);
    Rcpp::NumericVector z_work = zero_vector(p);
    Rcpp::NumericVector u_work = zero_vector(p);
    Rcpp::NumericMatrix draws = uninitialised_matrix(n_draws, p);

    double lp_current = log_posterior(current);
    if (!is_finite_double(lp_current)) {
        Rcpp::stop("Non-finite posterior at the initial coefficients.");
    }
    double lq_current = log_mvt_kernel(current, beta_mode, R, df, u_work);

    // 64-bit counts: n_draws * thin can exceed the int range even though
    // each factor fits, and so can the number of acceptances.
    const std::int64_t post_burnin_iterations = static_cast<std::int64_t>(n_draws) * thin;
    const std::int64_t total_iterations = post_burnin_iterations + burnin;
    const bool rw_enabled = is_finite_double(rw_scale) && rw_scale > 0.0;

    std::int64_t t_accepts = 0;
    std::int64_t rw_accepts = 0;
    R_xlen_t stored = 0;
    double* draws_data = draws.begin();

    for (std::int64_t it = 1; it <= total_iterations; ++it) {
        // Entering R's top-level context is not free, so poll only now and then.
        if (it % 256 == 0) Rcpp::checkUserInterrupt();
        const bool counted = it > burnin;

        // Independence step. The uniform is drawn whatever the proposal's
        // value, so the stream does not depend on the data.
        draw_t_proposal(proposal, beta_mode, R, df, z_work);
        const double lp_t = log_posterior(proposal);
        const double lq_t = log_mvt_kernel(proposal, beta_mode, R, df, u_work);
        const double log_u_t = std::log(Rf_runif(0.0, 1.0));
        const double ratio = ((lp_t - lp_current) + lq_current) - lq_t;
        if (log_u_t < ratio && is_finite_double(lp_t)) {
            std::copy(proposal.begin(), proposal.end(), current.begin());
            lp_current = lp_t;
            lq_current = lq_t;
            if (counted) ++t_accepts;
        }

        if (rw_enabled) {
            draw_random_walk_proposal(proposal, current, R, rw_scale, rw_increment, z_work);
            const double lp_rw = log_posterior(proposal);
            const double log_u_rw = std::log(Rf_runif(0.0, 1.0));
            if (log_u_rw < lp_rw - lp_current && is_finite_double(lp_rw)) {
                std::copy(proposal.begin(), proposal.end(), current.begin());
                lp_current = lp_rw;
                // The next independence step compares against the kernel at
                // the new state.
                lq_current = log_mvt_kernel(current, beta_mode, R, df, u_work);
                if (counted) ++rw_accepts;
            }
        }

        if (counted && (it - burnin - 1) % thin == 0) {
            const double* state = current.begin();
            for (int j = 0; j < p; ++j) {
                draws_data[stored + static_cast<R_xlen_t>(j) * n_draws] = state[j];
            }
            ++stored;
        }
    }

    const double denominator = static_cast<double>(post_burnin_iterations);
    const double accept_rate = static_cast<double>(t_accepts) / denominator;
    const double rw_accept_rate =
        rw_enabled ? static_cast<double>(rw_accepts) / denominator : R_NaReal;
    return make_sampler_result(draws, accept_rate, rw_accept_rate);
}
