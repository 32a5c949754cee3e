// The module's family names in the order of their codes, for the R side,
// whose family table (R/families.R) must name the same families with the
// same codes.
#include <Rcpp.h>

#include "likelihood.h"

// [[Rcpp::export(rng = false)]]
Rcpp::CharacterVector sampling_family_names_cpp() {
    Rcpp::CharacterVector out(likelihood_family_count);
    for (int code = 0; code < likelihood_family_count; ++code) {
        out[code] = family_table[code].name;
    }
    return out;
}
