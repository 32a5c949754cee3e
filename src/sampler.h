// The Metropolis-Hastings chain shared by both samplers, generic over the
// log-posterior evaluator.
#pragma once

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numeric.h"
#include "proposals.h"
#include "protect.h"

// How long the chain runs and what it keeps. Counts are 64-bit: n_draws *
// thin can pass the int range although each factor fits.
struct ChainControls {
    int n_draws;
    int burnin;
    int thin;
    double rw_scale;

    std::int64_t post_burnin_iterations() const {
        return static_cast<std::int64_t>(n_draws) * thin;
    }
    std::int64_t total_iterations() const { return post_burnin_iterations() + burnin; }
    // NA, NaN, infinities, zero and negative values all switch the walk off.
    bool rw_enabled() const { return is_finite_double(rw_scale) && rw_scale > 0.0; }
    bool counted(std::int64_t it) const { return it > burnin; }
    bool stored(std::int64_t it) const { return counted(it) && (it - burnin - 1) % thin == 0; }
};

struct ChainResult {
    Rcpp::NumericMatrix draws;
    double accept_rate;
    double rw_accept_rate;  // NA when the walk is off
};

namespace chain_detail {

// The chain's state: the point, its log posterior and the t proposal's log
// kernel there (the independence step's ratio needs it).
struct ChainState {
    Rcpp::NumericVector current;
    double lp;
    double lq;
};

inline bool accepts(double log_ratio, double lp_proposal) {
    // The uniform is drawn whatever the proposal's value, so the stream does
    // not depend on the data; a NaN ratio never passes.
    const double log_u = std::log(Rf_runif(0.0, 1.0));
    return log_u < log_ratio && is_finite_double(lp_proposal);
}

template <typename LogPosterior>
bool independence_step(ChainState& state, Rcpp::NumericVector& proposal, TProposal& t,
                       LogPosterior& log_posterior) {
    t.draw(proposal);
    const double lp = log_posterior(proposal);
    const double lq = t.log_kernel(proposal);
    if (!accepts(((lp - state.lp) + state.lq) - lq, lp)) return false;
    std::copy(proposal.begin(), proposal.end(), state.current.begin());
    state.lp = lp;
    state.lq = lq;
    return true;
}

template <typename LogPosterior>
bool random_walk_step(ChainState& state, Rcpp::NumericVector& proposal, TProposal& t,
                      double rw_scale, LogPosterior& log_posterior) {
    t.draw_random_walk(proposal, state.current, rw_scale);
    const double lp = log_posterior(proposal);
    if (!accepts(lp - state.lp, lp)) return false;
    std::copy(proposal.begin(), proposal.end(), state.current.begin());
    state.lp = lp;
    // The next independence step compares against the kernel at the new state.
    state.lq = t.log_kernel(state.current);
    return true;
}

}  // namespace chain_detail

// Runs the chain from beta_start (already validated against t and the
// controls). LogPosterior is any callable double(Rcpp::NumericVector&) that
// returns a finite value or R_NegInf and may replace the vector it is given
// by a copy. Every working vector is allocated here, once; the iterations
// allocate nothing beyond what the evaluator itself does.
template <typename LogPosterior>
ChainResult run_chain(LogPosterior& log_posterior, TProposal& t,
                      const Rcpp::NumericVector& beta_start, const ChainControls& controls) {
    using namespace chain_detail;
    const int p = t.p();
    const int n_draws = controls.n_draws;

    ChainState state{duplicate_vector(beta_start), 0.0, 0.0};
    Rcpp::NumericVector proposal = zero_vector(p);
    Rcpp::NumericMatrix draws = uninitialised_matrix(n_draws, p);

    state.lp = log_posterior(state.current);
    if (!is_finite_double(state.lp)) {
        Rcpp::stop("Non-finite posterior at the initial coefficients.");
    }
    state.lq = t.log_kernel(state.current);

    const bool rw_enabled = controls.rw_enabled();
    std::int64_t t_accepts = 0;
    std::int64_t rw_accepts = 0;
    R_xlen_t stored = 0;
    for (std::int64_t it = 1; it <= controls.total_iterations(); ++it) {
        // Entering R's top-level context is not free, so poll only now and then.
        if (it % 256 == 0) Rcpp::checkUserInterrupt();

        if (independence_step(state, proposal, t, log_posterior) && controls.counted(it)) {
            ++t_accepts;
        }
        if (rw_enabled &&
            random_walk_step(state, proposal, t, controls.rw_scale, log_posterior) &&
            controls.counted(it)) {
            ++rw_accepts;
        }

        if (controls.stored(it)) {
            const double* x = state.current.begin();
            double* row = draws.begin() + stored;
            for (int j = 0; j < p; ++j) row[static_cast<R_xlen_t>(j) * n_draws] = x[j];
            ++stored;
        }
    }

    const double denominator = static_cast<double>(controls.post_burnin_iterations());
    return ChainResult{draws, static_cast<double>(t_accepts) / denominator,
                       rw_enabled ? static_cast<double>(rw_accepts) / denominator : R_NaReal};
}
