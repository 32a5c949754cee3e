// The joint log posterior of the coefficients and the parameters of one of
// mgcv's families (Tweedie, beta, scaled t, zero-inflated Poisson, ordered
// categories), sampled together on an unconstrained scale, on the blocked
// pass: every vector brings its own family parameters to the family's
// term, so the sums stay exact and the threads do not change a value.
#pragma once

#include <Rcpp.h>

#include <memory>
#include <vector>

#include "blocked.h"
#include "exact_sum.h"
#include "glm_posterior.h"
#include "likelihood.h"

// The prior of one family parameter on its natural scale, with the codes
// the R side packs it under: normal(a = location, b = scale),
// student_t(a = location, b = scale, c = df), gamma(a = shape, b = rate).
// A half-line parameter's truncation changes only the constant.
enum class FamilyPriorKind : int { flat = 0, normal = 2, student_t = 3, gamma = 7 };

struct FamilyPrior {
    FamilyPriorKind kind;
    double a;
    double b;
    double c;
};

// What is sampled after the p coefficients: m unconstrained values u,
//   tweedie  logit(p - 1), log phi (only log phi when the power is fixed);
//   beta     log phi;
//   scat     log nu, log sigma;
//   zip      theta_1, theta_2 (?ziP's, the slope b + exp(theta_2));
//   ocat     the first cut point, then the logs of the increments (only
//            the logs where the first cut point is held, as mgcv's ocat()
//            holds it at -1 beside an intercept);
// and their priors, on the natural values (p and phi, phi, nu and sigma,
// the thetas, the cut points sampled).
struct FamilySampling {
    LikelihoodFamily family;
    int m;
    // The Tweedie power or the first cut point where it is held; NaN when
    // it is sampled.
    double held;
    double zip_b;

    int cut_points() const { return m + (ISNAN(held) ? 0 : 1); }
    std::vector<FamilyPrior> priors;

    // The length of the family's parameter vector as its term reads it
    // (family_table.h): the cut points and widths of ordered categories.
    int values_length() const;
    // The natural values (m) and the family's term vector (values_length())
    // and scale at u; returns the log Jacobian of u, or -Inf where u gives
    // no valid parameters.
    double transform(const double* u, double* natural, double* values, double& scale) const;
    double log_prior(const double* natural) const;
};

// Parses c(family code, m, fixed power, zip b, then m times (kind, a, b,
// c)); stops with "Invalid compiled glm sampler inputs." otherwise.
FamilySampling family_sampling_arg(const Rcpp::NumericVector& v);

// The observation totals that the family parameters' own terms need,
// formed once per run as exact sums: the weight sum, the weighted sum of
// log(1 - y) over 0 < y < 1 (beta), and the distinct positive responses
// with their weights (the Tweedie series, once per distinct value).
struct FamilyTotals {
    double weight_sum = 0.0;
    double weighted_log1m_y = 0.0;
    std::vector<double> distinct_y;
    std::vector<double> distinct_weight;
};

FamilyTotals family_totals(const double* y, const double* w, R_xlen_t n);

// c(weight sum, weighted log(1 - y), the m distinct values, their m weights).
FamilyTotals family_totals_arg(const Rcpp::NumericVector& v);

// The evaluator the chain loop runs (run_chain_kept_or_passes), as
// GlmLogPosterior: the value of x = (beta, u) is the pass's sum of the
// family's terms at x's parameters, the terms in the parameters alone
// (FamilyTotals), their prior and Jacobian, and the coefficients' priors
// of `coef` (a GlmJoint without an auxiliary parameter).
class FamilyLogPosterior {
public:
    FamilyLogPosterior(const Model& model, GlmJoint coef, FamilySampling sampling,
                       FamilyTotals totals, int max_batch, int threads);

    int dim() const { return p_ + sampling_.m; }

    void evaluate(const double* B, int K, double* lp);
    double operator()(const double* x) {
        double lp = 0.0;
        evaluate(x, 1, &lp);
        return lp;
    }

    int start_walk(int batch);
    double rebuild(const double* x);
    double rebuild_before(int, const double* x) { return rebuild(x); }
    void evaluate_pairs(const double* TS, int K, double* lp);
    void take_independence(int k) { walk_->take_independence(k); }
    double walk(int k, const double* proposal);
    void take_walk() { walk_->take_walk(); }

private:
    // Vector k's family parameters into slot k from x; its terms beyond
    // the pass (-Inf for parameters out of range, whose slot then holds
    // valid stand-ins that the pass can read), but for the Tweedie series.
    double prepare(int k, const double* x);
    double parameter_terms(const double* natural, const double* values, double scale) const;
    // Adds the Tweedie series of slots 0 .. K-1 to their extra[k], over
    // the threads in fixed chunks of the distinct responses, summed in
    // chunk order: the same doubles for any number of threads.
    void add_series(int K, double* extra);
    void split(const double* B, int K);
    double value(double sum, double extra, const double* x);

    const Model& model_;
    GlmJoint coef_;
    FamilySampling sampling_;
    FamilyTotals totals_;
    int p_;
    int threads_;
    int length_;
    BlockedLikelihood likelihood_;
    std::unique_ptr<PredictorState> walk_;
    std::vector<morvane::ExactSum> sums_;
    std::vector<double> beta_;
    std::vector<double> values_;
    std::vector<double> fallback_;
    std::vector<double> natural_;
    std::vector<double> extra_;
    std::vector<FamilyParameters> each_;
    int series_threads_;
    std::vector<double> chunk_sums_;
    // The Tweedie terms' tables, J per vector (add_series()), and the logs
    // of the distinct responses.
    std::vector<double> g_;
    std::vector<double> log_y_;
};
