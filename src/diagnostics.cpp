#include "diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cpu.h"
#include "numeric.h"

// The definitions followed here are posterior's, detail for detail, since
// the results must be its values: ranks over the split chains with ties
// averaged, normal scores with the offset 3/8, the folded draws
// |x - median(x)| over the whole column, tail quantiles of type 7, Geyer's
// initial monotone sequence truncated as posterior truncates it (including
// the case of a sequence that stops at its first pair) and the effective
// size capped at S log10(S). Means and variances are formed as R forms
// them, with long double sums.

namespace {

const double not_available = std::numeric_limits<double>::quiet_NaN();

// posterior's offset of the fractional ranks
constexpr double rank_offset = 0.375;

// posterior calls a vector constant when its range is below this.
constexpr double constant_range = 2.220446049250313080847e-16;

// Lags up to this many are summed directly; a sequence that needs more
// gets all lags from FFTs. Well-mixed chains stop after a few dozen lags,
// where direct sums cost far less than transforms of the whole chains: a
// lag costs one product per draw, in vector registers, the FFTs about
// (chains / 2 + 1) P log2(P) scalar butterflies for a transform length P,
// some sixteen times a product each (as timed).
int direct_lag_limit(int fft_size, int count, int size) {
    int log2 = 0;
    while ((1 << log2) < fft_size) ++log2;
    const double fft_cost = 16.0 * ((count + 1) / 2 + 1) * static_cast<double>(fft_size) * log2;
    return static_cast<int>(std::max(16.0, std::min(fft_cost / size, 1e9)));
}

// The mean as R forms it, a sum and then a pass that corrects it, in
// doubles with four accumulators: the sums that long doubles would make
// exact to the last bit are not worth the price of x87 arithmetic, since
// the means only centre the draws.
double mean_of(const double* x, int n) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        a0 += x[i];
        a1 += x[i + 1];
        a2 += x[i + 2];
        a3 += x[i + 3];
    }
    for (; i < n; ++i) a0 += x[i];
    double m = ((a0 + a1) + (a2 + a3)) / n;
    if (!is_finite_double(m)) return m;
    a0 = a1 = a2 = a3 = 0.0;
    for (i = 0; i + 4 <= n; i += 4) {
        a0 += x[i] - m;
        a1 += x[i + 1] - m;
        a2 += x[i + 2] - m;
        a3 += x[i + 3] - m;
    }
    for (; i < n; ++i) a0 += x[i] - m;
    return m + ((a0 + a1) + (a2 + a3)) / n;
}

// The sum of squared deviations from m.
double squares_about(const double* x, int n, double m) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const double d0 = x[i] - m, d1 = x[i + 1] - m, d2 = x[i + 2] - m, d3 = x[i + 3] - m;
        a0 += d0 * d0;
        a1 += d1 * d1;
        a2 += d2 * d2;
        a3 += d3 * d3;
    }
    for (; i < n; ++i) {
        const double d = x[i] - m;
        a0 += d * d;
    }
    return (a0 + a1) + (a2 + a3);
}

// var(): NA for fewer than two values.
double var_of(const double* x, int n) {
    if (n < 2) return not_available;
    return squares_about(x, n, mean_of(x, n)) / (n - 1);
}

// R's mean() of two values, long double sum and correction, as median()
// takes it: the median decides which draws fold onto which, so it must be
// R's to the bit.
double mean_of_two(double a, double b) {
    long double s = (static_cast<long double>(a) + b) / 2;
    if (is_finite_double(static_cast<double>(s))) s += ((a - s) + (b - s)) / 2;
    return static_cast<double>(s);
}

// posterior gives NA for a vector whose range is below double epsilon.
bool range_varies(double lo, double hi) {
    return !(std::fabs(hi - lo) < constant_range);
}

// R's max() and min() of two diagnostics: NA when either is.
double max_or_na(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return not_available;
    return std::max(a, b);
}

double min_or_na(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return not_available;
    return std::min(a, b);
}

