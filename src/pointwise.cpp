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
#include <vector>

#include "convert.h"
#include "family_table.h"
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

// The families under their other links (family_table.h's later rows): the
// family whose density they take (the inverse gaussian has no code of its
// own below them) and their link. A reference family keeps its canonical
// formulas, bit for bit.
const int kInverseGaussian = -1;
enum PointwiseLink { kCanonical, kIdentity, kLog, kInverse, kSqrt, kInverseSquare, kProbit,
                     kCloglog, kCauchit, kBinomialLog };
struct LinkedFamily {
  int base;
  PointwiseLink link;
};

LinkedFamily linked_family(int family) {
  using LF = LikelihoodFamily;
  switch (static_cast<LF>(family)) {
  case LF::binomial_probit: return {kBinomial, kProbit};
  case LF::binomial_cloglog: return {kBinomial, kCloglog};
  case LF::binomial_cauchit: return {kBinomial, kCauchit};
  case LF::binomial_log: return {kBinomial, kBinomialLog};
  case LF::poisson_identity: return {kPoisson, kIdentity};
  case LF::poisson_sqrt: return {kPoisson, kSqrt};
  case LF::gaussian_log: return {kGaussian, kLog};
  case LF::gaussian_inverse: return {kGaussian, kInverse};
  case LF::gamma_inverse: return {kGamma, kInverse};
  case LF::gamma_identity: return {kGamma, kIdentity};
  case LF::inverse_gaussian: return {kInverseGaussian, kInverseSquare};
  case LF::inverse_gaussian_log: return {kInverseGaussian, kLog};
  case LF::inverse_gaussian_identity: return {kInverseGaussian, kIdentity};
  case LF::inverse_gaussian_inverse: return {kInverseGaussian, kInverse};
  case LF::nb_identity: return {kNb, kIdentity};
  case LF::nb_sqrt: return {kNb, kSqrt};
  default: return {family, kCanonical};
  }
}

// The mean under a link; NaN outside its domain, as the sampler's terms
// take it (terms.h).
double link_mean(double eta, PointwiseLink link) {
  using namespace family_terms;
  switch (link) {
  case kIdentity: return eta;
  case kLog: return std::exp(eta);
  case kInverse: return 1.0 / eta;
  case kSqrt: return SqrtLink::at(eta).mu;
  case kInverseSquare: return InverseSquareLink::at(eta).mu;
  case kProbit: return R::pnorm(eta, 0.0, 1.0, 1, 0);
  case kCloglog: return -std::expm1(-std::exp(eta));
  case kCauchit: return R::pcauchy(eta, 0.0, 1.0, 1, 0);
  case kBinomialLog: return eta <= 0.0 ? std::exp(eta) : R_NaN;
  default: return R_NaN;
  }
}

// log mu and log(1 - mu) of a binomial link, on the log scale.
family_terms::LogProbabilities binomial_logs(double eta, PointwiseLink link) {
  using namespace family_terms;
  switch (link) {
  case kProbit: return ProbitLink::at(eta);
  case kCloglog: return CloglogLink::at(eta);
  case kCauchit: return CauchitLink::at(eta);
  default: return BinomialLogLink::at(eta);
  }
}

