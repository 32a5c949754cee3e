# The package's vector exp and softplus against a header-only SIMD library
# (xsimd, Debian's libxsimd-dev), in the cache, on one thread, in one run:
# nanoseconds per element, the largest distance from the C library in ulp
# over a grid to the overflow ends, and whether each build gives the same
# bits as the portable one (SSE2 only, no fused multiply-add). max_ulp is
# over the whole grid, max_ulp_normal where |x| <= 708 (normal results).
#
#   Rscript bench/bench-kernels.R [--reps=N]
#
# Ours is compiled from src/vector_math.cpp with R's flags, as the package
# is, and timed in each of its builds that the processor can run (the
# package picks the widest at run time); xsimd is compiled
# three times: for SSE2 (the portable baseline), for AVX2 with FMA and for
# AVX-512, as a user of it would build for each machine. Needs
# libxsimd-dev (apt-get install libxsimd-dev); without it only ours runs.
args <- commandArgs(trailingOnly = TRUE)
hit <- grep("^--reps=", args, value = TRUE)
reps <- if (length(hit)) as.integer(sub("^--reps=", "", hit)) else 5L

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- if (length(script)) dirname(dirname(normalizePath(script[[1]]))) else "."
src <- file.path(root, "src")

# Both sides time kernel(which) over the same 4,096 values, 2,000 times
# per rep: 8 MB a rep, all in the first- and second-level caches.
timing <- '
static std::vector<double> grid_values() {
    std::vector<double> a(4096);
    for (int i = 0; i < 4096; ++i) a[i] = -700.0 + 1400.0 * ((i * 2654435761u) % 4096) / 4096.0;
    return a;
}
template <typename F>
static double ns_per_element(F kernel, int reps) {
    std::vector<double> a = grid_values(), out(a.size());
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < 2000; ++k) kernel(a.data(), 4096, out.data());
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / (2000.0 * 4096));
    }
    volatile double keep = out[17];
    (void)keep;
    return best;
}
'

