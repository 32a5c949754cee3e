// The .Call entry points of the sampler whose parameter holds the
// coefficients and the parameters of one of mgcv's families, sampled
// together (FamilyLogPosterior), and of the totals it needs.
#include <Rcpp.h>

#include <algorithm>
#include <string>

#include "convert.h"
#include "family_posterior.h"
#include "glm_posterior.h"
#include "likelihood.h"
#include "numeric.h"
#include "proposals.h"
#include "sampler.h"

namespace {

// The model, the priors and the totals, converted and checked; the views
// stay alive with it.
struct FamilyModelInputs : GlmDataArgs {
    Rcpp::NumericVector totals;
    Rcpp::NumericVector stand_in;
    FamilySampling sampling;

    int dim() const { return X.ncol() + sampling.m; }

    // The family's term vector at u = 0: what the pass reads for a vector
    // whose parameters are out of range (their value is -Inf regardless).
    Model model() const {
        return Model(X, y, weights, offset, sampling.family, 1.0, 1.0, stand_in);
    }

    GlmJoint coefficients() const {
        return GlmJoint(X.ncol(), AuxParameter::none, GlmTotals{}, location, precision, priors);
    }
};

FamilyModelInputs family_model_inputs(SEXP X, SEXP y, SEXP weights, SEXP offset,
                                      SEXP sampling, SEXP location, SEXP precision,
                                      SEXP coef_priors, SEXP totals) {
    FamilyModelInputs in{};
    in.totals = numeric_vector_arg(totals);
    const Rcpp::NumericVector sampling_v = numeric_vector_arg(sampling);
    static_cast<GlmDataArgs&>(in) =
        glm_data_args(X, y, weights, offset, location, precision, coef_priors);
    const R_xlen_t n = in.X.nrow();
    in.sampling = family_sampling_arg(sampling_v);
    family_totals_arg(in.totals);
    // Every response of a non-zero weight must be one the family's term can
    // read: the R side checks them, this keeps a bad call from the pass.
    const int m = in.sampling.m;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (in.weights[i] == 0.0) continue;
        if (!is_finite_double(in.y[i]) || !is_finite_double(in.weights[i]) ||
            family_response_problem(in.sampling.family, in.y[i], in.sampling.cut_points()) !=
                nullptr) {
            invalid_glm_inputs();
        }
    }
    std::vector<double> u(static_cast<std::size_t>(m), 0.0);
    std::vector<double> natural(static_cast<std::size_t>(m));
    // The term vector at u = 0, as the parameters of the model's table form
    // (for ordered categories, the cut points alone).
    std::vector<double> values(static_cast<std::size_t>(in.sampling.values_length()));
    double scale = 1.0;
    in.sampling.transform(u.data(), natural.data(), values.data(), scale);
    const int table_count = in.sampling.family == LikelihoodFamily::ocat
                                ? in.sampling.cut_points()
                                : static_cast<int>(values.size());
    in.stand_in = Rcpp::NumericVector(values.begin(), values.begin() + table_count);
    return in;
}

}  // namespace

// The totals of FamilyTotals: c(weight sum, weighted sum of log(1 - y), the
// m distinct positive responses ascending, their m weights).
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector glm_family_totals_cpp(SEXP y, SEXP weights) {
    const Rcpp::NumericVector w = numeric_vector_arg(weights);
    const Rcpp::NumericVector y_v = numeric_vector_arg(y);
    const R_xlen_t n = y_v.size();
    if (w.size() != n) invalid_glm_inputs();
    for (R_xlen_t i = 0; i < n; ++i) {
        if (w[i] != 0.0 && !(is_finite_double(y_v[i]) && is_finite_double(w[i]))) {
            invalid_glm_inputs();
        }
    }
    const FamilyTotals t = family_totals(y_v.begin(), w.begin(), n);
    const std::size_t m = t.distinct_y.size();
    Rcpp::NumericVector out = zero_vector(static_cast<R_xlen_t>(2 + 2 * m));
    out[0] = t.weight_sum;
    out[1] = t.weighted_log1m_y;
    std::copy(t.distinct_y.begin(), t.distinct_y.end(), out.begin() + 2);
    std::copy(t.distinct_weight.begin(), t.distinct_weight.end(), out.begin() + 2 + m);
    return out;
}

