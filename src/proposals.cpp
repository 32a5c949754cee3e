/*
 * Draws multivariate t vectors around a mode and Gaussian random-walk steps, and evaluates the t
 * log density up to a constant. Draws multiply by the transposed upper triangular factor R and the
 * density solves against it, so both use V = R'R. Scratch vectors are shared between calls, so
 * concurrent calls on one object would overwrite each other.
 */
#include "proposals.h"

#include <cmath>

#include "protect.h"

TProposal::TProposal(const Rcpp::NumericVector& mode, const Rcpp::NumericMatrix& R, double df)
    : mode_(mode), R_(R), df_(df), z_(zero_vector(mode.size())), u_(zero_vector(mode.size())),
      increment_(zero_vector(mode.size())) {}

void TProposal::draw_scaled_gaussian(double* out, double factor) {
    const int p = this->p();
    if (p < 1) return;
    double* z = z_.begin();
    for (int k = 0; k < p; ++k) z[k] = Rf_rnorm(0.0, 1.0);

    const double* r = R_.begin();
    const R_xlen_t ld = R_.nrow();
    double* o = out;
    for (int j = 0; j < p; ++j) {
        const double* column = r + j * ld;
        double s = 0.0;
        // Only the upper triangle is read: columns (2, 0) and (1, 3) with z = (1, 2) give 2 and
        // 1*1 + 3*2 = 7.
        for (int k = 0; k <= j; ++k) s += column[k] * z[k];
        o[j] = s * factor;
    }
}

void TProposal::draw(double* out) {
    draw_scaled_gaussian(out, 1.0);
    // One divisor shared by all coordinates makes the vector jointly t.
    const double w = std::sqrt(Rf_rchisq(df_) / df_);
    const int p = this->p();
    const double* m = mode_.begin();
    for (int i = 0; i < p; ++i) out[i] = m[i] + out[i] / w;
}

void TProposal::draw_random_walk_step(double* out, double rw_scale) {
    // rw_scale multiplies the covariance, so 4 doubles the step.
    draw_scaled_gaussian(out, std::sqrt(rw_scale));
}

void TProposal::draw_random_walk(double* out, const double* current, double rw_scale) {
    double* inc = increment_.begin();
    draw_random_walk_step(inc, rw_scale);
    const int p = this->p();
    for (int i = 0; i < p; ++i) out[i] = current[i] + inc[i];
}

double TProposal::log_kernel(const double* x) {
    const int p = this->p();
    const double* xv = x;
    const double* m = mode_.begin();
    const double* r = R_.begin();
    const R_xlen_t ld = R_.nrow();
    double* u = u_.begin();

    // Forward substitution R'u = x - mode, so that q = (x - mode)' V^-1 (x - mode).
    double q = 0.0;
    for (int i = 0; i < p; ++i) {
        const double* column = r + i * ld;
        double c = xv[i] - m[i];
        for (int j = 0; j < i; ++j) c -= u[j] * column[j];
        // Needs a non-zero diagonal in R.
        c /= column[i];
        u[i] = c;
        q += c * c;
    }
    // The normalising constant is omitted, so compare values only under the same R and df.
    return (static_cast<double>(p) + df_) * (-0.5) * std::log1p(q / df_);
}
