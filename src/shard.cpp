// The two ends of a sharded log-likelihood: the evaluator a process keeps
// over its own rows, which answers with unrounded exact sums, and the log
// posterior that merges those sums where the chain runs. Also the exact
// sums that the search for the mode needs over the rows (a gradient and a
// weighted cross-product), so that its result does not depend on how the
// rows are split either.
#include "shard.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <limits>
#include <string>

#include "blocked.h"
#include "convert.h"
#include "glm_posterior.h"
#include "family_args.h"
#include "likelihood.h"
#include "limits.h"
#include "numeric.h"
#include "protect.h"
#include "sampler.h"

namespace {

constexpr int state_size = morvane::ExactSum::state_size;

// A node's rows and settings, as its routines are given them, checked.
struct NodeRows {
    Design X;
    Rcpp::NumericVector y;
    Rcpp::NumericVector w;
    Rcpp::NumericVector off;
    LikelihoodFamily family;
    double scale;
    double theta;
    Rcpp::NumericVector parameters;
    int max_batch;
    int threads;
};

// The rows alone (max_batch and threads 1), for a routine that makes one
// pass over them.
NodeRows node_data_arg(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP family, SEXP scale,
                       SEXP theta) {
    const double scale_value = real_arg(scale);
    const std::string family_name = text_arg(family);
    const Rcpp::NumericVector off = numeric_vector_arg(offset);
    const Rcpp::NumericVector w = numeric_vector_arg(weights);
    const Rcpp::NumericVector y_v = numeric_vector_arg(y);
    const Design X_m = design_arg(X);
    const R_xlen_t n = X_m.n();
    if (y_v.size() != n || w.size() != n || off.size() != n) {
        Rcpp::stop("Shard evaluator dimensions do not match.");
    }
    const FamilyArgs fam = family_args(family_name, theta);
    return NodeRows{X_m, y_v, w, off, fam.family, scale_value, fam.theta, fam.parameters, 1, 1};
}

NodeRows node_rows_arg(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP family, SEXP scale,
                       SEXP theta, SEXP max_batch, SEXP threads) {
    const int threads_value = whole_arg(threads, "threads");
    const int batch_value = whole_arg(max_batch, "max_batch");
    NodeRows rows = node_data_arg(X, y, weights, offset, family, scale, theta);
    if (!(threads_value >= 1 && threads_value <= morvane::max_threads) ||
        !(batch_value >= 1 && batch_value <= morvane::max_batch)) {
        Rcpp::stop("Invalid shard evaluator inputs.");
    }
    rows.max_batch = batch_value;
    rows.threads = threads_value;
    return rows;
}

// The evaluator over one process's rows. The Rcpp views inside the model
// keep the data alive as long as the evaluator lives.
struct ShardEvaluator {
    explicit ShardEvaluator(const NodeRows& r)
        : model(r.X, r.y, r.w, r.off, r.family, r.scale, r.theta, r.parameters),
          pass(model, r.max_batch, r.threads), max_batch(r.max_batch) {}

    Model model;
    BlockedLikelihood pass;
    int max_batch;
};

using EvaluatorPtr = Rcpp::XPtr<ShardEvaluator>;

ShardEvaluator& evaluator_arg(SEXP x) {
    if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrAddr(x) == nullptr) {
        Rcpp::stop("The shard's evaluator is gone (a node restarted, or a saved handle).");
    }
    return *EvaluatorPtr(x);
}

// A process's half of the kept-predictor walk (ShardedKeptPosterior), over
// its own rows: the PredictorState that one process would keep over all
// the rows, restricted to these, and where the protocol stands.
struct ShardWalk {
    explicit ShardWalk(const NodeRows& r)
        : model(r.X, r.y, r.w, r.off, r.family, r.scale, r.theta, r.parameters),
          state(model, r.max_batch, r.threads, 0, model.n()), max_batch(r.max_batch),
          sums(static_cast<std::size_t>(r.max_batch)) {}

    // What the last answer left undecided.
    enum class Pending { nothing, batch, walk, rebuild_walk };

    Model model;
    PredictorState state;
    int max_batch;
    Pending pending = Pending::nothing;
    int K = 0;       // the current batch's pairs, 0 before the first
    int next_k = 0;  // the iteration whose walk comes next
    int last_k = -1; // the iteration of the pending walk
    std::vector<morvane::ExactSum> sums;
    // Requests answered, by kind, and walks formed again (apply_decisions).
    double counts[5] = {0, 0, 0, 0, 0};
};

using WalkPtr = Rcpp::XPtr<ShardWalk>;

ShardWalk& walk_arg(SEXP x) {
    if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrAddr(x) == nullptr) {
        Rcpp::stop("The shard's walk is gone (a node restarted, or a saved handle).");
    }
    return *WalkPtr(x);
}

// A message's iteration or batch size as an int, -1 when it is not one: a
// cast of a double beyond the ints (or of NaN) is undefined.
int message_count(double v) {
    return v >= 0.0 && v <= static_cast<double>(INT_MAX) ? static_cast<int>(v) : -1;
}

[[noreturn]] void walk_out_of_step() {
    Rcpp::stop("The shard's walk is out of step with the chain (a request was lost).");
}

// Takes the decisions that the message brings about the pending answer.
void apply_decisions(ShardWalk& w, bool t_taken, bool walk_taken) {
    switch (w.pending) {
    case ShardWalk::Pending::rebuild_walk:
        // The state was left at the rebuilt predictor with the walk from it
        // formed; from t proposal k instead, that walk is formed again
        // (same bits) so that it can be taken.
        if (t_taken) {
            morvane::ExactSum unused;
            w.state.take_independence(w.last_k);
            w.state.walk(w.last_k, unused);
            w.counts[4] += 1;
        }
        if (walk_taken) w.state.take_walk();
        break;
    case ShardWalk::Pending::walk:
        if (t_taken) walk_out_of_step();
        if (walk_taken) w.state.take_walk();
        break;
    default:
        if (t_taken || walk_taken) walk_out_of_step();
    }
    w.pending = ShardWalk::Pending::nothing;
}

struct PartsCall {
    SEXP fn;
    SEXP B;
    SEXP result;
};

SEXP call_parts(void* data) {
    PartsCall* c = static_cast<PartsCall*>(data);
    SEXP call = PROTECT(Rf_lang2(c->fn, c->B));
    c->result = Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
    return c->result;
}

// The cross-products' terms are formed a chunk of rows at a time, so that
// the exact sums take whole arrays of them.
constexpr int chunk_rows = 512;

}  // namespace

