#include "exact_sum.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "cpu.h"

namespace morvane {

namespace {

constexpr std::int64_t radix = std::int64_t(1) << 32;
constexpr std::uint64_t digit_mask = 0xffffffffu;
constexpr std::uint64_t fraction_mask = (std::uint64_t(1) << 52) - 1;
// Below this many pending terms no word can overflow: each term adds less
// than 2^32 to a word that held less than 2^32 after normalisation.
constexpr long max_pending = long(1) << 30;
// Limbs from here up hold 2^1038 and more: a sum there is beyond the doubles.
constexpr int overflow_limb = 66;
// The largest magnitude of the top word that read_state() accepts.
constexpr double max_top_word = 4294967296.0;

inline std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline bool is_finite_bits(std::uint64_t b) { return ((b >> 52) & 0x7ff) != 0x7ff; }

// floor(v / 2^32) without shifting a negative number.
inline std::int64_t floor_div_radix(std::int64_t v) {
    return v >= 0 ? v / radix : -((-(v + 1)) / radix) - 1;
}

inline int bit_length(std::uint64_t v) {
#if defined(__GNUC__)
    return v == 0 ? 0 : 64 - __builtin_clzll(v);
#else
    int n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
#endif
}

// The splitting below is exact only when every double operation rounds to
// double precision, which x86-64 (SSE2) and ARM do; a compiler that keeps
// intermediates in wider registers (x87) gets the term-by-term path.
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
constexpr bool exact_splitting = true;
#else
constexpr bool exact_splitting = false;
#endif

// Terms per split chunk; the bounds on the partial sums below rely on it.
constexpr int chunk_terms = 512;
constexpr int lanes = 8;  // the widest build's

}  // namespace

void ExactSum::clear() {
    std::fill(limb_, limb_ + limb_count, std::int64_t(0));
    pending_ = 0;
    non_finite_ = false;
}

// x = significand * 2^(position - 1074), with the significand below 2^53;
// it lands in the three limbs from position / 32 on.
void ExactSum::add_finite(std::uint64_t bits) {
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t significand = bits & fraction_mask;
    int position = 0;
    if (biased != 0) {
        significand |= std::uint64_t(1) << 52;
        position = biased - 1;
    }
    const int index = position >> 5;
    const int shift = position & 31;
    const std::uint64_t low = significand << shift;
    const std::uint64_t high = shift == 0 ? 0 : significand >> (64 - shift);
    const std::int64_t d0 = static_cast<std::int64_t>(low & digit_mask);
    const std::int64_t d1 = static_cast<std::int64_t>(low >> 32);
    const std::int64_t d2 = static_cast<std::int64_t>(high);
    if (bits >> 63) {
        limb_[index] -= d0;
        limb_[index + 1] -= d1;
        limb_[index + 2] -= d2;
    } else {
        limb_[index] += d0;
        limb_[index + 1] += d1;
        limb_[index + 2] += d2;
    }
}

void ExactSum::count_terms(long n) {
    pending_ += n;
    if (pending_ >= max_pending) normalise();
}

void ExactSum::normalise() {
    for (int i = 0; i + 1 < limb_count; ++i) {
        const std::int64_t carry = floor_div_radix(limb_[i]);
        limb_[i] -= carry * radix;
        limb_[i + 1] += carry;
    }
    pending_ = 0;
}

void ExactSum::add(double x) {
    const std::uint64_t b = bits_of(x);
    if (!is_finite_bits(b)) {
        non_finite_ = true;
        return;
    }
    add_finite(b);
    count_terms(1);
}

#if defined(__GNUC__)
#define MORVANE_KERNEL inline __attribute__((always_inline))
#else
#define MORVANE_KERNEL inline
#endif

namespace {

// W doubles side by side (GCC's and clang's vector extension): W = 4 is one
// AVX register or two SSE2 ones, W = 8 one AVX-512 register; the same
// operations per lane either way.
template <int W>
struct Lanes {
    typedef double D __attribute__((vector_size(8 * W)));
    typedef std::int64_t I __attribute__((vector_size(8 * W)));
};

// Vectors are passed by reference: by value, their calling convention would
// depend on the instruction set of each function.
template <int W>
MORVANE_KERNEL void load_lanes(typename Lanes<W>::D& v, const double* x) {
    std::memcpy(&v, x, sizeof v);
}

template <int W>
MORVANE_KERNEL void abs_lanes(typename Lanes<W>::D& out, const typename Lanes<W>::D& v) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    out = reinterpret_cast<D>(reinterpret_cast<I>(v) & std::int64_t(0x7fffffffffffffff));
}

// The largest magnitude of c[0 .. len) and zero times every term, whose sum
// is NaN exactly when some term is infinite or NaN.
template <int W>
MORVANE_KERNEL void scan_chunk(const double* c, int len, double& largest, double& check) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    D top = {};
    D zeros = top;
    const D zero = top;
    int r = 0;
    for (; r + W <= len; r += W) {
        D v, a;
        load_lanes<W>(v, c + r);
        abs_lanes<W>(a, v);
        const I bigger = a > top;
        top = reinterpret_cast<D>((reinterpret_cast<I>(a) & bigger) |
                                  (reinterpret_cast<I>(top) & ~bigger));
        zeros += v * zero;
    }
    largest = top[0];
    check = zeros[0];
    for (int l = 1; l < W; ++l) {
        largest = std::max(largest, top[l]);
        check += zeros[l];
    }
    for (; r < len; ++r) {
        const double a = std::fabs(c[r]);
        largest = a > largest ? a : largest;
        check += c[r] * 0.0;
    }
}

