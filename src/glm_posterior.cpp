#include "glm_posterior.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "numeric.h"

namespace {

[[noreturn]] void invalid_glm_inputs() { Rcpp::stop("Invalid compiled glm sampler inputs."); }

}  // namespace

AuxParameter parse_aux_parameter(const std::string& name) {
    if (name == "none") return AuxParameter::none;
    if (name == "sigma") return AuxParameter::sigma;
    if (name == "shape") return AuxParameter::shape;
    if (name == "reciprocal_dispersion") return AuxParameter::theta;
    invalid_glm_inputs();
}

GlmTotals glm_totals_arg(const Rcpp::NumericVector& v, AuxParameter aux) {
    const R_xlen_t len = v.size();
    if (len < 3 || (len - 3) % 2 != 0) invalid_glm_inputs();
    const R_xlen_t m = (len - 3) / 2;
    if (aux != AuxParameter::theta && m != 0) invalid_glm_inputs();
    GlmTotals totals;
    totals.weight_sum = v[0];
    totals.weighted_y = v[1];
    totals.weighted_log_y = v[2];
    totals.distinct_y.assign(v.begin() + 3, v.begin() + 3 + m);
    totals.distinct_weight.assign(v.begin() + 3 + m, v.end());
    return totals;
}

GlmJoint::GlmJoint(int p, AuxParameter aux, GlmTotals totals,
                   const Rcpp::NumericVector& location, const Rcpp::NumericMatrix& precision,
                   double aux_rate)
    : p_(p), aux_(aux), totals_(std::move(totals)), coef_flat_(location.size() == 0),
      location_(location.begin(), location.end()), centred_(static_cast<std::size_t>(p)),
      aux_rate_(aux_rate) {
    if (!coef_flat_) penalty_.reset(new QuadraticPenalty(precision, true));
}

// The log-likelihood from the kernel's sum at unit scale and u, the log of
// the auxiliary parameter, with every term that depends on u and the
// coefficients (those of y alone are left out).
double GlmJoint::aux_log_likelihood(double sum, double u) const {
    switch (aux_) {
    case AuxParameter::none:
        return sum;
    case AuxParameter::sigma:
        // sum = -sum w r^2 / 2.
        return sum * std::exp(-2.0 * u) - totals_.weight_sum * u;
    case AuxParameter::shape: {
        // sum = -sum w (eta + y exp(-eta)); the density is
        // k log k - lgamma(k) + (k - 1) log y - k (eta + y exp(-eta)).
        const double k = std::exp(u);
        return totals_.weight_sum * (k * u - std::lgamma(k)) + k * totals_.weighted_log_y +
               k * sum;
    }
    case AuxParameter::theta: {
        // sum holds y eta - (theta + y) log(1 + mu / theta); the density
        // adds lgamma(y + theta) - lgamma(theta) - y log(theta).
        const double theta = std::exp(u);
        double lg = 0.0;
        for (std::size_t j = 0; j < totals_.distinct_y.size(); ++j) {
            lg += totals_.distinct_weight[j] * std::lgamma(totals_.distinct_y[j] + theta);
        }
        return sum + lg - totals_.weight_sum * std::lgamma(theta) - totals_.weighted_y * u;
    }
    }
    return R_NaN;
}

double GlmJoint::operator()(double sum, const double* x) {
    double q = 0.0;
    if (!coef_flat_) {
        for (int j = 0; j < p_; ++j) centred_[j] = x[j] - location_[j];
        q = (*penalty_)(centred_.data());
    }
    if (aux_ == AuxParameter::none) return penalised(sum, q, 1.0);
    // The chain moves on u = log a: the density of u is that of a times
    // the Jacobian a.
    const double u = x[p_];
    return penalised(aux_log_likelihood(sum, u) + u - aux_rate_ * std::exp(u), q, 1.0);
}

