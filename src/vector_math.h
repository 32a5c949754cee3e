// exp and log(1 + exp(u)) over arrays, in the package's own branch-free
// kernels: four lanes at a time, chosen at run time for the processor's
// vector width, with the same bits on every x86-64 and ARM machine.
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

// The same one element at a time (the lanes' arithmetic on one value), for
// the tests.
double exp_one(double x);
double softplus_one(double x);

}  // namespace vector_math