// The two exact extractions of c[0 .. len) described below: the sums of the
// parts on the two grids in s1 and s2 (`lanes` each, those beyond W zero),
// what is left in rest, and the return value zero when nothing is.
template <int W>
MORVANE_KERNEL double split_chunk(const double* c, int len, double sigma1, double sigma2,
                                  double* s1, double* s2, double* rest) {
    typedef typename Lanes<W>::D D;
    D g1, g2;
    for (int l = 0; l < W; ++l) {
        g1[l] = sigma1;
        g2[l] = sigma2;
    }
    D a1 = {};
    D a2 = a1;
    D left = a1;
    int r = 0;
    for (; r + W <= len; r += W) {
        D v, magnitude;
        load_lanes<W>(v, c + r);
        const D q1 = (g1 + v) - g1;
        const D r1 = v - q1;
        const D q2 = (g2 + r1) - g2;
        const D r2 = r1 - q2;
        a1 += q1;
        a2 += q2;
        std::memcpy(rest + r, &r2, sizeof r2);
        abs_lanes<W>(magnitude, r2);
        left += magnitude;
    }
    double any = 0.0;
    for (int l = 0; l < lanes; ++l) {
        s1[l] = l < W ? a1[l] : 0.0;
        s2[l] = l < W ? a2[l] : 0.0;
        if (l < W) any += left[l];
    }
    for (; r < len; ++r) {
        const double v = c[r];
        const double q1 = (sigma1 + v) - sigma1;
        const double r1 = v - q1;
        const double q2 = (sigma2 + r1) - sigma2;
        const double r2 = r1 - q2;
        s1[0] += q1;
        s2[0] += q2;
        rest[r] = r2;
        any += std::fabs(r2);
    }
    return any;
}

typedef void (*ScanKernel)(const double*, int, double&, double&);
typedef double (*SplitKernel)(const double*, int, double, double, double*, double*, double*);

struct ChunkKernels {
    ScanKernel scan;
    SplitKernel split;
};

// One pair of entry points per instruction set: additions and subtractions
// only, lane by lane, and every step exact, so the same state from each.
#define MORVANE_CHUNK_SET(SUFFIX, TARGET, W)                                                   \
    TARGET void scan_chunk_##SUFFIX(const double* c, int len, double& largest, double& check) { \
        scan_chunk<W>(c, len, largest, check);                                                 \
    }                                                                                          \
    TARGET double split_chunk_##SUFFIX(const double* c, int len, double sigma1, double sigma2, \
                                       double* s1, double* s2, double* rest) {                 \
        return split_chunk<W>(c, len, sigma1, sigma2, s1, s2, rest);                           \
    }                                                                                          \
    const ChunkKernels chunk_kernels_##SUFFIX = {&scan_chunk_##SUFFIX, &split_chunk_##SUFFIX};

MORVANE_CHUNK_SET(default, , 4)
#ifdef MORVANE_AVX2_DISPATCH
MORVANE_CHUNK_SET(avx2, __attribute__((target("avx2"))), 4)
#endif
#ifdef MORVANE_AVX512_DISPATCH
MORVANE_CHUNK_SET(avx512, __attribute__((target("avx512f"))), 8)
#endif

