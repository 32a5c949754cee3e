// The .Call entry points of the sampler whose parameter holds the
// coefficients and the log of a sampled auxiliary parameter.
#include <Rcpp.h>

#include <string>
#include <vector>

#include "convert.h"
#include "glm_posterior.h"
#include "likelihood.h"
#include "limits.h"
#include "numeric.h"
#include "protect.h"
#include "proposals.h"
#include "sampler.h"

namespace {

using morvane::max_batch;

[[noreturn]] void invalid_glm_inputs() { Rcpp::stop("Invalid compiled glm sampler inputs."); }

AuxParameter parse_aux(const std::string& name) {
    if (name == "none") return AuxParameter::none;
    if (name == "sigma") return AuxParameter::sigma;
    if (name == "shape") return AuxParameter::shape;
    if (name == "reciprocal_dispersion") return AuxParameter::theta;
    invalid_glm_inputs();
}

// The auxiliary parameter each family may sample: gaussian and gamma must,
// the negative binomial may (else its theta is fixed), the others cannot.
bool aux_fits_family(AuxParameter aux, LikelihoodFamily family) {
    switch (family) {
    case LikelihoodFamily::gaussian:
        return aux == AuxParameter::sigma;
    case LikelihoodFamily::gamma:
        return aux == AuxParameter::shape;
    case LikelihoodFamily::nb:
        return aux == AuxParameter::theta || aux == AuxParameter::none;
    case LikelihoodFamily::poisson:
    case LikelihoodFamily::binomial:
        return aux == AuxParameter::none;
    }
    return false;
}

// The model, its priors and the auxiliary parameter, converted from the
// last argument to the first and checked; the views stay alive with it.
struct GlmModelInputs {
    Rcpp::NumericMatrix X;
    Rcpp::NumericVector y;
    Rcpp::NumericVector weights;
    Rcpp::NumericVector offset;
    Rcpp::NumericVector location;
    Rcpp::NumericMatrix precision;
    LikelihoodFamily family;
    AuxParameter aux;
    double theta;
    double aux_rate;

    int dim() const { return X.ncol() + (aux == AuxParameter::none ? 0 : 1); }

    GlmData data() const {
        return GlmData{X.begin(), X.nrow(), X.ncol(), y.begin(), weights.begin(),
                       offset.begin(), family, theta};
    }

    // An empty location means a flat prior on the coefficients.
    GlmPriors priors() const {
        GlmPriors pr{location.size() == 0, {}, {}, aux_rate};
        if (!pr.coef_flat) {
            pr.location.assign(location.begin(), location.end());
            pr.precision.assign(precision.begin(), precision.end());
        }
        return pr;
    }
};

GlmModelInputs glm_model_inputs(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP family,
                                SEXP theta, SEXP aux, SEXP location, SEXP precision,
                                SEXP aux_rate) {
    GlmModelInputs in{};
    in.aux_rate = real_arg(aux_rate);
    in.precision = numeric_matrix_arg(precision);
    in.location = numeric_vector_arg(location);
    const std::string aux_name = text_arg(aux);
    in.theta = real_arg(theta);
    const std::string family_name = text_arg(family);
    in.offset = numeric_vector_arg(offset);
    in.weights = numeric_vector_arg(weights);
    in.y = numeric_vector_arg(y);
    in.X = numeric_matrix_arg(X);

    const R_xlen_t n = in.X.nrow();
    const int p = in.X.ncol();
    if (p <= 0 || in.y.size() != n || in.weights.size() != n || in.offset.size() != n) {
        invalid_glm_inputs();
    }
    const R_xlen_t p_location = in.location.size();
    if (p_location != 0 && p_location != p) invalid_glm_inputs();
    if (p_location == p && (in.precision.nrow() != p || in.precision.ncol() != p)) {
        invalid_glm_inputs();
    }
    if (!(is_finite_double(in.aux_rate) && in.aux_rate >= 0.0)) invalid_glm_inputs();
    in.aux = parse_aux(aux_name);
    in.family = parse_likelihood_family(family_name);
    if (!aux_fits_family(in.aux, in.family)) invalid_glm_inputs();
    if (in.family == LikelihoodFamily::nb && in.aux == AuxParameter::none &&
        !(is_finite_double(in.theta) && in.theta > 0.0)) {
        invalid_glm_inputs();
    }
    return in;
}

}  // namespace

