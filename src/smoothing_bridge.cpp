// The .Call entry points of the sampler of coefficients, smoothing
// parameters and scale together: its chain, its log posterior, its
// proposal's draws with their log density (for the pilot and the starts),
// and the penalty's log pseudo-determinant.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric.h"
#include "smoothing.h"

using smoothing::JointProposal;
using smoothing::Penalty;
using smoothing::SmoothingPosterior;

// [[Rcpp::export(rng = false)]]
Rcpp::List smoothing_log_pdet_cpp(Rcpp::List blocks, int n_rho, Rcpp::NumericVector rho) {
    if (rho.size() != n_rho) Rcpp::stop("Invalid penalty block.");
    Penalty penalty(blocks, n_rho);
    Rcpp::NumericVector grad(n_rho);
    const double value = penalty.log_pdet(rho.begin(), grad.begin());
    return Rcpp::List::create(Rcpp::Named("value") = value, Rcpp::Named("gradient") = grad,
                              Rcpp::Named("rank") = penalty.rank());
}

// The log posterior at every column of B, and its two parts.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix smoothing_log_posterior_cpp(Rcpp::List joint, Rcpp::NumericMatrix B) {
    SmoothingPosterior target(joint);
    if (B.nrow() != target.dim()) Rcpp::stop("Invalid compiled smoothing sampler inputs.");
    Rcpp::NumericMatrix out(3, B.ncol());
    for (int k = 0; k < B.ncol(); ++k) {
        const double* x = &B(0, k);
        const double ll = target.log_likelihood(x);
        const double lp = target.log_prior(x);
        out(0, k) = finite_or_neg_inf(ll + lp);
        out(1, k) = ll;
        out(2, k) = lp;
    }
    return out;
}

// K draws of the joint proposal (columns) and their log proposal densities.
// [[Rcpp::export]]
Rcpp::List smoothing_proposal_draws_cpp(Rcpp::List joint, Rcpp::List proposal, int K) {
    SmoothingPosterior target(joint);
    JointProposal q(proposal, target);
    const int d = target.dim();
    Rcpp::NumericMatrix draws(d, std::max(K, 0));
    Rcpp::NumericVector lq(std::max(K, 0));
    for (int k = 0; k < K; ++k) {
        q.draw(&draws(0, k));
        lq[k] = q.log_density(&draws(0, k));
    }
    return Rcpp::List::create(Rcpp::Named("draws") = draws, Rcpp::Named("lq") = lq);
}

