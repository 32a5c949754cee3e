/*
 * Evaluates the joint log posterior of regression coefficients, log smoothing parameters and,
 * where sampled, a log scale, and draws and scores proposals for them. A parameter vector x holds
 * p coefficients first, then the log smoothing parameters (rho), with the log scale read through
 * log_scale. PenaltyBlock finds log pseudo-determinants through a cached tree of orthogonal bases,
 * Penalty sums its blocks, and SmoothingPosterior adds the likelihood and the hyperpriors.
 * JointProposal borrows the target's penalty to form the conditional precision of the
 * coefficients. Evaluations rewrite member work arrays, so one object cannot serve two evaluations
 * at once, and the hyperparameters in x must be set before coefficients are drawn.
 */
#include "smoothing.h"

#include <Rconfig.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <Rmath.h>
#ifndef FCONE
#define FCONE
#endif

#include <algorithm>
#include <cmath>
#include <string>

#include "blas.h"
#include "family_args.h"
#include "numeric.h"

namespace smoothing {

namespace {

// A penalty whose scaled size falls below this fraction of the largest
// still to be placed waits for a later level of the graded basis.
constexpr double dominance_ratio = 1e-3;
// Eigenvalues of a sum of norm-scaled penalties below this fraction of the
// largest are structural zeros: the penalties' null spaces are exact, their
// computed eigenvalues rounding.
constexpr double rank_tolerance = 1e-9;

constexpr double log_two = 0.69314718055994530942;
constexpr double log_pi = 1.14472988584940017414;
constexpr double log_two_pi = 1.83787706640934548356;

// The log density of |t| for t Student-t with df degrees of freedom and
// scale s, at x >= 0.
double log_half_t(double x, double df, double s) {
    const double z = x / s;
    // The leading log 2 folds the two halves of the symmetric t onto x >= 0. log1p keeps the tail
    // term accurate when z * z / df is tiny.
    return log_two + std::lgamma((df + 1.0) / 2.0) - std::lgamma(df / 2.0) -
           0.5 * (std::log(df) + log_pi) - std::log(s) -
           (df + 1.0) / 2.0 * std::log1p(z * z / df);
}

double frobenius(const std::vector<double>& a) {
    double s = 0.0;
    for (double v : a) s += v * v;
    return std::sqrt(s);
}

// U' S U for the q x k matrix U and the q x q matrix S.
std::vector<double> congruence(const std::vector<double>& U, int q, int k,
                               const std::vector<double>& S) {
    // S U is formed first, column by column, so the products below cost k passes over S rather
    // than one for each entry of the result.
    std::vector<double> SU(static_cast<std::size_t>(q) * k, 0.0);
    for (int c = 0; c < k; ++c) matvec(S.data(), q, q, &U[static_cast<std::size_t>(c) * q],
                                       &SU[static_cast<std::size_t>(c) * q]);
    std::vector<double> out(static_cast<std::size_t>(k) * k, 0.0);
    for (int b = 0; b < k; ++b) {
        for (int a = 0; a <= b; ++a) {
            double s = 0.0;
            const double* ua = &U[static_cast<std::size_t>(a) * q];
            const double* sb = &SU[static_cast<std::size_t>(b) * q];
            for (int i = 0; i < q; ++i) s += ua[i] * sb[i];
            // Only pairs a <= b are computed and then mirrored, which makes the result exactly
            // symmetric rather than symmetric up to rounding.
            out[a + static_cast<std::size_t>(b) * k] = s;
            out[b + static_cast<std::size_t>(a) * k] = s;
        }
    }
    return out;
}

bool finite_positive(double x) { return is_finite_double(x) && x > 0.0; }

}  // namespace

// On success a is overwritten with orthonormal eigenvectors, one per column, and values holds the
// eigenvalues in ascending order. child_of relies on that order to find the null space in the
// leading columns. An empty matrix succeeds with no values.
bool symmetric_eigen(std::vector<double>& a, int n, std::vector<double>& values) {
    values.assign(static_cast<std::size_t>(n), 0.0);
    if (n == 0) return true;
    int info = 0;
    // dsyev needs at least 3n - 1 doubles of workspace; 34n is above that and leaves room for its
    // blocked algorithm.
    int lwork = std::max(1, 34 * n);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    F77_CALL(dsyev)("V", "L", &n, a.data(), &n, values.data(), work.data(), &lwork,
                    &info FCONE FCONE);
    return info == 0;
}

// Overwrites the lower triangle of a with L, where L L' = a, and returns false when a is not
// numerically positive definite. The strict upper triangle keeps its old entries, so whoever uses
// the factor must read the lower triangle only.
bool cholesky_lower(std::vector<double>& a, int n) {
    if (n == 0) return true;
    int info = 0;
    F77_CALL(dpotrf)("L", &n, a.data(), &n, &info FCONE);
    return info == 0;
}

// Sets up the root of the basis tree, where nothing has been placed yet: the remaining space is
// all q dimensions, with the identity as its basis. A negative rho_index marks a penalty whose
// smoothing parameter is fixed rather than sampled.
PenaltyBlock::PenaltyBlock(int start, int size, std::vector<std::vector<double>> penalties,
                           std::vector<int> rho_index, std::vector<double> fixed_lambda)
    : start_(start), q_(size), S_(std::move(penalties)), rho_index_(std::move(rho_index)),
      fixed_lambda_(std::move(fixed_lambda)) {
    const int m = penalty_count();
    // Sets of penalties are bits of a 64-bit mask, one bit per penalty, so a 65th could not be
    // represented.
    if (m > 64) Rcpp::stop("A block of coefficients carries more than 64 penalties.");
    S_norm_.resize(m);
    root_.reset(new Node());
    root_->rest.assign(static_cast<std::size_t>(q_) * q_, 0.0);
    for (int i = 0; i < q_; ++i) root_->rest[i + static_cast<std::size_t>(i) * q_] = 1.0;
    root_->k = q_;
    root_->keep.assign(m, 0);
    root_->norms.assign(m, 0.0);
    int sampled = 0;
    for (int j = 0; j < m; ++j) {
        S_norm_[j] = frobenius(S_[j]);
        root_->norms[j] = S_norm_[j];
        // An all-zero penalty never enters the mask. It therefore never becomes a divisor in
        // child_of, and its keep of 0 blanks its projection in plan_of.
        if (S_norm_[j] > 0.0) root_->remaining |= (std::uint64_t{1} << j);
        if (rho_index_[j] >= 0) ++sampled;
    }
    lambda_work_.assign(m, 1.0);
    // The rank and, for a block of one sampled penalty or only fixed ones,
    // the constant: the log pseudo-determinant at unit (or the fixed)
    // smoothing parameters.
    std::vector<double> lambda(m, 1.0);
    for (int j = 0; j < m; ++j) {
        if (rho_index_[j] < 0) lambda[j] = fixed_lambda_[j];
    }
    // This call also sets rank_, which the closed form in log_pdet and the sum in the Penalty
    // constructor read. It must come after the root node is complete.
    constant_ = graded_log_det(lambda.data(), nullptr);
    // One sampled penalty beside a fixed one is not simple: their sum does not scale as a whole
    // with the sampled parameter, so its determinant has to be recomputed.
    simple_ = sampled == 0 || (sampled == 1 && m == 1);
}

double PenaltyBlock::lambda(int j, const double* rho) const {
    return rho_index_[j] >= 0 ? std::exp(rho[rho_index_[j]]) : fixed_lambda_[j];
}

std::vector<double> PenaltyBlock::project(const std::vector<double>& U, int k, int j) const {
    return congruence(U, q_, k, S_[j]);
}

// Builds the next level of the tree. The dominant penalties, projected onto what the node has
// left, are summed and decomposed; their range is appended to the basis and their common null
// space becomes the child's remaining space.
std::unique_ptr<PenaltyBlock::Node> PenaltyBlock::child_of(const Node& node,
                                                         std::uint64_t dominant) const {
    const int m = penalty_count();
    const int k = node.k;
    std::vector<double> sum(static_cast<std::size_t>(k) * k, 0.0);
    for (int j = 0; j < m; ++j) {
        if (!(dominant >> j & 1U)) continue;
        const std::vector<double> P = project(node.rest, k, j);
        // Dividing by the norms gives the penalties equal weight, so the split into range and null
        // space does not depend on the smoothing parameters and the child can be reused for other
        // values. A norm is positive for as long as the penalty's bit is in remaining.
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += P[i] / node.norms[j];
    }
    std::vector<double> values;
    if (!symmetric_eigen(sum, k, values)) Rcpp::stop("The penalty's eigen-decomposition failed.");
    const double top = values.empty() ? 0.0 : values.back();
    int null_dim = 0;
    while (null_dim < k && !(values[null_dim] > rank_tolerance * top)) ++null_dim;
    // Eigenvalues ascend, so the null vectors come first. With k = 5 and values 0, 0, 0.4, 0.7, 1,
    // null_dim is 2 and r is 3: columns 0 and 1 become the new rest, and columns 2 to 4 are
    // appended to the basis.
    const int r = k - null_dim;

    std::unique_ptr<Node> child(new Node());
    child->columns_before = node.columns_before + r;
    child->basis = node.basis;
    // Storage is by column with q rows, so growing the vector leaves the earlier basis columns
    // where they were and adds empty ones after them.
    child->basis.resize(static_cast<std::size_t>(q_) * child->columns_before, 0.0);
    child->k = null_dim;
    child->rest.assign(static_cast<std::size_t>(q_) * null_dim, 0.0);
    // New columns: the current basis times the eigenvectors.
    for (int c = 0; c < k; ++c) {
        double* out = c < null_dim
                          ? &child->rest[static_cast<std::size_t>(c) * q_]
                          : &child->basis[static_cast<std::size_t>(node.columns_before + c - null_dim) * q_];
        // symmetric_eigen has replaced sum by its eigenvectors. Both factors have orthonormal
        // columns, so the new columns are orthonormal too and orthogonal to the basis already
        // formed.
        matvec(node.rest.data(), q_, k, &sum[static_cast<std::size_t>(c) * k], out);
    }
    child->keep = node.keep;
    child->norms.assign(m, 0.0);
    child->remaining = node.remaining & ~dominant;
    for (int j = 0; j < m; ++j) {
        // A dominant penalty is zero on the child's remaining space, so its projection can be
        // nonzero only in the basis columns formed up to here. keep records that count for
        // plan_of.
        if (dominant >> j & 1U) child->keep[j] = child->columns_before;
    }
    for (int j = 0; j < m; ++j) {
        if (!(child->remaining >> j & 1U)) continue;
        child->norms[j] = null_dim > 0 ? frobenius(project(child->rest, null_dim, j)) : 0.0;
        if (!(child->norms[j] > rank_tolerance * S_norm_[j])) {
            // Nothing of it is left outside the range formed so far.
            child->remaining &= ~(std::uint64_t{1} << j);
            child->keep[j] = child->columns_before;
        }
    }
    return child;
}

// Projects every penalty onto the leaf's full basis, once per leaf. The returned reference stays
// valid because the leaf owns the plan and it is not replaced once built.
const PenaltyBlock::Plan& PenaltyBlock::plan_of(Node& leaf) const {
    if (leaf.plan) return *leaf.plan;
    std::unique_ptr<Plan> plan(new Plan());
    const int d = leaf.columns_before;
    plan->dim = d;
    for (int j = 0; j < penalty_count(); ++j) {
        std::vector<double> P = project(leaf.basis, d, j);
        const int keep = leaf.keep[j];
        for (int b = 0; b < d; ++b) {
            for (int a = 0; a < d; ++a) {
                // Entries beyond keep are zero in exact arithmetic but come out as rounding. Left
                // in, a residue of 1e-16 times a smoothing parameter of 1e12 would add 1e-4 and
                // could swamp a weakly weighted penalty that lives in those columns.
                if (a >= keep || b >= keep) P[a + static_cast<std::size_t>(b) * d] = 0.0;
            }
        }
        plan->P.push_back(std::move(P));
    }
    leaf.plan = std::move(plan);
    return *leaf.plan;
}

// Returns the log determinant of the weighted penalty sum within its own range, adding the
// derivatives in rho to grad when it is given. The strongest penalties claim their basis columns
// first, which keeps very different magnitudes apart. It gives NaN when the factorisation or the
// inverse fails.
double PenaltyBlock::graded_log_det(const double* lambda, double* grad) {
    const int m = penalty_count();
    Node* node = root_.get();
    while (node->k > 0 && node->remaining != 0) {
        double top = 0.0;
        for (int j = 0; j < m; ++j) {
            if (node->remaining >> j & 1U) top = std::max(top, lambda[j] * node->norms[j]);
        }
        std::uint64_t dominant = 0;
        for (int j = 0; j < m; ++j) {
            // With scaled sizes 500, 2 and 0.1 the threshold is 0.5, so the first two are placed
            // together and the third waits for the next level. The largest one passes its own
            // threshold, so each round removes at least one penalty and the loop ends.
            if ((node->remaining >> j & 1U) && lambda[j] * node->norms[j] >= dominance_ratio * top) {
                dominant |= (std::uint64_t{1} << j);
            }
        }
        // Children are keyed by the dominant set, so an eigen-decomposition is needed only when a
        // node first meets a given set; later evaluations on the same path just follow pointers.
        auto it = node->children.find(dominant);
        if (it == node->children.end()) {
            it = node->children.emplace(dominant, child_of(*node, dominant)).first;
        }
        node = it->second.get();
    }
    const Plan& plan = plan_of(*node);
    const int d = plan.dim;
    rank_ = d;
    if (d == 0) return 0.0;
    B_work_.assign(static_cast<std::size_t>(d) * d, 0.0);
    for (int j = 0; j < m; ++j) {
        const std::vector<double>& P = plan.P[j];
        for (std::size_t i = 0; i < B_work_.size(); ++i) B_work_[i] += lambda[j] * P[i];
    }
    if (!cholesky_lower(B_work_, d)) return R_NaN;
    double ld = 0.0;
    for (int i = 0; i < d; ++i) ld += std::log(B_work_[i + static_cast<std::size_t>(i) * d]);
    // The determinant of L L' is the square of the product of L's diagonal, hence the factor 2.
    ld *= 2.0;
    if (grad != nullptr) {
        int info = 0;
        int dd = d;
        // Replaces the factor by the lower triangle of the inverse, so the diagonal of L must have
        // been read before this step.
        F77_CALL(dpotri)("L", &dd, B_work_.data(), &dd, &info FCONE);
        if (info != 0) return R_NaN;
        for (int j = 0; j < m; ++j) {
            if (rho_index_[j] < 0) continue;
            const std::vector<double>& P = plan.P[j];
            double tr = 0.0;
            for (int b = 0; b < d; ++b) {
                for (int a = b; a < d; ++a) {
                    const double v = B_work_[a + static_cast<std::size_t>(b) * d] *
                                     P[a + static_cast<std::size_t>(b) * d];
                    // The trace of a product of two symmetric matrices is the sum of their
                    // elementwise products. Only the lower triangle is visited, so each
                    // off-diagonal entry counts twice.
                    tr += a == b ? v : 2.0 * v;
                }
            }
            // The derivative in rho is lambda times that in lambda, because lambda = exp(rho). It
            // is added, not assigned, since several penalties may share one rho.
            grad[rho_index_[j]] += lambda[j] * tr;
        }
    }
    return ld;
}

double PenaltyBlock::log_pdet(const double* rho, double* grad) {
    const int m = penalty_count();
    for (int j = 0; j < m; ++j) {
        lambda_work_[j] = lambda(j, rho);
        // A very large or very small rho makes exp overflow to infinity or underflow to 0. NaN is
        // returned before such a value can reach the factorisation.
        if (!finite_positive(lambda_work_[j])) return R_NaN;
    }
    if (simple_) {
        for (int j = 0; j < m; ++j) {
            if (rho_index_[j] < 0) continue;
            if (grad != nullptr) grad[rho_index_[j]] += rank_;
            // Scaling a matrix of rank r by exp(rho) adds r * rho to its log pseudo-determinant.
            // With rank 8 and rho = 2 the result is constant_ + 16 and the derivative is 8. A
            // simple block with a sampled penalty has no other, so returning inside the loop skips
            // nothing.
            return constant_ + rank_ * rho[rho_index_[j]];
        }
        return constant_;
    }
    return graded_log_det(lambda_work_.data(), grad);
}

// Sums lambda_j b' S_j b, where b is this block's stretch of the full coefficient vector beginning
// at start_. The scale is not applied here; log_prior divides by it.
double PenaltyBlock::quadratic(const double* rho, const double* beta) const {
    const double* b = beta + start_;
    double total = 0.0;
    for (int j = 0; j < penalty_count(); ++j) {
        const std::vector<double>& S = S_[j];
        double s = 0.0;
        for (int c = 0; c < q_; ++c) {
            double col = 0.0;
            for (int r = 0; r < q_; ++r) col += S[r + static_cast<std::size_t>(c) * q_] * b[r];
            s += col * b[c];
        }
        total += lambda(j, rho) * s;
    }
    return total;
}

// Adds the weighted penalties into the block's diagonal square of the p x p matrix M, stored by
// column. It accumulates, so M must already hold what the penalties are to be added to.
void PenaltyBlock::add_to(const double* rho, double* M, int p) const {
    for (int j = 0; j < penalty_count(); ++j) {
        const double l = lambda(j, rho);
        const std::vector<double>& S = S_[j];
        for (int c = 0; c < q_; ++c) {
            for (int r = 0; r < q_; ++r) {
                M[(start_ + r) + static_cast<std::size_t>(start_ + c) * p] +=
                    l * S[r + static_cast<std::size_t>(c) * q_];
            }
        }
    }
}

Penalty::Penalty(const Rcpp::List& blocks, int n_rho) : n_rho_(n_rho) {
    for (R_xlen_t b = 0; b < blocks.size(); ++b) {
        const Rcpp::List blk = blocks[b];
        const int start = Rcpp::as<int>(blk["start"]);
        const int size = Rcpp::as<int>(blk["size"]);
        const Rcpp::List mats = blk["S"];
        const Rcpp::IntegerVector rho = blk["rho"];
        const Rcpp::NumericVector lambda = blk["lambda"];
        std::vector<std::vector<double>> S;
        for (R_xlen_t j = 0; j < mats.size(); ++j) {
            const Rcpp::NumericMatrix Sj = mats[j];
            if (Sj.nrow() != size || Sj.ncol() != size) Rcpp::stop("Invalid penalty block.");
            S.emplace_back(Sj.begin(), Sj.end());
        }
        std::vector<int> idx(rho.begin(), rho.end());
        for (int i : idx) {
            // Only the upper end is tested, because negative indices are legitimate and select the
            // fixed lambda at the same position.
            if (i >= n_rho) Rcpp::stop("Invalid penalty block.");
        }
        if (static_cast<R_xlen_t>(idx.size()) != mats.size() ||
            lambda.size() != mats.size()) {
            Rcpp::stop("Invalid penalty block.");
        }
        blocks_.emplace_back(new PenaltyBlock(start, size, std::move(S), std::move(idx),
                                              std::vector<double>(lambda.begin(), lambda.end())));
        // The total is taken once, here, so the power of the scale in log_prior stays the same
        // throughout sampling.
        rank_ += blocks_.back()->rank();
    }
}

double Penalty::log_pdet(const double* rho, double* grad) {
    // The blocks only add to grad, so it has to be cleared once before the first of them and not
    // between them.
    if (grad != nullptr) std::fill(grad, grad + n_rho_, 0.0);
    double total = 0.0;
    for (auto& b : blocks_) total += b->log_pdet(rho, grad);
    return total;
}

double Penalty::quadratic(const double* rho, const double* beta) const {
    double total = 0.0;
    for (const auto& b : blocks_) total += b->quadratic(rho, beta);
    return total;
}

void Penalty::add_to(const double* rho, double* M, int p) const {
    for (const auto& b : blocks_) b->add_to(rho, M, p);
}

SmoothingPosterior::SmoothingPosterior(const Rcpp::List& joint)
    : X_(Rcpp::as<Rcpp::NumericMatrix>(joint["X"])),
      y_(Rcpp::as<Rcpp::NumericVector>(joint["y"])),
      weights_(Rcpp::as<Rcpp::NumericVector>(joint["weights"])),
      offset_(Rcpp::as<Rcpp::NumericVector>(joint["offset"])),
      scale_(static_cast<ScaleKind>(Rcpp::as<int>(joint["scale_kind"]))),
      penalty_(Rcpp::as<Rcpp::List>(joint["blocks"]), Rcpp::as<int>(joint["n_rho"])) {
    const FamilyArgs fam = family_args(Rcpp::as<std::string>(joint["family"]), joint["theta"],
                                       "Invalid compiled smoothing sampler inputs.");
    family_ = fam.family;
    theta_ = fam.theta;
    parameters_ = family_parameter_values(family_, fam.parameters.begin(),
                                          static_cast<int>(fam.parameters.size()));
    if (joint.containsElementNamed("log_scale")) {
        fixed_log_scale_ = Rcpp::as<double>(joint["log_scale"]);
    }
    // A scale is either sampled as part of x or held fixed. A nonzero fixed log scale beside a
    // sampled one is refused, since log_likelihood would ignore it.
    if (!std::isfinite(fixed_log_scale_) || (has_scale() && fixed_log_scale_ != 0.0)) {
        Rcpp::stop("Invalid compiled smoothing sampler inputs.");
    }
    const R_xlen_t n = X_.nrow();
    if (y_.size() != n || weights_.size() != n || offset_.size() != n) {
        Rcpp::stop("Invalid compiled smoothing sampler inputs.");
    }
    for (R_xlen_t i = 0; i < n; ++i) {
        // Rows of zero weight do not count as observations, in step with the likelihood loops that
        // skip them; the Gaussian normalising term uses this count.
        if (weights_[i] != 0.0) observations_ += 1.0;
    }
    const Rcpp::IntegerVector type = joint["prior_type"];
    const Rcpp::NumericVector a = joint["prior_a"];
    const Rcpp::NumericVector b = joint["prior_b"];
    const Rcpp::NumericVector k = joint["log_k"];
    const int m = penalty_.n_rho();
    if (type.size() != m || a.size() != m || b.size() != m || k.size() != m) {
        Rcpp::stop("Invalid compiled smoothing sampler inputs.");
    }
    priors_.type.assign(type.begin(), type.end());
    priors_.a.assign(a.begin(), a.end());
    priors_.b.assign(b.begin(), b.end());
    priors_.log_k.assign(k.begin(), k.end());
    priors_.scale_type = Rcpp::as<int>(joint["scale_type"]);
    priors_.scale_a = Rcpp::as<double>(joint["scale_a"]);
    priors_.scale_b = Rcpp::as<double>(joint["scale_b"]);
    eta_.assign(static_cast<std::size_t>(n), 0.0);
}

double SmoothingPosterior::log_likelihood(const double* x) {
    const int n = X_.nrow();
    if (n < 1) return 0.0;
    matvec(X_.begin(), n, p(), x, eta_.data());
    const double u = log_scale(x);
    const double* y = y_.begin();
    const double* w = weights_.begin();
    const double* off = offset_.begin();
    double ll = 0.0;
    // A scale held fixed divides every term, as the fixed-smoothing
    // sampler's; a sampled one is applied below.
    const double term_scale = has_scale() ? 1.0 : std::exp(fixed_log_scale_);
    const FamilyParameters par{term_scale, theta_, parameters_.data(),
                               static_cast<int>(parameters_.size())};
    family_terms::with_family_term(family_, par, [&](const auto& term) {
        double s = 0.0;
        if (scale_ == ScaleKind::gamma) {
            // shape w / phi: k (-y/mu - log mu) + k log k + (k - 1) log y - lgamma(k)
            for (int i = 0; i < n; ++i) {
                // Weight zero would give shape k = 0, where k * log(k) is 0 times minus infinity,
                // a NaN that would spoil the whole sum.
                if (w[i] == 0.0) continue;
                // The shape is the weight over the scale: w = 2 and a scale of 0.5 give k = 4. It
                // differs from row to row, so the normalising terms cannot be taken out of the
                // loop.
                const double k = w[i] * std::exp(-u);
                const double t = term.template eval<false>(y[i], eta_[i] + off[i], s);
                ll += k * t + k * std::log(k) + (k - 1.0) * std::log(y[i]) - std::lgamma(k);
            }
            return 0;
        }
        for (int i = 0; i < n; ++i) {
            if (w[i] == 0.0) continue;
            ll += term.template eval<false>(y[i], eta_[i] + off[i], s) * w[i];
        }
        return 0;
    });
    // The Gaussian terms were summed at unit scale, so the scale enters once at the end. With a
    // sum of -4, ten observations and scale 4 this gives -4 / 4 - 5 log 4, about -7.93.
    if (scale_ == ScaleKind::gaussian) ll = ll * std::exp(-u) - 0.5 * observations_ * u;
    return finite_or_neg_inf(ll);
}

double SmoothingPosterior::log_prior(const double* x) {
    const int pp = p();
    const double* rho = x + pp;
    const double u = log_scale(x);
    const double q = penalty_.quadratic(rho, x);
    const double ld = penalty_.log_pdet(rho, nullptr);
    // The coefficients have a normal prior with precision S(rho) / phi, phi = exp(u), on the range
    // of S. Its log determinant is ld - rank * u, and half of that enters here. Constants free of
    // x are left out.
    double lp = -q * std::exp(-u) / 2.0 + 0.5 * ld - 0.5 * penalty_.rank() * u;
    for (int j = 0; j < n_rho(); ++j) {
        if (priors_.type[j] == 0) {
            const double z = (rho[j] - priors_.a[j]) / priors_.b[j];
            // Type 0 is a normal prior on rho itself, with mean a and standard deviation b, so it
            // needs no Jacobian.
            lp += -0.5 * z * z - std::log(priors_.b[j]) - 0.5 * log_two_pi;
        } else {
            // The density of rho from that of the smooth's sd, s = exp(logs),
            // with the Jacobian |ds/drho| = s / 2.
            const double logs = 0.5 * (u - rho[j]) + priors_.log_k[j];
            lp += log_half_t(std::exp(logs), priors_.a[j], priors_.b[j]) + logs - log_two;
        }
    }
    if (has_scale() && priors_.scale_type == 0) {
        const double z = (u - priors_.scale_a) / priors_.scale_b;
        lp += -0.5 * z * z - std::log(priors_.scale_b) - 0.5 * log_two_pi;
    } else if (has_scale()) {
        // The half-t prior is on exp(u / 2), the square root of the scale. The derivative of that
        // in u is half of itself, which gives the added logs - log 2.
        const double logs = 0.5 * u;
        lp += log_half_t(std::exp(logs), priors_.scale_a, priors_.scale_b) + logs - log_two;
    }
    return finite_or_neg_inf(lp);
}

double SmoothingPosterior::operator()(const double* x) {
    return finite_or_neg_inf(log_likelihood(x) + log_prior(x));
}

// Holds a t proposal for the d hyperparameters, with scale matrix R'R for an upper triangular R,
// and a conditional proposal for the p coefficients with precision A + S(rho), up to the scale.
// beta_df may be infinite, which makes the conditional normal; df must be finite.
JointProposal::JointProposal(const Rcpp::List& proposal, SmoothingPosterior& target)
    : target_(target), p_(target.p()), d_(target.dim() - target.p()) {
    const Rcpp::NumericVector centre = proposal["centre"];
    const Rcpp::NumericMatrix R = proposal["R"];
    const Rcpp::NumericMatrix A = proposal["A"];
    const Rcpp::NumericVector b = proposal["b"];
    df_ = Rcpp::as<double>(proposal["df"]);
    beta_df_ = Rcpp::as<double>(proposal["beta_df"]);
    if (centre.size() != d_ || R.nrow() != d_ || R.ncol() != d_ || A.nrow() != p_ ||
        A.ncol() != p_ || b.size() != p_ || !finite_positive(df_) || !(beta_df_ > 0.0)) {
        Rcpp::stop("Invalid compiled smoothing sampler inputs.");
    }
    centre_.assign(centre.begin(), centre.end());
    R_.assign(R.begin(), R.end());
    A_.assign(A.begin(), A.end());
    b_.assign(b.begin(), b.end());
    M_.assign(A_.size(), 0.0);
    mean_.assign(static_cast<std::size_t>(p_), 0.0);
    // The scratch vectors serve both the hyperparameters and the coefficients, so they take the
    // larger of the two lengths.
    work_.assign(static_cast<std::size_t>(std::max(p_, d_)), 0.0);
    z_.assign(static_cast<std::size_t>(std::max(p_, d_)), 0.0);
}

// Leaves in M_ the Cholesky factor of A + S(rho) and in mean_ the solution of (A + S(rho)) mean =
// b, both for the rho in x. Any later call overwrites them. After false neither may be used.
bool JointProposal::condition_on(const double* x) {
    // The factorisation destroys M_, so A is copied afresh each time instead of being updated from
    // the previous rho.
    std::copy(A_.begin(), A_.end(), M_.begin());
    target_.penalty().add_to(x + p_, M_.data(), p_);
    if (!cholesky_lower(M_, p_)) return false;
    std::copy(b_.begin(), b_.end(), mean_.begin());
    int n = p_;
    int one = 1;
    int info = 0;
    F77_CALL(dpotrs)("L", &n, &one, M_.data(), &n, mean_.data(), &n, &info FCONE);
    return info == 0;
}

void JointProposal::draw_hyper(double* x) {
    // The smoothing parameters and log scale: centre + R' z / sqrt(c / df).
    for (int k = 0; k < d_; ++k) z_[k] = Rf_rnorm(0.0, 1.0);
    // One chi-square draw is shared by all components; that is what makes the vector multivariate
    // t rather than a set of separate t variables.
    const double w = std::sqrt(Rf_rchisq(df_) / df_);
    for (int j = 0; j < d_; ++j) {
        double s = 0.0;
        for (int k = 0; k <= j; ++k) s += R_[k + static_cast<std::size_t>(j) * d_] * z_[k];
        x[p_ + j] = centre_[j] + s / w;
    }
}

// Adds a normal step with covariance factor² R'R to the hyperparameters already in x. The step is
// symmetric about the current point, and the coefficients are left as they were.
void JointProposal::walk_hyper(double* x, double factor) {
    for (int k = 0; k < d_; ++k) z_[k] = Rf_rnorm(0.0, 1.0);
    for (int j = 0; j < d_; ++j) {
        double s = 0.0;
        for (int k = 0; k <= j; ++k) s += R_[k + static_cast<std::size_t>(j) * d_] * z_[k];
        x[p_ + j] += s * factor;
    }
}

void JointProposal::draw_beta(double* x) {
    // The same number of draws whatever the factorisation gives, so that
    // the stream does not depend on it.
    for (int k = 0; k < p_; ++k) z_[k] = Rf_rnorm(0.0, 1.0);
    const double wb = std::isfinite(beta_df_) ? std::sqrt(Rf_rchisq(beta_df_) / beta_df_) : 1.0;
    if (!condition_on(x)) {
        // NaN coefficients mark a draw that could not be made, while the hyperparameters in x are
        // kept.
        std::fill(x, x + p_, R_NaN);
        return;
    }
    int n = p_;
    int one = 1;
    // Solving L' v = z gives v the covariance (L L')^-1, the inverse of the precision. Only the
    // lower triangle is read, as the upper one still holds entries of A + S.
    F77_CALL(dtrsv)("L", "T", "N", &n, M_.data(), &n, z_.data(), &one FCONE FCONE FCONE);
    // The square root of the scale turns this into the covariance phi (A + S)^-1, and dividing by
    // wb gives the t its tails.
    const double f = std::exp(0.5 * target_.log_scale(x)) / wb;
    for (int i = 0; i < p_; ++i) x[i] = mean_[i] + z_[i] * f;
}

// Forward substitution solves R' w = x - centre, and Q is the squared length of w. With d = 1,
// centre 1, R = 2, x = 5 and df = 4, w is 2, Q is 4 and the result is -2.5 log 2. Constants that
// do not depend on x are dropped.
double JointProposal::hyper_log_density(const double* x) {
    if (d_ == 0) return 0.0;
    double Q = 0.0;
    for (int i = 0; i < d_; ++i) {
        double c = x[p_ + i] - centre_[i];
        for (int j = 0; j < i; ++j) c -= work_[j] * R_[j + static_cast<std::size_t>(i) * d_];
        c /= R_[i + static_cast<std::size_t>(i) * d_];
        work_[i] = c;
        Q += c * c;
    }
    return (d_ + df_) * -0.5 * std::log1p(Q / df_);
}

// Scores the coefficients in x given the hyperparameters in x, matching draw_beta. Unlike the
// hyperparameter density it must keep the determinant and scale terms, because they change with
// rho and u.
double JointProposal::beta_log_density(const double* x) {
    if (!condition_on(x)) return R_NaN;
    for (int i = 0; i < p_; ++i) work_[i] = x[i] - mean_[i];
    int n = p_;
    int one = 1;
    // Multiplying by L' makes the squared length equal to (x - mean)' (A + S) (x - mean), without
    // forming the matrix again.
    F77_CALL(dtrmv)("L", "T", "N", &n, M_.data(), &n, work_.data(), &one FCONE FCONE FCONE);
    const double u = target_.log_scale(x);
    double Q = 0.0;
    for (int i = 0; i < p_; ++i) Q += work_[i] * work_[i];
    Q *= std::exp(-u);
    // -log |phi (A + S)^-1| / 2 = sum log diag(L) - p u / 2
    double lq = 0.0;
    for (int i = 0; i < p_; ++i) lq += std::log(M_[i + static_cast<std::size_t>(i) * p_]);
    lq -= 0.5 * p_ * u;
    // An infinite beta_df_ takes the normal form, the limit of the t expression, which evaluated
    // directly would multiply infinity by zero.
    return lq + (std::isfinite(beta_df_) ? (p_ + beta_df_) * -0.5 * std::log1p(Q / beta_df_)
                                         : -0.5 * Q);
}

}  // namespace smoothing