bool merge_state_parts(SEXP parts, int K, double* ll) {
    if (TYPEOF(parts) != VECSXP) return false;
    const R_xlen_t m = Rf_xlength(parts);
    for (int k = 0; k < K; ++k) {
        morvane::ExactSum total;
        for (R_xlen_t i = 0; i < m; ++i) {
            SEXP part = VECTOR_ELT(parts, i);
            if (TYPEOF(part) != REALSXP ||
                Rf_xlength(part) != static_cast<R_xlen_t>(state_size) * K) {
                return false;
            }
            morvane::ExactSum one;
            const double* state = REAL(part) + static_cast<std::size_t>(k) * state_size;
            if (!one.read_state(state)) return false;
            total.merge(one);
        }
        ll[k] = finite_or_neg_inf(total.value());
    }
    return true;
}

ShardedLogPosterior::ShardedLogPosterior(const Rcpp::NumericMatrix& S,
                                         const Rcpp::Function& parts_fn, double scale,
                                         int max_batch)
    : penalty_(S, true), parts_fn_(parts_fn), scale_(scale),
      ll_(static_cast<std::size_t>(max_batch)),
      handed_(static_cast<std::size_t>(max_batch) + 1) {}

void ShardedLogPosterior::evaluate(const double* B, int K, double* lp) {
    const int p = penalty_.p();
    Rcpp::NumericMatrix& handed = handed_[static_cast<std::size_t>(K)];
    // The function may keep what it was given (a trace): then it gets a new
    // matrix next time.
    if (handed.size() == 0 || MAYBE_SHARED(handed)) handed = uninitialised_matrix(p, K);
    std::copy(B, B + static_cast<std::size_t>(p) * K, handed.begin());
    PartsCall c{parts_fn_, handed, R_NilValue};
    Rcpp::RObject parts(protected_call(&call_parts, &c));
    if (!merge_state_parts(parts, K, ll_.data())) {
        Rcpp::stop("The nodes' partial sums are not exact-sum states of the expected size.");
    }
    // As BlockedLogPosterior, term for term.
    for (int k = 0; k < K; ++k) {
        const double q = penalty_(B + static_cast<std::size_t>(k) * p);
        lp[k] = penalised(ll_[k], q, scale_);
    }
}

ShardedKeptPosterior::ShardedKeptPosterior(const Rcpp::NumericMatrix& S,
                                           const Rcpp::Function& walk_fn, double scale,
                                           int max_batch)
    : penalty_(S, true), walk_fn_(walk_fn), scale_(scale),
      ll_(static_cast<std::size_t>(std::max(max_batch, 3))) {}

double ShardedKeptPosterior::with_penalty(double ll, const double* beta) {
    return penalised(ll, penalty_(beta), scale_);
}

void ShardedKeptPosterior::exchange(ShardWalkRequest request, int k,
                                    const double* coefficients, std::size_t count,
                                    int values) {
    const std::size_t length = shard_walk_header + count;
    Rcpp::NumericVector* handed = nullptr;
    for (Rcpp::NumericVector& v : handed_) {
        if (static_cast<std::size_t>(v.size()) == length) handed = &v;
    }
    if (handed == nullptr) {
        handed_.push_back(Rcpp::NumericVector(Rcpp::no_init(static_cast<R_xlen_t>(length))));
        handed = &handed_.back();
    } else if (MAYBE_SHARED(*handed)) {
        // The function kept what it was given: it gets a new vector.
        *handed = Rcpp::NumericVector(Rcpp::no_init(static_cast<R_xlen_t>(length)));
    }
    double* m = handed->begin();
    m[0] = static_cast<double>(static_cast<int>(request));
    m[1] = k;
    m[2] = rebuilt_t_taken_ ? 1.0 : 0.0;
    m[3] = walk_taken_ ? 1.0 : 0.0;
    m[4] = request == ShardWalkRequest::walk && t_taken_ ? 1.0 : 0.0;
    if (count > 0) std::copy(coefficients, coefficients + count, m + shard_walk_header);
    t_taken_ = false;
    rebuilt_t_taken_ = false;
    walk_taken_ = false;
    rebuilt_k_ = -1;
    PartsCall c{walk_fn_, *handed, R_NilValue};
    Rcpp::RObject parts(protected_call(&call_parts, &c));
    if (!merge_state_parts(parts, values, ll_.data())) {
        Rcpp::stop("The nodes' partial sums are not exact-sum states of the expected size.");
    }
}

double ShardedKeptPosterior::rebuild(const double* beta) {
    // A rebuild at the start decides nothing pending: the state is new.
    t_taken_ = false;
    rebuilt_t_taken_ = false;
    walk_taken_ = false;
    exchange(ShardWalkRequest::rebuild, 0, beta, static_cast<std::size_t>(penalty_.p()), 1);
    return with_penalty(ll_[0], beta);
}

double ShardedKeptPosterior::rebuild_before(int k, const double* beta) {
    exchange(ShardWalkRequest::rebuild_walk, k, beta, static_cast<std::size_t>(penalty_.p()),
             3);
    rebuilt_k_ = k;
    walk_rejected_ = ll_[1];
    walk_accepted_ = ll_[2];
    return with_penalty(ll_[0], beta);
}

void ShardedKeptPosterior::evaluate_pairs(const double* TS, int K, double* lp) {
    const std::size_t p = static_cast<std::size_t>(penalty_.p());
    exchange(ShardWalkRequest::batch, K, TS, 2 * p * static_cast<std::size_t>(K), K);
    for (int k = 0; k < K; ++k) lp[k] = with_penalty(ll_[k], TS + static_cast<std::size_t>(k) * p);
}

double ShardedKeptPosterior::walk(int k, const double* proposal) {
    if (rebuilt_k_ == k) {
        // Answered with the rebuild; the t decision goes with the next
        // request.
        rebuilt_t_taken_ = t_taken_;
        t_taken_ = false;
        rebuilt_k_ = -1;
        return with_penalty(rebuilt_t_taken_ ? walk_accepted_ : walk_rejected_, proposal);
    }
    exchange(ShardWalkRequest::walk, k, nullptr, 0, 1);
    return with_penalty(ll_[0], proposal);
}

// A node's evaluator over its rows, for the blocked passes of one chain.
// [[Rcpp::export(rng = false)]]
SEXP shard_evaluator_cpp(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP family, SEXP scale,
                         SEXP theta, SEXP max_batch, SEXP threads) {
    return EvaluatorPtr(new ShardEvaluator(node_rows_arg(X, y, weights, offset, family, scale,
                                                         theta, max_batch, threads)),
                        true);
}

