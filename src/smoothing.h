// The joint posterior of a penalised GLM's coefficients, its log smoothing
// parameters and (for gaussian and gamma) its log scale, and the joint
// independence proposal that samples it: smoothing parameters from a t
// around their approximate marginal mode, coefficients given them from the
// conditional curvature X'WX + S_lambda, factored per proposal.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "family_table.h"

namespace smoothing {

// Dense symmetric helpers on column-major n x n storage (LAPACK).
// Eigenvalues ascending into values, eigenvectors over a; false on failure.
bool symmetric_eigen(std::vector<double>& a, int n, std::vector<double>& values);
// Lower Cholesky factor in place (upper triangle left as it was); false
// when a is not numerically positive definite.
bool cholesky_lower(std::vector<double>& a, int n);

// The penalties acting on one contiguous run of coefficients: every penalty
// whose coefficients overlap another's shares its block. Each penalty has
// a smoothing parameter that is either sampled (its index into rho) or held
// at a fixed value.
class PenaltyBlock {
public:
    PenaltyBlock(int start, int size, std::vector<std::vector<double>> penalties,
                 std::vector<int> rho_index, std::vector<double> fixed_lambda);

    int start() const { return start_; }
    int size() const { return q_; }
    int rank() const { return rank_; }
    int penalty_count() const { return static_cast<int>(S_.size()); }
    int rho_index(int j) const { return rho_index_[j]; }
    double lambda(int j, const double* rho) const;

    // log |S_lambda|_+ of the block over the range of its penalties, and
    // when grad is given, d/d rho_k added into grad[k] for its sampled
    // penalties. NaN when some lambda is not finite and positive.
    double log_pdet(const double* rho, double* grad);

    // sum_j lambda_j b' S_j b for the block's coefficients of beta.
    double quadratic(const double* rho, const double* beta) const;

    // Adds lambda_j S_j into the p x p matrix M at the block's place.
    void add_to(const double* rho, double* M, int p) const;

private:
    // The basis in which the penalties are graded by size: the range of
    // the dominant penalties first, then, within what they leave, the range
    // of the next, and so on. The projected penalties are exactly zero
    // beyond the level at which each dominated or vanished, so that
    // rounding in the large ones never swamps the small ones' directions.
    struct Plan {
        int dim = 0;                          // columns of the range basis
        std::vector<std::vector<double>> P;   // dim x dim projections Q' S_j Q
    };
    struct Node {
        std::uint64_t remaining = 0;
        int columns_before = 0;               // basis columns formed above
        std::vector<double> rest;             // q x k basis of what is left
        int k = 0;
        std::vector<double> norms;            // ||rest' S_j rest||_F
        std::vector<double> basis;            // q x columns_before, so far
        std::vector<int> keep;                // per penalty: columns it keeps
        std::map<std::uint64_t, std::unique_ptr<Node>> children;
        std::unique_ptr<Plan> plan;
    };

    std::unique_ptr<Node> child_of(const Node& node, std::uint64_t dominant) const;
    const Plan& plan_of(Node& leaf) const;
    std::vector<double> project(const std::vector<double>& U, int k, int j) const;
    double graded_log_det(const double* lambda, double* grad);

