// exp, log(1 + exp(u)) and the families' weighted terms over arrays, in the
// package's own branch-free kernels: four or eight lanes at a time, chosen
// at run time for the processor's vector width (see cpu.h), with the same
// bits on every x86-64 and ARM machine and for every width.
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

// The same one element at a time (the lanes' arithmetic on one value), for
// the tests.
double exp_one(double x);
double softplus_one(double x);

}  // namespace vector_math