#undef MORVANE_CHUNK_SET

const ChunkKernels& kernels() {
    switch (vector_level()) {
#ifdef MORVANE_AVX512_DISPATCH
    case 2:
        return chunk_kernels_avx512;
#endif
#ifdef MORVANE_AVX2_DISPATCH
    case 1:
        return chunk_kernels_avx2;
#endif
    default:
        return chunk_kernels_default;
    }
}

}  // namespace

// Chunks of terms are split exactly on a grid fixed by the chunk's largest
// magnitude, below 2^e (an error-free extraction): with sigma = 2^(e + 10),
// q = (sigma + x) - sigma is x rounded to a multiple of 2^-53 sigma and
// x - q is exact; the q of at most 512 terms add up in doubles without any
// rounding, since every partial sum stays below sigma on that grid. A second
// grid 2^43 times finer takes the remainders the same way. What is left
// after both (the low bits of terms 2^32 times smaller than the largest)
// goes into the limbs one by one. Every step is exact, so the limbs end up
// holding the same sum as if each term had been added alone, and the
// lanes, the instruction set and the compiler's choices cannot change it:
// there is no product that a fused multiply-add could absorb.
void ExactSum::add_terms(const double* x, long m) {
    if (!exact_splitting) {
        for (long i = 0; i < m; ++i) add(x[i]);
        return;
    }
    double rest[chunk_terms];
    for (long start = 0; start < m; start += chunk_terms) {
        const int len = static_cast<int>(std::min<long>(chunk_terms, m - start));
        const double* c = x + start;
        double largest = 0.0;
        double check = 0.0;
        const ChunkKernels& chunk = kernels();
        chunk.scan(c, len, largest, check);
        int e = 0;
        if (largest > 0.0) std::frexp(largest, &e);
        // Infinite and NaN terms, and magnitudes whose grids would leave
        // the normal doubles, take the term-by-term path.
        if (check != 0.0 || e > 1010 || e < -880) {
            for (int i = 0; i < len; ++i) add(c[i]);
            continue;
        }
        if (largest == 0.0) continue;

        double s1[lanes];
        double s2[lanes];
        const double left =
            chunk.split(c, len, std::ldexp(1.0, e + 10), std::ldexp(1.0, e - 33), s1, s2, rest);
        for (int l = 0; l < lanes; ++l) {
            add_finite(bits_of(s1[l]));
            add_finite(bits_of(s2[l]));
        }
        long added = 2 * lanes;
        if (left != 0.0) {
            for (int i = 0; i < len; ++i) {
                if (rest[i] != 0.0) add_finite(bits_of(rest[i]));
            }
            added += len;
        }
        count_terms(added);
    }
}

void ExactSum::merge(const ExactSum& other) {
    ExactSum b = other;
    b.normalise();
    normalise();
    for (int i = 0; i < limb_count; ++i) limb_[i] += b.limb_[i];
    non_finite_ = non_finite_ || other.non_finite_;
    count_terms(1);
}

ExactSum ExactSum::magnitude(bool& negative) const {
    ExactSum c = *this;
    c.normalise();
    negative = c.limb_[limb_count - 1] < 0;
    if (negative) {
        for (int i = 0; i < limb_count; ++i) c.limb_[i] = -c.limb_[i];
        c.normalise();
    }
    return c;
}

