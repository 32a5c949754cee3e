#include "glm_posterior.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "convert.h"
#include "limits.h"
#include "numeric.h"

void invalid_glm_inputs() { Rcpp::stop("Invalid compiled glm sampler inputs."); }

int glm_threads_arg(SEXP threads) {
    const int value = whole_arg(threads, "threads");
    if (!(value >= 1 && value <= morvane::max_threads)) invalid_glm_inputs();
    return value;
}

GlmDataArgs glm_data_args(SEXP X, SEXP y, SEXP weights, SEXP offset, SEXP location,
                          SEXP precision, SEXP coef_priors) {
    GlmDataArgs in{};
    const Rcpp::NumericVector priors = numeric_vector_arg(coef_priors);
    in.precision = numeric_matrix_arg(precision);
    in.location = numeric_vector_arg(location);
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
    in.priors = prior_terms_arg(priors, p);
    return in;
}

AuxParameter parse_aux_parameter(const std::string& name) {
    if (name == "none") return AuxParameter::none;
    if (name == "sigma") return AuxParameter::sigma;
    if (name == "shape") return AuxParameter::shape;
    if (name == "reciprocal_dispersion") return AuxParameter::theta;
    if (name == "lambda") return AuxParameter::lambda;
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

namespace {

bool coefficient_kind(double code) {
    return code == static_cast<double>(PriorKind::student_t) ||
           code == static_cast<double>(PriorKind::laplace) ||
           code == static_cast<double>(PriorKind::smooth_laplace) ||
           code == static_cast<double>(PriorKind::lasso);
}

bool aux_kind(double code) {
    return code == static_cast<double>(PriorKind::flat) ||
           code == static_cast<double>(PriorKind::exponential) ||
           code == static_cast<double>(PriorKind::normal) ||
           code == static_cast<double>(PriorKind::student_t);
}

bool positive_finite(double x) { return is_finite_double(x) && x > 0.0; }

// log K_nu(x) for x > 0. R's Bessel function, scaled by exp(x) so that K
// of a large argument does not underflow, overflows for the orders of a
// lasso over many coefficients (nu near their number); there the upward
// recurrence K_(m+1) = K_(m-1) + (2m / x) K_m, stable for K, carries the
// logarithm from the orders nu0 and nu0 + 1, nu0 the fractional part.
double log_bessel_k(double x, double nu) {
    nu = std::fabs(nu);
    const double direct = R::bessel_k(x, nu, 2.0);
    if (nu < 50.0 && is_finite_double(direct) && direct > 0.0) return std::log(direct) - x;
    const double nu0 = nu - std::floor(nu);
    const double k0 = R::bessel_k(x, nu0, 2.0);
    const double k1 = R::bessel_k(x, nu0 + 1.0, 2.0);
    double log_k = std::log(k1) - x;
    double ratio = k1 / k0;  // K_(m + 1) / K_m, from m = nu0
    for (double m = nu0 + 1.0; m < nu - 0.5; m += 1.0) {
        ratio = 1.0 / ratio + 2.0 * m / x;
        log_k += std::log(ratio);
    }
    return log_k;
}

// log of (2T)^(lambda / 2) K_lambda(sqrt(2T)), the density of the lasso
// terms' T with their chi-square scale factor integrated out.
double lasso_log_density(double T, double lambda) {
    // At T = 0 the density is finite only for lambda > 0: its limit
    // Gamma(lambda) 2^(lambda - 1).
    if (T == 0.0) return lambda > 0.0 ? std::lgamma(lambda) + (lambda - 1.0) * M_LN2 : R_PosInf;
    const double x = std::sqrt(2.0 * T);
    return 0.5 * lambda * std::log(2.0 * T) + log_bessel_k(x, lambda);
}

}  // namespace

PriorTerms prior_terms_arg(const Rcpp::NumericVector& v, int p) {
    PriorTerms out;
    out.p = p;
    const R_xlen_t len = v.size();
    if (len == 1) {
        out.aux_rate = v[0];
        if (!(is_finite_double(out.aux_rate) && out.aux_rate >= 0.0)) invalid_glm_inputs();
        return out;
    }
    if (len < 6 || !aux_kind(v[0]) || !(v[4] >= 0.0 && v[4] <= 1e6) || v[5] != p) {
        invalid_glm_inputs();
    }
    const R_xlen_t m = static_cast<R_xlen_t>(v[4]);
    if (static_cast<double>(m) != v[4] || len < 6 + 5 * m) invalid_glm_inputs();
    out.aux_kind = static_cast<PriorKind>(static_cast<int>(v[0]));
    switch (out.aux_kind) {
    case PriorKind::flat:
        break;
    case PriorKind::exponential:
        out.aux_rate = v[1];
        if (!positive_finite(out.aux_rate)) invalid_glm_inputs();
        break;
    default:
        out.aux_location = v[1];
        out.aux_scale = v[2];
        out.aux_df = v[3];
        if (!is_finite_double(out.aux_location) || !positive_finite(out.aux_scale) ||
            (out.aux_kind == PriorKind::student_t && !positive_finite(out.aux_df))) {
            invalid_glm_inputs();
        }
    }
    for (R_xlen_t j = 0; j < m; ++j) {
        const double* t = v.begin() + 6 + 4 * j;
        if (!coefficient_kind(t[0]) || !is_finite_double(t[1]) || !positive_finite(t[2])) {
            invalid_glm_inputs();
        }
        const PriorKind kind = static_cast<PriorKind>(static_cast<int>(t[0]));
        if ((kind == PriorKind::student_t || kind == PriorKind::lasso) && !positive_finite(t[3])) {
            invalid_glm_inputs();
        }
        if (kind == PriorKind::lasso) {
            if (out.lasso_count > 0 && t[3] != out.lasso_df) invalid_glm_inputs();
            out.lasso_df = t[3];
            ++out.lasso_count;
        }
        out.kind.push_back(kind);
        out.location.push_back(t[1]);
        out.scale.push_back(t[2]);
        out.df.push_back(t[3]);
    }
    // Each row as (count, the coefficients' 0-based indices, their values).
    R_xlen_t at = 6 + 4 * m;
    out.row_start.push_back(0);
    for (R_xlen_t j = 0; j < m; ++j) {
        if (at >= len) invalid_glm_inputs();
        const double count = v[at++];
        if (!(count >= 0.0 && count <= p) || count != std::floor(count) ||
            at + 2 * static_cast<R_xlen_t>(count) > len) {
            invalid_glm_inputs();
        }
        const R_xlen_t k = static_cast<R_xlen_t>(count);
        for (R_xlen_t i = 0; i < k; ++i) {
            const double index = v[at + i];
            const double value = v[at + k + i];
            if (!(index >= 0.0 && index < p) || index != std::floor(index) ||
                !is_finite_double(value)) {
                invalid_glm_inputs();
            }
            out.row_index.push_back(static_cast<int>(index));
            out.row_value.push_back(value);
        }
        at += 2 * k;
        out.row_start.push_back(out.row_index.size());
    }
    if (at != len) invalid_glm_inputs();
    return out;
}

GlmJoint::GlmJoint(int p, AuxParameter aux, GlmTotals totals,
                   const Rcpp::NumericVector& location, const Rcpp::NumericMatrix& precision,
                   PriorTerms priors)
    : p_(p), aux_(aux), totals_(std::move(totals)), coef_flat_(location.size() == 0),
      location_(location.begin(), location.end()), centred_(static_cast<std::size_t>(p)),
      priors_(std::move(priors)),
      aux_exponential_(priors_.aux_kind == PriorKind::exponential ||
                       (priors_.aux_kind == PriorKind::flat && priors_.aux_rate == 0.0)),
      has_terms_(priors_.count() > 0) {
    if (priors_.p != p) invalid_glm_inputs();
    if (!coef_flat_) penalty_.reset(new QuadraticPenalty(precision, true));
}

// The log prior of a = exp(u) (without the Jacobian), up to a constant: the
// normal and student_t ones are truncated to a > 0, which changes only
// their constant.
double GlmJoint::aux_log_prior(double u) const {
    const double a = std::exp(u);
    switch (priors_.aux_kind) {
    case PriorKind::exponential:
        return -priors_.aux_rate * a;
    case PriorKind::normal: {
        const double z = (a - priors_.aux_location) / priors_.aux_scale;
        return -0.5 * z * z;
    }
    case PriorKind::student_t: {
        const double z = (a - priors_.aux_location) / priors_.aux_scale;
        const double nu = priors_.aux_df;
        return -0.5 * (nu + 1.0) * std::log1p(z * z / nu);
    }
    default:
        return 0.0;
    }
}

// The log density, up to a constant, of the terms a_j' beta.
double GlmJoint::coefficient_log_prior(const double* beta) const {
    double total = 0.0;
    double lasso_T = 0.0;
    for (int j = 0; j < priors_.count(); ++j) {
        double r = 0.0;
        for (std::size_t i = priors_.row_start[j]; i < priors_.row_start[j + 1]; ++i) {
            r += priors_.row_value[i] * beta[priors_.row_index[i]];
        }
        r -= priors_.location[j];
        const double s = priors_.scale[j];
        switch (priors_.kind[j]) {
        case PriorKind::student_t: {
            const double nu = priors_.df[j];
            const double z = r / s;
            total -= 0.5 * (nu + 1.0) * std::log1p(z * z / nu);
            break;
        }
        case PriorKind::laplace:
            total -= std::fabs(r) / s;
            break;
        case PriorKind::smooth_laplace:
            total -= (std::sqrt(r * r + s * s) - s) / s;
            break;
        case PriorKind::lasso:
            lasso_T += std::fabs(r) / s;
            break;
        default:
            break;
        }
    }
    if (priors_.lasso_count > 0) {
        total += lasso_log_density(lasso_T, 0.5 * priors_.lasso_df - priors_.lasso_count);
    }
    return total;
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
    case AuxParameter::lambda:
        // sum = -sum w (y - mu)^2 / (2 mu^2 y); the density adds
        // log(lambda) / 2.
        return sum * std::exp(u) + 0.5 * totals_.weight_sum * u;
    }
    return R_NaN;
}

double GlmJoint::operator()(double sum, const double* x) {
    double q = 0.0;
    if (!coef_flat_) {
        for (int j = 0; j < p_; ++j) centred_[j] = x[j] - location_[j];
        q = (*penalty_)(centred_.data());
    }
    const double extra = has_terms_ ? coefficient_log_prior(x) : 0.0;
    if (aux_ == AuxParameter::none) {
        return has_terms_ ? penalised(sum + extra, q, 1.0) : penalised(sum, q, 1.0);
    }
    // The chain moves on u = log a: the density of u is that of a times
    // the Jacobian a.
    const double u = x[p_];
    double ll = aux_exponential_
                    ? aux_log_likelihood(sum, u) + u - priors_.aux_rate * std::exp(u)
                    : aux_log_likelihood(sum, u) + u + aux_log_prior(u);
    if (has_terms_) ll += extra;
    return penalised(ll, q, 1.0);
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
