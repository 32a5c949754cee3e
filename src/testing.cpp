// Helpers for the tests only: not part of the package's interface.
#include <Rcpp.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "blocked.h"
#include "cpu.h"
#include "exact_sum.h"
#include "likelihood.h"
#include "numeric.h"
#include "thread_pool.h"
#include "vector_math.h"

#include <R_ext/GraphicsEngine.h> // declares R_interrupts_pending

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

// The vector kernels' exp ("exp"), softplus ("softplus"), log, log1p,
// expm1 or lgamma of every element of x, over whole arrays (one_by_one
// FALSE) or element by element; "c_log", "c_log1p", "c_expm1" and
// "c_lgamma" are the C library's (lgamma_r where it exists), which the tests
// measure the kernels against.
// [[Rcpp::export]]
Rcpp::NumericVector vector_math_cpp(Rcpp::NumericVector x, std::string which, bool one_by_one) {
    typedef void (*Array)(const double*, int, double*);
    typedef double (*One)(double);
    struct Kernel {
        const char* name;
        Array array;
        One one;
    };
    static const Kernel kernels[] = {
        {"exp", vector_math::exp_array, vector_math::exp_one},
        {"softplus", vector_math::softplus_array, vector_math::softplus_one},
        {"log", vector_math::log_array, vector_math::log_one},
        {"log1p", vector_math::log1p_array, vector_math::log1p_one},
        {"expm1", vector_math::expm1_array, vector_math::expm1_one},
        {"lgamma", vector_math::lgamma_array, vector_math::lgamma_one}};
    static const Kernel library[] = {
        {"c_log", nullptr, [](double v) { return std::log(v); }},
        {"c_log1p", nullptr, [](double v) { return std::log1p(v); }},
        {"c_expm1", nullptr, [](double v) { return std::expm1(v); }},
        {"c_lgamma", nullptr, [](double v) {
#if defined(__GLIBC__) || defined(__APPLE__)
             int sign = 0;
             return ::lgamma_r(v, &sign);
#else
             return std::lgamma(v);
#endif
         }}};
    Rcpp::NumericVector out(x.size());
    for (const Kernel& k : kernels) {
        if (which != k.name) continue;
        if (one_by_one) {
            for (R_xlen_t i = 0; i < x.size(); ++i) out[i] = k.one(x[i]);
        } else {
            k.array(x.begin(), static_cast<int>(x.size()), out.begin());
        }
        return out;
    }
    for (const Kernel& k : library) {
        if (which != k.name) continue;
        for (R_xlen_t i = 0; i < x.size(); ++i) out[i] = k.one(x[i]);
        return out;
    }
    Rcpp::stop("Unknown kernel.");
}

// lgamma(a) + lgamma(b) by the vector kernels' pair (over the arrays, or
// element by element).
// [[Rcpp::export]]
Rcpp::NumericVector lgamma_pair_cpp(Rcpp::NumericVector a, Rcpp::NumericVector b,
                                    bool one_by_one) {
    if (a.size() != b.size()) Rcpp::stop("`a` and `b` differ in length.");
    Rcpp::NumericVector out(a.size());
    if (one_by_one) {
        for (R_xlen_t i = 0; i < a.size(); ++i) out[i] = vector_math::lgamma_pair_one(a[i], b[i]);
    } else {
        vector_math::lgamma_pair_array(a.begin(), b.begin(), static_cast<int>(a.size()),
                                       out.begin());
    }
    return out;
}

// Caps the vector kernels at a build (0 the baseline, 1 AVX2, 2 AVX-512;
// no higher than the processor has) and returns the previous cap, so that
// the tests can compare every build that this machine can run.
// [[Rcpp::export]]
int vector_level_cpp(int cap) {
    const int previous = morvane::vector_level_cap().exchange(cap);
    return previous;
}

// The build the kernels use now, after the cap.
// [[Rcpp::export]]
int vector_level_now_cpp() {
    return morvane::vector_level();
}

// Sets the memory the random walk's kept predictors may take, in bytes
// (negative: the package's rule), and returns the previous setting, so that
// the tests can run both walks on small data.
// [[Rcpp::export]]
double predictor_memory_cap_cpp(double bytes) {
    return set_predictor_memory_cap(bytes);
}