ours_code <- paste0('
#include <Rcpp.h>
#include <algorithm>
#include <chrono>
#include <vector>
#include "', file.path(src, "vector_math.cpp"), '"
', timing, '
// [[Rcpp::export]]
double ours_time(std::string which, int reps) {
    return ns_per_element(which == "exp" ? &vector_math::exp_array : &vector_math::softplus_array, reps);
}
// [[Rcpp::export]]
Rcpp::NumericVector ours_values(Rcpp::NumericVector x, std::string which) {
    Rcpp::NumericVector out(x.size());
    (which == "exp" ? &vector_math::exp_array : &vector_math::softplus_array)(x.begin(), x.size(), out.begin());
    return out;
}
// [[Rcpp::export]]
int ours_level(int cap) {
    morvane::vector_level_cap().store(cap);
    return morvane::vector_level();
}
')

xsimd_code <- paste0('
#include <Rcpp.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>
#include <xsimd/xsimd.hpp>
typedef xsimd::batch<double> B;
static void xs_exp(const double* x, int m, double* out) {
    int i = 0;
    for (; i + int(B::size) <= m; i += B::size) xsimd::exp(B::load_unaligned(x + i)).store_unaligned(out + i);
    for (; i < m; ++i) out[i] = std::exp(x[i]);
}
static void xs_softplus(const double* x, int m, double* out) {
    int i = 0;
    for (; i + int(B::size) <= m; i += B::size) {
        const B u = B::load_unaligned(x + i);
        (xsimd::max(u, B(0.0)) + xsimd::log1p(xsimd::exp(-xsimd::abs(u)))).store_unaligned(out + i);
    }
    for (; i < m; ++i) out[i] = std::max(x[i], 0.0) + std::log1p(std::exp(-std::fabs(x[i])));
}
', timing, '
// [[Rcpp::export]]
double xs_time(std::string which, int reps) {
    return ns_per_element(which == "exp" ? &xs_exp : &xs_softplus, reps);
}
// [[Rcpp::export]]
Rcpp::NumericVector xs_values(Rcpp::NumericVector x, std::string which) {
    Rcpp::NumericVector out(x.size());
    (which == "exp" ? &xs_exp : &xs_softplus)(x.begin(), x.size(), out.begin());
    return out;
}
')

compile <- function(code, flags, name) {
  env <- new.env()
  Sys.setenv(PKG_CXXFLAGS = flags)
  on.exit(Sys.unsetenv("PKG_CXXFLAGS"))
  ok <- tryCatch({
    Rcpp::sourceCpp(code = code, env = env, cacheDir = file.path(tempdir(), name))
    TRUE
  }, error = function(e) FALSE)
  if (ok) env else NULL
}

ours <- compile(ours_code, "", "ours")
has_xsimd <- file.exists("/usr/include/xsimd/xsimd.hpp")
cpu <- readLines("/proc/cpuinfo")
flags <- strsplit(sub("^flags\\s*:\\s*", "", grep("^flags", cpu, value = TRUE)[1]), " ")[[1]]
builds <- list(sse2 = "-msse2 -mno-avx", avx2_fma = "-mavx2 -mfma",
               avx512 = "-mavx512f -mavx512dq -mavx512vl -mavx512bw -mfma")
runnable <- c(sse2 = TRUE, avx2_fma = all(c("avx2", "fma") %in% flags),
              avx512 = "avx512f" %in% flags)
xs <- if (has_xsimd) {
  Filter(Negate(is.null), Map(function(f, n) if (runnable[[n]]) compile(xsimd_code, f, n),
                               builds, names(builds)))
} else list()

ulps_from <- function(got, expected) {
  same <- (is.na(got) & is.na(expected)) | (!is.na(got) & !is.na(expected) & got == expected)
  ulp <- 2^pmax(floor(log2(abs(expected))) - 52, -1074)
  ifelse(same, 0, abs(got - expected) / ulp)
}
set.seed(3)
grid <- c(seq(-745, 709.7, length.out = 40001), runif(20000, -1, 1))
u <- c(seq(-800, 800, length.out = 40001), runif(20000, -40, 40))
libm <- list(exp = exp(grid), softplus = pmax(u, 0) + log1p(exp(-abs(u))))
input <- list(exp = grid, softplus = u)
# Where every result and every intermediate exp is a normal double.
normal <- list(exp = abs(grid) <= 708, softplus = abs(u) <= 708)
worst <- function(got, which) {
  d <- ulps_from(got, libm[[which]])
  c(max(d), max(d[normal[[which]]]))
}

rows <- list()
for (which in c("exp", "softplus")) {
  base <- if (length(xs)) xs$sse2$xs_values(input[[which]], which)
  ours$ours_level(0L)
  ours_base <- ours$ours_values(input[[which]], which)
  for (level in 0:2) {
    got_level <- ours$ours_level(level)
    if (got_level < level) next
    got <- ours$ours_values(input[[which]], which)
    rows[[length(rows) + 1]] <- data.frame(
      kernel = which, code = paste("morvane", c("sse2", "avx2", "avx512")[level + 1]),
      ns = ours$ours_time(which, reps), max_ulp = worst(got, which)[1],
      max_ulp_normal = worst(got, which)[2],
      same_bits_as_portable = if (level == 0) "yes" else if (identical(got, ours_base)) "yes"
                              else "NO")
  }
  for (n in names(xs)) {
    got <- xs[[n]]$xs_values(input[[which]], which)
    rows[[length(rows) + 1]] <- data.frame(
      kernel = which, code = paste("xsimd", n), ns = xs[[n]]$xs_time(which, reps),
      max_ulp = worst(got, which)[1], max_ulp_normal = worst(got, which)[2],
      same_bits_as_portable = if (identical(got, base)) "yes" else
        sprintf("no (%d of %d differ)", sum(got != base, na.rm = TRUE), length(got)))
  }
}
tab <- do.call(rbind, rows)
tab$ns <- sprintf("%.3f", tab$ns)
tab$max_ulp <- sprintf("%.3g", tab$max_ulp)
tab$max_ulp_normal <- sprintf("%.3g", tab$max_ulp_normal)
cat(sprintf("best of %d reps of 2,000 x 4,096 elements; load average %s\n", reps,
            paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")))
if (!has_xsimd) cat("xsimd not installed: only the package's kernels\n")
print(tab, row.names = FALSE)
