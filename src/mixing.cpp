// The .Call entry points of the convergence diagnostics: the table of every
// column of a draws matrix, and the fingerprint that tells whether a
// result's draws are still the ones its table was computed from.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "blocked.h"
#include "convert.h"
#include "diagnostics.h"
#include "limits.h"
#include "thread_pool.h"

namespace {

[[noreturn]] void invalid_diagnostics_inputs() {
    Rcpp::stop("Invalid diagnostics inputs.");
}

// R's qnorm at the fractional ranks (r - 3/8) / (S - 3/4 + 1), computed as
// R computes that fraction, for every rank that averaging ties can give.
// The fractions of r and S + 1 - r add up to 1, so the upper half of the
// ranks takes the scores of the lower half with their signs changed (equal
// to R's own up to the rounding of the fraction), at half the cost of R's
// qnorm, which is most of what a call with few draws per column costs.
NormalScores normal_scores(int size) {
    const std::size_t m = size > 0 ? 2 * static_cast<std::size_t>(size) - 1 : 0;
    NormalScores scores(m);
    const double denominator = (static_cast<double>(size) - 2.0 * 0.375) + 1.0;
    auto score = [&](std::size_t i) {
        const double rank = 1.0 + 0.5 * static_cast<double>(i);
        return R::qnorm((rank - 0.375) / denominator, 0.0, 1.0, 1, 0);
    };
    // m is odd: the middle rank, (S + 1) / 2, has its own score
    for (std::size_t i = 0; i < m / 2; ++i) {
        scores[i] = score(i);
        // rank S + 1 - r is at index 2S - 2 - i
        scores[m - 1 - i] = -scores[i];
    }
    if (m > 0) scores[m / 2] = score(m / 2);
    return scores;
}

}  // namespace

// R-hat, bulk and tail effective sample sizes and the Monte Carlo standard
// error of the mean of every column of `draws`, whose rows are `chains`
// chains of equal length one after the other. The columns are shared out
// over up to `threads` threads (thread_pool.h), which never touch R; the
// values do not depend on the number of threads.
// [[Rcpp::export]]
Rcpp::NumericMatrix mixing_diagnostics_cpp(SEXP draws, SEXP chains, SEXP threads) {
    const int threads_value = whole_arg(threads, "threads");
    const int chains_value = whole_arg(chains, "chains");
    const Rcpp::NumericMatrix x = numeric_matrix_arg(draws);
    // NA is INT_MIN, so these refuse it too.
    if (!(threads_value >= 1 && threads_value <= morvane::max_threads)) {
        invalid_diagnostics_inputs();
    }
    if (!(chains_value >= 1)) invalid_diagnostics_inputs();
    const int rows = x.nrow();
    const int p = x.ncol();
    if (rows % chains_value != 0) invalid_diagnostics_inputs();

    const SplitChains split(rows / chains_value, chains_value);
    const NormalScores scores = normal_scores(split.size());
    std::vector<double> table(static_cast<std::size_t>(p) * 4);
    const double* values = x.begin();
    const std::size_t column = static_cast<std::size_t>(rows);
    const int threads_used = std::max(1, std::min(available_threads(threads_value), p));
    // Every workspace is made here, so that nothing is allocated (and
    // nothing can throw) while the threads run.
    std::vector<std::unique_ptr<DiagnosticsWorkspace>> work;
    for (int t = 0; t < threads_used; ++t) {
        work.emplace_back(new DiagnosticsWorkspace(split));
    }
    auto evaluate = [&](DiagnosticsWorkspace& w, int j) {
        const ColumnDiagnostics d = w.evaluate(values + j * column, scores);
        const double v[] = {d.rhat, d.ess_bulk, d.ess_tail, d.mcse_mean};
        for (int c = 0; c < 4; ++c) table[j + static_cast<std::size_t>(c) * p] = v[c];
    };
    // One column per block, to whichever thread is free.
    morvane::for_blocks(p, threads_used, [&](std::int64_t j, int t) {
        evaluate(*work[static_cast<std::size_t>(t)], static_cast<int>(j));
    });
    // The kernel's "not available" is a plain NaN; R's is NA.
    for (double& v : table) {
        if (std::isnan(v)) v = NA_REAL;
    }

    Rcpp::NumericMatrix out(p, 4);
    std::copy(table.begin(), table.end(), out.begin());
    Rcpp::CharacterVector cols = {"rhat", "ess_bulk", "ess_tail", "mcse_mean"};
    SEXP names = Rf_isNull(Rf_getAttrib(x, R_DimNamesSymbol))
                     ? R_NilValue
                     : VECTOR_ELT(Rf_getAttrib(x, R_DimNamesSymbol), 1);
    out.attr("dimnames") = Rcpp::List::create(names, cols);
    return out;
}