double ExactSum::value() const {
    if (non_finite_) return std::numeric_limits<double>::quiet_NaN();
    bool negative = false;
    const ExactSum c = magnitude(negative);
    for (int i = overflow_limb; i < limb_count; ++i) {
        if (c.limb_[i] != 0) {
            return negative ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity();
        }
    }
    int t = overflow_limb - 1;
    while (t >= 0 && c.limb_[t] == 0) --t;
    if (t < 0) return 0.0;
    const int length = 32 * t + bit_length(static_cast<std::uint64_t>(c.limb_[t]));

    // The bits [start, start + count) of the magnitude, count <= 53.
    auto bits_at = [&c](int start, int count) {
        std::uint64_t out = 0;
        int got = 0;
        int i = start >> 5;
        int offset = start & 31;
        while (got < count) {
            out |= (static_cast<std::uint64_t>(c.limb_[i]) >> offset) << got;
            got += 32 - offset;
            offset = 0;
            ++i;
        }
        return out & ((std::uint64_t(1) << count) - 1);
    };

    double magnitude;
    if (length <= 53) {
        magnitude = std::ldexp(static_cast<double>(bits_at(0, length)), -1074);
    } else {
        int shift = length - 53;
        std::uint64_t q = bits_at(shift, 53);
        const bool round_bit = bits_at(shift - 1, 1) != 0;
        bool sticky = false;
        const int below = shift - 1;  // bits [0, below) decide ties
        for (int i = 0; i < (below >> 5) && !sticky; ++i) sticky = c.limb_[i] != 0;
        if (!sticky && (below & 31) != 0) {
            const std::uint64_t part = static_cast<std::uint64_t>(c.limb_[below >> 5]) &
                                       ((std::uint64_t(1) << (below & 31)) - 1);
            sticky = part != 0;
        }
        if (round_bit && (sticky || (q & 1) != 0)) ++q;
        if (q == (std::uint64_t(1) << 53)) {
            q >>= 1;
            ++shift;
        }
        magnitude = std::ldexp(static_cast<double>(q), shift - 1074);
    }
    return negative ? -magnitude : magnitude;
}

void ExactSum::write_state(double* out) const {
    ExactSum c = *this;
    c.normalise();
    for (int i = 0; i < limb_count; ++i) out[i] = static_cast<double>(c.limb_[i]);
    out[limb_count] = non_finite_ ? 1.0 : 0.0;
}

bool ExactSum::read_state(const double* in) {
    for (int i = 0; i < limb_count; ++i) {
        const double v = in[i];
        const bool top = i == limb_count - 1;
        // The top word may be negative; the others are digits. A sum of N
        // finite doubles is below N 2^2098 units, so its top word (units of
        // 2^2144) is below N 2^-46 + 1: 2^32 covers any count of terms that
        // the 64-bit counters can hold with room to spare, and it keeps a
        // merge of read states from overflowing until 2^31 of them, far
        // more parts than any list can hold.
        const double lo = top ? -max_top_word : 0.0;
        const double hi = top ? max_top_word : 4294967295.0;
        if (!(v >= lo && v <= hi) || v != std::floor(v)) return false;
    }
    if (!(in[limb_count] == 0.0 || in[limb_count] == 1.0)) return false;
    for (int i = 0; i < limb_count; ++i) limb_[i] = static_cast<std::int64_t>(in[i]);
    non_finite_ = in[limb_count] == 1.0;
    pending_ = 0;
    return true;
}

// header = non_finite 2^20 + negative 2^19 + first 2^7 + count, with
// first + count <= limb_count (first = count = 0 for a zero sum).
namespace {
constexpr double packed_non_finite = 1048576.0;
constexpr double packed_negative = 524288.0;
constexpr double packed_first = 128.0;
}  // namespace

double ExactSum::write_packed(double* out, int& count) const {
    bool negative = false;
    const ExactSum c = magnitude(negative);
    int first = 0;
    while (first < limb_count && c.limb_[first] == 0) ++first;
    int last = limb_count - 1;
    while (last >= first && c.limb_[last] == 0) --last;
    count = last >= first ? last - first + 1 : 0;
    if (count == 0) first = 0;
    for (int i = 0; i < count; ++i) out[i] = static_cast<double>(c.limb_[first + i]);
    return (non_finite_ ? packed_non_finite : 0.0) + (negative ? packed_negative : 0.0) +
           packed_first * first + count;
}

int ExactSum::packed_count(double header) {
    if (!(header >= 0.0 && header < 2.0 * packed_non_finite) || header != std::floor(header)) {
        return -1;
    }
    const long h = static_cast<long>(header) % static_cast<long>(packed_negative);
    const int first = static_cast<int>(h / static_cast<long>(packed_first));
    const int count = static_cast<int>(h % static_cast<long>(packed_first));
    if (first + count > limb_count || (count == 0 && first != 0)) return -1;
    return count;
}