// The unrounded exact sums of the log-likelihood of the node's rows at each
// column of the p x K matrix B: a state_size x K matrix. Any K; passes take
// at most the evaluator's batch at a time.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix shard_states_cpp(SEXP evaluator, SEXP B) {
    const Rcpp::NumericMatrix B_m = numeric_matrix_arg(B);
    ShardEvaluator& ev = evaluator_arg(evaluator);
    if (B_m.nrow() != ev.model.p()) {
        Rcpp::stop("Shard evaluator: `B` has the wrong number of rows.");
    }
    const int K = B_m.ncol();
    Rcpp::NumericMatrix out = uninitialised_matrix(state_size, K);
    for (int k0 = 0; k0 < K; k0 += ev.max_batch) {
        const int m = std::min(ev.max_batch, K - k0);
        ev.pass.evaluate_states(B_m.begin() + static_cast<std::size_t>(k0) * B_m.nrow(), m,
                                out.begin() + static_cast<std::size_t>(k0) * state_size);
    }
    return out;
}

// The rounded totals of the parts (a list of state_size x K matrices), with
// the penalty of S / scale at the columns of B: what BlockedLogPosterior
// gives for B over all the rows.
// [[Rcpp::export]]
Rcpp::NumericVector sharded_log_posterior_cpp(SEXP S, SEXP B, SEXP scale, SEXP parts) {
    const double scale_value = real_arg(scale);
    const Rcpp::NumericMatrix B_m = numeric_matrix_arg(B);
    const Rcpp::NumericMatrix S_m = numeric_matrix_arg(S);
    const int p = S_m.nrow();
    if (S_m.ncol() != p || B_m.nrow() != p) {
        Rcpp::stop("Sharded log posterior dimensions do not match.");
    }
    const int K = B_m.ncol();
    Rcpp::NumericVector lp = zero_vector(K);
    std::vector<double> ll(static_cast<std::size_t>(K));
    if (K > 0 && !merge_state_parts(parts, K, ll.data())) {
        Rcpp::stop("The nodes' partial sums are not exact-sum states of the expected size.");
    }
    QuadraticPenalty penalty(S_m, true);
    for (int k = 0; k < K; ++k) {
        const double q = penalty(B_m.begin() + static_cast<std::size_t>(k) * p);
        lp[k] = penalised(ll[k], q, scale_value);
    }
    return lp;
}

// Rounded totals of exact-sum parts, without any mapping of non-finite
// values: for the search for the mode, whose sums are gradients and
// cross-products.
// [[Rcpp::export]]
Rcpp::NumericVector merge_states_cpp(SEXP parts, SEXP count) {
    const int K = whole_arg(count, "count");
    if (TYPEOF(parts) != VECSXP || K < 0) Rcpp::stop("Invalid exact-sum parts.");
    Rcpp::NumericVector out = zero_vector(K);
    const R_xlen_t m = Rf_xlength(parts);
    for (int k = 0; k < K; ++k) {
        morvane::ExactSum total;
        for (R_xlen_t i = 0; i < m; ++i) {
            SEXP part = VECTOR_ELT(parts, i);
            morvane::ExactSum one;
            if (TYPEOF(part) != REALSXP ||
                Rf_xlength(part) != static_cast<R_xlen_t>(state_size) * K ||
                !one.read_state(REAL(part) + static_cast<std::size_t>(k) * state_size)) {
                Rcpp::stop("Invalid exact-sum parts.");
            }
            total.merge(one);
        }
        out[k] = total.value();
    }
    return out;
}

// X beta, each row's sum in column order with one rounding per step: the
// same double for a row wherever it lies in the matrix (a BLAS may treat
// rows differently by their position).
// [[Rcpp::export]]
Rcpp::NumericVector exact_rows_product_cpp(SEXP X, SEXP beta) {
    const Rcpp::NumericVector b = numeric_vector_arg(beta);
    const Design X_d = design_arg(X);
    const R_xlen_t n = X_d.n();
    const int p = X_d.p();
    if (b.size() != p) Rcpp::stop("Row product dimensions do not match.");
    Rcpp::NumericVector eta = zero_vector(n);
    double* e = eta.begin();
    if (X_d.sparse()) {
        // Each row in the same column order, the zeros left out.
        if (n > 0) design_product(X_d, b.begin(), e);
        return eta;
    }
    const Rcpp::NumericMatrix& X_m = X_d.dense();
    for (int j = 0; j < p; ++j) {
        const double* x = X_m.begin() + static_cast<std::size_t>(j) * n;
        const double bj = b[j];
        for (R_xlen_t i = 0; i < n; ++i) {
            const double t = x[i] * bj;
            e[i] += t;
        }
    }
    return eta;
}

namespace {

// Polls for an interrupt once this many terms have gone into the
// cross-products since the last poll: a wide Gram matrix takes seconds.
constexpr double terms_per_poll = 1 << 24;

// The terms of the cross-products of column k with columns 0 .. k over rows
// [i0, i0 + rows): wx = w x_k, then x_j wx for each j, each a product of
// doubles rounded the same wherever the row lies.
struct CrossTerms {
    const double* X0;
    R_xlen_t n;
    const double* weights;
    std::vector<double> wx = std::vector<double>(chunk_rows);
    std::vector<double> terms = std::vector<double>(chunk_rows);
    double since_poll = 0.0;

    void weigh(int k, R_xlen_t i0, int rows) {
        const double* xk = X0 + static_cast<std::size_t>(k) * n + i0;
        for (int r = 0; r < rows; ++r) wx[r] = weights[i0 + r] * xk[r];
    }
    const double* with(int j, R_xlen_t i0, int rows) {
        const double* xj = X0 + static_cast<std::size_t>(j) * n + i0;
        for (int r = 0; r < rows; ++r) terms[r] = xj[r] * wx[r];
        return terms.data();
    }
    void count(double added) {
        since_poll += added;
        if (since_poll >= terms_per_poll) {
            since_poll = 0.0;
            poll_interrupt();
        }
    }
};

// The entries of the upper triangle of a p x p matrix, p (p + 1) / 2,
// counted in 64 bits: in an int it wraps from p = 46341 on.
std::size_t triangle_count(int p) {
    const std::size_t q = static_cast<std::size_t>(p);
    return q * (q + 1) / 2;
}

}  // namespace

