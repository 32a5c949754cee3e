// The blocked product of a row range of the model matrix with several
// coefficient vectors at once.
#pragma once

#include <Rinternals.h>

// E[k * lde + r] = sum_j X[(i0 + r) + j * ldx] * B[j + k * p] for r < rows and
// k < K: the linear predictors of rows i0 ... i0 + rows - 1 under the K
// columns of the p x K matrix B. Every element is summed over j in
// ascending order from zero, one product at a time, which is the order of
// the reference BLAS's dgemv; the result of an element therefore does not
// depend on rows, K, i0 or how the caller splits the work. The matrix is
// read once per call however large K is, which is the point: at large n
// the product is limited by memory traffic.
void block_product(const double* X, R_xlen_t ldx, int p, R_xlen_t i0, int rows, const double* B,
                   int K, double* E, R_xlen_t lde);
