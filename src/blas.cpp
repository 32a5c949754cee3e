// USE_FC_LEN_T comes from Makevars, so that R's BLAS declarations take the
// length of the transpose flag, which FCONE passes.
#include <Rconfig.h>
#include <R_ext/BLAS.h>
#ifndef FCONE
#define FCONE
#endif

#include <algorithm>

#include "blas.h"

namespace {

void gemv(const char* trans, const double* a, int m, int n, const double* x, double* y) {
    const double one = 1.0;
    const double zero = 0.0;
    const int inc = 1;
    F77_CALL(dgemv)(trans, &m, &n, &one, a, &m, x, &inc, &zero, y, &inc FCONE);
}

}  // namespace

void matvec(const double* a, int m, int n, const double* x, double* y) {
    if (m <= 0) return;
    if (n <= 0) {
        // The BLAS quick return would leave y untouched; an empty sum is zero.
        std::fill(y, y + m, 0.0);
        return;
    }
    gemv("N", a, m, n, x, y);
}

void matvec_transposed(const double* a, int m, int n, const double* x, double* y) {
    if (n <= 0) return;
    if (m <= 0) {
        std::fill(y, y + n, 0.0);
        return;
    }
    gemv("T", a, m, n, x, y);
}
