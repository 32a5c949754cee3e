// The family and its `theta` as the package's own routines take them: one
// number (a size, or unused) for the reference families, the vector of the
// family's parameters for the later ones (family_table.h).
#pragma once

#include <Rcpp.h>

#include <string>

#include "convert.h"
#include "family_table.h"

struct FamilyArgs {
    LikelihoodFamily family;
    double theta;
    Rcpp::NumericVector parameters;
};

// `theta` converted as a vector first; the family is looked up over the
// whole table. A reference family takes one number, as real_arg() would.
// The parameters of the later families are checked here, whichever routine
// asks: their terms read as many values as the family has. `refusal`
// starts the message.
inline FamilyArgs family_args(const std::string& name, SEXP theta,
                              const char* refusal = "Invalid family parameters.") {
    const Rcpp::NumericVector v = numeric_vector_arg(theta);
    const LikelihoodFamily family = parse_family_name(name);
    if (family_row(family).parameters == 0) {
        return FamilyArgs{family, real_arg(theta), Rcpp::NumericVector()};
    }
    const std::string problem =
        family_parameters_problem(family, v.begin(), static_cast<int>(v.size()));
    if (!problem.empty()) Rcpp::stop(std::string(refusal) + " " + problem);
    return FamilyArgs{family, v[0], v};
}