namespace {

bool any_non_finite(const double* v, R_xlen_t n) {
    for (R_xlen_t i = 0; i < n; ++i) {
        if (!is_finite_double(v[i])) return true;
    }
    return false;
}

const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The sparse forms of the cross-products below. Their exact sums take the
// stored entries' terms only: the dense terms they leave out are exact
// zeros, which leave an exact sum as it is, except where a zero meets a
// factor that is not finite (0 * Inf is NaN), and then the dense sum is not
// finite either; that is marked with a NaN term.

// sums[0 .. p) += the terms of X' v.
void sparse_cross_terms(const SparseColumns& X, const double* v, morvane::ExactSum* sums) {
    // Every dense column meets a v that is not finite with a zero or with a
    // stored value: either way a term that is not finite.
    const bool bad = any_non_finite(v, X.n);
    for (int j = 0; j < X.p; ++j) {
        for (int e = X.col_start[j]; e < X.col_start[j + 1]; ++e) {
            sums[j].add(v[X.row_of[e]] * X.value[e]);
        }
        if (bad) sums[j].add(not_a_number);
    }
}

// sums[0 .. k] += the terms x_j (w x_k) of column k of X' diag(w) X, the
// same products the dense pass forms; the j that got a term are appended to
// `touched` (once each, marked in `seen`, which the caller resets).
// `bad_w`: some w is not finite.
void sparse_gram_column(const SparseColumns& X, const double* w, bool bad_w, int k,
                        morvane::ExactSum* sums, std::vector<char>& seen,
                        std::vector<int>& touched) {
    bool bad = bad_w;
    for (int e = X.col_start[k]; e < X.col_start[k + 1]; ++e) {
        const R_xlen_t i = X.row_of[e];
        const double wx = w[i] * X.value[e];
        if (!is_finite_double(wx)) bad = true;
        for (R_xlen_t f = X.row_start[i]; f < X.row_start[i + 1]; ++f) {
            const int j = X.row_col[f];
            if (j > k) break;
            sums[j].add(X.row_x[f] * wx);
            if (!seen[j]) {
                seen[j] = 1;
                touched.push_back(j);
            }
        }
    }
    if (bad) {
        for (int j = 0; j <= k; ++j) {
            sums[j].add(not_a_number);
            if (!seen[j]) {
                seen[j] = 1;
                touched.push_back(j);
            }
        }
    }
}

}  // namespace

// Unrounded exact sums of X' v (p states) and, when w is given, of the
// upper triangle of X' diag(w) X, column by column (p (p + 1) / 2 states):
// each term is one row's product, rounded the same wherever the row lies.
// A column's sums are formed over all the rows before the next column's,
// so that only one column of accumulators is ever held besides the result.
// [[Rcpp::export]]
Rcpp::NumericMatrix exact_cross_states_cpp(SEXP X, SEXP v, SEXP w) {
    const bool gram = !Rf_isNull(w);
    const Rcpp::NumericVector w_v = gram ? numeric_vector_arg(w) : Rcpp::NumericVector(0);
    const Rcpp::NumericVector v_v = gram ? Rcpp::NumericVector(0) : numeric_vector_arg(v);
    const Design X_d = design_arg(X);
    const R_xlen_t n = X_d.n();
    const int p = X_d.p();
    const double* weights = gram ? w_v.begin() : v_v.begin();
    if ((gram ? w_v.size() : v_v.size()) != n) Rcpp::stop("Cross-product dimensions do not match.");
    // One column of states per entry: the count must be a column count.
    const std::size_t entries = gram ? triangle_count(p) : static_cast<std::size_t>(p);
    if (entries > static_cast<std::size_t>(INT_MAX)) {
        Rcpp::stop("Too many columns for exact cross-product states.");
    }
    const int m = static_cast<int>(entries);
    Rcpp::NumericMatrix out = uninitialised_matrix(state_size, m);
    if (X_d.sparse()) {
        const SparseColumns& cols = X_d.columns();
        if (!gram) {
            std::vector<morvane::ExactSum> sums(static_cast<std::size_t>(p));
            sparse_cross_terms(cols, weights, sums.data());
            for (int j = 0; j < p; ++j) {
                sums[j].write_state(out.begin() + static_cast<std::size_t>(j) * state_size);
            }
            return out;
        }
        const bool bad_w = any_non_finite(weights, n);
        std::vector<morvane::ExactSum> sums(static_cast<std::size_t>(p));
        std::vector<char> seen(static_cast<std::size_t>(p), 0);
        std::vector<int> touched;
        int e = 0;
        for (int k = 0; k < p; ++k) {
            for (int j = 0; j <= k; ++j) sums[j].clear();
            sparse_gram_column(cols, weights, bad_w, k, sums.data(), seen, touched);
            for (int j : touched) seen[j] = 0;
            touched.clear();
            for (int j = 0; j <= k; ++j, ++e) {
                sums[j].write_state(out.begin() + static_cast<std::size_t>(e) * state_size);
            }
        }
        return out;
    }
    const Rcpp::NumericMatrix& X_m = X_d.dense();
    CrossTerms cross{X_m.begin(), n, weights};
    std::vector<morvane::ExactSum> sums(static_cast<std::size_t>(gram ? p : 1));
    int e = 0;
    for (int k = 0; k < p; ++k) {
        const int count = gram ? k + 1 : 1;
        for (int j = 0; j < count; ++j) sums[j].clear();
        for (R_xlen_t i0 = 0; i0 < n; i0 += chunk_rows) {
            const int rows = static_cast<int>(std::min<R_xlen_t>(chunk_rows, n - i0));
            cross.weigh(k, i0, rows);
            if (!gram) {
                sums[0].add_terms(cross.wx.data(), rows);
                continue;
            }
            for (int j = 0; j < count; ++j) sums[j].add_terms(cross.with(j, i0, rows), rows);
        }
        for (int j = 0; j < count; ++j, ++e) {
            sums[j].write_state(out.begin() + static_cast<std::size_t>(e) * state_size);
        }
        cross.count(static_cast<double>(count) * static_cast<double>(n));
    }
    return out;
}

// The upper triangle of X' diag(w) X, column by column, as packed exact-sum
// states (ExactSum::write_packed): the p (p + 1) / 2 headers, then the limbs
// of every entry in the same order. What rows spread over a cluster send
// for the mode search, a few doubles per entry where write_state() takes 69.
// [[Rcpp::export]]
Rcpp::NumericVector exact_cross_packed_cpp(SEXP X, SEXP w) {
    const Rcpp::NumericVector w_v = numeric_vector_arg(w);
    const Rcpp::NumericMatrix X_m = numeric_matrix_arg(X);
    const R_xlen_t n = X_m.nrow();
    const int p = X_m.ncol();
    if (w_v.size() != n) Rcpp::stop("Cross-product dimensions do not match.");
    const std::size_t m = triangle_count(p);
    std::vector<double> headers(m);
    std::vector<double> limbs;
    limbs.reserve(4 * m);
    double digits[morvane::ExactSum::limb_count];
    CrossTerms cross{X_m.begin(), n, w_v.begin()};
    std::vector<morvane::ExactSum> sums(static_cast<std::size_t>(p));
    std::size_t e = 0;
    for (int k = 0; k < p; ++k) {
        for (int j = 0; j <= k; ++j) sums[j].clear();
        for (R_xlen_t i0 = 0; i0 < n; i0 += chunk_rows) {
            const int rows = static_cast<int>(std::min<R_xlen_t>(chunk_rows, n - i0));
            cross.weigh(k, i0, rows);
            for (int j = 0; j <= k; ++j) sums[j].add_terms(cross.with(j, i0, rows), rows);
        }
        for (int j = 0; j <= k; ++j, ++e) {
            int count = 0;
            headers[e] = sums[j].write_packed(digits, count);
            limbs.insert(limbs.end(), digits, digits + count);
        }
        cross.count(static_cast<double>(k + 1) * static_cast<double>(n));
    }
    Rcpp::NumericVector out = zero_vector(static_cast<R_xlen_t>(m + limbs.size()));
    std::copy(headers.begin(), headers.end(), out.begin());
    std::copy(limbs.begin(), limbs.end(), out.begin() + m);
    return out;
}