    int start_;
    int q_;
    std::vector<std::vector<double>> S_;
    std::vector<double> S_norm_;
    std::vector<int> rho_index_;
    std::vector<double> fixed_lambda_;
    int rank_ = 0;
    // One penalty, or all fixed: log pdet = rank log lambda + constant.
    bool simple_ = false;
    double constant_ = 0.0;
    std::unique_ptr<Node> root_;
    std::vector<double> lambda_work_;
    std::vector<double> B_work_;
};

// S_lambda over all coefficients as its blocks, built from the R side's
// list(start, size, S, rho, lambda) per block; the blocks' log
// pseudo-determinants add up because they act on disjoint coefficients.
// rank() is the rank of the total penalty, which the scale's power in
// |S_lambda / phi|_+ needs.
class Penalty {
public:
    Penalty(const Rcpp::List& blocks, int n_rho);
    int n_rho() const { return n_rho_; }
    int rank() const { return rank_; }
    double log_pdet(const double* rho, double* grad);
    double quadratic(const double* rho, const double* beta) const;
    void add_to(const double* rho, double* M, int p) const;

private:
    std::vector<std::unique_ptr<PenaltyBlock>> blocks_;
    int n_rho_;
    int rank_ = 0;
};

// Which scale the state's last element is the log of; the codes are the R
// side's `scale_kind`.
enum class ScaleKind { none = 0, gaussian = 1, gamma = 2 };

// Priors: for each rho either a normal (a = mean, b = sd) or a half-t on
// the standard deviation of its smooth's penalised part over the rows,
// sd = exp((u - rho) / 2 + log_k) (a = df, b = scale); for the scale
// likewise a normal on u = log phi or a half-t on sqrt(phi).
struct Priors {
    std::vector<int> type;  // 0 normal on rho, 1 half-t on the smooth's sd
    std::vector<double> a;
    std::vector<double> b;
    std::vector<double> log_k;
    int scale_type = 1;
    double scale_a = 3.0;
    double scale_b = 1.0;
};

// The joint log posterior of x = (beta, rho, u = log phi when sampled).
class SmoothingPosterior {
public:
    explicit SmoothingPosterior(const Rcpp::List& joint);

    int p() const { return X_.ncol(); }
    int n_rho() const { return penalty_.n_rho(); }
    int dim() const { return p() + n_rho() + (scale_ == ScaleKind::none ? 0 : 1); }
    bool has_scale() const { return scale_ != ScaleKind::none; }
    // The sampled log scale, or the one held fixed (0 but for mgcv's
    // families whose scale the fit estimated).
    double log_scale(const double* x) const {
        return has_scale() ? x[p() + n_rho()] : fixed_log_scale_;
    }
    Penalty& penalty() { return penalty_; }

    // The log-likelihood in (beta, u): one pass over the rows.
    double log_likelihood(const double* x);
    // Everything else: the penalty, its pseudo-determinant, the priors.
    double log_prior(const double* x);
    // Their sum, finite or R_NegInf.
    double operator()(const double* x);

private:
    Rcpp::NumericMatrix X_;
    Rcpp::NumericVector y_;
    Rcpp::NumericVector weights_;
    Rcpp::NumericVector offset_;
    LikelihoodFamily family_;
    double theta_;
    // The later families' parameter vector as their terms read it.
    std::vector<double> parameters_;
    ScaleKind scale_;
    double fixed_log_scale_ = 0.0;
    double observations_ = 0.0;  // rows of non-zero weight
    Penalty penalty_;
    Priors priors_;
    std::vector<double> eta_;
};

// The joint independence proposal: h = (rho, u) from a multivariate t
// (centre, upper factor, df), then beta given h from a t (or normal, df
// infinite) centred at the solution of (A + S_lambda) beta = b with scale
// matrix phi (A + S_lambda)^-1.
class JointProposal {
public:
    JointProposal(const Rcpp::List& proposal, SmoothingPosterior& target);

    void draw(double* x) {
        draw_hyper(x);
        draw_beta(x);
    }
    // The log density up to a constant that is the same for every x.
    double log_density(const double* x) { return hyper_log_density(x) + beta_log_density(x); }

    // The two parts: h = (rho, u) from its t, and beta given x's h.
    void draw_hyper(double* x);
    void draw_beta(double* x);
    double hyper_log_density(const double* x);
    double beta_log_density(const double* x);
    // A walk of h: x's h plus factor R' z, with R the t's factor.
    void walk_hyper(double* x, double factor);

private:
    // Factors A + S_lambda at x's rho into M_ and solves for the centre.
    bool condition_on(const double* x);

    SmoothingPosterior& target_;
    int p_;
    int d_;
    std::vector<double> centre_;
    std::vector<double> R_;  // d x d upper factor
    double df_;
    std::vector<double> A_;
    std::vector<double> b_;
    double beta_df_;
    std::vector<double> M_;
    std::vector<double> mean_;
    std::vector<double> work_;
    std::vector<double> z_;
};

}  // namespace smoothing
