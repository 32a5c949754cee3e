// The rows of the built-in families' table (family_table.h), in the order
// of their codes.
#include "family_table.h"

#include <cmath>

#include "numeric.h"

// Holds one row per built-in family, and turns family names into codes, parameter vectors into
// what the terms read, and bad parameters or responses into messages. A row's position is its
// code: lookup() casts the index it finds to LikelihoodFamily, and family_row() indexes back with
// it, so a row out of step with the enum would silently give a family another's properties. The
// functions share only this constant table. family_parameter_values() does no checking, so its
// input has to satisfy family_parameters_problem() beforehand.
const FamilyRow family_table[likelihood_family_count] = {
    // name, theta, counts, the glm sampler's auxiliary parameter, parameters
    {"gaussian", false, false, AuxParameter::sigma, 0},
    {"poisson", false, true, AuxParameter::none, 0},
    {"binomial", false, false, AuxParameter::none, 0},
    {"gamma", false, false, AuxParameter::shape, 0},
    {"nb", true, true, AuxParameter::theta, 0},
    // power p
    {"tweedie", false, false, AuxParameter::none, 1},
    // precision phi
    {"beta", false, false, AuxParameter::none, 1},
    // degrees of freedom nu, scale sigma
    {"scat", false, false, AuxParameter::none, 2},
    // theta1, slope b + exp(theta2)
    {"zip", false, true, AuxParameter::none, 2},
    // the cut points, increasing
    {"ocat", false, false, AuxParameter::none, -1},
    {"binomial_probit", false, false, AuxParameter::none, 0},
    {"binomial_cloglog", false, false, AuxParameter::none, 0},
    {"binomial_cauchit", false, false, AuxParameter::none, 0},
    {"binomial_log", false, false, AuxParameter::none, 0},
    {"poisson_identity", false, true, AuxParameter::none, 0},
    {"poisson_sqrt", false, true, AuxParameter::none, 0},
    {"gaussian_log", false, false, AuxParameter::sigma, 0},
    {"gaussian_inverse", false, false, AuxParameter::sigma, 0},
    {"gamma_inverse", false, false, AuxParameter::shape, 0},
    {"gamma_identity", false, false, AuxParameter::shape, 0},
    {"inverse_gaussian", false, false, AuxParameter::lambda, 0},
    {"inverse_gaussian_log", false, false, AuxParameter::lambda, 0},
    {"inverse_gaussian_identity", false, false, AuxParameter::lambda, 0},
    {"inverse_gaussian_inverse", false, false, AuxParameter::lambda, 0},
    {"nb_identity", true, true, AuxParameter::theta, 0},
    {"nb_sqrt", true, true, AuxParameter::theta, 0}};

namespace {

// Scans the first `count` rows only, so the caller's bound decides which families exist for it:
// with 5, "tweedie" (code 5) is never reached and stops as unsupported.
LikelihoodFamily lookup(const std::string& name, int count) {
    for (int code = 0; code < count; ++code) {
        if (name == family_table[code].name) return static_cast<LikelihoodFamily>(code);
    }
    Rcpp::stop("Unsupported sampling likelihood.");
}

}  // namespace

LikelihoodFamily parse_likelihood_family(const std::string& name) {
    return lookup(name, reference_family_count);
}

LikelihoodFamily parse_family_name(const std::string& name) {
    return lookup(name, likelihood_family_count);
}

// For three cut points, ordered categories give 3 + 4 = 7 values: the cuts, a zero, two log widths
// and a zero. with_family_term() recovers the 4 categories as (7 + 1) / 2, so this layout and that
// formula must change together.
std::vector<double> family_parameter_values(LikelihoodFamily family, const double* theta,
                                            int count) {
    if (family_row(family).parameters == 0) return {};
    std::vector<double> v(theta, theta + count);
    if (family == LikelihoodFamily::ocat) {
        const int categories = count + 1;
        v.push_back(0.0);
        for (int k = 2; k < categories; ++k) {
            // Cut points -1 and 0 give log(1 - exp(-1)), about -0.459. expm1 keeps the digits that
            // 1 - exp() would lose when neighbouring cuts are close; equal cuts would give -Inf
            // and decreasing ones NaN.
            v.push_back(std::log(-std::expm1(theta[k - 2] - theta[k - 1])));
        }
        v.push_back(0.0);
    }
    return v;
}

std::string family_parameters_problem(LikelihoodFamily family, const double* theta,
                                      int count) {
    const FamilyRow& row = family_row(family);
    if (row.parameters == 0) return "";
    // The count is settled before any element is read, since the cases below index theta[0] and
    // theta[1] directly.
    if (row.parameters > 0 ? count != row.parameters : count < 1) {
        return tfm::format("`theta` must hold %s of family \"%s\"; it holds %d.",
                           row.parameters == 1   ? std::string("one parameter")
                           : row.parameters > 1 ? std::to_string(row.parameters) + " parameters"
                                                : std::string("at least one parameter"),
                           row.name, count);
    }
    for (int j = 0; j < count; ++j) {
        if (!is_finite_double(theta[j])) return "`theta` must be finite.";
    }
    switch (family) {
    case LikelihoodFamily::tweedie:
        if (!(theta[0] > 1.0 && theta[0] < 2.0)) {
            return tfm::format("the Tweedie power must lie strictly between 1 and 2, not %g.",
                               theta[0]);
        }
        break;
    case LikelihoodFamily::beta:
        if (!(theta[0] > 0.0)) return "the beta precision phi must be positive.";
        break;
    case LikelihoodFamily::scat:
        if (!(theta[0] > 0.0 && theta[1] > 0.0)) {
            return "the scaled t's degrees of freedom and scale must be positive.";
        }
        break;
    case LikelihoodFamily::zip:
        // This is the slope itself, already b + exp(theta2), hence the positive range; theta1 may
        // be any finite number.
        if (!(theta[1] > 0.0)) return "the zero-inflated Poisson's slope must be positive.";
        break;
    case LikelihoodFamily::ocat:
        for (int j = 1; j < count; ++j) {
            // Strict increase keeps every inner category's width above zero, so its logarithm
            // stays finite. A single cut point passes without a comparison.
            if (!(theta[j] > theta[j - 1])) return "the cut points must increase.";
        }
        break;
    default:
        break;
    }
    return "";
}

// Returns a phrase naming what is required, for the caller to build a message around. NaN fails
// every comparison, so the three families checked here reject it.
const char* family_response_problem(LikelihoodFamily family, double y, int count) {
    switch (family) {
    case LikelihoodFamily::tweedie:
        return y >= 0.0 && is_finite_double(y) ? nullptr : "values not negative";
    case LikelihoodFamily::beta:
        return y > 0.0 && y < 1.0 ? nullptr : "values strictly between 0 and 1";
    case LikelihoodFamily::ocat:
        // `count` is the number of cut points, not the length of the expanded vector: 3 cuts allow
        // 1 to 4, and 2.5 fails the floor test.
        return y >= 1.0 && y <= count + 1 && y == std::floor(y) ? nullptr
                                                                 : "categories 1, 2, ..., R";
    default:
        return nullptr;
    }
}