// The p x p symmetric matrix of the rounded totals of packed Gram states
// from exact_cross_packed_cpp(), one vector per set of rows.
// [[Rcpp::export]]
Rcpp::NumericMatrix merge_packed_gram_cpp(SEXP parts, SEXP p) {
    const int p_value = whole_arg(p, "p");
    if (TYPEOF(parts) != VECSXP || p_value < 0) Rcpp::stop("Invalid exact-sum parts.");
    const std::size_t m = triangle_count(p_value);
    const R_xlen_t count = Rf_xlength(parts);
    std::vector<const double*> data(static_cast<std::size_t>(count));
    std::vector<std::size_t> length(data.size()), cursor(data.size(), m);
    for (R_xlen_t i = 0; i < count; ++i) {
        SEXP part = VECTOR_ELT(parts, i);
        if (TYPEOF(part) != REALSXP || static_cast<std::size_t>(Rf_xlength(part)) < m) {
            Rcpp::stop("Invalid exact-sum parts.");
        }
        data[i] = REAL(part);
        length[i] = static_cast<std::size_t>(Rf_xlength(part));
    }
    Rcpp::NumericMatrix out = uninitialised_matrix(p_value, p_value);
    double* G = out.begin();
    double since_poll = 0.0;
    std::size_t e = 0;
    for (int k = 0; k < p_value; ++k) {
        for (int j = 0; j <= k; ++j, ++e) {
            morvane::ExactSum total;
            for (std::size_t i = 0; i < data.size(); ++i) {
                const double header = data[i][e];
                const int limbs = morvane::ExactSum::packed_count(header);
                morvane::ExactSum one;
                if (limbs < 0 || cursor[i] + limbs > length[i] ||
                    !one.read_packed(header, data[i] + cursor[i])) {
                    Rcpp::stop("Invalid exact-sum parts.");
                }
                cursor[i] += limbs;
                total.merge(one);
            }
            const double v = total.value();
            G[j + static_cast<std::size_t>(k) * p_value] = v;
            G[k + static_cast<std::size_t>(j) * p_value] = v;
        }
        since_poll += static_cast<double>(k + 1) * static_cast<double>(data.size());
        if (since_poll >= 1 << 20) {
            since_poll = 0.0;
            poll_interrupt();
        }
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (cursor[i] != length[i]) Rcpp::stop("Invalid exact-sum parts.");
    }
    return out;
}

namespace {

// X' diag(w) X from the pairs of non-zero entries that share a row, into
// `out` (made p x p, zero-filled), when such pairs are under a tenth of
// the dense product's terms, as for the dummy columns of a factor of many
// levels; false, leaving `out` alone, otherwise. A pair's term is the dense
// product's, x_j (w x_k) for j <= k, and the terms that a zero makes zero
// change no exact sum, so every entry is the double the dense product
// gives. That holds only where no term is NaN: X, w and every w x_k must be
// finite.
bool sparse_exact_gram(const double* X, R_xlen_t n, int p, const double* w,
                       Rcpp::NumericMatrix& out) {
    const std::size_t q = static_cast<std::size_t>(p);
    std::vector<int> per_row(static_cast<std::size_t>(n), 0);
    for (R_xlen_t i = 0; i < n; ++i) {
        if (!is_finite_double(w[i])) return false;
    }
    for (std::size_t j = 0; j < q; ++j) {
        const double* x = X + j * static_cast<std::size_t>(n);
        for (R_xlen_t i = 0; i < n; ++i) {
            if (!is_finite_double(x[i])) return false;
            if (x[i] != 0.0) {
                // w x_k overflowing makes 0 (w x_k) a NaN of the dense sum.
                if (!is_finite_double(w[i] * x[i])) return false;
                ++per_row[i];
            }
        }
    }
    double pairs = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) pairs += 0.5 * per_row[i] * (per_row[i] + 1.0);
    if (10.0 * pairs > static_cast<double>(n) * static_cast<double>(triangle_count(p)) ||
        pairs > 1 << 24) {
        return false;
    }
    // Each row's non-zero columns, in ascending order.
    std::vector<std::size_t> first(static_cast<std::size_t>(n) + 1, 0);
    for (R_xlen_t i = 0; i < n; ++i) first[i + 1] = first[i] + per_row[i];
    std::vector<int> cols(first[n]);
    std::vector<std::size_t> fill(first.begin(), first.end() - 1);
    for (std::size_t j = 0; j < q; ++j) {
        const double* x = X + j * static_cast<std::size_t>(n);
        for (R_xlen_t i = 0; i < n; ++i) {
            if (x[i] != 0.0) cols[fill[i]++] = static_cast<int>(j);
        }
    }
    // The terms grouped by entry (counting sort over the entries met), then
    // each entry's exact sum.
    const std::size_t m = static_cast<std::size_t>(pairs);
    std::vector<std::size_t> entry(m);
    std::vector<double> term(m);
    std::size_t t = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        for (std::size_t b = first[i]; b < first[i + 1]; ++b) {
            const std::size_t k = static_cast<std::size_t>(cols[b]);
            const double wx = w[i] * X[k * static_cast<std::size_t>(n) + i];
            for (std::size_t a = first[i]; a <= b; ++a) {
                const std::size_t j = static_cast<std::size_t>(cols[a]);
                entry[t] = j + k * q;
                term[t] = X[j * static_cast<std::size_t>(n) + i] * wx;
                ++t;
            }
        }
    }
    std::vector<std::size_t> order(m);
    for (std::size_t e = 0; e < m; ++e) order[e] = e;
    std::sort(order.begin(), order.end(),
              [&entry](std::size_t a, std::size_t b) { return entry[a] < entry[b]; });
    out = Rcpp::NumericMatrix(p, p);
    double* G = out.begin();
    std::vector<double> group;
    double since_poll = 0.0;
    for (std::size_t e0 = 0; e0 < m;) {
        std::size_t e1 = e0;
        group.clear();
        while (e1 < m && entry[order[e1]] == entry[order[e0]]) group.push_back(term[order[e1++]]);
        const std::size_t at = entry[order[e0]];
        const double v = morvane::exact_sum_rounded(group.data(), static_cast<long>(group.size()));
        G[at] = v;
        G[(at % q) * q + at / q] = v;
        since_poll += static_cast<double>(e1 - e0);
        if (since_poll >= terms_per_poll) {
            since_poll = 0.0;
            poll_interrupt();
        }
        e0 = e1;
    }
    return true;
}

}  // namespace

