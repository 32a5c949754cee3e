// The built-in families, one row each, and the one place where a family
// code becomes its term. Adding a family is its term in terms.h (with, for
// speed, a vector kernel in fast_terms.h), its code, row and case here, and
// its record in R/families.R, whose names and codes a test checks against
// these.
#pragma once

#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "terms.h"

// The codes index family_table.
enum class LikelihoodFamily : std::int32_t {
    gaussian = 0,
    poisson = 1,
    binomial = 2,
    gamma = 3,
    nb = 4
};

constexpr int likelihood_family_count = 5;

// The auxiliary parameter that the glm sampler may sample, the last element
// of its parameter vector being its log; none for a vector of coefficients.
enum class AuxParameter { none, sigma, shape, theta };

struct FamilyRow {
    const char* name;
    // Has a size theta (its term's second parameter), fixed or sampled.
    bool theta;
    // Its responses must be counts: whole numbers, not negative.
    bool counts;
    // What the glm sampler samples; a family with a theta may also hold it
    // fixed (none).
    AuxParameter aux;
};

extern const FamilyRow family_table[likelihood_family_count];

inline const FamilyRow& family_row(LikelihoodFamily family) {
    return family_table[static_cast<int>(family)];
}

// Exact, case-sensitive lookup of a family name; stops with
// "Unsupported sampling likelihood." for anything else.
LikelihoodFamily parse_likelihood_family(const std::string& name);

namespace family_terms {

// The one place where a family code becomes its term: f(term) is called with
// the family's term object, and its result returned. Both likelihood passes
// go through here, so they cannot form a family's term differently.
template <typename F>
decltype(auto) with_family_term(LikelihoodFamily family, double scale, double theta, F&& f) {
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
    }
    // Only parse_likelihood_family makes codes, so this is a broken build,
    // not a user's mistake; never guess a family.
    Rcpp::stop("Unsupported sampling likelihood.");
}

}  // namespace family_terms