// The chain: each iteration a joint independence proposal of every
// parameter; when walk_scale > 0, a walk of (rho, log phi) with the
// coefficients drawn anew given them ("rw.accept" is its rate); when
// rho_scale > 0, a random walk of the log smoothing parameters given the
// coefficients and scale, which needs no pass over the rows (its rate is
// the attribute "rho_walk_accept"). The state between segments is the parameter vector alone: every
// value the chain keeps is recomputed from it as the same doubles.
// [[Rcpp::export]]
Rcpp::List smoothing_mh_cpp(Rcpp::List joint, Rcpp::List proposal, Rcpp::NumericVector start,
                            int n_draws, int burnin, int thin, double walk_scale,
                            double rho_scale, Rcpp::NumericVector rho_sd) {
    SmoothingPosterior target(joint);
    JointProposal q(proposal, target);
    const int d = target.dim();
    const int p = target.p();
    const int m = target.n_rho();
    if (start.size() != d || n_draws < 1 || burnin < 0 || thin < 1 || rho_sd.size() != m) {
        Rcpp::stop("Invalid compiled smoothing sampler inputs.");
    }
    std::vector<double> current(start.begin(), start.end());
    std::vector<double> prop(static_cast<std::size_t>(d));
    double ll_current = target.log_likelihood(current.data());
    double lprior_current = target.log_prior(current.data());
    double lp_current = finite_or_neg_inf(ll_current + lprior_current);
    if (!is_finite_double(lp_current)) {
        Rcpp::stop("Non-finite posterior at the initial coefficients.");
    }
    double lqh_current = q.hyper_log_density(current.data());
    double lqb_current = q.beta_log_density(current.data());
    double lq_current = lqh_current + lqb_current;
    const bool walk_enabled = is_finite_double(walk_scale) && walk_scale > 0.0;
    const double walk_factor = walk_enabled ? std::sqrt(walk_scale) : 0.0;
    int walk_accepts = 0;

    const bool rho_enabled = is_finite_double(rho_scale) && rho_scale > 0.0 && m > 0;
    const double rho_factor = rho_enabled ? std::sqrt(rho_scale) : 0.0;
    const double post = static_cast<double>(n_draws) * static_cast<double>(thin);
    const double total = post + static_cast<double>(burnin);
    Rcpp::NumericMatrix draws(n_draws, d);
    int stored = 0;
    int t_accepts = 0;
    int rho_accepts = 0;
    for (double it = 1.0; it <= total; it += 1.0) {
        if (std::fmod(it, 256.0) == 0.0) Rcpp::checkUserInterrupt();
        const bool counted = it > static_cast<double>(burnin);

        q.draw(prop.data());
        const double ll = target.log_likelihood(prop.data());
        const double lprior = target.log_prior(prop.data());
        const double lp = finite_or_neg_inf(ll + lprior);
        const double lqh = q.hyper_log_density(prop.data());
        const double lqb = q.beta_log_density(prop.data());
        const double lq = lqh + lqb;
        const double u = Rf_runif(0.0, 1.0);
        const double r = ((lp - lp_current) + lq_current) - lq;
        if (std::log(u) < r && is_finite_double(lp)) {
            current.swap(prop);
            ll_current = ll;
            lprior_current = lprior;
            lp_current = lp;
            lqh_current = lqh;
            lqb_current = lqb;
            lq_current = lq;
            if (counted) ++t_accepts;
        }

        // A walk of (rho, log phi) from the current state with the
        // coefficients drawn anew given the proposed values: where the
        // independence proposal misses part of the marginal (a smoothing
        // parameter on a plateau), this still moves along it. For gaussian
        // fits the ratio is that of the exact marginal.
        if (walk_enabled) {
            std::copy(current.begin(), current.end(), prop.begin());
            q.walk_hyper(prop.data(), walk_factor);
            q.draw_beta(prop.data());
            const double ll_w = target.log_likelihood(prop.data());
            const double lprior_w = target.log_prior(prop.data());
            const double lp_w = finite_or_neg_inf(ll_w + lprior_w);
            const double lqb_w = q.beta_log_density(prop.data());
            const double uw = Rf_runif(0.0, 1.0);
            const double rw = (lp_w - lp_current) + (lqb_current - lqb_w);
            if (std::log(uw) < rw && is_finite_double(lp_w)) {
                current.swap(prop);
                ll_current = ll_w;
                lprior_current = lprior_w;
                lp_current = lp_w;
                lqh_current = q.hyper_log_density(current.data());
                lqb_current = lqb_w;
                lq_current = lqh_current + lqb_current;
                if (counted) ++walk_accepts;
            }
        }

        if (rho_enabled) {
            std::copy(current.begin(), current.end(), prop.begin());
            for (int j = 0; j < m; ++j) prop[p + j] += rho_factor * rho_sd[j] * Rf_rnorm(0.0, 1.0);
            const double lprior_w = target.log_prior(prop.data());
            const double lp_w = finite_or_neg_inf(ll_current + lprior_w);
            const double uw = Rf_runif(0.0, 1.0);
            if (std::log(uw) < lp_w - lp_current && is_finite_double(lp_w)) {
                current.swap(prop);
                lprior_current = lprior_w;
                lp_current = lp_w;
                lqh_current = q.hyper_log_density(current.data());
                lqb_current = q.beta_log_density(current.data());
                lq_current = lqh_current + lqb_current;
                if (counted) ++rho_accepts;
            }
        }

        if (!counted) continue;
        if (std::fmod((it - static_cast<double>(burnin)) - 1.0, static_cast<double>(thin)) == 0.0) {
            for (int j = 0; j < d; ++j) draws(stored, j) = current[j];
            ++stored;
        }
    }
    Rcpp::NumericVector accept = Rcpp::NumericVector::create(t_accepts / post);
    Rcpp::NumericVector rw_accept =
        Rcpp::NumericVector::create(walk_enabled ? walk_accepts / post : R_NaReal);
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("bs") = draws, Rcpp::Named("accept") = accept,
                                        Rcpp::Named("rw.accept") = rw_accept);
    out.attr("rho_walk_accept") = rho_enabled ? rho_accepts / post : R_NaReal;
    return out;
}