// The joint log posterior at each column of B (dim x K): for the tests and
// for the R side's checks of a starting point.
// [[Rcpp::export]]
Rcpp::NumericVector glm_log_posterior_cpp(SEXP X, SEXP y, SEXP weights, SEXP offset,
                                          SEXP family, SEXP theta, SEXP aux, SEXP location,
                                          SEXP precision, SEXP aux_rate, SEXP B) {
    const Rcpp::NumericMatrix B_m = numeric_matrix_arg(B);
    const GlmModelInputs in = glm_model_inputs(X, y, weights, offset, family, theta, aux,
                                               location, precision, aux_rate);
    if (B_m.nrow() != in.dim()) invalid_glm_inputs();
    const int K = B_m.ncol();
    Rcpp::NumericVector lp = zero_vector(K);
    JointGlmPosterior posterior(in.data(), in.priors(), in.aux, 1);
    for (int k = 0; k < K; ++k) {
        lp[k] = posterior(B_m.begin() + static_cast<std::size_t>(k) * in.dim());
    }
    return lp;
}

// The chain of the built-in sampler, batch for batch, on the joint
// parameter: the same random-number stream, interrupt polls and result.
// [[Rcpp::export]]
Rcpp::List sampling_mh_glm_cpp(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP family,
                               SEXP theta, SEXP aux, SEXP location, SEXP precision,
                               SEXP aux_rate, SEXP mode, SEXP R, SEXP start, SEXP n_draws,
                               SEXP burnin, SEXP thin, SEXP df, SEXP rw_scale, SEXP batch) {
    const int batch_value = whole_arg(batch);
    ChainControls chain{};
    chain.rw_scale = real_arg(rw_scale);
    const double df_value = real_arg(df);
    chain.thin = whole_arg(thin);
    chain.burnin = whole_arg(burnin);
    chain.n_draws = whole_arg(n_draws);
    const Rcpp::NumericVector start_v = numeric_vector_arg(start);
    const Rcpp::NumericMatrix R_m = numeric_matrix_arg(R);
    const Rcpp::NumericVector mode_v = numeric_vector_arg(mode);
    const GlmModelInputs in = glm_model_inputs(X, y, weights, offset, family, theta, aux,
                                               location, precision, aux_rate);

    const int d = in.dim();
    if (mode_v.size() != d || R_m.nrow() != d || R_m.ncol() != d || start_v.size() != d) {
        invalid_glm_inputs();
    }
    // NA is INT_MIN, so these refuse it too.
    if (!(chain.n_draws > 0 && chain.burnin >= 0 && chain.thin > 0)) invalid_glm_inputs();
    if (!(is_finite_double(df_value) && df_value > 0.0)) invalid_glm_inputs();
    if (!(batch_value >= 1 && batch_value <= max_batch)) invalid_glm_inputs();

    JointGlmPosterior posterior(in.data(), in.priors(), in.aux, batch_value);
    TProposal t(mode_v, R_m, df_value);
    const ChainResult result = run_chain_blocked(posterior, t, start_v, chain, batch_value);

    Rcpp::NumericVector accept = scalar_vector(result.accept_rate);
    Rcpp::NumericVector rw_accept = scalar_vector(result.rw_accept_rate);
    const char* const names[] = {"bs", "accept", "rw.accept"};
    const SEXP elements[] = {result.draws, accept, rw_accept};
    return named_list(names, elements, 3);
}
