// The rows of the built-in families' table (family_table.h), in the order
// of their codes.
#include "family_table.h"

const FamilyRow family_table[likelihood_family_count] = {
    // name, theta, counts, the glm sampler's auxiliary parameter
    {"gaussian", false, false, AuxParameter::sigma},
    {"poisson", false, true, AuxParameter::none},
    {"binomial", false, false, AuxParameter::none},
    {"gamma", false, false, AuxParameter::shape},
    {"nb", true, true, AuxParameter::theta}};

LikelihoodFamily parse_likelihood_family(const std::string& name) {
    for (int code = 0; code < likelihood_family_count; ++code) {
        if (name == family_table[code].name) return static_cast<LikelihoodFamily>(code);
    }
    Rcpp::stop("Unsupported sampling likelihood.");
}