// A 64-bit hash of the bits of `draws` (with its dimensions) and of the
// chain numbers `chain`, as 16 hexadecimal digits: four multiply-rotate
// lanes, so that a pass over the draws costs little beside computing their
// diagnostics.
// [[Rcpp::export]]
std::string draws_fingerprint_cpp(SEXP draws, SEXP chain) {
    const Rcpp::NumericMatrix x = numeric_matrix_arg(draws);
    const Rcpp::NumericVector k = numeric_vector_arg(chain);
    constexpr std::uint64_t mul = 0x9E3779B97F4A7C15ULL;
    std::uint64_t lane[4] = {0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL,
                             0xA4093822299F31D0ULL, 0x082EFA98EC4E6C89ULL};
    auto mix = [&](int l, std::uint64_t w) {
        std::uint64_t h = (lane[l] ^ w) * mul;
        lane[l] = (h << 29) | (h >> 35);
    };
    auto bits = [](double v) {
        std::uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    };
    const R_xlen_t n = x.size();
    const double* v = x.begin();
    R_xlen_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int l = 0; l < 4; ++l) mix(l, bits(v[i + l]));
    }
    for (; i < n; ++i) mix(0, bits(v[i]));
    for (R_xlen_t j = 0; j < k.size(); ++j) mix(1, bits(k[j]));
    mix(2, static_cast<std::uint64_t>(x.nrow()));
    mix(3, static_cast<std::uint64_t>(x.ncol()));
    std::uint64_t h = lane[0];
    for (int l = 1; l < 4; ++l) h = (h ^ lane[l]) * mul + (h >> 31);
    h ^= h >> 33;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string(hex);
}

// The mean, standard deviation and quantiles at `probs` of the columns
// `cols` (counted from 1) of `draws`, one row per column, as colMeans(),
// sd() and quantile() give them.
// [[Rcpp::export]]
Rcpp::NumericMatrix column_summaries_cpp(SEXP draws, SEXP cols, SEXP probs) {
    const Rcpp::NumericVector p = numeric_vector_arg(probs);
    const Rcpp::NumericVector c = numeric_vector_arg(cols);
    const Rcpp::NumericMatrix x = numeric_matrix_arg(draws);
    const int n = x.nrow();
    for (R_xlen_t k = 0; k < p.size(); ++k) {
        if (!(p[k] >= 0.0 && p[k] <= 1.0)) invalid_diagnostics_inputs();
    }
    for (R_xlen_t j = 0; j < c.size(); ++j) {
        if (!(c[j] >= 1.0 && c[j] <= x.ncol())) invalid_diagnostics_inputs();
    }
    const int np = static_cast<int>(p.size());
    const int rows = static_cast<int>(c.size());
    Rcpp::NumericMatrix out(rows, np + 2);
    std::vector<double> work(static_cast<std::size_t>(n));
    std::vector<double> row(static_cast<std::size_t>(np) + 2);
    for (int j = 0; j < rows; ++j) {
        const double* column = x.begin() + (static_cast<std::size_t>(c[j]) - 1) * n;
        column_summary(column, n, p.begin(), np, work.data(), row.data());
        for (int k = 0; k < np + 2; ++k) {
            out(j, k) = std::isnan(row[static_cast<std::size_t>(k)]) ? NA_REAL : row[static_cast<std::size_t>(k)];
        }
    }
    return out;
}
