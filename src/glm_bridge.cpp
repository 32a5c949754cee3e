// The .Call entry points of the sampler whose parameter holds the
// coefficients and the log of a sampled auxiliary parameter, and of the
// observation totals it needs, formed once per run.
#include <Rcpp.h>

#include <map>
#include <string>
#include <vector>

#include "convert.h"
#include "exact_sum.h"
#include "glm_posterior.h"
#include "likelihood.h"
#include "numeric.h"
#include "protect.h"
#include "proposals.h"
#include "sampler.h"

namespace {

constexpr int state_size = morvane::ExactSum::state_size;

// The auxiliary parameter each family may sample: its own, or for a family
// with a theta none (the theta fixed).
bool aux_fits_family(AuxParameter aux, LikelihoodFamily family) {
    const FamilyRow& row = family_row(family);
    return aux == row.aux || (row.theta && aux == AuxParameter::none);
}

// The model, its priors, the auxiliary parameter and the totals, converted
// from the last argument to the first and checked; the views stay alive
// with it. The model is at unit scale: the scale, where it is sampled,
// enters through GlmJoint.
struct GlmModelInputs : GlmDataArgs {
    Rcpp::NumericVector totals;
    LikelihoodFamily family;
    AuxParameter aux;
    double theta;

    int dim() const { return X.ncol() + (aux == AuxParameter::none ? 0 : 1); }

    // A sampled theta replaces the model's in every term (blocked.h).
    Model model() const {
        return Model(X, y, weights, offset, family, 1.0,
                     aux == AuxParameter::theta ? 1.0 : theta);
    }

    GlmJoint joint() const {
        return GlmJoint(X.ncol(), aux, glm_totals_arg(totals, aux), location, precision, priors);
    }
};

GlmModelInputs glm_model_inputs(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP family,
                                SEXP theta, SEXP aux, SEXP location, SEXP precision,
                                SEXP aux_rate, SEXP totals) {
    GlmModelInputs in{};
    in.totals = numeric_vector_arg(totals);
    const std::string aux_name = text_arg(aux);
    in.theta = real_arg(theta);
    const std::string family_name = text_arg(family);
    static_cast<GlmDataArgs&>(in) =
        glm_data_args(X, y, weights, offset, location, precision, aux_rate);
    in.aux = parse_aux_parameter(aux_name);
    in.family = parse_family_name(family_name);
    if (!aux_fits_family(in.aux, in.family)) invalid_glm_inputs();
    if (family_row(in.family).theta && in.aux == AuxParameter::none &&
        !(is_finite_double(in.theta) && in.theta > 0.0)) {
        invalid_glm_inputs();
    }
    glm_totals_arg(in.totals, in.aux);
    return in;
}

}  // namespace

// The totals of GlmTotals over these rows as unrounded exact sums, to be
// merged with those of other rows by glm_totals_cpp: list(sums = the
// state_size x 3 states of the weight sum and the weighted sums of y and
// log y (log y only for a sampled shape), values = the distinct response
// values of non-zero weight, ascending (only for a sampled theta),
// weights = their weights' state_size x m states).
// [[Rcpp::export(rng = false)]]
Rcpp::List glm_totals_states_cpp(SEXP y, SEXP weights, SEXP aux) {
    const AuxParameter aux_value = parse_aux_parameter(text_arg(aux));
    const Rcpp::NumericVector w = numeric_vector_arg(weights);
    const Rcpp::NumericVector y_v = numeric_vector_arg(y);
    const R_xlen_t n = y_v.size();
    if (w.size() != n) invalid_glm_inputs();
    for (R_xlen_t i = 0; i < n; ++i) {
        if (w[i] != 0.0 && !(is_finite_double(y_v[i]) && is_finite_double(w[i]))) {
            invalid_glm_inputs();
        }
    }
    const GlmTotalsPart part = glm_totals_part(y_v.begin(), w.begin(), n, aux_value);
    const int m = static_cast<int>(part.values.size());
    Rcpp::NumericMatrix sums = uninitialised_matrix(state_size, 3);
    std::copy(part.sums.begin(), part.sums.end(), sums.begin());
    Rcpp::NumericVector values(part.values.begin(), part.values.end());
    Rcpp::NumericMatrix value_weights = uninitialised_matrix(state_size, m);
    std::copy(part.weights.begin(), part.weights.end(), value_weights.begin());
    const char* const names[] = {"sums", "values", "weights"};
    const SEXP elements[] = {sums, values, value_weights};
    return named_list(names, elements, 3);
}

