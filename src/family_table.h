// The built-in families, one row each, and the one place where a family
// code becomes its term. Adding a family is its term in terms.h (with, for
// speed, a vector kernel in fast_terms.h), its code, row and case here, and
// its record in R/families.R, whose names and codes a test checks against
// these.
//
// The first five (gaussian to nb) are the families of the reference
// routines (sampling_likelihood_cpp, sampling_mh_cpp), which
// parse_likelihood_family keeps to. The later rows are the families whose
// parameters mgcv estimates; the package's own routines (the blocked
// sampler, the pilot, the pieces of the mode search) find them with
// parse_family_name, and take their parameters as the vector `theta`.
// After them come the families under links other than the one their
// reference row has, one row per family and link, named family_link (the
// inverse gaussian's own link, 1/mu^2, is plain "inverse_gaussian"); they
// have no parameters besides the scale, and a glm sampler's auxiliary
// parameter as their family has.
#pragma once

#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "terms.h"

// The codes index family_table.
enum class LikelihoodFamily : std::int32_t {
    gaussian = 0,
    poisson = 1,
    binomial = 2,
    gamma = 3,
    nb = 4,
    tweedie = 5,
    beta = 6,
    scat = 7,
    zip = 8,
    ocat = 9,
    // The reference families and the inverse gaussian under their other
    // links (terms.h's LinkedTerm and BinomialLinkedTerm).
    binomial_probit = 10,
    binomial_cloglog = 11,
    binomial_cauchit = 12,
    binomial_log = 13,
    poisson_identity = 14,
    poisson_sqrt = 15,
    gaussian_log = 16,
    gaussian_inverse = 17,
    gamma_inverse = 18,
    gamma_identity = 19,
    inverse_gaussian = 20,
    inverse_gaussian_log = 21,
    inverse_gaussian_identity = 22,
    inverse_gaussian_inverse = 23,
    nb_identity = 24,
    nb_sqrt = 25
};

constexpr int likelihood_family_count = 26;
// The families of the reference routines: codes 0 to 4.
constexpr int reference_family_count = 5;

// The auxiliary parameter that the glm sampler may sample, the last element
// of its parameter vector being its log; none for a vector of coefficients.
// lambda is the inverse gaussian's shape, the reciprocal of its dispersion.
enum class AuxParameter { none, sigma, shape, theta, lambda };

struct FamilyRow {
    const char* name;
    // Has a size theta (its term's second parameter), fixed or sampled.
    bool theta;
    // Its responses must be counts: whole numbers, not negative.
    bool counts;
    // What the glm sampler samples; a family with a theta may also hold it
    // fixed (none).
    AuxParameter aux;
    // How many parameters its `theta` vector holds: 0 for the five reference
    // families (whose theta is one number, a size or unused), -1 for "at
    // least one" (the cut points of ordered categories).
    int parameters;
};

// A family's parameters as its term takes them: the scale, the size theta
// of the reference families, and the `theta` vector of the later ones with
// what is derived from it once per model (family_parameter_values()).
struct FamilyParameters {
    double scale;
    double theta;
    const double* values;
    int count;
};

extern const FamilyRow family_table[likelihood_family_count];

inline const FamilyRow& family_row(LikelihoodFamily family) {
    return family_table[static_cast<int>(family)];
}

// Exact, case-sensitive lookup of a family name; stops with
// "Unsupported sampling likelihood." for anything else.
LikelihoodFamily parse_likelihood_family(const std::string& name);

// The same lookup over every row of the table.
LikelihoodFamily parse_family_name(const std::string& name);

// The values a family's term reads, from its `theta` vector: the vector
// itself, and for ordered categories the log width log(1 - exp(c_(k-1) -
// c_k)) of every category after the cut points (0 for the first and the
// last, which have one cut point only). Empty for the reference families.
std::vector<double> family_parameter_values(LikelihoodFamily family, const double* theta,
                                            int count);

// Why `theta` (count values) cannot be the parameters of the family, or ""
// when it can: the count, and the range of every value.
std::string family_parameters_problem(LikelihoodFamily family, const double* theta, int count);

// What the family's responses must be when y (of a non-zero weight) is not;
// count is the length of `theta`; nullptr when y is within.
const char* family_response_problem(LikelihoodFamily family, double y, int count);

