// The Metropolis-Hastings chain shared by both samplers, generic over the
// log-posterior evaluator.
#pragma once

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "convert.h"
#include "limits.h"
#include "numeric.h"
#include "posterior.h"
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

// The chain's controls and the t proposal's df as every sampler routine
// takes them, converted from the last to the first (rw_scale, df, thin,
// burnin, n_draws): that order decides which error a call with several bad
// arguments reports.
struct ChainArgs {
    ChainControls chain;
    double df;

    // NA counts are INT_MIN, so these refuse them too.
    bool valid() const {
        return chain.n_draws > 0 && chain.burnin >= 0 && chain.thin > 0 &&
               is_finite_double(df) && df > 0.0;
    }
};

inline ChainArgs chain_args(SEXP n_draws, SEXP burnin, SEXP thin, SEXP df, SEXP rw_scale) {
    ChainArgs out{};
    out.chain.rw_scale = real_arg(rw_scale);
    out.df = real_arg(df);
    out.chain.thin = whole_arg(thin, "thin");
    out.chain.burnin = whole_arg(burnin, "burnin");
    out.chain.n_draws = whole_arg(n_draws, "n_draws");
    return out;
}

// The threads and batch of a blocked sampler routine: within the limits of
// limits.h (NA is INT_MIN, so this refuses it too).
inline bool threads_and_batch_valid(int threads, int batch) {
    return threads >= 1 && threads <= morvane::max_threads && batch >= 1 &&
           batch <= morvane::max_batch;
}

struct ChainResult {
    Rcpp::NumericMatrix draws;
    double accept_rate;
    double rw_accept_rate;  // NA when the walk is off
    // The log-likelihood the evaluator gave for the final state (NA for
    // evaluators that keep none), so that a run continued from that state
    // can take it over instead of evaluating the state once more.
    double final_value;
};

