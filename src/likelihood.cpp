#include "likelihood.h"

#include <algorithm>
#include <cmath>

#include "blas.h"
#include "numeric.h"
#include "protect.h"

namespace {

using namespace family_terms;

// One pass in observation order with a single accumulator, so the sum is
// reproducible bit for bit. A zero weight skips the observation entirely:
// its y and offset may hold anything, NaN included. The score is optional
// because the sampler needs only the value, and for the cheap families its
// division costs as much as the term itself.
template <bool WithScore, typename Term>
double accumulate_terms(R_xlen_t n, const double* eta, const double* y, const double* weights,
                        const double* offset, double* score, const Term& term) {
    double ll = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) {
        const double w = weights[i];
        if (w == 0.0) {
            if (WithScore) score[i] = 0.0;
            continue;
        }
        const double e = eta[i] + offset[i];
        double s = 0.0;
        const double t = term.template eval<WithScore>(y[i], e, s);
        ll += t * w;
        if (WithScore) score[i] = s * w;
    }
    return ll;
}

template <bool WithScore>
double sum_family_terms(LikelihoodFamily family, R_xlen_t n, const double* eta, const double* y,
                        const double* weights, const double* offset, double* score,
                        const FamilyParameters& par) {
    return with_family_term(family, par, [&](const auto& term) {
        return accumulate_terms<WithScore>(n, eta, y, weights, offset, score, term);
    });
}

}  // namespace

Model::Model(const Design& X, const Rcpp::NumericVector& y,
             const Rcpp::NumericVector& weights, const Rcpp::NumericVector& offset,
             LikelihoodFamily family, double scale, double theta,
             const Rcpp::NumericVector& parameters)
    : X_(X), y_(y), weights_(weights), offset_(offset), family_(family), scale_(scale),
      theta_(theta),
      values_(family_parameter_values(family, parameters.begin(),
                                      static_cast<int>(parameters.size()))) {}

// A dense matrix goes to the BLAS, as it always has; a sparse one sums each
// row in column order, which is the order of the reference BLAS's dgemv.
void Model::linear_predictor(const double* beta, double* eta) {
    if (X_.sparse()) {
        sparse_pass_.prepare(beta, p(), 1);
        sparse_block_product(X_.columns(), sparse_pass_, 0, n(), eta, n());
    } else {
        matvec(X_.dense().begin(), n(), p(), beta, eta);
    }
}

double* Model::predictor() {
    if (eta_.size() != n()) eta_ = zero_vector(n());
    return eta_.begin();
}

double Model::sum_terms(const double* eta, double* score) const {
    const R_xlen_t n = this->n();
    const double ll =
        score == nullptr
            ? sum_family_terms<false>(family_, n, eta, y_.begin(), weights_.begin(),
                                      offset_.begin(), nullptr, parameters())
            : sum_family_terms<true>(family_, n, eta, y_.begin(), weights_.begin(),
                                     offset_.begin(), score, parameters());
    return is_finite_double(ll) ? ll : R_NegInf;
}

double Model::log_likelihood(const Rcpp::NumericVector& beta) {
    if (n() < 1) return 0.0;
    double* eta = predictor();
    linear_predictor(beta.begin(), eta);
    return sum_terms(eta, nullptr);
}

double Model::log_likelihood_and_score(const Rcpp::NumericVector& beta,
                                       Rcpp::NumericVector& score) {
    if (n() < 1) return 0.0;
    double* eta = predictor();
    linear_predictor(beta.begin(), eta);
    return sum_terms(eta, score.begin());
}
