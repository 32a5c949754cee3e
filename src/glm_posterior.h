// The joint log posterior of the coefficients and the log of a family's
// auxiliary parameter (gaussian sigma, gamma shape, negative binomial
// theta), under a normal prior on the coefficients, on the blocked pass:
// exact sums, the vector kernels, threads, and the random walk by kept
// predictors.
#pragma once

#include <Rcpp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "blocked.h"
#include "exact_sum.h"
#include "likelihood.h"
#include "posterior.h"

// The observation totals that the auxiliary parameter's terms need: the
// weight sum, the weighted sums of y and of log y, and for a sampled theta
// the weight of each distinct response value (ascending), so that
// sum w lgamma(y + theta) costs one lgamma per distinct value instead of
// one per observation. They are formed once per run (glm_totals_cpp), as
// exact sums, so that they are the same doubles however the rows are split.
struct GlmTotals {
    double weight_sum = 0.0;
    double weighted_y = 0.0;
    double weighted_log_y = 0.0;
    std::vector<double> distinct_y;
    std::vector<double> distinct_weight;
};

// The name the R side gives each; stops with "Invalid compiled glm sampler
// inputs." for any other.
AuxParameter parse_aux_parameter(const std::string& name);

// The totals as glm_totals_cpp lays them out (the three sums, the m distinct
// values, their m weights), checked against the parameter: only a sampled
// theta has distinct values.
GlmTotals glm_totals_arg(const Rcpp::NumericVector& v, AuxParameter aux);

// The kinds of prior density, with the codes the R side packs them under.
// The auxiliary parameter takes flat, exponential, normal and student_t (on
// the positive half-line); a linear combination of the coefficients takes
// student_t, laplace, smooth_laplace (sqrt(r^2 + s^2), which the mode search
// uses in place of a laplace's |r|) and lasso.
enum class PriorKind : int {
    flat = 0,
    exponential = 1,
    normal = 2,
    student_t = 3,
    laplace = 4,
    smooth_laplace = 5,
    lasso = 6
};

// The priors besides the normal ones on the coefficients: that of the
// auxiliary parameter, and independent densities of m linear combinations
// a_j' beta of the coefficients (the centred intercept, or the rotated
// coefficients of a QR model), each with its location, scale and df. The
// lasso terms share one chi-square distributed scale factor with df
// degrees of freedom, integrated out: their joint density is that of
// T = sum |r_j| / s_j, (2T)^(lambda / 2) K_lambda(sqrt(2T)) with
// lambda = df / 2 - (number of lasso terms).
struct PriorTerms {
    PriorKind aux_kind = PriorKind::exponential;
    double aux_rate = 0.0;
    double aux_location = 0.0;
    double aux_scale = 1.0;
    double aux_df = 1.0;
    int p = 0;
    std::vector<PriorKind> kind;
    std::vector<double> location;
    std::vector<double> scale;
    std::vector<double> df;
    // The rows a_j, sparse: row j's entries are row_start[j] to
    // row_start[j + 1] - 1 of row_index (the coefficients) and row_value.
    std::vector<std::size_t> row_start;
    std::vector<int> row_index;
    std::vector<double> row_value;
    int lasso_count = 0;
    double lasso_df = 1.0;

    int count() const { return static_cast<int>(kind.size()); }
};

// The priors as the R side packs them for p coefficients: a single number is
// the rate of an exponential prior on the auxiliary parameter (0 for flat)
// and nothing else; otherwise c(aux kind, rate or location, scale, df, m, p,
// the m terms' (kind, location, scale, df), then each row a_j as its count
// of non-zero entries, their 0-based indices and their values). Stops with
// "Invalid compiled glm sampler inputs." for anything else.
PriorTerms prior_terms_arg(const Rcpp::NumericVector& v, int p);

// Stops with "Invalid compiled glm sampler inputs.", the one message of the
// glm sampler routines for arguments that do not fit.
[[noreturn]] void invalid_glm_inputs();

// A thread count from 1 to the package's limit, as a whole number.
int glm_threads_arg(SEXP threads);

// The rows and the coefficients' priors that every glm sampler routine
// takes: converted from the last argument to the first, their sizes
// checked against each other and the priors read (prior_terms_arg()). The
// views stay alive with the struct.
struct GlmDataArgs {
    Rcpp::NumericMatrix X;
    Rcpp::NumericVector y;
    Rcpp::NumericVector weights;
    Rcpp::NumericVector offset;
    Rcpp::NumericVector location;
    Rcpp::NumericMatrix precision;
    PriorTerms priors;
};

GlmDataArgs glm_data_args(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP location,
                          SEXP precision, SEXP coef_priors);

// The log posterior of one parameter vector x (p coefficients, then u, the
// log of the auxiliary parameter, unless there is none) from the
// log-likelihood of its coefficients at unit scale, `sum` (for a sampled
// theta, at x's theta): the terms in u, its prior with the Jacobian of u,
// the normal prior -(beta - location)' precision (beta - location) / 2 of
// the coefficients (flat when location is empty) and the other priors of
// PriorTerms. It holds no data, so that an evaluator whose rows lie in
// other processes forms the same doubles.
class GlmJoint {
public:
    GlmJoint(int p, AuxParameter aux, GlmTotals totals, const Rcpp::NumericVector& location,
             const Rcpp::NumericMatrix& precision, PriorTerms priors);

    int p() const { return p_; }
    int dim() const { return p_ + (aux_ == AuxParameter::none ? 0 : 1); }
    // Whether each vector's terms depend on its own u (a sampled theta):
    // then the pass takes the vectors' u as their log theta.
    bool theta_per_vector() const { return aux_ == AuxParameter::theta; }