bool ExactSum::read_packed(double header, const double* limbs) {
    const int count = packed_count(header);
    if (count < 0) return false;
    const long h = static_cast<long>(header);
    const bool non_finite = h >= static_cast<long>(packed_non_finite);
    const bool negative = (h % static_cast<long>(packed_non_finite)) >=
                          static_cast<long>(packed_negative);
    const int first = static_cast<int>((h % static_cast<long>(packed_negative)) /
                                       static_cast<long>(packed_first));
    // The magnitude's limbs are digits but the top one, bounded as in
    // read_state(); a packed zero has no sign.
    for (int i = 0; i < count; ++i) {
        const double v = limbs[i];
        const double hi = first + i == limb_count - 1 ? max_top_word : 4294967295.0;
        if (!(v >= 0.0 && v <= hi) || v != std::floor(v)) return false;
    }
    if (count == 0 && negative) return false;
    std::fill(limb_, limb_ + limb_count, std::int64_t(0));
    for (int i = 0; i < count; ++i) {
        const std::int64_t v = static_cast<std::int64_t>(limbs[i]);
        limb_[first + i] = negative ? -v : v;
    }
    non_finite_ = non_finite;
    pending_ = 0;
    return true;
}

// The two grids of add_terms() leave, for a chunk without remainders, 2W
// doubles: s1 on multiples of 2^(e - 43) below 2^(e + 9) and s2 on
// multiples of 2^(e - 86) below 2^(e - 35). Their sum is then the integer
// A 2^43 + B times 2^(e - 86), with A and B the lanes' sums in those units
// (below 2^55 and 2^54), which 128 bits hold; rounding it once to 53 bits
// gives the value that the limbs would. The grid bounds of add_terms()
// (e between -880 and 1010) keep every result among the normal doubles.
#if defined(__SIZEOF_INT128__)
// 128-bit integers are a compiler extension: __extension__ keeps pedantic
// builds quiet about them.
__extension__ typedef __int128 wide_int;
__extension__ typedef unsigned __int128 wide_uint;
#endif

double exact_sum_rounded(const double* x, long m) {
#if defined(__SIZEOF_INT128__)
    if (exact_splitting && m > 0 && m <= chunk_terms) {
        const int len = static_cast<int>(m);
        double largest = 0.0;
        double check = 0.0;
        const ChunkKernels& chunk = kernels();
        chunk.scan(x, len, largest, check);
        int e = 0;
        if (largest > 0.0) std::frexp(largest, &e);
        if (check == 0.0 && e <= 1010 && e >= -880) {
            if (largest == 0.0) return 0.0;
            double s1[lanes];
            double s2[lanes];
            double rest[chunk_terms];
            const double left = chunk.split(x, len, std::ldexp(1.0, e + 10),
                                            std::ldexp(1.0, e - 33), s1, s2, rest);
            if (left == 0.0) {
                // Scaling by powers of two, normal for every e allowed
                // here, is exact.
                const double unit1 = std::ldexp(1.0, 43 - e);
                const double unit2 = std::ldexp(1.0, 86 - e);
                std::int64_t a = 0;
                std::int64_t b = 0;
                for (int l = 0; l < lanes; ++l) {
                    a += static_cast<std::int64_t>(s1[l] * unit1);
                    b += static_cast<std::int64_t>(s2[l] * unit2);
                }
                const wide_int total = static_cast<wide_int>(a) * (std::int64_t(1) << 43) + b;
                if (total == 0) return 0.0;
                const bool negative = total < 0;
                wide_uint u = negative ? static_cast<wide_uint>(-total)
                                       : static_cast<wide_uint>(total);
                const std::uint64_t high = static_cast<std::uint64_t>(u >> 64);
                const int length = high != 0 ? 64 + bit_length(high)
                                             : bit_length(static_cast<std::uint64_t>(u));
                int shift = length > 53 ? length - 53 : 0;
                std::uint64_t q = static_cast<std::uint64_t>(u >> shift);
                if (shift > 0) {
                    const wide_uint half = static_cast<wide_uint>(1) << (shift - 1);
                    const wide_uint below = u & ((half << 1) - 1);
                    if (below > half || (below == half && (q & 1) != 0)) ++q;
                    if (q == (std::uint64_t(1) << 53)) {
                        q >>= 1;
                        ++shift;
                    }
                }
                const double magnitude = std::ldexp(static_cast<double>(q), shift + e - 86);
                return negative ? -magnitude : magnitude;
            }
        }
    }
#endif
    ExactSum s;
    s.add_terms(x, m);
    return s.value();
}

}  // namespace morvane