double inverse_link(double eta, int family) {
  const LinkedFamily lf = linked_family(family);
  if (lf.link != kCanonical) return link_mean(eta, lf.link);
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

struct PointwiseData {
  const Rcpp::NumericMatrix& B;
  const Rcpp::NumericMatrix& X;
  const Rcpp::NumericVector& offset;
  const Rcpp::NumericVector& y;
  const Rcpp::NumericVector& w;
  int family;
  const Rcpp::NumericVector& scale;
  const Rcpp::NumericVector& theta;
  bool multiply;
  const Rcpp::NumericVector& succ;
  const Rcpp::NumericVector& fail;
  const Rcpp::NumericVector& lconst;
};

void check_pointwise(const PointwiseData& d) {
  check_dimensions(d.B, d.X, d.offset);
  const int S = d.B.nrow(), n = d.X.nrow();
  if (d.y.size() != n || d.w.size() != n || d.scale.size() != S || d.theta.size() != S ||
      (linked_family(d.family).base == kBinomial &&
       (d.succ.size() != n || d.fail.size() != n || d.lconst.size() != n))) {
    Rcpp::stop("Pointwise dimensions do not match.");
  }
}

// log_lik_column() for a family under a link of family_table.h's later
// rows: the density of the family at the mean, -Inf where the mean is
// outside its support (as in the sampler), the weights as in the canonical
// link's case.
void linked_log_lik_column(const PointwiseData& d, LinkedFamily lf, int j,
                           const std::vector<double>& log_scale, double* col) {
  const int S = d.B.nrow();
  const double wj = d.w[j], yj = d.y[j];
  const double ln_sqrt_2pi = 0.918938533204672741780329736406;
  if (lf.base == kBinomial) {
    const double a = d.succ[j], b = d.fail[j], c = d.lconst[j];
    for (int s = 0; s < S; ++s) {
      const family_terms::LogProbabilities l = binomial_logs(col[s], lf.link);
      double v = c;
      if (a != 0.0) v += a * l.log_p;
      if (b != 0.0) v += b * l.log_q;
      col[s] = v > R_NegInf ? v : R_NegInf;
    }
    return;
  }
  const bool bad = (lf.base == kPoisson || lf.base == kNb) && non_integer(yj);
  for (int s = 0; s < S; ++s) {
    const double mu = link_mean(col[s], lf.link);
    double v = R_NegInf;
    switch (lf.base) {
    case kGaussian:
      if (std::isfinite(mu)) {
        const double r = yj - mu;
        v = d.multiply ? wj * (-ln_sqrt_2pi - 0.5 * log_scale[s] - r * r / (2.0 * d.scale[s]))
                       : -ln_sqrt_2pi - 0.5 * (log_scale[s] - std::log(wj)) -
                             wj * r * r / (2.0 * d.scale[s]);
      }
      break;
    case kPoisson:
      if (!bad && (mu > 0.0 || (mu == 0.0 && yj == 0.0)) && std::isfinite(mu)) {
        v = wj * R::dpois(yj, mu, 1);
      }
      break;
    case kNb:
      if (!bad && (mu > 0.0 || (mu == 0.0 && yj == 0.0)) && std::isfinite(mu)) {
        v = wj * R::dnbinom_mu(yj, d.theta[s], mu, 1);
      }
      break;
    case kGamma:
      if (mu > 0.0 && std::isfinite(mu)) {
        v = d.multiply ? wj * R::dgamma(yj, 1.0 / d.scale[s], mu * d.scale[s], 1)
                       : R::dgamma(yj, wj / d.scale[s], mu * d.scale[s] / wj, 1);
      }
      break;
    case kInverseGaussian:
      // scale = 1 / lambda: log f = (log lambda - log(2 pi y^3)) / 2
      // - lambda (y - mu)^2 / (2 mu^2 y).
      if (mu > 0.0 && std::isfinite(mu)) {
        const double r = (yj - mu) / mu;
        const double q = r * r / (2.0 * yj);
        const double base = -ln_sqrt_2pi - 1.5 * std::log(yj);
        v = d.multiply ? wj * (base - 0.5 * log_scale[s] - q / d.scale[s])
                       : base - 0.5 * (log_scale[s] - std::log(wj)) - wj * q / d.scale[s];
      }
      break;
    default:
      Rcpp::stop("Unsupported sampling likelihood.");
    }
    col[s] = v;
  }
}

// Replaces the S linear predictors in `col` of observation j by its
// log-likelihoods; `log_scale` holds the log of each draw's scale.
void log_lik_column(const PointwiseData& d, int j, const std::vector<double>& log_scale,
                    double* col) {
  const int S = d.B.nrow();
  const double wj = d.w[j], yj = d.y[j];
  const double ln_sqrt_2pi = 0.918938533204672741780329736406;
  if (wj == 0.0) {
    std::fill(col, col + S, 0.0);
    return;
  }
  const LinkedFamily lf = linked_family(d.family);
  if (lf.link != kCanonical) {
    linked_log_lik_column(d, lf, j, log_scale, col);
    return;
  }
  switch (d.family) {
  case kGaussian:
    for (int s = 0; s < S; ++s) {
      const double r = yj - col[s];
      if (d.multiply) {
        col[s] = wj * (-ln_sqrt_2pi - 0.5 * log_scale[s] - r * r / (2.0 * d.scale[s]));
      } else {
        col[s] = -ln_sqrt_2pi - 0.5 * (log_scale[s] - std::log(wj)) -
          wj * r * r / (2.0 * d.scale[s]);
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
    const double a = d.succ[j], b = d.fail[j], c = d.lconst[j];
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
      if (d.multiply) {
        col[s] = wj * R::dgamma(yj, 1.0 / d.scale[s], mu * d.scale[s], 1);
      } else {
        col[s] = R::dgamma(yj, wj / d.scale[s], mu * d.scale[s] / wj, 1);
      }
    }
    break;
  case kNb: {
    const bool bad = non_integer(yj);
    for (int s = 0; s < S; ++s) {
      col[s] = bad ? R_NegInf : wj * R::dnbinom_mu(yj, d.theta[s], std::exp(col[s]), 1);
    }
    break;
  }
  default:
    Rcpp::stop("Unsupported sampling likelihood.");
  }
}

std::vector<double> log_scales(const Rcpp::NumericVector& scale) {
  std::vector<double> out(scale.size());
  for (R_xlen_t s = 0; s < scale.size(); ++s) out[s] = std::log(scale[s]);
  return out;
}

Rcpp::NumericMatrix pointwise_log_lik(const PointwiseData& d) {
  check_pointwise(d);
  const int S = d.B.nrow(), n = d.X.nrow();
  Rcpp::NumericMatrix out = uninitialised_matrix(S, n);
  const std::vector<double> log_scale = log_scales(d.scale);
  for (int first = 0; first < n; first += kBlockColumns) {
    const int cols = std::min(kBlockColumns, n - first);
    double* blk = out.begin() + static_cast<R_xlen_t>(S) * first;
    linear_predictor_block(d.B, d.X, d.offset, first, cols, blk);
    for (int jj = 0; jj < cols; ++jj) {
      log_lik_column(d, first + jj, log_scale, blk + static_cast<R_xlen_t>(S) * jj);
    }
  }
  return out;
}

// mean() as R computes it, in extended precision with a second pass, so
// that values that are all equal centre to exact zeros, as they do in loo.
double r_mean(const double* x, int n) {
  long double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i];
  s /= n;
  if (std::isfinite(static_cast<double>(s))) {
    long double t = 0.0;
    for (int i = 0; i < n; ++i) t += x[i] - s;
    s += t / n;
  }
  return static_cast<double>(s);
}

// Lags beyond which the relative efficiency is left to the caller (NaN):
// a column that needs more is rare, and the direct lag sums would then
// cost more than an FFT.
const int kMaxLag = 128;

// The relative efficiency of the S = chains x n_iter values v (the chains
// stacked, each in its order) as loo's relative_eff() computes it: the
// effective sample size of Geyer's initial monotone sequence over the
// chains' mean autocovariances, divided by S. The autocovariances are loo's,
// the biased sums over the lags scaled by m / n_iter, m the FFT length
// that loo chooses (the next size with no prime factor but 2, 3 and 5), here
// summed directly for the few lags the sequence reaches. `centred` is
// scratch of S values.
double relative_eff_of(const double* v, int chains, int n_iter, int fft_size,
                       std::vector<double>& centred, std::vector<double>& rho) {
  const int N = n_iter;
  const double factor = static_cast<double>(fft_size) / N / N;
  std::vector<double> chain_mean(chains);
  for (int c = 0; c < chains; ++c) {
    const double* x = v + static_cast<std::size_t>(c) * N;
    const double m = r_mean(x, N);
    chain_mean[c] = m;
    double* yc = centred.data() + static_cast<std::size_t>(c) * N;
    for (int i = 0; i < N; ++i) yc[i] = x[i] - m;
  }
  auto acov_mean = [&](int lag) {
    double total = 0.0;
    for (int c = 0; c < chains; ++c) {
      const double* yc = centred.data() + static_cast<std::size_t>(c) * N;
      double acc = 0.0;
      for (int i = 0; i + lag < N; ++i) acc += yc[i] * yc[i + lag];
      total += acc * factor;
    }
    return total / chains;
  };
  const double mean_var = acov_mean(0) * N / (N - 1.0);
  double var_plus = mean_var * (N - 1.0) / N;
  if (chains > 1) {
    double mm = 0.0;
    for (int c = 0; c < chains; ++c) mm += chain_mean[c];
    mm /= chains;
    double ss = 0.0;
    for (int c = 0; c < chains; ++c) ss += (chain_mean[c] - mm) * (chain_mean[c] - mm);
    var_plus += ss / (chains - 1);
  }
  std::fill(rho.begin(), rho.end(), 0.0);
  int t = 0;
  double even = 1.0;
  double odd = 1.0 - (mean_var - acov_mean(1)) / var_plus;
  rho[0] = even;
  rho[1] = odd;
  while (t < N - 5 && !std::isnan(even + odd) && even + odd > 0.0) {
    t += 2;
    if (t + 1 > kMaxLag) return R_NaN;
    even = 1.0 - (mean_var - acov_mean(t)) / var_plus;
    odd = 1.0 - (mean_var - acov_mean(t + 1)) / var_plus;
    if (even + odd >= 0.0) {
      rho[t] = even;
      rho[t + 1] = odd;
    }
  }
  const int max_t = t;
  if (even > 0.0) rho[max_t] = even;
  for (t = 2; t <= max_t - 2; t += 2) {
    if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) {
      rho[t] = (rho[t - 2] + rho[t - 1]) / 2.0;
      rho[t + 1] = rho[t];
    }
  }
  // sum(rho[1:max_t]) in R's indexing, where 1:0 is c(1, 0).
  double sum = 0.0;
  if (max_t == 0) {
    sum = rho[0];
  } else {
    for (int k = 0; k < max_t; ++k) sum += rho[k];
  }
  const double ess_max = static_cast<double>(chains) * N;
  double tau = -1.0 + 2.0 * sum + rho[max_t];
  tau = std::max(tau, 1.0 / std::log10(ess_max));
  return ess_max / tau / ess_max;
}