    // Finite, or R_NegInf.
    double operator()(double sum, const double* x);

private:
    double aux_log_likelihood(double sum, double u) const;
    double aux_log_prior(double u) const;
    double coefficient_log_prior(const double* beta) const;

    int p_;
    AuxParameter aux_;
    GlmTotals totals_;
    bool coef_flat_;
    std::vector<double> location_;
    std::vector<double> centred_;
    std::unique_ptr<QuadraticPenalty> penalty_;
    PriorTerms priors_;
    // Whether the auxiliary parameter's prior is the exponential (or flat)
    // one, formed as it always was, and whether there are other terms.
    bool aux_exponential_;
    bool has_terms_;
};

// The evaluator the chain loop runs (run_chain_kept_or_passes): the values
// of several parameter vectors in one blocked pass over the data, and the
// walk by kept predictors, with the model at unit scale. Every value is
// the same double whatever the batch or the threads.
class GlmLogPosterior {
public:
    GlmLogPosterior(const Model& model, GlmJoint joint, int max_batch, int threads);

    int dim() const { return joint_.dim(); }

    // lp[k] for column k of the dim x K matrix B, 1 <= K <= max_batch.
    void evaluate(const double* B, int K, double* lp);

    double operator()(const double* x) {
        double lp = 0.0;
        evaluate(x, 1, &lp);
        return lp;
    }

    // The calls of BlockedLogPosterior's walk, on the joint vectors: TS is
    // dim x 2K, the predictors are kept for its coefficients.
    int start_walk(int batch);
    double rebuild(const double* x);
    double rebuild_before(int, const double* x) { return rebuild(x); }
    void evaluate_pairs(const double* TS, int K, double* lp);
    void take_independence(int k) { walk_->take_independence(k); }
    double walk(int k, const double* proposal);
    void take_walk() { walk_->take_walk(); }

private:
    // The coefficients of the K columns of B (dim x K) into beta_ (p x K)
    // and, for a sampled theta, their u into u_; the log theta the pass
    // takes, null for none.
    const double* split(const double* B, int K, int theta_columns);
    const double* log_theta_of(const double* x) const {
        return joint_.theta_per_vector() ? x + joint_.p() : nullptr;
    }

    const Model& model_;
    GlmJoint joint_;
    int threads_;
    BlockedLikelihood likelihood_;
    std::unique_ptr<PredictorState> walk_;
    std::vector<morvane::ExactSum> sums_;
    std::vector<double> beta_;
    std::vector<double> u_;
};

// The joint log posterior over an evaluator of the coefficients alone
// (dim x K parameter vectors become p x K coefficient vectors for it) whose
// values are the log-likelihood at unit scale, with the joint terms of
// GlmJoint on top, term for term as GlmLogPosterior forms them. Inner has
// evaluate(B, K, ll) and operator()(beta), or the calls of the kept walk;
// an evaluator over rows held by other processes, without a penalty, gives
// the sampled scale there. Its walk calls are only made when Inner has them.
template <typename Inner>
class JointOver {
public:
    JointOver(Inner& inner, GlmJoint joint, int max_pairs)
        : inner_(inner), joint_(std::move(joint)),
          beta_(static_cast<std::size_t>(joint_.p()) * 2 * static_cast<std::size_t>(max_pairs)),
          ll_(static_cast<std::size_t>(max_pairs)) {}

    void evaluate(const double* B, int K, double* lp) {
        split(B, K);
        inner_.evaluate(beta_.data(), K, ll_.data());
        for (int k = 0; k < K; ++k) lp[k] = joint_(ll_[k], column(B, k));
    }
    double operator()(const double* x) {
        double lp = 0.0;
        evaluate(x, 1, &lp);
        return lp;
    }

    double rebuild(const double* x) { return joint_(inner_.rebuild(x), x); }
    double rebuild_before(int k, const double* x) {
        return joint_(inner_.rebuild_before(k, x), x);
    }
    void evaluate_pairs(const double* TS, int K, double* lp) {
        split(TS, 2 * K);
        inner_.evaluate_pairs(beta_.data(), K, ll_.data());
        for (int k = 0; k < K; ++k) lp[k] = joint_(ll_[k], column(TS, k));
    }
    void take_independence(int k) { inner_.take_independence(k); }
    double walk(int k, const double* proposal) {
        return joint_(inner_.walk(k, proposal), proposal);
    }
    void take_walk() { inner_.take_walk(); }

private:
    const double* column(const double* B, int k) const {
        return B + static_cast<std::size_t>(k) * static_cast<std::size_t>(joint_.dim());
    }
    void split(const double* B, int K) {
        const std::size_t p = static_cast<std::size_t>(joint_.p());
        for (int k = 0; k < K; ++k) {
            std::copy(column(B, k), column(B, k) + p, beta_.begin() + k * p);
        }
    }

    Inner& inner_;
    GlmJoint joint_;
    std::vector<double> beta_;
    std::vector<double> ll_;
};

// The totals of GlmTotals over some rows, as exact-sum states to be merged
// with other rows' (merge_glm_totals): `sums` holds the three sums' states
// (state_size x 3), `values` the distinct response values of the rows of
// non-zero weight (ascending; only for a sampled theta) and `weights` their
// weights' states (state_size x values).
struct GlmTotalsPart {
    std::vector<double> sums;
    std::vector<double> values;
    std::vector<double> weights;
};

GlmTotalsPart glm_totals_part(const double* y, const double* w, R_xlen_t n, AuxParameter aux);
