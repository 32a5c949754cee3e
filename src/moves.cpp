#include "moves.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "blocked.h"
#include "convert.h"
#include "design.h"
#include "family_args.h"
#include "limits.h"
#include "numeric.h"
#include "product.h"
#include "protect.h"
#include "thread_pool.h"

// The same doubles in every build: no fused multiply-adds (product.cpp
// keeps them out for the same reason).
#include "no_fused_multiply_add.h"

namespace {

// Rows of X beta and columns of X' score per block of a pass: large enough
// that a block's start-up cost vanishes, small enough to share out.
constexpr int predictor_block_rows = 512;
constexpr int gradient_block_columns = 8;

// Interrupts are polled every so many trajectories: each costs several
// passes over the data, so a poll is cheap beside them.
constexpr std::int64_t hamiltonian_poll_interval = 16;

// The longest trajectory a caller may ask for, a bound on a run's cost.
constexpr int max_leapfrog_steps = 1000;

// out = R g for the upper-triangular R (the gradient in whitened
// coordinates), column by column, so that each element sums over j in
// ascending order.
void upper_times(const double* R, R_xlen_t ld, int p, const double* g, double* out) {
    std::fill(out, out + p, 0.0);
    for (int j = 0; j < p; ++j) {
        const double* column = R + static_cast<R_xlen_t>(j) * ld;
        const double gj = g[j];
        for (int k = 0; k <= j; ++k) out[k] += column[k] * gj;
    }
}

// out = R' v (a step in whitened coordinates mapped back to beta).
void upper_transposed_times(const double* R, R_xlen_t ld, int p, const double* v, double* out) {
    for (int j = 0; j < p; ++j) {
        const double* column = R + static_cast<R_xlen_t>(j) * ld;
        double s = 0.0;
        for (int k = 0; k <= j; ++k) s += column[k] * v[k];
        out[j] = s;
    }
}

double squared_norm(const double* v, int p) {
    double s = 0.0;
    for (int k = 0; k < p; ++k) s += v[k] * v[k];
    return s;
}

}  // namespace

GradientLogPosterior::GradientLogPosterior(const Model& model, const Rcpp::NumericMatrix& S,
                                           double scale, int threads)
    : model_(model), S_(S.begin()), scale_(scale), p_(model.p()), threads_(threads),
      eta_(static_cast<std::size_t>(model.n())), score_(static_cast<std::size_t>(model.n())),
      Sb_(static_cast<std::size_t>(model.p())) {}

double GradientLogPosterior::operator()(const double* beta, double* grad) {
    const R_xlen_t n = model_.n();
    const int p = p_;
    const Design& design = model_.X();
    const double* X = design.sparse() ? nullptr : design.dense().begin();
    const int threads = available_threads(threads_);

    double* eta = eta_.data();
    if (design.sparse()) pass_.prepare(beta, p, 1);
    const std::int64_t row_blocks = (n + predictor_block_rows - 1) / predictor_block_rows;
    morvane::for_blocks(row_blocks, threads, [&](std::int64_t b, int) {
        const R_xlen_t i0 = b * predictor_block_rows;
        const int rows = static_cast<int>(std::min<R_xlen_t>(predictor_block_rows, n - i0));
        design_block_product(design, pass_, i0, rows, beta, 1, eta + i0, rows);
    });
    const double ll = n > 0 ? model_.sum_terms(eta, score_.data()) : 0.0;
    if (!is_finite_double(ll)) return R_NegInf;

    // S beta and beta' S beta; the penalty's gradient is (S + S') beta / 2,
    // which S itself need not be symmetric for.
    double* Sb = Sb_.data();
    std::fill(Sb, Sb + p, 0.0);
    for (int j = 0; j < p; ++j) {
        const double* column = S_ + static_cast<R_xlen_t>(j) * p;
        const double bj = beta[j];
        for (int i = 0; i < p; ++i) Sb[i] += column[i] * bj;
    }
    double q = 0.0;
    for (int i = 0; i < p; ++i) q += beta[i] * Sb[i];
    const double lp = penalised(ll, q, scale_);
    if (!is_finite_double(lp)) return R_NegInf;

    const double* score = score_.data();
    const std::int64_t column_blocks = (p + gradient_block_columns - 1) / gradient_block_columns;
    const double half_over_scale = 0.5 / scale_;
    morvane::for_blocks(column_blocks, threads, [&](std::int64_t b, int) {
        const int j0 = static_cast<int>(b) * gradient_block_columns;
        const int j1 = std::min(p, j0 + gradient_block_columns);
        for (int j = j0; j < j1; ++j) {
            // In ascending rows either way: the zeros a sparse column skips
            // add exact zeros (the scores are finite here).
            double s = 0.0;
            if (X) {
                const double* x = X + static_cast<R_xlen_t>(j) * n;
                for (R_xlen_t i = 0; i < n; ++i) s += x[i] * score[i];
            } else {
                const SparseColumns& c = design.columns();
                for (int e = c.col_start[j]; e < c.col_start[j + 1]; ++e) {
                    s += c.value[e] * score[c.row_of[e]];
                }
            }
            const double* column = S_ + static_cast<R_xlen_t>(j) * p;
            double st = 0.0;
            for (int i = 0; i < p; ++i) st += column[i] * beta[i];
            grad[j] = s - (Sb[j] + st) * half_over_scale;
        }
    });
    return lp;
}