GlmLogPosterior::GlmLogPosterior(const Model& model, GlmJoint joint, int max_batch, int threads)
    : model_(model), joint_(std::move(joint)), threads_(threads),
      likelihood_(model, max_batch, threads), sums_(static_cast<std::size_t>(max_batch)),
      beta_(static_cast<std::size_t>(model.p()) * 2 * static_cast<std::size_t>(max_batch)),
      u_(static_cast<std::size_t>(max_batch)) {}

const double* GlmLogPosterior::split(const double* B, int K, int theta_columns) {
    const std::size_t p = static_cast<std::size_t>(joint_.p());
    const std::size_t d = static_cast<std::size_t>(joint_.dim());
    for (int k = 0; k < K; ++k) {
        std::copy(B + k * d, B + k * d + p, beta_.begin() + k * p);
    }
    if (!joint_.theta_per_vector()) return nullptr;
    for (int k = 0; k < theta_columns; ++k) u_[k] = B[k * d + p];
    return u_.data();
}

void GlmLogPosterior::evaluate(const double* B, int K, double* lp) {
    const double* log_theta = split(B, K, K);
    likelihood_.evaluate_sums(beta_.data(), K, sums_.data(), log_theta);
    const std::size_t d = static_cast<std::size_t>(joint_.dim());
    for (int k = 0; k < K; ++k) lp[k] = joint_(sums_[k].value(), B + k * d);
}

int GlmLogPosterior::start_walk(int batch) {
    const int pairs = PredictorState::batch_within_cap(model_.n(), model_.p(), batch);
    walk_.reset();
    if (pairs >= 1) walk_.reset(new PredictorState(model_, pairs, threads_, 0, model_.n()));
    return pairs;
}

double GlmLogPosterior::rebuild(const double* x) {
    morvane::ExactSum sum;
    walk_->rebuild(x, sum, log_theta_of(x));
    return joint_(sum.value(), x);
}

void GlmLogPosterior::evaluate_pairs(const double* TS, int K, double* lp) {
    // The t proposals and the walk steps alike lose their u; only the t
    // proposals' is a theta (a step's is an increment).
    const double* log_theta = split(TS, 2 * K, K);
    walk_->evaluate_batch(beta_.data(), K, sums_.data(), log_theta);
    const std::size_t d = static_cast<std::size_t>(joint_.dim());
    for (int k = 0; k < K; ++k) lp[k] = joint_(sums_[k].value(), TS + k * d);
}

double GlmLogPosterior::walk(int k, const double* proposal) {
    morvane::ExactSum sum;
    walk_->walk(k, sum, log_theta_of(proposal));
    return joint_(sum.value(), proposal);
}

GlmTotalsPart glm_totals_part(const double* y, const double* w, R_xlen_t n, AuxParameter aux) {
    constexpr int state_size = morvane::ExactSum::state_size;
    morvane::ExactSum sums[3];
    std::vector<std::pair<double, double>> by_value;
    for (R_xlen_t i = 0; i < n; ++i) {
        // A zero-weight observation takes no part: its y may be anything.
        if (w[i] == 0.0) continue;
        sums[0].add(w[i]);
        sums[1].add(w[i] * y[i]);
        if (aux == AuxParameter::shape) sums[2].add(w[i] * std::log(y[i]));
        if (aux == AuxParameter::theta) by_value.emplace_back(y[i], w[i]);
    }
    GlmTotalsPart part;
    part.sums.resize(3 * state_size);
    for (int j = 0; j < 3; ++j) sums[j].write_state(part.sums.data() + j * state_size);
    std::sort(by_value.begin(), by_value.end());
    for (std::size_t i = 0; i < by_value.size();) {
        morvane::ExactSum weight;
        const double value = by_value[i].first;
        for (; i < by_value.size() && by_value[i].first == value; ++i) {
            weight.add(by_value[i].second);
        }
        part.values.push_back(value);
        part.weights.resize(part.weights.size() + state_size);
        weight.write_state(part.weights.data() + part.weights.size() - state_size);
    }
    return part;
}