namespace family_terms {

// The one place where a family code becomes its term: f(term) is called with
// the family's term object, and its result returned. Both likelihood passes
// go through here, so they cannot form a family's term differently.
template <typename F>
decltype(auto) with_family_term(LikelihoodFamily family, const FamilyParameters& par, F&& f) {
    const double scale = par.scale;
    const double theta = par.theta;
    const double* v = par.values;
    switch (family) {
    case LikelihoodFamily::gaussian:
        return std::forward<F>(f)(GaussianTerm{scale});
    case LikelihoodFamily::poisson:
        return std::forward<F>(f)(PoissonTerm{scale});
    case LikelihoodFamily::binomial:
        return std::forward<F>(f)(BinomialTerm{scale});
    case LikelihoodFamily::gamma:
        return std::forward<F>(f)(GammaTerm{scale});
    case LikelihoodFamily::nb:
        return std::forward<F>(f)(NegativeBinomialTerm{scale, theta, std::log(theta)});
    case LikelihoodFamily::tweedie:
        return std::forward<F>(f)(TweedieTerm(scale, v[0]));
    case LikelihoodFamily::beta:
        return std::forward<F>(f)(BetaTerm{scale, v[0]});
    case LikelihoodFamily::scat:
        return std::forward<F>(f)(ScaledTTerm(scale, v[0], v[1]));
    case LikelihoodFamily::zip:
        return std::forward<F>(f)(ZeroInflatedPoissonTerm{scale, v[0], v[1]});
    case LikelihoodFamily::ocat: {
        // count holds the R - 1 cut points and then the R widths.
        const int categories = (par.count + 1) / 2;
        return std::forward<F>(f)(
            OrderedCategoricalTerm{scale, v, v + (categories - 1), categories});
    }
    case LikelihoodFamily::binomial_probit:
        return std::forward<F>(f)(BinomialLinkedTerm<ProbitLink>{scale});
    case LikelihoodFamily::binomial_cloglog:
        return std::forward<F>(f)(BinomialLinkedTerm<CloglogLink>{scale});
    case LikelihoodFamily::binomial_cauchit:
        return std::forward<F>(f)(BinomialLinkedTerm<CauchitLink>{scale});
    case LikelihoodFamily::binomial_log:
        return std::forward<F>(f)(BinomialLinkedTerm<BinomialLogLink>{scale});
    case LikelihoodFamily::poisson_identity:
        return std::forward<F>(f)(LinkedTerm<PoissonMean, IdentityLink>{scale});
    case LikelihoodFamily::poisson_sqrt:
        return std::forward<F>(f)(LinkedTerm<PoissonMean, SqrtLink>{scale});
    case LikelihoodFamily::gaussian_log:
        return std::forward<F>(f)(LinkedTerm<GaussianMean, LogLink>{scale});
    case LikelihoodFamily::gaussian_inverse:
        return std::forward<F>(f)(LinkedTerm<GaussianMean, InverseLink>{scale});
    case LikelihoodFamily::gamma_inverse:
        return std::forward<F>(f)(LinkedTerm<GammaMean, InverseLink>{scale});
    case LikelihoodFamily::gamma_identity:
        return std::forward<F>(f)(LinkedTerm<GammaMean, IdentityLink>{scale});
    case LikelihoodFamily::inverse_gaussian:
        return std::forward<F>(f)(LinkedTerm<InverseGaussianMean, InverseSquareLink>{scale});
    case LikelihoodFamily::inverse_gaussian_log:
        return std::forward<F>(f)(LinkedTerm<InverseGaussianMean, LogLink>{scale});
    case LikelihoodFamily::inverse_gaussian_identity:
        return std::forward<F>(f)(LinkedTerm<InverseGaussianMean, IdentityLink>{scale});
    case LikelihoodFamily::inverse_gaussian_inverse:
        return std::forward<F>(f)(LinkedTerm<InverseGaussianMean, InverseLink>{scale});
    case LikelihoodFamily::nb_identity:
        return std::forward<F>(f)(
            NegativeBinomialLinkedTerm<IdentityLink>{scale, theta, std::log(theta)});
    case LikelihoodFamily::nb_sqrt:
        return std::forward<F>(f)(
            NegativeBinomialLinkedTerm<SqrtLink>{scale, theta, std::log(theta)});
    }
    // Only parse_likelihood_family and parse_family_name make codes, so this
    // is a broken build, not a user's mistake; never guess a family.
    Rcpp::stop("Unsupported sampling likelihood.");
}

// The reference families' form, with a size theta at most.
template <typename F>
decltype(auto) with_family_term(LikelihoodFamily family, double scale, double theta, F&& f) {
    return with_family_term(family, FamilyParameters{scale, theta, nullptr, 0},
                            std::forward<F>(f));
}

}  // namespace family_terms