HamiltonianResult run_hamiltonian(GradientLogPosterior& log_posterior,
                                  const Rcpp::NumericMatrix& R,
                                  const Rcpp::NumericVector& beta_start,
                                  const HamiltonianControls& controls) {
    const int p = log_posterior.p();
    const std::size_t ps = static_cast<std::size_t>(p);
    const double* r = R.begin();
    const R_xlen_t ld = R.nrow();
    Rcpp::NumericMatrix draws = uninitialised_matrix(controls.n_draws, p);

    // The state (point, log posterior, gradient) and the trajectory's.
    std::vector<double> beta(beta_start.begin(), beta_start.end()), grad(ps);
    std::vector<double> beta_new(ps), grad_new(ps), v(ps), gx(ps), step(ps);
    double lp = log_posterior(beta.data(), grad.data());
    if (!is_finite_double(lp)) {
        Rcpp::stop("Non-finite posterior at the initial coefficients.");
    }

    const std::int64_t total =
        static_cast<std::int64_t>(controls.n_draws) + controls.burnin;
    std::int64_t accepts = 0;
    double accept_prob_sum = 0.0;
    R_xlen_t stored = 0;
    for (std::int64_t it = 1; it <= total; ++it) {
        if (it % hamiltonian_poll_interval == 0) poll_interrupt();

        for (int k = 0; k < p; ++k) v[k] = Rf_rnorm(0.0, 1.0);
        const double eps = controls.step * (0.8 + 0.4 * Rf_runif(0.0, 1.0));
        const double h0 = -lp + 0.5 * squared_norm(v.data(), p);

        // Leapfrog in the coordinates x with beta = mode + R'x, where the
        // posterior is close to a standard normal: a half step of the
        // velocity, then alternating full steps, then a closing half step.
        std::copy(beta.begin(), beta.end(), beta_new.begin());
        upper_times(r, ld, p, grad.data(), gx.data());
        for (int k = 0; k < p; ++k) v[k] += 0.5 * eps * gx[k];
        double lp_new = lp;
        for (int l = 1; l <= controls.steps; ++l) {
            upper_transposed_times(r, ld, p, v.data(), step.data());
            for (int k = 0; k < p; ++k) beta_new[k] += eps * step[k];
            lp_new = log_posterior(beta_new.data(), grad_new.data());
            if (!is_finite_double(lp_new)) break;
            upper_times(r, ld, p, grad_new.data(), gx.data());
            const double f = l < controls.steps ? eps : 0.5 * eps;
            for (int k = 0; k < p; ++k) v[k] += f * gx[k];
        }
        const double h1 = -lp_new + 0.5 * squared_norm(v.data(), p);
        const double log_ratio = h0 - h1;
        const double log_u = std::log(Rf_runif(0.0, 1.0));
        const bool finite = is_finite_double(lp_new) && is_finite_double(log_ratio);
        const bool counted = it > controls.burnin;
        if (finite && log_u < log_ratio) {
            beta.swap(beta_new);
            grad.swap(grad_new);
            lp = lp_new;
            if (counted) ++accepts;
        }
        if (counted) {
            accept_prob_sum += finite ? std::exp(std::min(0.0, log_ratio)) : 0.0;
            double* out = draws.begin() + stored;
            for (int j = 0; j < p; ++j) {
                out[static_cast<R_xlen_t>(j) * controls.n_draws] = beta[j];
            }
            ++stored;
        }
    }
    const double counted = static_cast<double>(controls.n_draws);
    return HamiltonianResult{draws, static_cast<double>(accepts) / counted,
                             accept_prob_sum / counted};
}