// Runs the kept-predictor protocol (PredictorState) on a script: rebuild at
// beta, a batch of K pairs (TS, p x 2K), then for each k the t proposal is
// taken where take_t[k], walk k is formed, and taken where take_walk[k].
// It runs on all the rows at once, rounded ("whole"), and on the row ranges
// cut at `ends` (ascending, the last one n) each with a state of its own,
// whose exact sums travel as written-out states and are merged before the
// one rounding ("parts"). Each gives the log-likelihoods in the order
// formed: the rebuild's, the K t proposals', the K walks'.
// [[Rcpp::export]]
Rcpp::List predictor_protocol_cpp(Rcpp::NumericMatrix X, Rcpp::NumericVector y,
                                  Rcpp::NumericVector weights, Rcpp::NumericVector offset,
                                  std::string family, double scale, double theta,
                                  Rcpp::NumericVector beta, Rcpp::NumericMatrix TS,
                                  Rcpp::LogicalVector take_t, Rcpp::LogicalVector take_walk,
                                  Rcpp::IntegerVector ends, int threads) {
    const int K = TS.ncol() / 2;
    if (K < 1 || TS.ncol() != 2 * K || TS.nrow() != X.ncol() || beta.size() != X.ncol() ||
        take_t.size() != K || take_walk.size() != K || ends.size() < 1 ||
        ends[ends.size() - 1] != X.nrow()) {
        Rcpp::stop("Inconsistent protocol inputs.");
    }
    Model model(X, y, weights, offset, parse_likelihood_family(family), scale, theta);
    const int values = 1 + 2 * K;

    Rcpp::NumericVector whole(values);
    {
        PredictorState state(model, K, threads, 0, X.nrow());
        whole[0] = state.rebuild(beta.begin());
        state.evaluate_batch(TS.begin(), K, whole.begin() + 1);
        for (int k = 0; k < K; ++k) {
            if (take_t[k]) state.take_independence(k);
            whole[1 + K + k] = state.walk(k);
            if (take_walk[k]) state.take_walk();
        }
    }

    // Every part's sums, written out as a remote part would send them.
    const int parts = ends.size();
    const int width = morvane::ExactSum::state_size;
    std::vector<double> states(static_cast<std::size_t>(parts) * values * width);
    std::vector<morvane::ExactSum> sums(static_cast<std::size_t>(K));
    for (int i = 0; i < parts; ++i) {
        const R_xlen_t from = i == 0 ? 0 : ends[i - 1];
        const R_xlen_t rows = ends[i] - from;
        if (rows < 1) Rcpp::stop("Empty part.");
        PredictorState state(model, K, threads, from, rows);
        double* out = states.data() + static_cast<std::size_t>(i) * values * width;
        morvane::ExactSum sum;
        state.rebuild(beta.begin(), sum);
        sum.write_state(out);
        state.evaluate_batch(TS.begin(), K, sums.data());
        for (int k = 0; k < K; ++k) sums[k].write_state(out + (1 + k) * width);
        for (int k = 0; k < K; ++k) {
            if (take_t[k]) state.take_independence(k);
            state.walk(k, sum);
            sum.write_state(out + (1 + K + k) * width);
            if (take_walk[k]) state.take_walk();
        }
    }
    Rcpp::NumericVector merged(values);
    for (int v = 0; v < values; ++v) {
        morvane::ExactSum total;
        for (int i = parts - 1; i >= 0; --i) {
            morvane::ExactSum part;
            if (!part.read_state(states.data() + (static_cast<std::size_t>(i) * values + v) *
                                                      width)) {
                Rcpp::stop("A written state did not read back.");
            }
            total.merge(part);
        }
        const double value = total.value();
        merged[v] = is_finite_double(value) ? value : R_NegInf;
    }
    return Rcpp::List::create(Rcpp::Named("whole") = whole, Rcpp::Named("parts") = merged);
}

Rcpp::NumericMatrix exact_cross_states_cpp(SEXP X, SEXP v, SEXP w);
Rcpp::NumericMatrix exact_gram_cpp(SEXP X, SEXP w);

// The cross-product routine (the states when `states` is TRUE, else the
// rounded Gram matrix) entered with an interrupt already pending, as after
// a Ctrl-C that lands during it: a routine that polls stops with R's
// interrupt; one that never polls returns TRUE, the interrupt cleared.
// [[Rcpp::export]]
bool cross_with_interrupt_pending_cpp(SEXP X, SEXP w, bool states) {
    R_interrupts_pending = 1;
    if (states) {
        exact_cross_states_cpp(X, R_NilValue, w);
    } else {
        exact_gram_cpp(X, w);
    }
    R_interrupts_pending = 0;
    return true;
}

// Runs `passes` passes of `n_blocks` blocks on `threads` threads of the
// package's pool, each block of pass k spinning for about (b * k) % 7
// steps so that the threads take turns unevenly, and returns how often
// each block ran (every one `passes` times when the claims are right) and
// the number of passes in which a block ran on a thread outside the team.
// [[Rcpp::export]]
Rcpp::List thread_pool_blocks_cpp(int n_blocks, int threads, int passes) {
    if (n_blocks < 1 || threads < 1 || passes < 1) Rcpp::stop("Invalid test inputs.");
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n_blocks));
    for (auto& r : runs) r.store(0);
    std::atomic<int> outside(0);
    volatile double sink = 0.0;
    for (int k = 0; k < passes; ++k) {
        const int team = morvane::available_cores() < threads ? morvane::available_cores() : threads;
        morvane::for_blocks(n_blocks, team, [&](std::int64_t b, int t) {
            double x = 1.0;
            for (std::int64_t i = 0; i < (b * (k + 1)) % 7 * 200; ++i) x = x * 1.0000001 + 1e-9;
            sink = sink + x;
            if (t < 0 || t >= team) outside.fetch_add(1);
            runs[static_cast<std::size_t>(b)].fetch_add(1);
        });
    }
    Rcpp::IntegerVector counts(n_blocks);
    for (int b = 0; b < n_blocks; ++b) counts[b] = runs[static_cast<std::size_t>(b)].load();
    return Rcpp::List::create(Rcpp::Named("runs") = counts,
                              Rcpp::Named("outside") = outside.load());
}