// The totals of all the rows from the parts of glm_totals_states_cpp, each
// rounded once: c(weight sum, weighted sum of y, of log y, the m distinct
// values ascending, their m weights), the `totals` of the glm routines.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector glm_totals_cpp(SEXP parts) {
    if (TYPEOF(parts) != VECSXP) invalid_glm_inputs();
    morvane::ExactSum sums[3];
    std::map<double, morvane::ExactSum> by_value;
    const R_xlen_t count = Rf_xlength(parts);
    for (R_xlen_t i = 0; i < count; ++i) {
        SEXP part = VECTOR_ELT(parts, i);
        if (TYPEOF(part) != VECSXP || Rf_xlength(part) != 3) invalid_glm_inputs();
        SEXP s = VECTOR_ELT(part, 0);
        SEXP values = VECTOR_ELT(part, 1);
        SEXP weights = VECTOR_ELT(part, 2);
        if (TYPEOF(s) != REALSXP || TYPEOF(values) != REALSXP || TYPEOF(weights) != REALSXP ||
            Rf_xlength(s) != 3 * state_size ||
            Rf_xlength(weights) != Rf_xlength(values) * state_size) {
            invalid_glm_inputs();
        }
        for (int j = 0; j < 3; ++j) {
            morvane::ExactSum one;
            if (!one.read_state(REAL(s) + j * state_size)) invalid_glm_inputs();
            sums[j].merge(one);
        }
        const R_xlen_t m = Rf_xlength(values);
        for (R_xlen_t v = 0; v < m; ++v) {
            morvane::ExactSum one;
            if (!one.read_state(REAL(weights) + v * state_size)) invalid_glm_inputs();
            const double value = REAL(values)[v];
            if (!is_finite_double(value)) invalid_glm_inputs();
            by_value[value].merge(one);
        }
    }
    const std::size_t m = by_value.size();
    Rcpp::NumericVector out = zero_vector(static_cast<R_xlen_t>(3 + 2 * m));
    for (int j = 0; j < 3; ++j) out[j] = sums[j].value();
    std::size_t v = 0;
    for (const auto& vw : by_value) {
        out[3 + v] = vw.first;
        out[3 + m + v] = vw.second.value();
        ++v;
    }
    return out;
}

// The joint log posterior at each column of B (dim x K): for the mode
// search, the tuning pilot, the checks of a starting point and the tests.
// [[Rcpp::export]]
Rcpp::NumericVector glm_log_posterior_cpp(SEXP X, SEXP y, SEXP weights, SEXP offset,
                                          SEXP family, SEXP theta, SEXP aux, SEXP location,
                                          SEXP precision, SEXP aux_rate, SEXP totals, SEXP B,
                                          SEXP threads) {
    const int threads_value = glm_threads_arg(threads);
    const Rcpp::NumericMatrix B_m = numeric_matrix_arg(B);
    const GlmModelInputs in = glm_model_inputs(X, y, weights, offset, family, theta, aux,
                                               location, precision, aux_rate, totals);
    if (B_m.nrow() != in.dim()) invalid_glm_inputs();
    const int K = B_m.ncol();
    Rcpp::NumericVector lp = zero_vector(K);
    if (K == 0) return lp;
    const int batch = std::min(K, morvane::max_batch);
    const Model model = in.model();
    GlmLogPosterior posterior(model, in.joint(), batch, threads_value);
    const std::size_t d = static_cast<std::size_t>(in.dim());
    for (int k0 = 0; k0 < K; k0 += batch) {
        const int m = std::min(batch, K - k0);
        posterior.evaluate(B_m.begin() + k0 * d, m, lp.begin() + k0);
    }
    return lp;
}

// The chain of the built-in sampler, batch for batch, on the joint
// parameter: the same random-number stream, interrupt polls and result,
// with the passes on up to `threads` threads and the random walk by kept
// predictors where they fit. Its draws depend on neither the threads nor
// the batch.
// [[Rcpp::export]]
Rcpp::List sampling_mh_glm_cpp(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP family,
                               SEXP theta, SEXP aux, SEXP location, SEXP precision,
                               SEXP aux_rate, SEXP totals, SEXP mode, SEXP R, SEXP start,
                               SEXP n_draws, SEXP burnin, SEXP thin, SEXP df, SEXP rw_scale,
                               SEXP threads, SEXP batch) {
    const int batch_value = whole_arg(batch, "batch");
    const int threads_value = whole_arg(threads, "threads");
    const ChainArgs args = chain_args(n_draws, burnin, thin, df, rw_scale);
    const Rcpp::NumericVector start_v = numeric_vector_arg(start);
    const Rcpp::NumericMatrix R_m = numeric_matrix_arg(R);
    const Rcpp::NumericVector mode_v = numeric_vector_arg(mode);
    const GlmModelInputs in = glm_model_inputs(X, y, weights, offset, family, theta, aux,
                                               location, precision, aux_rate, totals);

    const int d = in.dim();
    if (mode_v.size() != d || R_m.nrow() != d || R_m.ncol() != d || start_v.size() != d) {
        invalid_glm_inputs();
    }
    if (!args.valid() || !threads_and_batch_valid(threads_value, batch_value)) {
        invalid_glm_inputs();
    }

    const Model model = in.model();
    GlmLogPosterior posterior(model, in.joint(), batch_value, threads_value);
    TProposal t(mode_v, R_m, args.df);
    const ChainResult result =
        run_chain_kept_or_passes(posterior, t, start_v, args.chain, batch_value);

    Rcpp::NumericVector accept = scalar_vector(result.accept_rate);
    Rcpp::NumericVector rw_accept = scalar_vector(result.rw_accept_rate);
    const char* const names[] = {"bs", "accept", "rw.accept"};
    const SEXP elements[] = {result.draws, accept, rw_accept};
    return named_list(names, elements, 3);
}
