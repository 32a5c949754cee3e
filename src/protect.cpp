#include "protect.h"

#include <algorithm>
#include <csetjmp>

namespace {

struct UnwindJump {
    std::jmp_buf buffer;
};

// Called by R after fn returns or unwinds: on an unwind, back to
// protected_call with a C longjmp first, since no C++ exception may cross
// R's C frames.
void jump_if_unwinding(void* data, Rboolean jump) {
    if (jump) std::longjmp(static_cast<UnwindJump*>(data)->buffer, 1);
}

struct VectorRequest {
    R_xlen_t length;
};

struct MatrixRequest {
    int nrow;
    int ncol;
};

struct ListRequest {
    const char* const* names;
    const SEXP* elements;
    int n;
};

SEXP allocate_zero_vector(void* data) {
    const R_xlen_t n = static_cast<VectorRequest*>(data)->length;
    SEXP x = Rf_allocVector(REALSXP, n);
    std::fill(REAL(x), REAL(x) + n, 0.0);
    return x;
}

SEXP allocate_matrix(void* data) {
    const MatrixRequest* request = static_cast<MatrixRequest*>(data);
    // allocMatrix forms nrow * ncol in R_xlen_t, so the size cannot wrap.
    return Rf_allocMatrix(REALSXP, request->nrow, request->ncol);
}

SEXP duplicate_object(void* data) {
    return Rf_duplicate(static_cast<SEXP>(data));
}

SEXP allocate_scalar(void* data) {
    return Rf_ScalarReal(*static_cast<double*>(data));
}

SEXP allocate_named_list(void* data) {
    const ListRequest* request = static_cast<ListRequest*>(data);
    SEXP list = PROTECT(Rf_allocVector(VECSXP, request->n));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, request->n));
    for (int i = 0; i < request->n; ++i) {
        SET_VECTOR_ELT(list, i, request->elements[i]);
        SET_STRING_ELT(names, i, Rf_mkChar(request->names[i]));
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(2);
    return list;
}

SEXP check_interrupt(void*) {
    R_CheckUserInterrupt();
    return R_NilValue;
}

}  // namespace

void poll_interrupt() {
    protected_call(&check_interrupt, nullptr);
}

SEXP protected_call(SEXP (*fn)(void* data), void* data) {
    UnwindJump jump;
    Rcpp::Shield<SEXP> token(R_MakeUnwindCont());
    if (setjmp(jump.buffer)) {
        // As in Rcpp: the token must outlive the C++ unwinding that follows,
        // which may run R code in destructors.
        R_PreserveObject(token);
        throw Rcpp::LongjumpException(token);
    }
    SEXP result = R_UnwindProtect(fn, data, &jump_if_unwinding, &jump, token);
    // Nothing allocates between here and the caller's Rcpp handle taking the
    // result (Rcpp protects an object before it allocates its own cell).
    SETCAR(token, R_NilValue);
    return result;
}

Rcpp::NumericVector zero_vector(R_xlen_t n) {
    VectorRequest request{n};
    return Rcpp::NumericVector(protected_call(&allocate_zero_vector, &request));
}

Rcpp::NumericMatrix uninitialised_matrix(int nrow, int ncol) {
    MatrixRequest request{nrow, ncol};
    return Rcpp::NumericMatrix(protected_call(&allocate_matrix, &request));
}

Rcpp::NumericVector duplicate_vector(const Rcpp::NumericVector& x) {
    return Rcpp::NumericVector(protected_call(&duplicate_object, static_cast<SEXP>(x)));
}

Rcpp::NumericVector scalar_vector(double x) {
    return Rcpp::NumericVector(protected_call(&allocate_scalar, &x));
}

Rcpp::List named_list(const char* const* names, const SEXP* elements, int n) {
    ListRequest request{names, elements, n};
    return Rcpp::List(protected_call(&allocate_named_list, &request));
}