int fft_good_size(int n) {
  if (n <= 2) return 2;
  for (;; ++n) {
    int m = n;
    while (m % 2 == 0) m /= 2;
    while (m % 3 == 0) m /= 3;
    while (m % 5 == 0) m /= 5;
    if (m <= 1) return n;
  }
}

// The relative efficiency of exp(log-likelihood) of every observation, the
// draws being `chains` chains of equal length stacked in order, a block of
// observations at a time (no S x n matrix is made).
Rcpp::NumericVector pointwise_relative_eff(const PointwiseData& d, int chains) {
  check_pointwise(d);
  const int S = d.B.nrow(), n = d.X.nrow();
  if (chains < 1 || S % chains != 0 || S / chains < 2) {
    Rcpp::stop("Pointwise dimensions do not match.");
  }
  const int n_iter = S / chains;
  const int fft_size = fft_good_size(n_iter);
  Rcpp::NumericVector out = zero_vector(n);
  const std::vector<double> log_scale = log_scales(d.scale);
  std::vector<double> blk(static_cast<std::size_t>(S) * kBlockColumns), centred(S);
  std::vector<double> rho(std::max(n_iter, kMaxLag + 2));
  for (int first = 0; first < n; first += kBlockColumns) {
    const int cols = std::min(kBlockColumns, n - first);
    linear_predictor_block(d.B, d.X, d.offset, first, cols, blk.data());
    for (int jj = 0; jj < cols; ++jj) {
      double* col = blk.data() + static_cast<std::size_t>(S) * jj;
      log_lik_column(d, first + jj, log_scale, col);
      for (int s = 0; s < S; ++s) col[s] = std::exp(col[s]);
      out[first + jj] = relative_eff_of(col, chains, n_iter, fft_size, centred, rho);
    }
    poll_interrupt();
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
  return pointwise_log_lik(PointwiseData{B_m, X_m, offset_v, y_v, w_v, family_value, scale_v,
                                         theta_v, multiply_value, succ_v, fail_v, lconst_v});
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector pointwise_relative_eff_cpp(SEXP B, SEXP X, SEXP offset, SEXP y, SEXP w,
                                               SEXP family, SEXP scale, SEXP theta,
                                               SEXP multiply, SEXP succ, SEXP fail,
                                               SEXP lconst, SEXP chains) {
  const int chains_value = whole_arg(chains, "chains");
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
  return pointwise_relative_eff(PointwiseData{B_m, X_m, offset_v, y_v, w_v, family_value,
                                              scale_v, theta_v, multiply_value, succ_v,
                                              fail_v, lconst_v},
                                chains_value);
}

namespace {

// One response with mean m from the family, for an observation of weight
// wj (1 for one outside the model) and the draw's scale and theta.
// An inverse gaussian response of mean m and shape lambda, by the
// transformation of a chi-square with one degree of freedom (Michael,
// Schucany and Haas): of the two roots, the smaller with probability
// m / (m + root).
double draw_inverse_gaussian(double m, double lambda) {
  const double z = R::norm_rand();
  const double v = z * z;
  const double mv = m * v;
  const double root = m + (m / (2.0 * lambda)) * (mv - std::sqrt(4.0 * m * lambda * v + mv * mv));
  return R::unif_rand() <= m / (m + root) ? root : m * m / root;
}

double draw_response(int family, double m, double wj, double scale, double theta) {
  family = linked_family(family).base;
  switch (family) {
  case kInverseGaussian: return draw_inverse_gaussian(m, wj / scale);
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

// Per draw (row of the S x p draws B): the variance over the rows of X of
// the means in the response's units, mu times `units` (the trials of a
// binomial, else 1), and the mean of the family's variance function, units
// mu (1 - mu) for the binomial, mu for the poisson, mu + mu^2 / theta for
// the negative binomial, scale mu^2 for the Gamma and the scale itself for
// the gaussian: the two parts of the Bayesian R-squared. The means are
// made a block of rows at a time and never stored whole; the variance is
// summed about each draw's first mean, which keeps the one-pass sums as
// accurate as var()'s two passes for means of any size. Returns an S x 2
// matrix.
namespace {

Rcpp::NumericMatrix r2_moments(const Rcpp::NumericMatrix& B, const Rcpp::NumericMatrix& X,
                               const Rcpp::NumericVector& offset,
                               const Rcpp::NumericVector& units, int family,
                               const Rcpp::NumericVector& scale,
                               const Rcpp::NumericVector& theta) {
  check_dimensions(B, X, offset);
  const int S = B.nrow(), n = X.nrow();
  if (units.size() != n || scale.size() != S || theta.size() != S) {
    Rcpp::stop("Pointwise dimensions do not match.");
  }
  Rcpp::NumericMatrix out = uninitialised_matrix(S, 2);
  const int base = linked_family(family).base;
  std::vector<double> blk(static_cast<std::size_t>(S) * kBlockColumns);
  std::vector<double> shift(S, 0.0), sum(S, 0.0), sq(S, 0.0), vr(S, 0.0);
  for (int first = 0; first < n; first += kBlockColumns) {
    const int cols = std::min(kBlockColumns, n - first);
    linear_predictor_block(B, X, offset, first, cols, blk.data());
    for (int jj = 0; jj < cols; ++jj) {
      const int j = first + jj;
      const double* col = blk.data() + static_cast<std::size_t>(S) * jj;
      const double u = units[j];
      for (int s = 0; s < S; ++s) {
        const double m = inverse_link(col[s], family);
        const double v = m * u;
        if (j == 0) shift[s] = v;
        const double d = v - shift[s];
        sum[s] += d;
        sq[s] += d * d;
        switch (base) {
        case kInverseGaussian: vr[s] += scale[s] * m * m * m; break;
        case kBinomial: vr[s] += u * m * (1.0 - m); break;
        case kPoisson: vr[s] += m; break;
        case kNb: vr[s] += m + m * m / theta[s]; break;
        case kGamma: vr[s] += scale[s] * m * m; break;
        default: break;
        }
      }
    }
  }
  for (int s = 0; s < S; ++s) {
    out(s, 0) = (sq[s] - sum[s] * sum[s] / n) / (n - 1);
    out(s, 1) = base == kGaussian ? scale[s] : vr[s] / n;
  }
  return out;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix r2_moments_cpp(SEXP B, SEXP X, SEXP offset, SEXP units, SEXP family,
                                   SEXP scale, SEXP theta) {
  const Rcpp::NumericVector theta_v = numeric_vector_arg(theta);
  const Rcpp::NumericVector scale_v = numeric_vector_arg(scale);
  const int family_value = whole_arg(family, "family");
  const Rcpp::NumericVector units_v = numeric_vector_arg(units);
  const Rcpp::NumericVector offset_v = numeric_vector_arg(offset);
  const Rcpp::NumericMatrix X_m = numeric_matrix_arg(X);
  const Rcpp::NumericMatrix B_m = numeric_matrix_arg(B);
  return r2_moments(B_m, X_m, offset_v, units_v, family_value, scale_v, theta_v);
}
