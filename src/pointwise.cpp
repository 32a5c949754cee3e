// Draws x observations quantities of a fitted model: the linear predictor or
// the mean, the pointwise log-likelihood and simulated responses. These are
// the post-processing of a run, not part of the sampler: each fills one
// S x n result, a block of columns at a time, without an S x n temporary.
//
// Each .Call entry point takes R objects and converts them, from the last
// to the first, with the package's own conversions, and the results are
// allocated through protect.h: an R error on the way (a coercion warning
// that the caller made an error, memory exhausted) then unwinds these
// frames and releases the views already made, where Rcpp's conversion of
// typed parameters would longjmp past them and leave them preserved.
#include <Rcpp.h>
#include <R_ext/BLAS.h>
#include <cmath>
#include <algorithm>

#include "convert.h"
#include "protect.h"

#ifndef FCONE
#define FCONE
#endif

namespace {

// Family codes, as R/families.R numbers them.
enum PointwiseFamily { kGaussian = 0, kPoisson = 1, kBinomial = 2, kGamma = 3, kNb = 4 };

// Observations per block: the block of the result stays in cache while the
// density pass runs over it, and dgemm still gets wide products.
const int kBlockColumns = 64;

// out[, first:(first + cols - 1)] := B X[first:(first + cols - 1), ]' +
// offset, for the S x p draws B and the n x p model matrix X.
void linear_predictor_block(const Rcpp::NumericMatrix& B, const Rcpp::NumericMatrix& X,
                            const Rcpp::NumericVector& offset, int first, int cols,
                            double* out) {
  const int S = B.nrow(), p = B.ncol(), n = X.nrow();
  const double one = 1.0, zero = 0.0;
  if (p > 0 && S > 0 && cols > 0) {
    F77_CALL(dgemm)("N", "T", &S, &cols, &p, &one, B.begin(), &S, X.begin() + first, &n,
                    &zero, out, &S FCONE FCONE);
  } else {
    std::fill(out, out + static_cast<R_xlen_t>(S) * cols, 0.0);
  }
  for (int j = 0; j < cols; ++j) {
    const double o = offset[first + j];
    if (o == 0.0) continue;
    double* col = out + static_cast<R_xlen_t>(S) * j;
    for (int s = 0; s < S; ++s) col[s] += o;
  }
}

double inverse_link(double eta, int family) {
  switch (family) {
  case kGaussian: return eta;
  case kBinomial: return 1.0 / (1.0 + std::exp(-eta));
  default: return std::exp(eta);
  }
}

// log(1 / (1 + exp(-eta))) without overflow on either side.
double log_inv_logit(double eta) {
  return eta >= 0.0 ? -std::log1p(std::exp(-eta)) : eta - std::log1p(std::exp(eta));
}

// As R's own density functions treat a count that is not whole.
bool non_integer(double y) {
  return std::fabs(y - std::nearbyint(y)) > 1e-7 * std::max(1.0, std::fabs(y));
}

void check_dimensions(const Rcpp::NumericMatrix& B, const Rcpp::NumericMatrix& X,
                      const Rcpp::NumericVector& offset) {
  if (B.ncol() != X.ncol() || offset.size() != X.nrow()) {
    Rcpp::stop("Pointwise dimensions do not match.");
  }
}

}  // namespace