namespace chain_detail {

// The chain's state: the point, its log posterior and the t proposal's log
// kernel there (the independence step's ratio needs it).
struct ChainState {
    Rcpp::NumericVector current;
    double lp;
    double lq;
    double value;  // the evaluator's own value at current, see last_value()
};

// The raw value behind an evaluator's latest log posterior, where it has
// one worth handing on (an R log-likelihood, which may be random or count
// its calls); NA otherwise.
template <typename LogPosterior>
double last_value(const LogPosterior&) {
    return R_NaReal;
}

inline double last_value(const CallbackLogPosterior& log_posterior) {
    return log_posterior.last_value();
}

// The uniform is drawn whatever the proposal's value, so the stream does
// not depend on the data; a NaN ratio never passes.
inline double draw_log_uniform() { return std::log(Rf_runif(0.0, 1.0)); }

inline bool passes(double log_u, double log_ratio, double lp_proposal) {
    return log_u < log_ratio && is_finite_double(lp_proposal);
}

inline bool accepts(double log_ratio, double lp_proposal) {
    return passes(draw_log_uniform(), log_ratio, lp_proposal);
}

inline void store_draw(const ChainState& state, Rcpp::NumericMatrix& draws, R_xlen_t row) {
    const int p = static_cast<int>(state.current.size());
    const R_xlen_t n_draws = draws.nrow();
    const double* x = state.current.begin();
    double* out = draws.begin() + row;
    for (int j = 0; j < p; ++j) out[static_cast<R_xlen_t>(j) * n_draws] = x[j];
}

inline void check_start(const ChainState& state) {
    if (!is_finite_double(state.lp)) {
        Rcpp::stop("Non-finite posterior at the initial coefficients.");
    }
}

// The rates count the iterations after the burn-in.
inline ChainResult chain_result(const Rcpp::NumericMatrix& draws, std::int64_t t_accepts,
                                std::int64_t rw_accepts, const ChainControls& controls,
                                double final_value = R_NaReal) {
    const double denominator = static_cast<double>(controls.post_burnin_iterations());
    return ChainResult{draws, static_cast<double>(t_accepts) / denominator,
                       controls.rw_enabled() ? static_cast<double>(rw_accepts) / denominator
                                             : R_NaReal,
                       final_value};
}

// Interrupts are polled before every 256th iteration: the poll is not free.
constexpr std::int64_t interrupt_interval = 256;

// The iterations from `first` that one batch of proposals serves: at most
// `batch`, never past the run's end or the next interrupt poll, so that the
// generator is where run_chain would leave it at each.
inline int batch_length(std::int64_t first, std::int64_t total, int batch) {
    const std::int64_t next_poll = (first / interrupt_interval + 1) * interrupt_interval;
    return static_cast<int>(std::min<std::int64_t>(
        {static_cast<std::int64_t>(batch), total - first + 1, next_poll - first}));
}

// The two accept steps, given the proposal, its log posterior (and for the
// independence proposal its t kernel) and the log uniform: both loops below
// decide through these, whether they draw the uniform just before (run_chain)
// or a batch ahead (run_chain_blocked).
inline bool take_independence(ChainState& state, const double* proposal, double lp, double lq,
                              double log_u) {
    if (!passes(log_u, ((lp - state.lp) + state.lq) - lq, lp)) return false;
    std::copy(proposal, proposal + state.current.size(), state.current.begin());
    state.lp = lp;
    state.lq = lq;
    return true;
}

inline bool take_random_walk(ChainState& state, const double* proposal, double lp,
                             double log_u, TProposal& t) {
    if (!passes(log_u, lp - state.lp, lp)) return false;
    std::copy(proposal, proposal + state.current.size(), state.current.begin());
    state.lp = lp;
    // The next independence step compares against the kernel at the new state.
    state.lq = t.log_kernel(state.current.begin());
    return true;
}

// The log posterior may replace `proposal` by a copy, so its data pointer is
// taken only after the call; the uniform is drawn after the log posterior,
// which may itself draw (an R log-likelihood).
template <typename LogPosterior>
bool independence_step(ChainState& state, Rcpp::NumericVector& proposal, TProposal& t,
                       LogPosterior& log_posterior) {
    t.draw(proposal.begin());
    const double lp = log_posterior(proposal);
    const double lq = t.log_kernel(proposal.begin());
    if (!take_independence(state, proposal.begin(), lp, lq, draw_log_uniform())) return false;
    state.value = last_value(log_posterior);
    return true;
}

template <typename LogPosterior>
bool random_walk_step(ChainState& state, Rcpp::NumericVector& proposal, TProposal& t,
                      double rw_scale, LogPosterior& log_posterior) {
    t.draw_random_walk(proposal.begin(), state.current.begin(), rw_scale);
    const double lp = log_posterior(proposal);
    if (!take_random_walk(state, proposal.begin(), lp, draw_log_uniform(), t)) return false;
    state.value = last_value(log_posterior);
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

    ChainState state{duplicate_vector(beta_start), 0.0, 0.0, R_NaReal};
    Rcpp::NumericVector proposal = zero_vector(p);
    Rcpp::NumericMatrix draws = uninitialised_matrix(n_draws, p);

    state.lp = log_posterior(state.current);
    check_start(state);
    state.value = last_value(log_posterior);
    state.lq = t.log_kernel(state.current.begin());

    const bool rw_enabled = controls.rw_enabled();
    std::int64_t t_accepts = 0;
    std::int64_t rw_accepts = 0;
    R_xlen_t stored = 0;
    for (std::int64_t it = 1; it <= controls.total_iterations(); ++it) {
        if (it % interrupt_interval == 0) poll_interrupt();

        if (independence_step(state, proposal, t, log_posterior) && controls.counted(it)) {
            ++t_accepts;
        }
        if (rw_enabled &&
            random_walk_step(state, proposal, t, controls.rw_scale, log_posterior) &&
            controls.counted(it)) {
            ++rw_accepts;
        }

        if (controls.stored(it)) store_draw(state, draws, stored++);
    }

    return chain_result(draws, t_accepts, rw_accepts, controls, state.value);
}

// The same chain with the independence proposals of up to `batch`
// iterations evaluated together. Every random number an iteration uses is
// drawn in the order run_chain draws it, only before the log posteriors
// are formed: none of them depends on the chain's state. A batch never
// reaches past the run's end or past the next interrupt poll, so the
// generator is wherever run_chain would leave it, and with the same log
// posteriors the two make the same decisions.
//
// The evaluator keeps the state's linear predictor (PredictorState): the
// batch's walk steps go into the same pass over the data as its t
// proposals (2K products), an accepted t proposal's predictor is the kept
// product, and a walk proposal costs the state's predictor plus its
// step's, O(n). Its log posteriors differ from a pass's by the rounding of
// the predictors that walks build up, so the predictor is rebuilt from the
// state (which resets its log posterior to the rebuilt value) before every
// iteration that follows a multiple of rebuild_interval iterations (0:
// never): that bounds the drift, and it places the rebuilds where a run
// continued from a stored state (a segment, whose start is a rebuild) has
// them when its segments are multiples of that length, whatever the batch.
// Any evaluator with the calls of BlockedLogPosterior's walk can drive it;
// rebuild_before(k, beta) is the rebuild that comes before iteration k of
// the current batch, which an evaluator over other processes' rows answers
// together with the walk of that iteration. The interval is
// morvane::walk_rebuild_interval, which the R side reads to size segments.
template <typename KeptPosterior>
ChainResult run_chain_kept_predictors(
    KeptPosterior& log_posterior, TProposal& t, const Rcpp::NumericVector& beta_start,
    const ChainControls& controls, int batch,
    std::int64_t rebuild_interval = morvane::walk_rebuild_interval) {
    using namespace chain_detail;
    const int p = t.p();
    const std::size_t ps = static_cast<std::size_t>(p);
    const std::size_t K_max = static_cast<std::size_t>(batch);

    ChainState state{duplicate_vector(beta_start), 0.0, 0.0, R_NaReal};
    Rcpp::NumericMatrix draws = uninitialised_matrix(controls.n_draws, p);
    // The batch's t proposals, then its walk steps: one p x 2K matrix.
    std::vector<double> pairs(2 * ps * K_max), t_lp(K_max), t_lq(K_max), t_log_u(K_max);
    std::vector<double> rw_log_u(K_max), rw_proposal(ps);

    state.lp = log_posterior.rebuild(state.current.begin());
    check_start(state);
    state.lq = t.log_kernel(state.current.begin());

    const bool rw_enabled = controls.rw_enabled();
    const std::int64_t total = controls.total_iterations();
    std::int64_t t_accepts = 0;
    std::int64_t rw_accepts = 0;
    R_xlen_t stored = 0;
    for (std::int64_t first = 1; first <= total;) {
        if (first % interrupt_interval == 0) poll_interrupt();
        const int K = batch_length(first, total, batch);
        const std::size_t steps = static_cast<std::size_t>(K) * ps;

        for (int k = 0; k < K; ++k) {
            t.draw(&pairs[k * ps]);
            t_log_u[k] = draw_log_uniform();
            if (rw_enabled) {
                t.draw_random_walk_step(&pairs[steps + k * ps], controls.rw_scale);
                rw_log_u[k] = draw_log_uniform();
            }
        }
        log_posterior.evaluate_pairs(pairs.data(), K, t_lp.data());
        for (int k = 0; k < K; ++k) t_lq[k] = t.log_kernel(&pairs[k * ps]);

        for (int k = 0; k < K; ++k) {
            const std::int64_t it = first + k;
            if (rebuild_interval > 0 && it > 1 && (it - 1) % rebuild_interval == 0) {
                state.lp = log_posterior.rebuild_before(k, state.current.begin());
            }
            if (take_independence(state, &pairs[k * ps], t_lp[k], t_lq[k], t_log_u[k])) {
                log_posterior.take_independence(k);
                if (controls.counted(it)) ++t_accepts;
            }
            if (rw_enabled) {
                const double* x = state.current.begin();
                const double* step = &pairs[steps + k * ps];
                for (std::size_t j = 0; j < ps; ++j) rw_proposal[j] = x[j] + step[j];
                const double lp = log_posterior.walk(k, rw_proposal.data());
                if (take_random_walk(state, rw_proposal.data(), lp, rw_log_u[k], t)) {
                    log_posterior.take_walk();
                    if (controls.counted(it)) ++rw_accepts;
                }
            }
            if (controls.stored(it)) store_draw(state, draws, stored++);
        }
        first += K;
    }

    return chain_result(draws, t_accepts, rw_accepts, controls);
}

// An evaluator with evaluate(B, K, lp) and operator()(const double*), seen
// through the calls of the kept-predictor loop: nothing is kept, every walk
// proposal is a pass of its own, and the batch's walk steps, which follow
// its t proposals, are not evaluated with them.
template <typename BlockedPosterior>
class WalkByPasses {
public:
    explicit WalkByPasses(BlockedPosterior& log_posterior) : log_posterior_(log_posterior) {}
    double rebuild(const double* beta) { return log_posterior_(beta); }
    double rebuild_before(int, const double* beta) { return log_posterior_(beta); }
    void evaluate_pairs(const double* TS, int K, double* lp) {
        log_posterior_.evaluate(TS, K, lp);
    }
    void take_independence(int) {}
    double walk(int, const double* proposal) { return log_posterior_(proposal); }
    void take_walk() {}

private:
    BlockedPosterior& log_posterior_;
};

// The batched chain with each random-walk proposal (which starts from the
// state) evaluated by a pass of its own, for any evaluator with
// evaluate(B, K, lp) and operator()(const double*) as BlockedLogPosterior
// has them. run_chain_blocked below chooses between this and the walk by
// kept predictors.
template <typename BlockedPosterior>
ChainResult run_chain_walk_passes(BlockedPosterior& log_posterior, TProposal& t,
                                  const Rcpp::NumericVector& beta_start,
                                  const ChainControls& controls, int batch) {
    WalkByPasses<BlockedPosterior> passes(log_posterior);
    return run_chain_kept_predictors(passes, t, beta_start, controls, batch, 0);
}

// The blocked chain for any evaluator: the walk by passes.
template <typename BlockedPosterior>
ChainResult run_chain_blocked(BlockedPosterior& log_posterior, TProposal& t,
                              const Rcpp::NumericVector& beta_start,
                              const ChainControls& controls, int batch) {
    return run_chain_walk_passes(log_posterior, t, beta_start, controls, batch);
}

// An evaluator that can keep predictors (start_walk and the calls of
// run_chain_kept_predictors, as BlockedLogPosterior and GlmLogPosterior
// have them) walks by kept predictors where their columns fit
// (PredictorState::batch_within_cap), in batches of at most that many
// iterations, and by passes otherwise.
template <typename KeptPosterior>
ChainResult run_chain_kept_or_passes(KeptPosterior& log_posterior, TProposal& t,
                                     const Rcpp::NumericVector& beta_start,
                                     const ChainControls& controls, int batch) {
    if (controls.rw_enabled()) {
        const int pairs = log_posterior.start_walk(batch);
        if (pairs >= 1) {
            return run_chain_kept_predictors(log_posterior, t, beta_start, controls, pairs);
        }
    }
    return run_chain_walk_passes(log_posterior, t, beta_start, controls, batch);
}

inline ChainResult run_chain_blocked(BlockedLogPosterior& log_posterior, TProposal& t,
                                     const Rcpp::NumericVector& beta_start,
                                     const ChainControls& controls, int batch) {
    return run_chain_kept_or_passes(log_posterior, t, beta_start, controls, batch);
}