// Quantile of type 7 (R's default) of n sorted values.
double quantile7(const double* sorted, int n, double prob) {
    const double index = 1.0 + static_cast<double>(n - 1) * prob;
    const double lo = std::floor(index);
    const double hi = std::ceil(index);
    double q = sorted[static_cast<std::size_t>(lo) - 1];
    const double upper = sorted[static_cast<std::size_t>(hi) - 1];
    if (index > lo && upper != q) {
        const double h = index - lo;
        q = (1.0 - h) * q + h * upper;
    }
    return q;
}

// R's median() of n sorted values: the middle one, or the mean of the two
// middle ones.
double median_sorted(const double* sorted, int n) {
    if (n % 2 == 1) return sorted[(n - 1) / 2];
    return mean_of_two(sorted[n / 2 - 1], sorted[n / 2]);
}

// An order-preserving map of doubles onto unsigned integers: negative
// numbers have all bits flipped, others only the sign bit.
constexpr std::uint64_t sign_bit = 0x8000000000000000ULL;

std::uint64_t value_bits(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// -0 is keyed as +0, equal to it (adding +0 turns -0 into +0).
std::uint64_t sort_key(double v) {
    const std::uint64_t u = value_bits(v + 0.0);
    return (u & sign_bit) ? ~u : (u | sign_bit);
}

double key_value(std::uint64_t k) {
    const std::uint64_t u = (k & sign_bit) ? (k & ~sign_bit) : ~k;
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

constexpr int radix_bits = 11;
constexpr int radix_buckets = 1 << radix_bits;
constexpr int radix_passes = 6;  // 6 x 11 >= 64

// In-place iterative radix-2 FFT of (re, im), of the length of the tables.
void fft(double* re, double* im, int n, const double* cos_table, const double* sin_table,
         const int* bit_reverse) {
    for (int i = 0; i < n; ++i) {
        const int j = bit_reverse[i];
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int len = 2; len <= n; len <<= 1) {
        const int half = len / 2;
        const int step = n / len;
        for (int i = 0; i < n; i += len) {
            for (int k = 0; k < half; ++k) {
                const double wr = cos_table[static_cast<std::size_t>(k) * step];
                const double wi = -sin_table[static_cast<std::size_t>(k) * step];
                const int a = i + k;
                const int b = a + half;
                const double tr = re[b] * wr - im[b] * wi;
                const double ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
}


#if defined(__GNUC__)
#define MORVANE_KERNEL inline __attribute__((always_inline))
#else
#define MORVANE_KERNEL inline
#endif

constexpr int lag_block = 4;

// Four doubles side by side: GCC's and clang's vector extension, which
// becomes one AVX register or two SSE2 ones, with the same operations per
// lane either way.
typedef double Lanes __attribute__((vector_size(32)));

// The sums of c[i] c[i + k + m] over i, for the lags k + m, m < 4, of a
// chain of n draws, added into sums[m]. Each lag adds its products in four
// lanes (i modulo 4), so the result is the same bits for any instruction
// set.
MORVANE_KERNEL void lag_sums_kernel(const double* c, int n, int k, double* sums) {
    // four named accumulators, which the compiler keeps in registers
    Lanes acc0 = {0.0, 0.0, 0.0, 0.0}, acc1 = acc0, acc2 = acc0, acc3 = acc0;
    // the products that every lag of the block has
    const int common = std::max(0, n - (k + lag_block - 1));
    const double* d = c + k;
    int i = 0;
    for (; i + 4 <= common; i += 4) {
        Lanes a, b0, b1, b2, b3;
        std::memcpy(&a, c + i, sizeof a);
        std::memcpy(&b0, d + i, sizeof a);
        std::memcpy(&b1, d + i + 1, sizeof a);
        std::memcpy(&b2, d + i + 2, sizeof a);
        std::memcpy(&b3, d + i + 3, sizeof a);
        acc0 += a * b0;
        acc1 += a * b1;
        acc2 += a * b2;
        acc3 += a * b3;
    }
    const Lanes* acc[lag_block] = {&acc0, &acc1, &acc2, &acc3};
    for (int m = 0; m < lag_block; ++m) {
        double tail = 0.0;
        for (int j = i; j < n - (k + m); ++j) tail += c[j] * c[j + k + m];
        const Lanes& v = *acc[m];
        sums[m] += ((v[0] + v[1]) + (v[2] + v[3])) + tail;
    }
}

// The same kernel compiled for AVX2 (see cpu.h) gives the same bits on
// wider registers.
#ifdef MORVANE_AVX2_DISPATCH
__attribute__((target("avx2"))) void lag_sums_avx2(const double* c, int n, int k,
                                                   double* sums) {
    lag_sums_kernel(c, n, k, sums);
}
#endif

void lag_sums(const double* c, int n, int k, double* sums) {
#ifdef MORVANE_AVX2_DISPATCH
    if (morvane::cpu_has_avx2()) return lag_sums_avx2(c, n, k, sums);
#endif
    lag_sums_kernel(c, n, k, sums);
}

}  // namespace

SplitChains::SplitChains(int n_iter, int chains)
    : n_iter_(std::max(0, n_iter)), chains_(std::max(0, chains)), length_(0), count_(0),
      slot_(static_cast<std::size_t>(n_iter_) * chains_, -1) {
    if (n_iter_ == 0 || chains_ == 0) return;
    if (n_iter_ == 1) {
        // one draw per chain is not split
        length_ = 1;
        count_ = chains_;
        for (int k = 0; k < chains_; ++k) slot_[static_cast<std::size_t>(k)] = k;
    } else if (n_iter_ <= 3) {
        // halves of one draw: the first draws of all chains, then the last
        length_ = chains_;
        count_ = 2;
        for (int k = 0; k < chains_; ++k) {
            slot_[static_cast<std::size_t>(k) * n_iter_] = k;
            slot_[static_cast<std::size_t>(k) * n_iter_ + n_iter_ - 1] = chains_ + k;
        }
    } else {
        // the first halves of all chains, then the second halves
        const int half = n_iter_ / 2;
        const int second = n_iter_ - half;
        length_ = half;
        count_ = 2 * chains_;
        for (int k = 0; k < chains_; ++k) {
            const std::size_t base = static_cast<std::size_t>(k) * n_iter_;
            for (int i = 0; i < half; ++i) slot_[base + i] = k * half + i;
            for (int i = second; i < n_iter_; ++i) {
                slot_[base + i] = (chains_ + k) * half + (i - second);
            }
        }
    }
}

DiagnosticsWorkspace::DiagnosticsWorkspace(const SplitChains& split) : split_(split) {
    const std::size_t n = static_cast<std::size_t>(split.n_draws());
    const std::size_t s = static_cast<std::size_t>(split.size());
    const std::size_t length = static_cast<std::size_t>(split.length());
    keys_.resize(n);
    keys_tmp_.resize(n);
    pos_.resize(n);
    pos_tmp_.resize(n);
    sorted_.resize(n);
    stream_value_.resize(n);
    stream_slot_.resize(n);
    group_start_.resize(s);
    bulk_.resize(s);
    fold_.resize(s);
    work_.resize(s);
    centred_.resize(s);
    acov_.resize(length);
    rho_.resize(length);
    means_.resize(static_cast<std::size_t>(split.count()));
    counts_.resize(static_cast<std::size_t>(radix_passes) * radix_buckets);
    if (split.length() >= 3) {
        fft_size_ = 1;
        while (fft_size_ < 2 * split.length()) fft_size_ <<= 1;
        lag_limit_ = direct_lag_limit(fft_size_, split.count(), split.size());
        const std::size_t m = static_cast<std::size_t>(fft_size_);
        re_.reset(new double[m]);
        im_.reset(new double[m]);
        power_.reset(new double[m]);
        cos_.reset(new double[m / 2]);
        sin_.reset(new double[m / 2]);
        bit_reverse_.reset(new int[m]);
    }
}

// The FFT's tables, filled when a column first needs them (most never
// do); their memory is reserved with the workspace but not touched.
void DiagnosticsWorkspace::prepare_fft() {
    const int m = fft_size_;
    const double two_pi = 6.283185307179586476925;
    for (int k = 0; k < m / 2; ++k) {
        cos_[k] = std::cos(two_pi * static_cast<double>(k) / m);
        sin_[k] = std::sin(two_pi * static_cast<double>(k) / m);
    }
    int bits = 0;
    while ((1 << bits) < m) ++bits;
    for (int i = 0; i < m; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
        bit_reverse_[i] = r;
    }
    fft_ready_ = true;
}

// Sorts the column by value with a least-significant-digit radix sort of
// the order-preserving keys; passes whose digit is the same for every key
// (the sign and leading exponent bits of draws of one coefficient, most
// often) are skipped.
void DiagnosticsWorkspace::sort_column(const double* x) {
    const int n = split_.n_draws();
    constexpr std::uint64_t mask = radix_buckets - 1;
    static_assert(radix_bits == 11 && radix_passes == 6, "the digits are written out below");
    std::fill(counts_.begin(), counts_.end(), 0);
    int* c = counts_.data();
    for (int i = 0; i < n; ++i) {
        const std::uint64_t key = sort_key(x[i]);
        keys_[static_cast<std::size_t>(i)] = key;
        pos_[static_cast<std::size_t>(i)] = split_.slot(i);
        // the six digits' counts, written out for the compiler
        ++c[0 * radix_buckets + (key & mask)];
        ++c[1 * radix_buckets + ((key >> 11) & mask)];
        ++c[2 * radix_buckets + ((key >> 22) & mask)];
        ++c[3 * radix_buckets + ((key >> 33) & mask)];
        ++c[4 * radix_buckets + ((key >> 44) & mask)];
        ++c[5 * radix_buckets + (key >> 55)];
    }
    for (int d = 0; d < radix_passes; ++d) {
        int* count = counts_.data() + static_cast<std::size_t>(d) * radix_buckets;
        const int shift = d * radix_bits;
        if (count[(keys_[0] >> shift) & mask] == n) continue;
        int offset = 0;
        for (int b = 0; b < radix_buckets; ++b) {
            const int c = count[b];
            count[b] = offset;
            offset += c;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t key = keys_[static_cast<std::size_t>(i)];
            const int to = count[(key >> shift) & mask]++;
            keys_tmp_[static_cast<std::size_t>(to)] = key;
            pos_tmp_[static_cast<std::size_t>(to)] = pos_[static_cast<std::size_t>(i)];
        }
        keys_.swap(keys_tmp_);
        pos_.swap(pos_tmp_);
    }
    for (int i = 0; i < n; ++i) {
        sorted_[static_cast<std::size_t>(i)] = key_value(keys_[static_cast<std::size_t>(i)]);
    }
}

// The normal scores of the kept draws listed in ascending order in the
// stream, written to their slots among the split chains; equal values
// share the score of their average rank. Returns the number of distinct
// values (one: the scores are constant). The ties are found without
// branches, which the ties of a Metropolis chain's repeated states would
// mispredict: a forward pass finds the start of each one's group, a
// backward pass its end.
int DiagnosticsWorkspace::scores_into(const NormalScores& scores, double* out) {
    const int s = split_.size();
    const double* v = stream_value_.data();
    const int* slot = stream_slot_.data();
    int* start = group_start_.data();
    // The values are finite and never -0, so equal values have equal bits,
    // and integer comparisons leave the compiler no reason to branch.
    auto same = [v](int a, int b) { return value_bits(v[a]) == value_bits(v[b]); };
    int first = 0;
    start[0] = 0;
    for (int k = 1; k < s; ++k) {
        first = same(k, k - 1) ? first : k;
        start[k] = first;
    }
    int groups = 1;
    int end = s - 1;
    out[slot[s - 1]] = scores[static_cast<std::size_t>(start[s - 1]) + end];
    for (int k = s - 2; k >= 0; --k) {
        const bool tied = same(k, k + 1);
        end = tied ? end : k;
        groups += !tied;
        // ranks start + 1 ... end + 1 average to (start + end + 2) / 2, at
        // index start + end
        out[slot[k]] = scores[static_cast<std::size_t>(start[k]) + end];
    }
    return groups;
}

// The mean over the split chains of their autocovariance at lag k, with
// the divisor of the chain length. Lags are asked for in increasing order
// and summed four at a time.
double DiagnosticsWorkspace::acov_lag(int k) {
    if (k < lags_done_) return acov_[static_cast<std::size_t>(k)];
    if (k >= lag_limit_) {
        acov_by_fft();
        return acov_[static_cast<std::size_t>(k)];
    }
    const int length = split_.length();
    const int count = split_.count();
    const double denominator = static_cast<double>(length) * count;
    while (lags_done_ <= k) {
        double sums[lag_block] = {0.0, 0.0, 0.0, 0.0};
        for (int j = 0; j < count; ++j) {
            lag_sums(centred_.data() + static_cast<std::size_t>(j) * length, length, lags_done_,
                     sums);
        }
        for (int m = 0; m < lag_block && lags_done_ < length; ++m, ++lags_done_) {
            acov_[static_cast<std::size_t>(lags_done_)] = sums[m] / denominator;
        }
    }
    return acov_[static_cast<std::size_t>(k)];
}

// Every remaining lag at once: the chains, zero-padded to twice their
// length so that the circular correlation is the linear one, go through
// the FFT two at a time (one as the real part, one as the imaginary), their
// power spectra are added, and one more transform gives the sum of their
// autocovariances.
void DiagnosticsWorkspace::acov_by_fft() {
    const int length = split_.length();
    const int count = split_.count();
    const int m = fft_size_;
    if (!fft_ready_) prepare_fft();
    double* re = re_.get();
    double* im = im_.get();
    double* power = power_.get();
    std::fill(power, power + m, 0.0);
    for (int j = 0; j < count; j += 2) {
        std::fill(re, re + m, 0.0);
        std::fill(im, im + m, 0.0);
        const double* a = centred_.data() + static_cast<std::size_t>(j) * length;
        std::copy(a, a + length, re);
        const bool pair = j + 1 < count;
        if (pair) std::copy(a + length, a + 2 * length, im);
        fft(re, im, m, cos_.get(), sin_.get(), bit_reverse_.get());
        for (int k = 0; k < m; ++k) {
            const int v = (m - k) % m;
            const double zk = re[k] * re[k] + im[k] * im[k];
            if (pair) {
                // |A_k|^2 + |B_k|^2 of the two real chains packed as A + iB
                const double zm = re[v] * re[v] + im[v] * im[v];
                power[k] += 0.5 * (zk + zm);
            } else {
                power[k] += zk;
            }
        }
    }
    std::copy(power, power + m, re);
    std::fill(im, im + m, 0.0);
    // The spectrum is real and even, so its forward transform is m times
    // the inverse.
    fft(re, im, m, cos_.get(), sin_.get(), bit_reverse_.get());
    const double denominator = static_cast<double>(m) * length * count;
    for (int k = lags_done_; k < length; ++k) {
        acov_[static_cast<std::size_t>(k)] = re[k] / denominator;
    }
    lags_done_ = length;
}

// Rank-normalised split R-hat of the split chains in v (already scored);
// `varies` says whether their range reaches double epsilon.
double DiagnosticsWorkspace::rhat(const double* v, bool varies) {
    const int length = split_.length();
    const int count = split_.count();
    if (!varies) return not_available;
    // The variance of a single draw, or of a single chain mean, is NA.
    if (length < 2 || count < 2) return not_available;
    double within = 0.0;
    for (int j = 0; j < count; ++j) {
        const double* c = v + static_cast<std::size_t>(j) * length;
        const double m = mean_of(c, length);
        means_[static_cast<std::size_t>(j)] = m;
        within += squares_about(c, length, m) / (length - 1);
    }
    const double var_within = within / count;
    const double var_between = length * var_of(means_.data(), count);
    return std::sqrt((var_between / var_within + length - 1) / length);
}

// The effective sample size of the split chains in v, with Geyer's initial
// monotone sequence over the autocorrelations of the chains combined.
double DiagnosticsWorkspace::ess(const double* v, bool varies) {
    const int length = split_.length();
    const int count = split_.count();
    if (length < 3 || !varies) return not_available;
    for (int j = 0; j < count; ++j) {
        const double* c = v + static_cast<std::size_t>(j) * length;
        double* out = centred_.data() + static_cast<std::size_t>(j) * length;
        const double m = mean_of(c, length);
        means_[static_cast<std::size_t>(j)] = m;
        bool constant = true;
        for (int i = 1; i < length && constant; ++i) constant = c[i] == c[0];
        // a constant chain has no autocovariance at any lag
        if (constant) {
            std::fill(out, out + length, 0.0);
        } else {
            for (int i = 0; i < length; ++i) out[i] = c[i] - m;
        }
    }
    lags_done_ = 0;
    const double n = length;
    const double mean_var = acov_lag(0) * n / (n - 1.0);
    double var_plus = mean_var * (n - 1.0) / n;
    if (count > 1) var_plus += var_of(means_.data(), count);

    auto rho_at = [&](int k) { return 1.0 - (mean_var - acov_lag(k)) / var_plus; };
    int t = 0;
    double even = 1.0;
    rho_[0] = even;
    double odd = rho_at(1);
    rho_[1] = odd;
    while (t < length - 5 && !std::isnan(even + odd) && even + odd > 0.0) {
        t += 2;
        even = rho_at(t);
        odd = rho_at(t + 1);
        const std::size_t u = static_cast<std::size_t>(t);
        // a pair that is not stored stays at 0
        rho_[u] = even + odd >= 0.0 ? even : 0.0;
        rho_[u + 1] = even + odd >= 0.0 ? odd : 0.0;
    }
    const int max_t = t;
    if (even > 0.0) rho_[static_cast<std::size_t>(max_t)] = even;
    // the monotone sequence: no pair sum above the one before it
    for (t = 2; t <= max_t - 2; t += 2) {
        const std::size_t u = static_cast<std::size_t>(t);
        if (rho_[u] + rho_[u + 1] > rho_[u - 2] + rho_[u - 1]) {
            rho_[u] = (rho_[u - 2] + rho_[u - 1]) / 2.0;
            rho_[u + 1] = rho_[u];
        }
    }
    // posterior sums rho[1:max_t] in R's indexing, which for max_t = 0 is
    // rho[1] alone.
    double sum = 0.0;
    if (max_t == 0) {
        sum = rho_[0];
    } else {
        for (int k = 0; k < max_t; ++k) sum += rho_[static_cast<std::size_t>(k)];
    }
    double tau = -1.0 + 2.0 * sum + rho_[static_cast<std::size_t>(max_t)];
    const double draws = n * count;
    // Antithetic chains can give a tau close to 0; the cap keeps the
    // effective size at most S log10(S).
    const double bound = 1.0 / std::log10(draws);
    if (tau < bound) tau = bound;
    return draws / tau;
}

ColumnDiagnostics DiagnosticsWorkspace::evaluate(const double* x, const NormalScores& scores) {
    ColumnDiagnostics out{not_available, not_available, not_available, not_available};
    const int n = split_.n_draws();
    const int s = split_.size();
    if (n == 0 || s == 0) return out;
    for (int i = 0; i < n; ++i) {
        if (!is_finite_double(x[i])) return out;
    }
    sort_column(x);

    // Bulk: the normal scores of the ranks of the split chains. The stream
    // has room for every draw, so that a draw the split leaves out is
    // written and then overwritten, without a branch.
    int k = 0;
    for (int r = 0; r < n; ++r) {
        const int slot = pos_[static_cast<std::size_t>(r)];
        stream_value_[static_cast<std::size_t>(k)] = sorted_[static_cast<std::size_t>(r)];
        stream_slot_[static_cast<std::size_t>(k)] = slot;
        k += slot >= 0;
    }
    const bool split_varies = range_varies(stream_value_[0], stream_value_[static_cast<std::size_t>(s) - 1]);
    const bool bulk_varies = scores_into(scores, bulk_.data()) > 1;

    // Folded: |x - median| in ascending order is the merge of the draws
    // above the median, upwards, with those below it, downwards; the side
    // to take is chosen without a branch too.
    const double med = median_sorted(sorted_.data(), n);
    const double* v = sorted_.data();
    int up = static_cast<int>(std::lower_bound(sorted_.begin(), sorted_.end(), med) -
                              sorted_.begin());
    int down = up - 1;
    const double beyond = std::numeric_limits<double>::infinity();
    k = 0;
    for (int step = 0; step < n; ++step) {
        const double fu = up < n ? std::fabs(v[std::min(up, n - 1)] - med) : beyond;
        const double fd = down >= 0 ? std::fabs(v[std::max(down, 0)] - med) : beyond;
        // non-negative doubles order as their bits do
        const bool take_up = value_bits(fu) <= value_bits(fd);
        const int r = take_up ? up : down;
        up += take_up;
        down -= !take_up;
        const int slot = pos_[static_cast<std::size_t>(r)];
        stream_value_[static_cast<std::size_t>(k)] = take_up ? fu : fd;
        stream_slot_[static_cast<std::size_t>(k)] = slot;
        k += slot >= 0;
    }
    const bool fold_varies = scores_into(scores, fold_.data()) > 1;

    out.rhat = max_or_na(rhat(bulk_.data(), bulk_varies), rhat(fold_.data(), fold_varies));
    out.ess_bulk = ess(bulk_.data(), bulk_varies);

    // Tail: the indicators of the 5% and 95% quantiles of the whole column.
    if (range_varies(sorted_[0], sorted_[static_cast<std::size_t>(n) - 1])) {
        double tail = 0.0;
        for (int q = 0; q < 2; ++q) {
            const double limit = quantile7(sorted_.data(), n, q == 0 ? 0.05 : 0.95);
            int below = 0;
            for (int i = 0; i < n; ++i) {
                const int slot = split_.slot(i);
                if (slot < 0) continue;
                const bool in = x[i] <= limit;
                work_[static_cast<std::size_t>(slot)] = in ? 1.0 : 0.0;
                below += in;
            }
            const double e = ess(work_.data(), below > 0 && below < s);
            tail = q == 0 ? e : min_or_na(tail, e);
        }
        out.ess_tail = tail;
    }

    // The standard error of the mean, from the effective size of the draws
    // themselves.
    for (int i = 0; i < n; ++i) {
        const int slot = split_.slot(i);
        if (slot >= 0) work_[static_cast<std::size_t>(slot)] = x[i];
    }
    out.mcse_mean = std::sqrt(var_of(x, n)) / std::sqrt(ess(work_.data(), split_varies));
    return out;
}

void column_summary(const double* x, int n, const double* probs, int np, double* work,
                    double* out) {
    if (n == 0) {
        for (int k = 0; k < np + 2; ++k) out[k] = not_available;
        return;
    }
    // colMeans(): a long double sum, divided
    long double s = 0.0L;
    for (int i = 0; i < n; ++i) s += x[i];
    out[0] = static_cast<double>(s / n);
    // var(): the mean corrected by a second pass, then the squares about
    // it, in long doubles
    long double m = s / n;
    if (is_finite_double(static_cast<double>(m))) {
        long double t = 0.0L;
        for (int i = 0; i < n; ++i) t += (x[i] - m);
        m = m + t / n;
    }
    const long double centre = static_cast<double>(m);
    long double ss = 0.0L;
    for (int i = 0; i < n; ++i) {
        const long double d = x[i] - centre;
        ss += d * d;
    }
    out[1] = n > 1 ? std::sqrt(static_cast<double>(ss / (n - 1))) : not_available;
    // The order statistics each quantile needs, found by partial sorts
    // from the smallest rank up, each on the part above the last.
    std::copy(x, x + n, work);
    std::vector<int> ranks;
    for (int k = 0; k < np; ++k) {
        const double index = 1.0 + static_cast<double>(n - 1) * probs[k];
        ranks.push_back(static_cast<int>(std::floor(index)) - 1);
        ranks.push_back(static_cast<int>(std::ceil(index)) - 1);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    int from = 0;
    for (int r : ranks) {
        std::nth_element(work + from, work + r, work + n);
        from = r + 1;
    }
    for (int k = 0; k < np; ++k) {
        const double index = 1.0 + static_cast<double>(n - 1) * probs[k];
        const double lo = std::floor(index);
        double q = work[static_cast<std::size_t>(lo) - 1];
        const double upper = work[static_cast<std::size_t>(std::ceil(index)) - 1];
        if (index > lo && upper != q) {
            const double h = index - lo;
            q = (1.0 - h) * q + h * upper;
        }
        out[2 + k] = q;
    }
}
