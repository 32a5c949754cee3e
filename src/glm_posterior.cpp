#include "glm_posterior.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "numeric.h"
#include "product.h"
#include "terms.h"

namespace {

using namespace family_terms;

// Rows per block of linear predictors: about 128 KB of them, as in the
// blocked pass of the fixed-scale sampler.
constexpr int block_elements = 16384;
constexpr int min_block_rows = 512;

inline double finite_or_neg_inf(double x) { return is_finite_double(x) ? x : R_NegInf; }

}  // namespace

JointGlmPosterior::JointGlmPosterior(const GlmData& data, GlmPriors priors, AuxParameter aux,
                                     int max_batch)
    : data_(data), priors_(std::move(priors)), aux_(aux),
      dim_(data.p + (aux == AuxParameter::none ? 0 : 1)),
      rows_(std::max(min_block_rows, block_elements / std::max(1, max_batch))),
      weight_sum_(0.0), weighted_log_y_(0.0), weighted_y_(0.0),
      beta_(static_cast<std::size_t>(data.p) * max_batch),
      eta_(static_cast<std::size_t>(rows_) * max_batch), sums_(max_batch),
      centred_(data.p), product_(data.p) {
    std::map<double, double> by_value;
    for (R_xlen_t i = 0; i < data_.n; ++i) {
        const double w = data_.weights[i];
        if (w == 0.0) continue;
        weight_sum_ += w;
        weighted_y_ += w * data_.y[i];
        if (aux_ == AuxParameter::shape) weighted_log_y_ += w * std::log(data_.y[i]);
        if (aux_ == AuxParameter::theta) by_value[data_.y[i]] += w;
    }
    for (const auto& vw : by_value) {
        distinct_y_.push_back(vw.first);
        distinct_weight_.push_back(vw.second);
    }
}

// Adds each observation's weighted term, as the fixed-scale kernel forms it
// with scale 1, into sums_[k], in observation order. term_for(k) gives the
// term of vector k (the negative binomial's depends on its theta).
template <typename TermFor>
void JointGlmPosterior::add_terms(const TermFor& term_for, int K) {
    const R_xlen_t n = data_.n;
    const int p = data_.p;
    std::fill(sums_.begin(), sums_.begin() + K, 0.0);
    double unused = 0.0;
    for (R_xlen_t i0 = 0; i0 < n; i0 += rows_) {
        const int m = static_cast<int>(std::min<R_xlen_t>(rows_, n - i0));
        block_product(data_.X, n, p, i0, m, beta_.data(), K, eta_.data(), m);
        const double* y = data_.y + i0;
        const double* w = data_.weights + i0;
        const double* off = data_.offset + i0;
        for (int k = 0; k < K; ++k) {
            const auto term = term_for(k);
            const double* e = eta_.data() + static_cast<std::size_t>(k) * m;
            double acc = sums_[k];
            for (int r = 0; r < m; ++r) {
                if (w[r] == 0.0) continue;
                acc += term.template eval<false>(y[r], e[r] + off[r], unused) * w[r];
            }
            sums_[k] = acc;
        }
    }
}

// The log-likelihood from the kernel's sum at unit scale and u, the log of
// the auxiliary parameter, with every term that depends on u and the
// coefficients (those of y alone are left out).
double JointGlmPosterior::aux_log_likelihood(double sum, double u) const {
    switch (aux_) {
    case AuxParameter::none:
        return sum;
    case AuxParameter::sigma:
        // sum = -sum w r^2 / 2.
        return sum * std::exp(-2.0 * u) - weight_sum_ * u;
    case AuxParameter::shape: {
        // sum = -sum w (eta + y exp(-eta)); the density is
        // k log k - lgamma(k) + (k - 1) log y - k (eta + y exp(-eta)).
        const double k = std::exp(u);
        return weight_sum_ * (k * u - std::lgamma(k)) + k * weighted_log_y_ + k * sum;
    }
    case AuxParameter::theta: {
        // sum holds y eta - (theta + y) log(1 + mu / theta); the density
        // adds lgamma(y + theta) - lgamma(theta) - y log(theta).
        const double theta = std::exp(u);
        double lg = 0.0;
        for (std::size_t j = 0; j < distinct_y_.size(); ++j) {
            lg += distinct_weight_[j] * std::lgamma(distinct_y_[j] + theta);
        }
        return sum + lg - weight_sum_ * std::lgamma(theta) - weighted_y_ * u;
    }
    }
    return R_NaN;
}

double JointGlmPosterior::coef_log_prior(const double* beta) {
    if (priors_.coef_flat) return 0.0;
    const int p = data_.p;
    for (int j = 0; j < p; ++j) centred_[j] = beta[j] - priors_.location[j];
    double q = 0.0;
    for (int j = 0; j < p; ++j) {
        const double* column = priors_.precision.data() + static_cast<std::size_t>(j) * p;
        double s = 0.0;
        for (int i = 0; i < p; ++i) s += column[i] * centred_[i];
        q += s * centred_[j];
    }
    return -0.5 * q;
}

void JointGlmPosterior::evaluate(const double* B, int K, double* lp) {
    const int p = data_.p;
    const std::size_t d = static_cast<std::size_t>(dim_);
    for (int k = 0; k < K; ++k) {
        std::copy(B + k * d, B + k * d + p, beta_.begin() + static_cast<std::size_t>(k) * p);
    }
    switch (data_.family) {
    case LikelihoodFamily::gaussian:
        add_terms([](int) { return GaussianTerm{1.0}; }, K);
        break;
    case LikelihoodFamily::poisson:
        add_terms([](int) { return PoissonTerm{1.0}; }, K);
        break;
    case LikelihoodFamily::binomial:
        add_terms([](int) { return BinomialTerm{1.0}; }, K);
        break;
    case LikelihoodFamily::gamma:
        add_terms([](int) { return GammaTerm{1.0}; }, K);
        break;
    case LikelihoodFamily::nb:
        if (aux_ == AuxParameter::theta) {
            add_terms(
                [&](int k) {
                    const double u = B[k * d + p];
                    return NegativeBinomialTerm{1.0, std::exp(u), u};
                },
                K);
        } else {
            const double theta = data_.theta;
            add_terms([&](int) { return NegativeBinomialTerm{1.0, theta, std::log(theta)}; },
                      K);
        }
        break;
    }
    for (int k = 0; k < K; ++k) {
        const double* x = B + k * d;
        double value = coef_log_prior(x);
        if (aux_ != AuxParameter::none) {
            const double u = x[p];
            // The chain moves on u = log a: the density of u is that of a
            // times the Jacobian a.
            value += aux_log_likelihood(sums_[k], u) + u - priors_.aux_rate * std::exp(u);
        } else {
            value += sums_[k];
        }
        lp[k] = finite_or_neg_inf(value);
    }
}