// X' diag(w) X as the p x p matrix of the rounded exact sums: what
// merge_states_cpp() gives for the states of exact_cross_states_cpp(X,
// NULL, w), without forming them, for rows that are all in one place.
// [[Rcpp::export]]
Rcpp::NumericMatrix exact_gram_cpp(SEXP X, SEXP w) {
    const Rcpp::NumericVector w_v = numeric_vector_arg(w);
    const Design X_d = design_arg(X);
    const R_xlen_t n = X_d.n();
    const int p = X_d.p();
    if (w_v.size() != n) Rcpp::stop("Cross-product dimensions do not match.");
    const Rcpp::NumericMatrix X_m = X_d.sparse() ? Rcpp::NumericMatrix(0, 0) : X_d.dense();
    // A dense X whose columns are mostly zeros: only the non-zero pairs.
    if (!X_d.sparse() && n > 0) {
        Rcpp::NumericMatrix sparse;
        if (sparse_exact_gram(X_m.begin(), n, p, w_v.begin(), sparse)) return sparse;
    }
    Rcpp::NumericMatrix out = uninitialised_matrix(p, p);
    double* G = out.begin();
    CrossTerms cross{X_m.begin(), n, w_v.begin()};
    // Rows beyond one chunk, and a sparse X, need accumulators across the
    // rows.
    std::vector<morvane::ExactSum> sums(
        static_cast<std::size_t>(n > chunk_rows || X_d.sparse() ? p : 0));
    const bool bad_w = X_d.sparse() && any_non_finite(w_v.begin(), n);
    // The value of an entry without terms, as the dense sum of zeros gives.
    const double empty = morvane::ExactSum().value();
    std::vector<char> seen(static_cast<std::size_t>(X_d.sparse() ? p : 0), 0);
    std::vector<int> touched;
    for (int k = 0; k < p; ++k) {
        if (X_d.sparse()) {
            // The stored entries of column k meet those of the rows they lie
            // in: the cost is the products of non-zeros, not n p^2. The
            // accumulators are clear except where a term went.
            double* Gk = G + static_cast<std::size_t>(k) * p;
            std::fill(Gk, Gk + k + 1, empty);
            sparse_gram_column(X_d.columns(), w_v.begin(), bad_w, k, sums.data(), seen, touched);
            for (int j : touched) {
                Gk[j] = sums[j].value();
                sums[j].clear();
                seen[j] = 0;
            }
            cross.count(static_cast<double>(touched.size()) + 1.0);
            touched.clear();
            continue;
        }
        if (n <= chunk_rows) {
            const int rows = static_cast<int>(n);
            cross.weigh(k, 0, rows);
            for (int j = 0; j <= k; ++j) {
                G[j + static_cast<std::size_t>(k) * p] =
                    morvane::exact_sum_rounded(cross.with(j, 0, rows), rows);
            }
        } else {
            for (int j = 0; j <= k; ++j) sums[j].clear();
            for (R_xlen_t i0 = 0; i0 < n; i0 += chunk_rows) {
                const int rows = static_cast<int>(std::min<R_xlen_t>(chunk_rows, n - i0));
                cross.weigh(k, i0, rows);
                for (int j = 0; j <= k; ++j) sums[j].add_terms(cross.with(j, i0, rows), rows);
            }
            for (int j = 0; j <= k; ++j) G[j + static_cast<std::size_t>(k) * p] = sums[j].value();
        }
        cross.count(static_cast<double>(k + 1) * static_cast<double>(n));
    }
    // The lower triangle from the upper, in tiles that stay in cache.
    constexpr int tile = 64;
    for (int k0 = 0; k0 < p; k0 += tile) {
        for (int j0 = 0; j0 <= k0; j0 += tile) {
            for (int k = k0; k < std::min(p, k0 + tile); ++k) {
                for (int j = j0; j < std::min(k, j0 + tile); ++j) {
                    G[k + static_cast<std::size_t>(j) * p] = G[j + static_cast<std::size_t>(k) * p];
                }
            }
        }
    }
    return out;
}

// Each observation's weighted derivative of its term in its linear
// predictor eta (X beta without the offset), as the built-in families form
// it, and the unrounded exact sum of the log-likelihood there.
// [[Rcpp::export]]
Rcpp::List shard_score_cpp(SEXP X, SEXP eta, SEXP beta, SEXP y, SEXP weights, SEXP offset,
                           SEXP family, SEXP scale, SEXP theta) {
    const Rcpp::NumericVector b = numeric_vector_arg(beta);
    const Rcpp::NumericVector eta_v = numeric_vector_arg(eta);
    const NodeRows rows = node_data_arg(X, y, weights, offset, family, scale, theta);
    const R_xlen_t n = rows.X.n();
    if (eta_v.size() != n || b.size() != rows.X.p()) {
        Rcpp::stop("Shard score dimensions do not match.");
    }
    Model model(rows.X, rows.y, rows.w, rows.off, rows.family, rows.scale, rows.theta,
                rows.parameters);
    Rcpp::NumericVector score = zero_vector(n);
    if (n > 0) model.sum_terms(eta_v.begin(), score.begin());
    BlockedLikelihood pass(model, 1, 1);
    Rcpp::NumericVector state = zero_vector(state_size);
    pass.evaluate_states(b.begin(), 1, state.begin());
    return Rcpp::List::create(Rcpp::Named("score") = score, Rcpp::Named("value") = state);
}

// The largest batch of pairs whose kept predictors fit for `n` rows of `p`
// columns (0: the walk goes by passes), by the rule of one process holding
// all n rows: the chain over shards walks as that process would, whatever
// the split.
// [[Rcpp::export(rng = false)]]
int kept_walk_batch_cpp(SEXP n, SEXP p, SEXP batch) {
    const int batch_value = whole_arg(batch, "batch");
    const int p_value = whole_arg(p, "p");
    const double n_value = real_arg(n);
    if (!(n_value >= 0.0 && is_finite_double(n_value)) || !(p_value >= 1) ||
        !(batch_value >= 1 && batch_value <= morvane::max_batch)) {
        Rcpp::stop("Invalid kept walk inputs.");
    }
    return PredictorState::batch_within_cap(static_cast<R_xlen_t>(n_value), p_value,
                                            batch_value);
}

