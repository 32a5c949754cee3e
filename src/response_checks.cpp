// The front end's check of a count response, compiled: in R its half a
// dozen temporaries of the length of the response are garbage that stays
// until the next collection, for a response of 10^6 rows the largest
// memory of the whole run.
#include <Rcpp.h>

#include <cfloat>
#include <cmath>

// The elements of y that are not whole counts, |y - round(y)| >
// sqrt(eps) max(1, |y|) as R computes it (NaN and infinite values pass, as
// there): their number and the position of the first (from 1; NA when
// there is none).
// [[Rcpp::export]]
Rcpp::NumericVector non_whole_counts_cpp(Rcpp::NumericVector y) {
    const double tolerance = std::sqrt(DBL_EPSILON);
    const R_xlen_t n = y.size();
    const double* v = y.begin();
    double count = 0.0;
    double first = NA_REAL;
    for (R_xlen_t i = 0; i < n; ++i) {
        const double off = std::fabs(v[i] - std::nearbyint(v[i]));
        if (off > tolerance * std::fmax(1.0, std::fabs(v[i]))) {
            if (count == 0.0) first = static_cast<double>(i) + 1.0;
            count += 1.0;
        }
    }
    return Rcpp::NumericVector::create(count, first);
}
