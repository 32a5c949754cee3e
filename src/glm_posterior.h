// The joint log posterior of the coefficients and the log of a family's
// auxiliary parameter (gaussian sigma, gamma shape, negative binomial
// theta), under a normal prior on the coefficients, for several parameter
// vectors in one pass over the data.
#pragma once

#include <Rcpp.h>

#include <vector>

#include "likelihood.h"

// Which auxiliary parameter the last element of a parameter vector is the
// log of; none when the vector holds coefficients only.
enum class AuxParameter { none, sigma, shape, theta };

// The model's data, read in place. The weights multiply every observation's
// log density (frequency weights); for the binomial y is the proportion and
// the weight the number of trials.
struct GlmData {
    const double* X;
    R_xlen_t n;
    int p;
    const double* y;
    const double* weights;
    const double* offset;
    LikelihoodFamily family;
    double theta;  // the negative binomial size when it is not sampled
};

// -(beta - location)' precision (beta - location) / 2 when informative,
// nothing when flat; and on the auxiliary parameter a an exponential
// density of the given rate, or a flat one for rate 0.
struct GlmPriors {
    bool coef_flat;
    std::vector<double> location;   // p
    std::vector<double> precision;  // p x p, column-major
    double aux_rate;
};

// Its random walk moves the auxiliary parameter with the coefficients, and
// its terms come from its own pass (add_terms), not the built-in families'
// column kernels, so it keeps the walk by passes (run_chain_walk_passes):
// keeping its predictors would need PredictorState's protocol over these
// terms as well, which it does not have yet.
class JointGlmPosterior {
public:
    JointGlmPosterior(const GlmData& data, GlmPriors priors, AuxParameter aux, int max_batch);

    // Elements per parameter vector: p, plus one for the auxiliary.
    int dim() const { return dim_; }

    // lp[k] for column k of the dim x K matrix B, 1 <= K <= max_batch:
    // finite, or R_NegInf. Every value is the same double whatever K is.
    void evaluate(const double* B, int K, double* lp);

    double operator()(const double* x) {
        double lp = 0.0;
        evaluate(x, 1, &lp);
        return lp;
    }

private:
    template <typename TermFor>
    void add_terms(const TermFor& term_for, int K);
    double aux_log_likelihood(double sum, double u) const;
    double coef_log_prior(const double* beta);

    GlmData data_;
    GlmPriors priors_;
    AuxParameter aux_;
    int dim_;
    int rows_;
    // Observation totals that the auxiliary's terms need: the weight sum,
    // the weighted sums of log y and y, and for a sampled theta the weight
    // of each distinct response value, so that sum w lgamma(y + theta)
    // costs one lgamma per distinct value instead of one per observation.
    double weight_sum_;
    double weighted_log_y_;
    double weighted_y_;
    std::vector<double> distinct_y_;
    std::vector<double> distinct_weight_;
    // Scratch, sized once for max_batch vectors.
    std::vector<double> beta_;
    std::vector<double> eta_;
    std::vector<double> sums_;
    std::vector<double> centred_;
    std::vector<double> product_;
};
