// The module's family names in the order of their codes, for the R side,
// whose family table (R/families.R) must name the same families with the
// same codes.
#include <Rcpp.h>

#include "convert.h"
#include "likelihood.h"
#include "tweedie.h"

// [[Rcpp::export(rng = false)]]
Rcpp::CharacterVector sampling_family_names_cpp() {
    Rcpp::CharacterVector out(likelihood_family_count);
    for (int code = 0; code < likelihood_family_count; ++code) {
        out[code] = family_table[code].name;
    }
    return out;
}

// The Tweedie log density of every y[i] at mean mu[i] and dispersion phi[i]
// (phi may be one number; tweedie.h), with the number of series terms each
// took as the attribute "terms".
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector tweedie_log_density_cpp(SEXP y, SEXP mu, SEXP phi, SEXP p) {
    const double p_value = real_arg(p);
    const Rcpp::NumericVector phi_v = numeric_vector_arg(phi);
    const Rcpp::NumericVector mu_v = numeric_vector_arg(mu);
    const Rcpp::NumericVector y_v = numeric_vector_arg(y);
    const R_xlen_t n = y_v.size();
    if (mu_v.size() != n || (phi_v.size() != n && phi_v.size() != 1)) {
        Rcpp::stop("Tweedie density dimensions do not match.");
    }
    if (!(p_value > 1.0 && p_value < 2.0)) Rcpp::stop("The Tweedie density needs 1 < p < 2.");
    Rcpp::NumericVector out(n);
    Rcpp::IntegerVector terms(n);
    for (R_xlen_t i = 0; i < n; ++i) {
        const double phi_i = phi_v[phi_v.size() == 1 ? 0 : i];
        if (!(phi_i > 0.0)) Rcpp::stop("The Tweedie density needs phi > 0.");
        const family_terms::TweedieDensity d =
            family_terms::tweedie_log_density(y_v[i], mu_v[i], phi_i, p_value);
        out[i] = d.log_density;
        terms[i] = d.terms;
    }
    out.attr("terms") = terms;
    return out;
}