// A node's half of the kept-predictor walk over its rows, for batches of at
// most `max_batch` pairs. The node's routines draw no random numbers and
// leave R's generator alone, so that a chain may also call them in its own
// process (the tests do) without its stream being reset.
// [[Rcpp::export(rng = false)]]
SEXP shard_walk_cpp(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP family, SEXP scale,
                    SEXP theta, SEXP max_batch, SEXP threads) {
    return WalkPtr(new ShardWalk(node_rows_arg(X, y, weights, offset, family, scale, theta,
                                               max_batch, threads)),
                   true);
}

// The answer to one message of ShardedKeptPosterior: the unrounded exact
// sums, over this node's rows, of the values the message asks for, as a
// state_size x m matrix.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix shard_walk_step_cpp(SEXP walk, SEXP message) {
    const Rcpp::NumericVector msg = numeric_vector_arg(message);
    ShardWalk& w = walk_arg(walk);
    if (msg.size() < shard_walk_header) walk_out_of_step();
    const double* m = msg.begin();
    const int p = w.model.p();
    const double* coefficients = m + shard_walk_header;
    const std::size_t count = static_cast<std::size_t>(msg.size() - shard_walk_header);
    const double code = m[0];
    const double k_value = m[1];
    const bool t_before = m[2] != 0.0;
    const bool walk_before = m[3] != 0.0;
    const bool t_now = m[4] != 0.0;
    // k is this batch's next iteration, and the walk has a batch.
    const bool in_step =
        w.K > 0 && k_value == w.next_k && w.next_k < w.K;
    morvane::ExactSum sum;
    if (code == static_cast<double>(ShardWalkRequest::rebuild)) {
        if (count != static_cast<std::size_t>(p)) walk_out_of_step();
        w.state.rebuild(coefficients, sum);
        w.pending = ShardWalk::Pending::nothing;
        w.K = 0;
        w.counts[0] += 1;
        Rcpp::NumericMatrix out = uninitialised_matrix(state_size, 1);
        sum.write_state(out.begin());
        return out;
    }
    if (code == static_cast<double>(ShardWalkRequest::batch)) {
        const int K = message_count(k_value);
        if (!(K >= 1 && K <= w.max_batch && k_value == K) ||
            count != 2 * static_cast<std::size_t>(p) * K) {
            walk_out_of_step();
        }
        apply_decisions(w, t_before, walk_before);
        w.state.evaluate_batch(coefficients, K, w.sums.data());
        w.pending = ShardWalk::Pending::batch;
        w.K = K;
        w.next_k = 0;
        w.counts[1] += 1;
        Rcpp::NumericMatrix out = uninitialised_matrix(state_size, K);
        for (int j = 0; j < K; ++j) {
            w.sums[j].write_state(out.begin() + static_cast<std::size_t>(j) * state_size);
        }
        return out;
    }
    const int k = message_count(k_value);
    if (code == static_cast<double>(ShardWalkRequest::walk)) {
        if (!in_step || count != 0) walk_out_of_step();
        apply_decisions(w, t_before, walk_before);
        if (t_now) w.state.take_independence(k);
        w.state.walk(k, sum);
        w.pending = ShardWalk::Pending::walk;
        w.next_k = k + 1;
        w.counts[2] += 1;
        Rcpp::NumericMatrix out = uninitialised_matrix(state_size, 1);
        sum.write_state(out.begin());
        return out;
    }
    if (code == static_cast<double>(ShardWalkRequest::rebuild_walk)) {
        if (!in_step || count != static_cast<std::size_t>(p)) walk_out_of_step();
        // The rebuild replaces the predictor, so the decisions about the
        // latest walk change nothing. Walk k from t proposal k first, then
        // rebuild and walk from there, which leaves the state as for a
        // rejected t proposal (see apply_decisions).
        morvane::ExactSum rebuilt, accepted;
        w.state.take_independence(k);
        w.state.walk(k, accepted);
        w.state.rebuild(coefficients, rebuilt);
        w.state.walk(k, sum);
        w.pending = ShardWalk::Pending::rebuild_walk;
        w.last_k = k;
        w.next_k = k + 1;
        w.counts[3] += 1;
        Rcpp::NumericMatrix out = uninitialised_matrix(state_size, 3);
        rebuilt.write_state(out.begin());
        sum.write_state(out.begin() + state_size);
        accepted.write_state(out.begin() + 2 * state_size);
        return out;
    }
    walk_out_of_step();
}

// The requests a node's walk has answered: rebuilds, batches, walks,
// rebuilds with a walk, and walks formed again after a taken t proposal.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector shard_walk_counts_cpp(SEXP walk) {
    const ShardWalk& w = walk_arg(walk);
    Rcpp::NumericVector out(5);
    std::copy(w.counts, w.counts + 5, out.begin());
    return out;
}

// The chain of the built-in families over rows held by other processes:
// `parts_fn(B)` returns, for the p x K matrix B, the exact-sum states of
// every process's rows (see ShardedLogPosterior). With the walk on and
// `walk_batch` >= 1 (kept_walk_batch_cpp) the walk keeps predictors on the
// processes, through `walk_fn` (see ShardedKeptPosterior), in batches of
// `walk_batch` pairs. The draws are those of sampling_mh_blocked_cpp over
// all the rows.
// [[Rcpp::export]]
Rcpp::List sampling_mh_sharded_cpp(SEXP S, SEXP beta_mode, SEXP R, SEXP beta_start, SEXP scale,
                                   SEXP n_draws, SEXP burnin, SEXP thin, SEXP df, SEXP rw_scale,
                                   SEXP batch, SEXP parts_fn, SEXP walk_batch,
                                   SEXP walk_fn) {
    const int walk_batch_value = whole_arg(walk_batch, "walk_batch");
    const Rcpp::Function fn = function_arg(parts_fn);
    const int batch_value = whole_arg(batch, "batch");
    const ChainArgs args = chain_args(n_draws, burnin, thin, df, rw_scale);
    const ChainControls& chain = args.chain;
    const double df_value = args.df;
    const double scale_value = real_arg(scale);
    const Rcpp::NumericVector start = numeric_vector_arg(beta_start);
    const Rcpp::NumericMatrix R_m = numeric_matrix_arg(R);
    const Rcpp::NumericVector mode = numeric_vector_arg(beta_mode);
    const Rcpp::NumericMatrix S_m = numeric_matrix_arg(S);
    const int p = static_cast<int>(mode.size());
    if (p <= 0 || R_m.nrow() != p || R_m.ncol() != p || start.size() != p || S_m.nrow() != p ||
        S_m.ncol() != p || !(chain.n_draws > 0 && chain.burnin >= 0) || !(chain.thin > 0) ||
        !is_finite_double(df_value) || !(df_value > 0.0) || !is_finite_double(scale_value) ||
        !(scale_value > 0.0) || !(batch_value >= 1 && batch_value <= morvane::max_batch) ||
        !(walk_batch_value >= 0 && walk_batch_value <= morvane::max_batch)) {
        Rcpp::stop("Invalid compiled sampler inputs.");
    }
    TProposal t(mode, R_m, df_value);
    ChainResult result;
    if (chain.rw_enabled() && walk_batch_value >= 1) {
        ShardedKeptPosterior log_posterior(S_m, function_arg(walk_fn), scale_value,
                                           walk_batch_value);
        result = run_chain_kept_predictors(log_posterior, t, start, chain, walk_batch_value);
    } else {
        ShardedLogPosterior log_posterior(S_m, fn, scale_value, batch_value);
        result = run_chain_blocked(log_posterior, t, start, chain, batch_value);
    }
    Rcpp::NumericVector accept = scalar_vector(result.accept_rate);
    Rcpp::NumericVector rw_accept = scalar_vector(result.rw_accept_rate);
    const char* const names[] = {"bs", "accept", "rw.accept"};
    const SEXP elements[] = {result.draws, accept, rw_accept};
    return named_list(names, elements, 3);
}