// The built-in sampler with Hamiltonian moves: `steps` leapfrog steps of
// about `step` per trajectory, preconditioned by the factor R of the
// proposal covariance. It stores every state after the burn-in (thinning
// is the caller's), and its draws depend on neither the threads nor on
// where a run is cut into calls. The result has the shape of the other
// samplers' ("rw.accept" NA) with the mean acceptance probability as the
// attribute "mean_accept_prob".
// [[Rcpp::export]]
Rcpp::List sampling_hmc_cpp(SEXP X, SEXP S, SEXP R, SEXP beta_start, SEXP y, SEXP weights,
                            SEXP offset, SEXP family, SEXP scale, SEXP theta, SEXP n_draws,
                            SEXP burnin, SEXP step, SEXP steps, SEXP threads) {
    const int threads_value = whole_arg(threads, "threads");
    const int steps_value = whole_arg(steps, "steps");
    const double step_value = real_arg(step);
    const int burnin_value = whole_arg(burnin, "burnin");
    const int n_draws_value = whole_arg(n_draws, "n_draws");
    const double scale_value = real_arg(scale);
    const std::string family_name = text_arg(family);
    const Rcpp::NumericVector offset_v = numeric_vector_arg(offset);
    const Rcpp::NumericVector weights_v = numeric_vector_arg(weights);
    const Rcpp::NumericVector y_v = numeric_vector_arg(y);
    const Rcpp::NumericVector beta_start_v = numeric_vector_arg(beta_start);
    const Rcpp::NumericMatrix R_m = numeric_matrix_arg(R);
    const Rcpp::NumericMatrix S_m = numeric_matrix_arg(S);
    const Design X_d = design_arg(X);

    const R_xlen_t n = X_d.n();
    const int p = X_d.p();
    // NA counts are INT_MIN, so these refuse them too.
    const bool valid =
        p > 0 && R_m.nrow() == p && R_m.ncol() == p && S_m.nrow() == p && S_m.ncol() == p &&
        beta_start_v.size() == p && y_v.size() == n && weights_v.size() == n &&
        offset_v.size() == n && n_draws_value > 0 && burnin_value >= 0 &&
        is_finite_double(step_value) && step_value > 0.0 && steps_value >= 1 &&
        steps_value <= max_leapfrog_steps && threads_value >= 1 &&
        threads_value <= morvane::max_threads && is_finite_double(scale_value) &&
        scale_value > 0.0;
    if (!valid) Rcpp::stop("Invalid compiled sampler inputs.");
    const FamilyArgs fam = family_args(family_name, theta, "Invalid compiled sampler inputs.");
    if (family_row(fam.family).theta && (!is_finite_double(fam.theta) || !(fam.theta > 0.0))) {
        Rcpp::stop("Invalid compiled sampler inputs.");
    }

    Model model(X_d, y_v, weights_v, offset_v, fam.family, scale_value, fam.theta,
                fam.parameters);
    GradientLogPosterior log_posterior(model, S_m, scale_value, threads_value);
    const HamiltonianResult result = run_hamiltonian(
        log_posterior, R_m, beta_start_v,
        HamiltonianControls{n_draws_value, burnin_value, step_value, steps_value});

    Rcpp::NumericVector accept = scalar_vector(result.accept_rate);
    Rcpp::NumericVector rw_accept = scalar_vector(R_NaReal);
    const char* const names[] = {"bs", "accept", "rw.accept"};
    const SEXP elements[] = {result.draws, accept, rw_accept};
    Rcpp::List out = named_list(names, elements, 3);
    Rcpp::NumericVector prob = scalar_vector(result.mean_accept_prob);
    out.attr("mean_accept_prob") = prob;
    return out;
}

// The log posterior and its gradient as the Hamiltonian sampler forms them,
// for the tests.
// [[Rcpp::export]]
Rcpp::List sampling_log_posterior_gradient_cpp(SEXP X, SEXP S, SEXP beta, SEXP y, SEXP weights,
                                               SEXP offset, SEXP family, SEXP scale,
                                               SEXP theta, SEXP threads) {
    const int threads_value = whole_arg(threads, "threads");
    const double scale_value = real_arg(scale);
    const std::string family_name = text_arg(family);
    const Rcpp::NumericVector offset_v = numeric_vector_arg(offset);
    const Rcpp::NumericVector weights_v = numeric_vector_arg(weights);
    const Rcpp::NumericVector y_v = numeric_vector_arg(y);
    const Rcpp::NumericVector beta_v = numeric_vector_arg(beta);
    const Rcpp::NumericMatrix S_m = numeric_matrix_arg(S);
    const Design X_d = design_arg(X);
    const R_xlen_t n = X_d.n();
    const int p = X_d.p();
    if (p < 1 || S_m.nrow() != p || S_m.ncol() != p || beta_v.size() != p || y_v.size() != n ||
        weights_v.size() != n || offset_v.size() != n || !(threads_value >= 1) ||
        threads_value > morvane::max_threads) {
        Rcpp::stop("Invalid compiled log posterior inputs.");
    }
    const FamilyArgs fam = family_args(family_name, theta, "Invalid compiled log posterior inputs.");
    Model model(X_d, y_v, weights_v, offset_v, fam.family, scale_value, fam.theta,
                fam.parameters);
    GradientLogPosterior log_posterior(model, S_m, scale_value, threads_value);
    Rcpp::NumericVector grad = zero_vector(p);
    Rcpp::NumericVector value = scalar_vector(log_posterior(beta_v.begin(), grad.begin()));
    const char* const names[] = {"value", "gradient"};
    const SEXP elements[] = {value, grad};
    return named_list(names, elements, 2);
}
