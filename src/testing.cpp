// Helpers for the tests only: not part of the package's interface.
#include <Rcpp.h>

#include <string>

#include "exact_sum.h"
#include "vector_math.h"

#if defined(__linux__)
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// Sends signal `sig` to thread `tid` of this process (Linux only; FALSE
// elsewhere), so that the tests can deliver a Ctrl-C to a particular thread
// the way the kernel may choose to.
// [[Rcpp::export]]
bool signal_thread_cpp(int tid, int sig) {
#if defined(__linux__)
    return syscall(SYS_tgkill, static_cast<pid_t>(getpid()), static_cast<pid_t>(tid), sig) == 0;
#else
    (void)tid;
    (void)sig;
    return false;
#endif
}

// The exact sum of x cut into the parts x[ends[i - 1] .. ends[i]) (ends
// ascending, the last one length(x)): each part is summed on its own, term
// by term when one_by_one is TRUE, written out as a state, read back and
// merged into the total, the last part first. The tests use it to show that
// the value does not depend on the cuts or on how the parts travel.
// [[Rcpp::export]]
Rcpp::List exact_sum_cpp(Rcpp::NumericVector x, Rcpp::IntegerVector ends, bool one_by_one) {
    morvane::ExactSum total;
    Rcpp::NumericVector states(static_cast<R_xlen_t>(ends.size()) * morvane::ExactSum::state_size);
    bool read_back = true;
    for (R_xlen_t i = ends.size() - 1; i >= 0; --i) {
        const R_xlen_t from = i == 0 ? 0 : ends[i - 1];
        const R_xlen_t to = ends[i];
        morvane::ExactSum part;
        if (one_by_one) {
            for (R_xlen_t j = from; j < to; ++j) part.add(x[j]);
        } else {
            part.add_terms(x.begin() + from, static_cast<long>(to - from));
        }
        double* state = states.begin() + i * morvane::ExactSum::state_size;
        part.write_state(state);
        morvane::ExactSum travelled;
        read_back = travelled.read_state(state) && read_back;
        total.merge(travelled);
    }
    return Rcpp::List::create(Rcpp::Named("value") = total.value(),
                              Rcpp::Named("states") = states,
                              Rcpp::Named("read_back") = read_back);
}

// The vector kernels' exp ("exp") or softplus ("softplus") of every element
// of x, over whole arrays (one_by_one FALSE) or element by element.
// [[Rcpp::export]]
Rcpp::NumericVector vector_math_cpp(Rcpp::NumericVector x, std::string which, bool one_by_one) {
    Rcpp::NumericVector out(x.size());
    const bool is_exp = which == "exp";
    if (!is_exp && which != "softplus") Rcpp::stop("Unknown kernel.");
    if (one_by_one) {
        for (R_xlen_t i = 0; i < x.size(); ++i) {
            out[i] = is_exp ? vector_math::exp_one(x[i]) : vector_math::softplus_one(x[i]);
        }
    } else if (is_exp) {
        vector_math::exp_array(x.begin(), static_cast<int>(x.size()), out.begin());
    } else {
        vector_math::softplus_array(x.begin(), static_cast<int>(x.size()), out.begin());
    }
    return out;
}