namespace {

// The joint terms of a sampled scale over rows held elsewhere: GlmJoint for
// p coefficients and the log of sigma, of the shape or of lambda. A sampled theta
// would change every row's term, which the nodes do not take.
GlmJoint sharded_joint_arg(SEXP aux, SEXP location, SEXP precision, SEXP aux_rate,
                           SEXP totals, int dim) {
    const Rcpp::NumericVector totals_v = numeric_vector_arg(totals);
    const Rcpp::NumericVector priors = numeric_vector_arg(aux_rate);
    const Rcpp::NumericMatrix P = numeric_matrix_arg(precision);
    const Rcpp::NumericVector loc = numeric_vector_arg(location);
    const AuxParameter a = parse_aux_parameter(text_arg(aux));
    const int p = dim - 1;
    if ((a != AuxParameter::sigma && a != AuxParameter::shape && a != AuxParameter::lambda) ||
        p < 1 ||
        (loc.size() != 0 && (loc.size() != p || P.nrow() != p || P.ncol() != p))) {
        Rcpp::stop("Invalid compiled glm sampler inputs.");
    }
    return GlmJoint(p, a, glm_totals_arg(totals_v, a), loc, P, prior_terms_arg(priors, p));
}

}  // namespace

// The joint log posterior of a sampled scale at the columns of B (p + 1 rows:
// the coefficients, then the log of sigma or of the shape) from the parts
// of the nodes' unit-scale exact sums at B's coefficients: what
// glm_log_posterior_cpp gives over all the rows.
// [[Rcpp::export]]
Rcpp::NumericVector sharded_glm_log_posterior_cpp(SEXP aux, SEXP location, SEXP precision,
                                                  SEXP aux_rate, SEXP totals, SEXP B,
                                                  SEXP parts) {
    const Rcpp::NumericMatrix B_m = numeric_matrix_arg(B);
    GlmJoint joint =
        sharded_joint_arg(aux, location, precision, aux_rate, totals, B_m.nrow());
    const int K = B_m.ncol();
    Rcpp::NumericVector lp = zero_vector(K);
    std::vector<double> ll(static_cast<std::size_t>(K));
    if (K > 0 && !merge_state_parts(parts, K, ll.data())) {
        Rcpp::stop("The nodes' partial sums are not exact-sum states of the expected size.");
    }
    const std::size_t d = static_cast<std::size_t>(joint.dim());
    for (int k = 0; k < K; ++k) lp[k] = joint(ll[k], B_m.begin() + k * d);
    return lp;
}

// The chain of a sampled scale over rows held by other processes: that of
// sampling_mh_sharded_cpp on the coefficients at unit scale (without a
// penalty), with the joint terms of GlmJoint on top. The draws are those of
// sampling_mh_glm_cpp over all the rows.
// [[Rcpp::export]]
Rcpp::List sampling_mh_sharded_glm_cpp(SEXP aux, SEXP location, SEXP precision, SEXP aux_rate,
                                       SEXP totals, SEXP beta_mode, SEXP R, SEXP beta_start,
                                       SEXP n_draws, SEXP burnin, SEXP thin, SEXP df,
                                       SEXP rw_scale, SEXP batch, SEXP parts_fn,
                                       SEXP walk_batch, SEXP walk_fn) {
    const int walk_batch_value = whole_arg(walk_batch, "walk_batch");
    const Rcpp::Function fn = function_arg(parts_fn);
    const int batch_value = whole_arg(batch, "batch");
    const ChainArgs args = chain_args(n_draws, burnin, thin, df, rw_scale);
    const Rcpp::NumericVector start = numeric_vector_arg(beta_start);
    const Rcpp::NumericMatrix R_m = numeric_matrix_arg(R);
    const Rcpp::NumericVector mode = numeric_vector_arg(beta_mode);
    const int d = static_cast<int>(mode.size());
    GlmJoint joint = sharded_joint_arg(aux, location, precision, aux_rate, totals, d);
    if (R_m.nrow() != d || R_m.ncol() != d || start.size() != d || !args.valid() ||
        !threads_and_batch_valid(1, batch_value) ||
        !(walk_batch_value >= 0 && walk_batch_value <= morvane::max_batch)) {
        Rcpp::stop("Invalid compiled sampler inputs.");
    }
    const Rcpp::NumericMatrix no_penalty(d - 1, d - 1);
    TProposal t(mode, R_m, args.df);
    ChainResult result;
    if (args.chain.rw_enabled() && walk_batch_value >= 1) {
        ShardedKeptPosterior coefficients(no_penalty, function_arg(walk_fn), 1.0,
                                          walk_batch_value);
        JointOver<ShardedKeptPosterior> log_posterior(coefficients, std::move(joint),
                                                      walk_batch_value);
        result = run_chain_kept_predictors(log_posterior, t, start, args.chain,
                                           walk_batch_value);
    } else {
        ShardedLogPosterior coefficients(no_penalty, fn, 1.0, batch_value);
        JointOver<ShardedLogPosterior> log_posterior(coefficients, std::move(joint),
                                                     batch_value);
        result = run_chain_blocked(log_posterior, t, start, args.chain, batch_value);
    }
    Rcpp::NumericVector accept = scalar_vector(result.accept_rate);
    Rcpp::NumericVector rw_accept = scalar_vector(result.rw_accept_rate);
    const char* const names[] = {"bs", "accept", "rw.accept"};
    const SEXP elements[] = {result.draws, accept, rw_accept};
    return named_list(names, elements, 3);
}
