// Sampler input validation, proposal draws and the t proposal's log kernel.
#include "proposals.h"

#include <cmath>

#include "numeric.h"

namespace {

[[noreturn]] void invalid_sampler_inputs() {
    Rcpp::stop("Invalid compiled sampler inputs.");
}

}  // namespace

void validate_sampler_inputs(const Rcpp::NumericVector& beta_mode, const Rcpp::NumericMatrix& R,
                             const Rcpp::NumericVector& beta_start, int n_draws, int burnin,
                             int thin, double df) {
    const int p = static_cast<int>(beta_mode.size());
    if (p <= 0) invalid_sampler_inputs();
    if (R.nrow() != p) invalid_sampler_inputs();
    // ncol() raises Rcpp's not-a-matrix error for an object without dimensions.
    if (R.ncol() != p) invalid_sampler_inputs();
    if (beta_start.size() != static_cast<R_xlen_t>(p)) invalid_sampler_inputs();
    if (!(n_draws > 0 && burnin >= 0)) invalid_sampler_inputs();
    if (!(thin > 0)) invalid_sampler_inputs();
    if (!is_finite_double(df)) invalid_sampler_inputs();
    if (!(df > 0.0)) invalid_sampler_inputs();
}

void draw_scaled_gaussian(Rcpp::NumericVector& out, const Rcpp::NumericMatrix& R,
                          Rcpp::NumericVector& z_work, double factor) {
    const int p = static_cast<int>(out.size());
    if (p < 1) return;
    double* z = z_work.begin();
    // All normals first: the order of draws fixes the stream a seed produces.
    for (int k = 0; k < p; ++k) z[k] = Rf_rnorm(0.0, 1.0);

    const double* r = R.begin();
    const R_xlen_t ld = R.nrow();
    double* o = out.begin();
    for (int j = 0; j < p; ++j) {
        const double* column = r + j * ld;
        double s = 0.0;
        for (int k = 0; k <= j; ++k) s += column[k] * z[k];
        o[j] = s * factor;
    }
}

double log_mvt_kernel(const Rcpp::NumericVector& x, const Rcpp::NumericVector& mu,
                      const Rcpp::NumericMatrix& R, double df, Rcpp::NumericVector& u_work) {
    const int p = static_cast<int>(x.size());
    const double* xv = x.begin();
    const double* m = mu.begin();
    const double* r = R.begin();
    const R_xlen_t ld = R.nrow();
    double* u = u_work.begin();

    // Forward substitution R' u = x - mu, so that q = (x - mu)' V^-1 (x - mu).
    double q = 0.0;
    for (int i = 0; i < p; ++i) {
        const double* column = r + i * ld;
        double c = xv[i] - m[i];
        for (int j = 0; j < i; ++j) c -= u[j] * column[j];
        c /= column[i];
        u[i] = c;
        q += c * c;
    }
    return (static_cast<double>(p) + df) * (-0.5) * std::log1p(q / df);
}

void draw_t_proposal(Rcpp::NumericVector& proposal, const Rcpp::NumericVector& beta_mode,
                     const Rcpp::NumericMatrix& R, double df, Rcpp::NumericVector& z_work) {
    draw_scaled_gaussian(proposal, R, z_work, 1.0);
    const double w = std::sqrt(Rf_rchisq(df) / df);
    const R_xlen_t p = beta_mode.size();
    const double* m = beta_mode.begin();
    double* out = proposal.begin();
    for (R_xlen_t i = 0; i < p; ++i) out[i] = m[i] + out[i] / w;
}

void draw_random_walk_proposal(Rcpp::NumericVector& proposal, const Rcpp::NumericVector& current,
                               const Rcpp::NumericMatrix& R, double rw_scale,
                               Rcpp::NumericVector& rw_increment, Rcpp::NumericVector& z_work) {
    draw_scaled_gaussian(rw_increment, R, z_work, std::sqrt(rw_scale));
    const R_xlen_t p = proposal.size();
    const double* c = current.begin();
    const double* inc = rw_increment.begin();
    double* out = proposal.begin();
    for (R_xlen_t i = 0; i < p; ++i) out[i] = c[i] + inc[i];
}
