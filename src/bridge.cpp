// The .Call entry points: argument conversion in a fixed order, input
// validation, the call of the core, and the result lists.
#include <Rcpp.h>

#include <cmath>
#include <string>

#include "blas.h"
#include "convert.h"
#include "family_args.h"
#include "likelihood.h"
#include "limits.h"
#include "numeric.h"
#include "posterior.h"
#include "proposals.h"
#include "protect.h"
#include "sampler.h"
#include "thread_pool.h"

// Each entry point takes its arguments as plain R objects and converts them
// itself, from the last to the first: that order decides which error a call
// with several bad arguments reports, and C++ leaves the evaluation order of
// a call's arguments to the compiler, so it has to be written out here.

namespace {

// Bounds that keep the blocked sampler's buffers small.
using morvane::max_batch;
using morvane::max_threads;

[[noreturn]] void invalid_sampler_inputs() {
    Rcpp::stop("Invalid compiled sampler inputs.");
}

// The same refusal, saying which input and why, for the values that the
// dimensions alone do not rule out.
template <typename... Args>
[[noreturn]] void invalid_sampler_input(const char* fmt, Args... args) {
    Rcpp::stop(std::string("Invalid compiled sampler inputs. ") + tfm::format(fmt, args...));
}

// Checks shared by both samplers, before anything is allocated or drawn.
void validate_sampler_inputs(const Rcpp::NumericVector& beta_mode, const Rcpp::NumericMatrix& R,
                             const Rcpp::NumericVector& beta_start, const ChainControls& chain,
                             double df) {
    const int p = static_cast<int>(beta_mode.size());
    if (p <= 0) invalid_sampler_inputs();
    if (R.nrow() != p) invalid_sampler_inputs();
    if (R.ncol() != p) invalid_sampler_inputs();
    if (beta_start.size() != static_cast<R_xlen_t>(p)) invalid_sampler_inputs();
    if (!ChainArgs{chain, df}.valid()) invalid_sampler_inputs();
}

Rcpp::List sampler_result(const ChainResult& result) {
    Rcpp::NumericVector accept = scalar_vector(result.accept_rate);
    Rcpp::NumericVector rw_accept = scalar_vector(result.rw_accept_rate);
    const char* const names[] = {"bs", "accept", "rw.accept"};
    const SEXP elements[] = {result.draws, accept, rw_accept};
    return named_list(names, elements, 3);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List sampling_likelihood_cpp(SEXP X, SEXP beta, SEXP y, SEXP weights, SEXP offset,
                                   SEXP family, SEXP scale, SEXP theta, SEXP gradient) {
    const bool want_gradient = flag_arg(gradient);
    const double theta_value = real_arg(theta);
    const double scale_value = real_arg(scale);
    const std::string family_name = text_arg(family);
    const Rcpp::NumericVector offset_v = numeric_vector_arg(offset);
    const Rcpp::NumericVector weights_v = numeric_vector_arg(weights);
    const Rcpp::NumericVector y_v = numeric_vector_arg(y);
    const Rcpp::NumericVector beta_v = numeric_vector_arg(beta);
    const Design X_m = design_arg(X);

    const int n = X_m.n();
    const int p = X_m.p();
    if (beta_v.size() != static_cast<R_xlen_t>(p) || y_v.size() != static_cast<R_xlen_t>(n) ||
        weights_v.size() != static_cast<R_xlen_t>(n) ||
        offset_v.size() != static_cast<R_xlen_t>(n)) {
        Rcpp::stop("Sampling likelihood dimensions do not match.");
    }
    Rcpp::NumericVector score = zero_vector(n);
    Rcpp::NumericVector grad = zero_vector(want_gradient ? p : 0);

    // Parsed only now, so that a dimension error wins over a bad family name.
    Model model(X_m, y_v, weights_v, offset_v, parse_likelihood_family(family_name), scale_value,
                theta_value);
    const double value = model.log_likelihood_and_score(beta_v, score);
    if (want_gradient) {
        if (X_m.sparse()) {
            sparse_transposed_product(X_m.columns(), score.begin(), grad.begin());
        } else {
            matvec_transposed(X_m.dense().begin(), n, p, score.begin(), grad.begin());
        }
    }

    Rcpp::NumericVector value_v = scalar_vector(value);
    const char* const names[] = {"value", "gradient"};
    const SEXP elements[] = {value_v, grad};
    return named_list(names, elements, 2);
}

namespace {

// The built-in sampler's sixteen arguments, converted and checked.
struct BuiltinSamplerInputs {
    Design X;
    Rcpp::NumericMatrix S;
    Rcpp::NumericVector beta_mode;
    Rcpp::NumericMatrix R;
    Rcpp::NumericVector beta_start;
    Rcpp::NumericVector y;
    Rcpp::NumericVector weights;
    Rcpp::NumericVector offset;
    std::string family;
    double scale;
    double theta;
    // The R object of theta, for the families of the whole table (null for
    // the reference sampler, which takes theta as one number).
    SEXP theta_object;
    ChainControls chain;
    double df;
};

BuiltinSamplerInputs builtin_sampler_inputs(SEXP X, SEXP S, SEXP beta_mode, SEXP R,
                                            SEXP beta_start, SEXP y, SEXP weights, SEXP offset,
                                            SEXP family, SEXP scale, SEXP theta, SEXP n_draws,
                                            SEXP burnin, SEXP thin, SEXP df, SEXP rw_scale,
                                            bool all_families = false) {
    BuiltinSamplerInputs in{};
    const ChainArgs args = chain_args(n_draws, burnin, thin, df, rw_scale);
    in.chain = args.chain;
    in.df = args.df;
    in.theta_object = all_families ? theta : nullptr;
    in.theta = all_families ? NA_REAL : real_arg(theta);
    in.scale = real_arg(scale);
    in.family = text_arg(family);
    in.offset = numeric_vector_arg(offset);
    in.weights = numeric_vector_arg(weights);
    in.y = numeric_vector_arg(y);
    in.beta_start = numeric_vector_arg(beta_start);
    in.R = numeric_matrix_arg(R);
    in.beta_mode = numeric_vector_arg(beta_mode);
    in.S = numeric_matrix_arg(S);
    in.X = design_arg(X);

    validate_sampler_inputs(in.beta_mode, in.R, in.beta_start, in.chain, in.df);
    const int p = static_cast<int>(in.beta_mode.size());
    const R_xlen_t n = in.X.n();
    if (in.X.p() != p || in.S.nrow() != p || in.S.ncol() != p || in.y.size() != n ||
        in.weights.size() != n || in.offset.size() != n) {
        invalid_sampler_inputs();
    }
    return in;
}

// The values a family's log-likelihood is meant for. A negative or infinite
// scale, a negative weight or a fractional count would still give numbers,
// and a chain over them, of no model at all.
void validate_model_values(const BuiltinSamplerInputs& in, LikelihoodFamily family,
                           const Rcpp::NumericVector& parameters) {
    if (!is_finite_double(in.scale) || !(in.scale > 0.0)) {
        invalid_sampler_input("`scale` must be positive and finite, not %g.", in.scale);
    }
    if (family_row(family).theta && (!is_finite_double(in.theta) || !(in.theta > 0.0))) {
        invalid_sampler_input("`theta` must be positive and finite, not %g.", in.theta);
    }
    const int count = static_cast<int>(parameters.size());
    const std::string problem = family_parameters_problem(family, parameters.begin(), count);
    if (!problem.empty()) invalid_sampler_input("%s", problem);
    const R_xlen_t n = in.y.size();
    for (R_xlen_t i = 0; i < n; ++i) {
        const double w = in.weights[i];
        if (!is_finite_double(w) || w < 0.0) {
            invalid_sampler_input("`weights` must be finite and not negative; element %.0f is %g.",
                                  static_cast<double>(i + 1), w);
        }
    }
    for (R_xlen_t i = 0; i < n; ++i) {
        if (in.weights[i] == 0.0) continue;
        const char* support = family_response_problem(family, in.y[i], count);
        if (support != nullptr) {
            invalid_sampler_input("`y` must hold %s for family \"%s\"; element %.0f is %g.",
                                  support, family_row(family).name, static_cast<double>(i + 1),
                                  in.y[i]);
        }
    }
    if (!family_row(family).counts) return;
    // A zero-weight observation takes no part (its term is never formed),
    // so its response may be anything, NA included.
    for (R_xlen_t i = 0; i < n; ++i) {
        const double y = in.y[i];
        if (in.weights[i] == 0.0) continue;
        if (!(y >= 0.0 && y == std::floor(y) && is_finite_double(y))) {
            invalid_sampler_input("`y` must hold counts (whole numbers, not negative); element "
                                  "%.0f is %g.", static_cast<double>(i + 1), y);
        }
    }
}

// Parsed only after every other check, so that those errors win over a bad
// family name.
Model builtin_model(const BuiltinSamplerInputs& in) {
    if (in.theta_object == nullptr) {
        const LikelihoodFamily family = parse_likelihood_family(in.family);
        validate_model_values(in, family, Rcpp::NumericVector());
        return Model(in.X, in.y, in.weights, in.offset, family, in.scale, in.theta);
    }
    const FamilyArgs fam =
        family_args(in.family, in.theta_object, "Invalid compiled sampler inputs.");
    BuiltinSamplerInputs checked = in;
    checked.theta = fam.theta;
    validate_model_values(checked, fam.family, fam.parameters);
    return Model(in.X, in.y, in.weights, in.offset, fam.family, in.scale, fam.theta,
                 fam.parameters);
}

}  // namespace

// The reference sampler: one proposal at a time, each log-likelihood summed
// in observation order as one running double. The front end no longer calls
// it (it runs sampling_mh_blocked_cpp); it stays as the routine the blocked
// sampler is checked against, and it must not change.
// [[Rcpp::export]]
Rcpp::List sampling_mh_cpp(SEXP X, SEXP S, SEXP beta_mode, SEXP R, SEXP beta_start, SEXP y,
                           SEXP weights, SEXP offset, SEXP family, SEXP scale, SEXP theta,
                           SEXP n_draws, SEXP burnin, SEXP thin, SEXP df, SEXP rw_scale) {
    const BuiltinSamplerInputs in =
        builtin_sampler_inputs(X, S, beta_mode, R, beta_start, y, weights, offset, family, scale,
                               theta, n_draws, burnin, thin, df, rw_scale);
    Model model = builtin_model(in);
    PenalizedLogPosterior log_posterior(model, in.S, in.scale);
    TProposal t(in.beta_mode, in.R, in.df);
    return sampler_result(run_chain(log_posterior, t, in.beta_start, in.chain));
}

// The built-in sampler with the t proposals of up to `batch` iterations
// evaluated together and each pass over the data on up to `threads`
// threads. Its results depend on neither, nor on how the rows are split:
// every log-likelihood is an exact sum rounded once. It differs from
// sampling_mh_cpp, whose sums round at every addition, only by rounding.
// [[Rcpp::export]]
Rcpp::List sampling_mh_blocked_cpp(SEXP X, SEXP S, SEXP beta_mode, SEXP R, SEXP beta_start,
                                   SEXP y, SEXP weights, SEXP offset, SEXP family, SEXP scale,
                                   SEXP theta, SEXP n_draws, SEXP burnin, SEXP thin, SEXP df,
                                   SEXP rw_scale, SEXP threads, SEXP batch) {
    const int batch_value = whole_arg(batch, "batch");
    const int threads_value = whole_arg(threads, "threads");
    const BuiltinSamplerInputs in =
        builtin_sampler_inputs(X, S, beta_mode, R, beta_start, y, weights, offset, family, scale,
                               theta, n_draws, burnin, thin, df, rw_scale, true);
    if (!threads_and_batch_valid(threads_value, batch_value)) invalid_sampler_inputs();

    Model model = builtin_model(in);
    BlockedLogPosterior log_posterior(model, in.S, in.scale, batch_value, threads_value);
    TProposal t(in.beta_mode, in.R, in.df);
    return sampler_result(
        run_chain_blocked(log_posterior, t, in.beta_start, in.chain, batch_value));
}

// How many threads the blocked sampler would use in this process when
// asked for `threads`: fewer without OpenMP and beyond the cores
// available.
// [[Rcpp::export]]
int sampling_threads_cpp(SEXP threads) {
    const int requested = whole_arg(threads, "threads");
    if (!(requested >= 1 && requested <= max_threads)) invalid_sampler_inputs();
    return available_threads(requested);
}

// The same with the reason for a smaller number ("none", "no OpenMP",
// "cores"), and the cores this process may use whatever the build (a build
// without threads still runs chains on all of them). `forked` TRUE marks this
// process as a forked child first (the R side knows parallel's children
// even when the fork came before this library was loaded).
// [[Rcpp::export]]
Rcpp::List sampling_thread_limit_cpp(SEXP threads, SEXP forked) {
    const bool is_forked = flag_arg(forked);
    const int requested = whole_arg(threads, "threads");
    if (!(requested >= 1 && requested <= max_threads)) invalid_sampler_inputs();
    if (is_forked) set_forked_child();
    const ThreadsAvailable got = threads_available(requested);
    const char* reason = "none";
    switch (got.limit) {
    case ThreadsLimit::none:
        break;
    case ThreadsLimit::no_openmp:
        reason = "no OpenMP";
        break;
    case ThreadsLimit::cores:
        reason = "cores";
        break;
    }
    Rcpp::IntegerVector threads_v = Rcpp::IntegerVector::create(got.threads);
    Rcpp::CharacterVector reason_v = Rcpp::CharacterVector::create(reason);
    // The cores whatever the build, for the chains' processes.
    Rcpp::IntegerVector cores_v = Rcpp::IntegerVector::create(morvane::available_cores());
    const char* const names[] = {"threads", "reason", "cores"};
    const SEXP elements[] = {threads_v, reason_v, cores_v};
    return named_list(names, elements, 3);
}

// [[Rcpp::export]]
Rcpp::List sampling_mh_family_cpp(SEXP S, SEXP beta_mode, SEXP R, SEXP beta_start, SEXP scale,
                                  SEXP n_draws, SEXP burnin, SEXP thin, SEXP df, SEXP rw_scale,
                                  SEXP loglik_fn) {
    const Rcpp::Function fn = function_arg(loglik_fn);
    const ChainArgs args = chain_args(n_draws, burnin, thin, df, rw_scale);
    const ChainControls& chain = args.chain;
    const double df_value = args.df;
    const double scale_value = real_arg(scale);
    const Rcpp::NumericVector beta_start_v = numeric_vector_arg(beta_start);
    const Rcpp::NumericMatrix R_m = numeric_matrix_arg(R);
    const Rcpp::NumericVector beta_mode_v = numeric_vector_arg(beta_mode);
    const Rcpp::NumericMatrix S_m = numeric_matrix_arg(S);

    validate_sampler_inputs(beta_mode_v, R_m, beta_start_v, chain, df_value);
    const int p = static_cast<int>(beta_mode_v.size());
    // Unlike the built-in sampler, scale divides only the penalty here and a
    // non-positive value can never give a proper prior, so it is refused.
    if (S_m.nrow() != p || S_m.ncol() != p || !is_finite_double(scale_value) ||
        !(scale_value > 0.0)) {
        Rcpp::stop("Invalid compiled family sampler inputs.");
    }

    CallbackLogPosterior log_posterior(S_m, fn, scale_value);
    TProposal t(beta_mode_v, R_m, df_value);
    const ChainResult result = run_chain(log_posterior, t, beta_start_v, chain);
    Rcpp::List out = sampler_result(result);
    // `loglik`'s value at the final state, for a run that goes on from it.
    Rcpp::NumericVector value = scalar_vector(result.final_value);
    out.attr("final_loglik") = value;
    return out;
}
