#include "convert.h"

#include "numeric.h"
#include "protect.h"

namespace {

struct Coercion {
    SEXP x;
    SEXPTYPE target;
};

SEXP coerce_vector(void* data) {
    const Coercion* c = static_cast<Coercion*>(data);
    return Rf_coerceVector(c->x, c->target);
}

struct LengthQuery {
    SEXP x;
    int n;
};

SEXP r_length(void* data) {
    LengthQuery* q = static_cast<LengthQuery*>(data);
    q->n = Rf_length(q->x);
    return R_NilValue;
}

// R's length as an int; a long vector gets R's own error, as in Rcpp.
int length_of(SEXP x) {
    LengthQuery q{x, 0};
    protected_call(&r_length, &q);
    return q.n;
}

// x as an R vector of the target type (x itself when it is one already).
SEXP coerced(SEXP x, SEXPTYPE target) {
    if (TYPEOF(x) == static_cast<int>(target)) return x;
    switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP: {
        Coercion c{x, target};
        return protected_call(&coerce_vector, &c);
    }
    default:
        throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                   Rf_type2char(TYPEOF(x)), Rf_type2char(target));
    }
}

// The single element of x as an R vector of the target type, kept alive by
// the returned handle.
Rcpp::RObject single_value(SEXP x, SEXPTYPE target) {
    const int n = length_of(x);
    if (n != 1) throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", n);
    return Rcpp::RObject(coerced(x, target));
}

}  // namespace

Rcpp::NumericVector numeric_vector_arg(SEXP x) {
    return Rcpp::NumericVector(coerced(x, REALSXP));
}

Rcpp::NumericMatrix numeric_matrix_arg(SEXP x) {
    // Rcpp's matrix view throws Rcpp::not_a_matrix itself.
    return Rcpp::NumericMatrix(coerced(x, REALSXP));
}

double real_arg(SEXP x) {
    return REAL(single_value(x, REALSXP))[0];
}

int whole_arg(SEXP x, const char* name) {
    const int value = INTEGER(single_value(x, INTSXP))[0];
    if (TYPEOF(x) == REALSXP && value != NA_INTEGER) {
        const double given = REAL(x)[0];
        if (is_finite_double(given) && given != static_cast<double>(value)) {
            Rcpp::stop(std::string("Invalid compiled sampler inputs. ") +
                       tfm::format("`%s` must be a whole number, not %.15g.", name, given));
        }
    }
    return value;
}

bool flag_arg(SEXP x) {
    return LOGICAL(single_value(x, LGLSXP))[0] != 0;
}

std::string text_arg(SEXP x) {
    const int n = length_of(x);
    if (!Rf_isString(x) || n != 1) {
        throw Rcpp::not_compatible("Expecting a single string value: [type=%s; extent=%i].",
                                   Rf_type2char(TYPEOF(x)), n);
    }
    return std::string(CHAR(STRING_ELT(x, 0)));
}

Rcpp::Function function_arg(SEXP x) {
    // Rcpp's function view throws Rcpp::not_compatible for anything else.
    return Rcpp::Function(x);
}
