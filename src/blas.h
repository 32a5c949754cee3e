// Dense matrix-vector products through R's BLAS.
#pragma once

// y := A x for the m x n column-major matrix A with leading dimension m.
// y has m elements. An empty product (m or n zero) sets y to zero without
// calling the BLAS, which rejects a zero leading dimension.
void matvec(const double* a, int m, int n, const double* x, double* y);

// y := A' x for the same A; y has n elements.
void matvec_transposed(const double* a, int m, int n, const double* x, double* y);
