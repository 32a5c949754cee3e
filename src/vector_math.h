// exp, log(1 + exp(u)), log, log1p, expm1, log Gamma and the families'
// weighted terms over arrays, in the package's own branch-free kernels: four
// or eight lanes at a time, chosen at run time for the processor's vector
// width (see cpu.h), with the same bits on every x86-64 and ARM machine and
// for every width.
#pragma once

namespace vector_math {

// out[i] = exp(x[i]) within 1 ulp of the C library's exp, including +Inf
// above 709.78, 0 below -745.13 (subnormal results in between) and NaN for
// NaN. out may be x.
void exp_array(const double* x, int m, double* out);

// out[i] = max(u, 0) + log1p(exp(-|u|)) for u = x[i], the overflow-free
// log(1 + exp(u)), within 2 ulp of the C library's form; NaN for NaN,
// +Inf for +Inf, 0 for -Inf. out may be x.
void softplus_array(const double* x, int m, double* out);

// The observations of a run of rows, and the family's constants. w is null
// when every weight is 1, off when every offset is 0.
struct TermData {
    const double* y;
    const double* w;
    const double* off;
    double scale;
    double theta;      // negative binomial only
    double log_theta;  // negative binomial only
};

// e[r] = the weighted log-likelihood term of row r, whose linear predictor
// is (eta[r] + step[r]) + off[r] (step may be null: eta[r] + off[r]), with
// the formulas of the one-vector pass (terms.h) and exp and softplus as
// above; zero where w[r] is zero, whatever y[r], off[r] and eta[r] are. e
// may be eta.
void poisson_terms(const TermData& d, int m, const double* eta, const double* step, double* e);
void gamma_terms(const TermData& d, int m, const double* eta, const double* step, double* e);
void binomial_terms(const TermData& d, int m, const double* eta, const double* step, double* e);
void negative_binomial_terms(const TermData& d, int m, const double* eta, const double* step,
                             double* e);

// mgcv's families with parameters, likewise: beta (logit link, precision
// phi), scaled t ((nu + 1) / 2 and sqrt(nu) sigma), zero-inflated Poisson
// (theta1 and the slope of mgcv's ziP) and ordered categories (the R - 1
// cut points, the R log widths of family_parameter_values()). Their values
// differ from the one-vector formulas (terms.h) by a few ulp.
void beta_terms(const TermData& d, double phi, int m, const double* eta, const double* step,
                double* e);
void scaled_t_terms(const TermData& d, double half_nu_plus_one, double root_nu_sigma2, int m,
                    const double* eta, const double* step, double* e);
void zero_inflated_poisson_terms(const TermData& d, double theta1, double slope, int m,
                                 const double* eta, const double* step, double* e);
void ordered_categorical_terms(const TermData& d, const double* cuts, const double* width,
                               int categories, int m, const double* eta, const double* step,
                               double* e);

// The functions these terms are made of, over arrays, each within a few ulp
// of the C library (the tests state the bounds): log (x >= 0, subnormals
// included), log1p (x >= -1), expm1 (any x) and log Gamma (x >= 0; NaN for a
// negative x). lgamma_pair_array gives lgamma(a) + lgamma(b) with one log
// for both where it can. out may be x.
void log_array(const double* x, int m, double* out);
void log1p_array(const double* x, int m, double* out);
void expm1_array(const double* x, int m, double* out);
void lgamma_array(const double* x, int m, double* out);
void lgamma_pair_array(const double* a, const double* b, int m, double* out);

// The same one element at a time (the lanes' arithmetic on one value): for
// the tests, and for the one-vector pass, whose beta term takes the
// package's log Gamma so that its bits do not depend on the C library.
double exp_one(double x);
double softplus_one(double x);
double log_one(double x);
double log1p_one(double x);
double expm1_one(double x);
double lgamma_one(double x);
double lgamma_pair_one(double a, double b);

}  // namespace vector_math