// The linear predictor (response = false) or the mean of every draw at
// every row of X.
namespace {

Rcpp::NumericMatrix linear_predictor_draws(const Rcpp::NumericMatrix& B,
                                           const Rcpp::NumericMatrix& X,
                                           const Rcpp::NumericVector& offset, int family,
                                           bool response) {
  check_dimensions(B, X, offset);
  const int S = B.nrow(), n = X.nrow();
  Rcpp::NumericMatrix out = uninitialised_matrix(S, n);
  for (int first = 0; first < n; first += kBlockColumns) {
    const int cols = std::min(kBlockColumns, n - first);
    double* blk = out.begin() + static_cast<R_xlen_t>(S) * first;
    linear_predictor_block(B, X, offset, first, cols, blk);
    if (!response || family == kGaussian) continue;
    const R_xlen_t len = static_cast<R_xlen_t>(S) * cols;
    for (R_xlen_t k = 0; k < len; ++k) blk[k] = inverse_link(blk[k], family);
  }
  return out;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix linear_predictor_draws_cpp(SEXP B, SEXP X, SEXP offset, SEXP family,
                                               SEXP response) {
  const bool response_value = flag_arg(response);
  const int family_value = whole_arg(family, "family");
  const Rcpp::NumericVector offset_v = numeric_vector_arg(offset);
  const Rcpp::NumericMatrix X_m = numeric_matrix_arg(X);
  const Rcpp::NumericMatrix B_m = numeric_matrix_arg(B);
  return linear_predictor_draws(B_m, X_m, offset_v, family_value, response_value);
}

// The log-likelihood of each observation under each draw, with the full
// normalising constant. `w` are the prior weights; `multiply` makes them
// multiply the gaussian and Gamma log densities (the likelihood a chain
// that sampled the scale used) instead of dividing the dispersion. For the
// binomial, y is unused: `succ` and `fail` are the numbers of successes and
// failures and `lconst` the log binomial coefficient of each observation.
// `scale` and `theta` hold one value per draw. Observations of weight 0
// contribute 0.
namespace {

Rcpp::NumericMatrix pointwise_log_lik(const Rcpp::NumericMatrix& B,
                                      const Rcpp::NumericMatrix& X,
                                      const Rcpp::NumericVector& offset,
                                      const Rcpp::NumericVector& y,
                                      const Rcpp::NumericVector& w, int family,
                                      const Rcpp::NumericVector& scale,
                                      const Rcpp::NumericVector& theta, bool multiply,
                                      const Rcpp::NumericVector& succ,
                                      const Rcpp::NumericVector& fail,
                                      const Rcpp::NumericVector& lconst) {
  check_dimensions(B, X, offset);
  const int S = B.nrow(), n = X.nrow();
  if (y.size() != n || w.size() != n || scale.size() != S || theta.size() != S ||
      (family == kBinomial && (succ.size() != n || fail.size() != n || lconst.size() != n))) {
    Rcpp::stop("Pointwise dimensions do not match.");
  }
  Rcpp::NumericMatrix out = uninitialised_matrix(S, n);
  std::vector<double> log_scale(S);
  for (int s = 0; s < S; ++s) log_scale[s] = std::log(scale[s]);
  const double ln_sqrt_2pi = 0.918938533204672741780329736406;
  for (int first = 0; first < n; first += kBlockColumns) {
    const int cols = std::min(kBlockColumns, n - first);
    double* blk = out.begin() + static_cast<R_xlen_t>(S) * first;
    linear_predictor_block(B, X, offset, first, cols, blk);
    for (int jj = 0; jj < cols; ++jj) {
      const int j = first + jj;
      double* col = blk + static_cast<R_xlen_t>(S) * jj;
      const double wj = w[j], yj = y[j];
      if (wj == 0.0) {
        std::fill(col, col + S, 0.0);
        continue;
      }
      switch (family) {
      case kGaussian:
        for (int s = 0; s < S; ++s) {
          const double r = yj - col[s];
          if (multiply) {
            col[s] = wj * (-ln_sqrt_2pi - 0.5 * log_scale[s] - r * r / (2.0 * scale[s]));
          } else {
            col[s] = -ln_sqrt_2pi - 0.5 * (log_scale[s] - std::log(wj)) -
              wj * r * r / (2.0 * scale[s]);
          }
        }
        break;
      case kPoisson: {
        const bool bad = non_integer(yj);
        for (int s = 0; s < S; ++s) {
          col[s] = bad ? R_NegInf : wj * R::dpois(yj, std::exp(col[s]), 1);
        }
        break;
      }
      case kBinomial: {
        const double a = succ[j], b = fail[j], c = lconst[j];
        for (int s = 0; s < S; ++s) {
          const double eta = col[s];
          const double lmu = log_inv_logit(eta);
          double v = c;
          if (a != 0.0) v += a * lmu;
          if (b != 0.0) v += b * (lmu - eta);
          col[s] = v;
        }
        break;
      }
      case kGamma:
        for (int s = 0; s < S; ++s) {
          const double mu = std::exp(col[s]);
          if (multiply) {
            col[s] = wj * R::dgamma(yj, 1.0 / scale[s], mu * scale[s], 1);
          } else {
            col[s] = R::dgamma(yj, wj / scale[s], mu * scale[s] / wj, 1);
          }
        }
        break;
      case kNb: {
        const bool bad = non_integer(yj);
        for (int s = 0; s < S; ++s) {
          col[s] = bad ? R_NegInf : wj * R::dnbinom_mu(yj, theta[s], std::exp(col[s]), 1);
        }
        break;
      }
      default:
        Rcpp::stop("Unsupported sampling likelihood.");
      }
    }
  }
  return out;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix pointwise_log_lik_cpp(SEXP B, SEXP X, SEXP offset, SEXP y, SEXP w,
                                          SEXP family, SEXP scale, SEXP theta, SEXP multiply,
                                          SEXP succ, SEXP fail, SEXP lconst) {
  const Rcpp::NumericVector lconst_v = numeric_vector_arg(lconst);
  const Rcpp::NumericVector fail_v = numeric_vector_arg(fail);
  const Rcpp::NumericVector succ_v = numeric_vector_arg(succ);
  const bool multiply_value = flag_arg(multiply);
  const Rcpp::NumericVector theta_v = numeric_vector_arg(theta);
  const Rcpp::NumericVector scale_v = numeric_vector_arg(scale);
  const int family_value = whole_arg(family, "family");
  const Rcpp::NumericVector w_v = numeric_vector_arg(w);
  const Rcpp::NumericVector y_v = numeric_vector_arg(y);
  const Rcpp::NumericVector offset_v = numeric_vector_arg(offset);
  const Rcpp::NumericMatrix X_m = numeric_matrix_arg(X);
  const Rcpp::NumericMatrix B_m = numeric_matrix_arg(B);
  return pointwise_log_lik(B_m, X_m, offset_v, y_v, w_v, family_value, scale_v, theta_v,
                           multiply_value, succ_v, fail_v, lconst_v);
}

namespace {

// One response with mean m from the family, for an observation of weight
// wj (1 for one outside the model) and the draw's scale and theta.
double draw_response(int family, double m, double wj, double scale, double theta) {
  switch (family) {
  case kGaussian: return R::rnorm(m, std::sqrt(scale / wj));
  case kPoisson: return R::rpois(m);
  case kBinomial: return R::rbinom(std::nearbyint(wj), m);
  case kGamma: return R::rgamma(wj / scale, m * scale / wj);
  case kNb: return ::Rf_rnbinom_mu(theta, m);
  default: Rcpp::stop("Unsupported sampling likelihood.");
  }
}

// Simulated responses of every draw at every row of X, drawn in storage
// order (as R's vectorised generators draw them) from the means that
// linear_predictor_draws_cpp() gives: gaussian with variance scale / w,
// poisson, binomial out of round(w) trials, Gamma with shape w / scale,
// negative binomial with size theta. `w` holds one weight per observation,
// `scale` and `theta` one value per draw. An observation of weight 0 is
// outside the model: it is drawn with weight 1, which keeps the stream the
// same length, and reported as NA. Each block of the result holds its means
// until they are replaced by the responses, so no S x n matrix of means is
// ever made.
Rcpp::NumericMatrix simulate_draws(const Rcpp::NumericMatrix& B,
                                   const Rcpp::NumericMatrix& X,
                                   const Rcpp::NumericVector& offset, int family,
                                   const Rcpp::NumericVector& w,
                                   const Rcpp::NumericVector& scale,
                                   const Rcpp::NumericVector& theta) {
  check_dimensions(B, X, offset);
  const int S = B.nrow(), n = X.nrow();
  if (w.size() != n || scale.size() != S || theta.size() != S) {
    Rcpp::stop("Pointwise dimensions do not match.");
  }
  Rcpp::NumericMatrix out = uninitialised_matrix(S, n);
  for (int first = 0; first < n; first += kBlockColumns) {
    const int cols = std::min(kBlockColumns, n - first);
    double* blk = out.begin() + static_cast<R_xlen_t>(S) * first;
    linear_predictor_block(B, X, offset, first, cols, blk);
    for (int jj = 0; jj < cols; ++jj) {
      const int j = first + jj;
      const bool outside = w[j] == 0.0;
      const double wj = outside ? 1.0 : w[j];
      double* col = blk + static_cast<R_xlen_t>(S) * jj;
      for (int s = 0; s < S; ++s) {
        const double v = draw_response(family, inverse_link(col[s], family), wj, scale[s],
                                       theta[s]);
        col[s] = outside ? NA_REAL : v;
      }
    }
    Rcpp::checkUserInterrupt();
  }
  return out;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericMatrix simulate_draws_cpp(SEXP B, SEXP X, SEXP offset, SEXP family, SEXP w,
                                       SEXP scale, SEXP theta) {
  const Rcpp::NumericVector theta_v = numeric_vector_arg(theta);
  const Rcpp::NumericVector scale_v = numeric_vector_arg(scale);
  const Rcpp::NumericVector w_v = numeric_vector_arg(w);
  const int family_value = whole_arg(family, "family");
  const Rcpp::NumericVector offset_v = numeric_vector_arg(offset);
  const Rcpp::NumericMatrix X_m = numeric_matrix_arg(X);
  const Rcpp::NumericMatrix B_m = numeric_matrix_arg(B);
  return simulate_draws(B_m, X_m, offset_v, family_value, w_v, scale_v, theta_v);
}

// Per draw (row of the S x n means `mu`): the variance over the observations
// of the means in the response's units, mu times `units` (the trials of a
// binomial, else 1), two-pass as var() computes it, and the mean of the
// family's variance function, units mu (1 - mu) for the binomial, mu for
// the poisson, mu + mu^2 / theta for the negative binomial, scale mu^2 for
// the Gamma and the scale itself for the gaussian: the two parts of the
// Bayesian R-squared. Returns an S x 2 matrix.
namespace {

Rcpp::NumericMatrix r2_moments(const Rcpp::NumericMatrix& mu, const Rcpp::NumericVector& units,
                               int family, const Rcpp::NumericVector& scale,
                               const Rcpp::NumericVector& theta) {
  const int S = mu.nrow(), n = mu.ncol();
  if (units.size() != n || scale.size() != S || theta.size() != S) {
    Rcpp::stop("Pointwise dimensions do not match.");
  }
  std::vector<double> mean(S, 0.0), ss(S, 0.0), vr(S, 0.0);
  for (int j = 0; j < n; ++j) {
    const double* m = mu.begin() + static_cast<R_xlen_t>(S) * j;
    const double u = units[j];
    for (int s = 0; s < S; ++s) mean[s] += m[s] * u;
  }
  for (int s = 0; s < S; ++s) mean[s] /= n;
  for (int j = 0; j < n; ++j) {
    const double* m = mu.begin() + static_cast<R_xlen_t>(S) * j;
    const double u = units[j];
    for (int s = 0; s < S; ++s) {
      const double d = m[s] * u - mean[s];
      ss[s] += d * d;
      switch (family) {
      case kBinomial: vr[s] += u * m[s] * (1.0 - m[s]); break;
      case kPoisson: vr[s] += m[s]; break;
      case kNb: vr[s] += m[s] + m[s] * m[s] / theta[s]; break;
      case kGamma: vr[s] += scale[s] * m[s] * m[s]; break;
      default: break;
      }
    }
  }
  Rcpp::NumericMatrix out = uninitialised_matrix(S, 2);
  for (int s = 0; s < S; ++s) {
    out(s, 0) = ss[s] / (n - 1);
    out(s, 1) = family == kGaussian ? scale[s] : vr[s] / n;
  }
  return out;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix r2_moments_cpp(SEXP mu, SEXP units, SEXP family, SEXP scale, SEXP theta) {
  const Rcpp::NumericVector theta_v = numeric_vector_arg(theta);
  const Rcpp::NumericVector scale_v = numeric_vector_arg(scale);
  const int family_value = whole_arg(family, "family");
  const Rcpp::NumericVector units_v = numeric_vector_arg(units);
  const Rcpp::NumericMatrix mu_m = numeric_matrix_arg(mu);
  return r2_moments(mu_m, units_v, family_value, scale_v, theta_v);
}
