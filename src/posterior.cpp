#include "posterior.h"

#include <Rmath.h>

#include "blas.h"
#include "numeric.h"
#include "protect.h"

namespace {

SEXP store_rng_state(void*) {
    PutRNGstate();
    return R_NilValue;
}

SEXP load_rng_state(void*) {
    GetRNGstate();
    return R_NilValue;
}

// One call of the log-likelihood function and the conversion of its value,
// all of it R code that can raise a condition (the function's own errors, a
// coercion warning turned into an error, a long vector), so it runs as one
// unit under unwind protection. Nothing in here may throw: failures of the
// value's shape are recorded and raised by the caller.
enum class CallbackValue { ok, not_single, not_numeric };

struct CallbackOutcome {
    SEXP fn;
    SEXP beta;
    bool kept;
    CallbackValue status;
    double value;
    int extent;
    SEXPTYPE type;
};

SEXP call_loglik(void* data) {
    CallbackOutcome* out = static_cast<CallbackOutcome*>(data);
    SEXP call = PROTECT(Rf_lang2(out->fn, out->beta));
    SEXP result = PROTECT(Rf_eval(call, R_GlobalEnv));

    // The sampler's own handle is one reference to beta. Once R is done with
    // the call and its argument cell lets go, any other reference means the
    // function stored the vector somewhere, or kept the call itself. (R
    // counts some references it never drops, those of a builtin's argument
    // list for one: such a function merely costs a copy per call.)
    out->kept = MAYBE_REFERENCED(call);
    SETCADR(call, R_NilValue);
    out->kept = out->kept || MAYBE_SHARED(out->beta);

    const int extent = Rf_length(result);
    if (extent != 1) {
        out->status = CallbackValue::not_single;
        out->extent = extent;
    } else {
        switch (TYPEOF(result)) {
        case REALSXP:
            out->value = REAL(result)[0];
            break;
        case LGLSXP:
        case INTSXP:
        case RAWSXP:
            out->value = REAL(Rf_coerceVector(result, REALSXP))[0];
            break;
        default:
            out->status = CallbackValue::not_numeric;
            out->type = TYPEOF(result);
            break;
        }
    }
    UNPROTECT(2);
    return R_NilValue;
}

}  // namespace

QuadraticPenalty::QuadraticPenalty(const Rcpp::NumericMatrix& S, bool by_rows)
    : S_(S), Sb_(zero_vector(S.nrow())) {
    const int p = S_.nrow();
    if (!by_rows || p < 1 || S_.ncol() != p) return;
    const double* s = S_.begin();
    const std::size_t q = static_cast<std::size_t>(p);
    std::size_t nnz = 0;
    for (std::size_t e = 0; e < q * q; ++e) nnz += s[e] != 0.0;
    if (nnz > q * q / 4) return;
    sparse_ = true;
    row_start_.assign(q + 1, 0);
    col_.reserve(nnz);
    value_.reserve(nnz);
    for (int i = 0; i < p; ++i) {
        for (int j = 0; j < p; ++j) {
            const double v = s[i + j * q];
            if (v != 0.0) {
                col_.push_back(j);
                value_.push_back(v);
            }
        }
        row_start_[i + 1] = static_cast<int>(col_.size());
    }
}

namespace {

// Each element as the reference dgemv forms it: b_j S_ij added in the order
// of j to a sum that starts at zero (fused multiply-adds would round
// differently; R's flags do not ask for them, and this keeps it so).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("fp-contract=off")))
#endif
void sparse_rows_product(const int* row_start, const int* col, const double* value, int p,
                         const double* b, double* out) {
    for (int i = 0; i < p; ++i) {
        double acc = 0.0;
        for (int e = row_start[i]; e < row_start[i + 1]; ++e) acc += b[col[e]] * value[e];
        out[i] = acc;
    }
}

}  // namespace

double QuadraticPenalty::operator()(const double* b) {
    const int p = S_.nrow();
    double* sb = Sb_.begin();
    bool dense = !sparse_;
    if (!dense) {
        for (int i = 0; i < p; ++i) {
            if (!is_finite_double(b[i])) {
                dense = true;
                break;
            }
        }
    }
    if (dense) {
        matvec(S_.begin(), p, p, b, sb);
    } else {
        sparse_rows_product(row_start_.data(), col_.data(), value_.data(), p, b, sb);
    }
    double q = 0.0;
    for (int i = 0; i < p; ++i) q += sb[i] * b[i];
    return q;
}

double PenalizedLogPosterior::operator()(Rcpp::NumericVector& beta) {
    // The penalty comes first and the likelihood is evaluated even when the
    // penalty is already non-finite, so every proposal costs the same and a
    // run's time does not depend on where the chain wanders.
    const double q = penalty_(beta);
    const double ll = model_.log_likelihood(beta);
    return penalised(ll, q, scale_);
}

void BlockedLogPosterior::evaluate(const double* B, int K, double* lp) {
    // As PenalizedLogPosterior, term for term.
    likelihood_.evaluate(B, K, ll_.data());
    const int p = penalty_.p();
    for (int k = 0; k < K; ++k) {
        const double q = penalty_(B + static_cast<std::size_t>(k) * p);
        lp[k] = penalised(ll_[k], q, scale_);
    }
}

double BlockedLogPosterior::with_penalty(double ll, const double* beta) {
    return penalised(ll, penalty_(beta), scale_);
}

int BlockedLogPosterior::start_walk(int batch) {
    const int pairs = PredictorState::batch_within_cap(model_.n(), model_.p(), batch);
    walk_.reset();
    if (pairs >= 1) walk_.reset(new PredictorState(model_, pairs, threads_, 0, model_.n()));
    return pairs;
}

double BlockedLogPosterior::rebuild(const double* beta) {
    return with_penalty(walk_->rebuild(beta), beta);
}

void BlockedLogPosterior::evaluate_pairs(const double* TS, int K, double* lp) {
    walk_->evaluate_batch(TS, K, ll_.data());
    const int p = penalty_.p();
    for (int k = 0; k < K; ++k) lp[k] = with_penalty(ll_[k], TS + static_cast<std::size_t>(k) * p);
}

double BlockedLogPosterior::walk(int k, const double* proposal) {
    return with_penalty(walk_->walk(k), proposal);
}

double CallbackLogPosterior::operator()(Rcpp::NumericVector& beta) {
    const double q = penalty_(beta);

    // Inside the call's RNG scope R's generator state lives in memory only.
    // Writing it out before the R function runs and reading it back after
    // makes the function's draws continue the sampler's stream instead of
    // replaying it from a stale .Random.seed. Both steps can raise R errors
    // (for instance a .Random.seed the function broke), so they run under
    // unwind protection like the call itself.
    protected_call(&store_rng_state, nullptr);
    CallbackOutcome outcome{loglik_fn_, beta, false, CallbackValue::ok, 0.0, 0, NILSXP};
    protected_call(&call_loglik, &outcome);
    protected_call(&load_rng_state, nullptr);

    // The sampler rewrites this vector in place at its next proposal. A
    // function that kept it (a trace, a cache) must go on seeing the values
    // it was given, so the chain moves to a copy and leaves the kept one alone.
    if (outcome.kept) beta = duplicate_vector(beta);

    // The messages are those of Rcpp::as<double>().
    switch (outcome.status) {
    case CallbackValue::ok:
        break;
    case CallbackValue::not_single:
        throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", outcome.extent);
    case CallbackValue::not_numeric:
        throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                   Rf_type2char(outcome.type), Rf_type2char(REALSXP));
    }
    last_value_ = outcome.value;
    return penalised(outcome.value, q, scale_);
}