// The joint log posterior at each column of B (dim x K).
// [[Rcpp::export]]
Rcpp::NumericVector glm_family_log_posterior_cpp(SEXP X, SEXP y, SEXP weights, SEXP offset,
                                             SEXP sampling, SEXP location, SEXP precision,
                                             SEXP coef_priors, SEXP totals, SEXP B,
                                             SEXP threads) {
    const int threads_value = glm_threads_arg(threads);
    const Rcpp::NumericMatrix B_m = numeric_matrix_arg(B);
    const FamilyModelInputs in = family_model_inputs(X, y, weights, offset, sampling, location,
                                                     precision, coef_priors, totals);
    if (B_m.nrow() != in.dim()) invalid_glm_inputs();
    const int K = B_m.ncol();
    Rcpp::NumericVector lp = zero_vector(K);
    if (K == 0) return lp;
    const int batch = std::min(K, morvane::max_batch);
    const Model model = in.model();
    FamilyLogPosterior posterior(model, in.coefficients(), in.sampling,
                                 family_totals_arg(in.totals), batch, threads_value);
    const std::size_t d = static_cast<std::size_t>(in.dim());
    for (int k0 = 0; k0 < K; k0 += batch) {
        const int m = std::min(batch, K - k0);
        posterior.evaluate(B_m.begin() + k0 * d, m, lp.begin() + k0);
    }
    return lp;
}

// The chain of the built-in sampler on the joint parameter, as
// sampling_mh_glm_cpp runs it: its draws depend on neither the threads nor
// the batch.
// [[Rcpp::export]]
Rcpp::List sampling_mh_glm_family_cpp(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP sampling,
                                       SEXP location, SEXP precision, SEXP coef_priors,
                                  SEXP totals, SEXP mode, SEXP R, SEXP start, SEXP n_draws,
                                  SEXP burnin, SEXP thin, SEXP df, SEXP rw_scale,
                                  SEXP threads, SEXP batch) {
    const int batch_value = whole_arg(batch, "batch");
    const int threads_value = whole_arg(threads, "threads");
    const ChainArgs args = chain_args(n_draws, burnin, thin, df, rw_scale);
    const Rcpp::NumericVector start_v = numeric_vector_arg(start);
    const Rcpp::NumericMatrix R_m = numeric_matrix_arg(R);
    const Rcpp::NumericVector mode_v = numeric_vector_arg(mode);
    const FamilyModelInputs in = family_model_inputs(X, y, weights, offset, sampling, location,
                                                     precision, coef_priors, totals);
    const int d = in.dim();
    if (mode_v.size() != d || R_m.nrow() != d || R_m.ncol() != d || start_v.size() != d) {
        invalid_glm_inputs();
    }
    if (!args.valid() || !threads_and_batch_valid(threads_value, batch_value)) {
        invalid_glm_inputs();
    }
    const Model model = in.model();
    FamilyLogPosterior posterior(model, in.coefficients(), in.sampling,
                                 family_totals_arg(in.totals), batch_value, threads_value);
    TProposal t(mode_v, R_m, args.df);
    const ChainResult result =
        run_chain_kept_or_passes(posterior, t, start_v, args.chain, batch_value);

    Rcpp::NumericVector accept = scalar_vector(result.accept_rate);
    Rcpp::NumericVector rw_accept = scalar_vector(result.rw_accept_rate);
    const char* const names[] = {"bs", "accept", "rw.accept"};
    const SEXP elements[] = {result.draws, accept, rw_accept};
    return named_list(names, elements, 3);
}
