#include "vector_math.h"

#include <cstdint>
#include <cstring>

#include "cpu.h"

// Same bits everywhere: every operation below is a double addition,
// subtraction, multiplication or division, or integer work on the bits,
// each rounded on its own. x86-64's baseline (SSE2) and the AVX2 target
// used here have no fused multiply-add, so nothing can be contracted there;
// compilers for other processors (ARM has fused multiply-adds, and GCC
// fuses by default) are told not to fuse in this file.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__) && !defined(__x86_64__) && !defined(__i386__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace vector_math {

namespace {

typedef double Lanes __attribute__((vector_size(32)));
typedef std::int64_t LaneBits __attribute__((vector_size(32)));

#if defined(__GNUC__)
#define MORVANE_KERNEL inline __attribute__((always_inline))
#else
#define MORVANE_KERNEL inline
#endif

// Vectors are passed by reference: by value, their calling convention would
// depend on the instruction set of each function.

MORVANE_KERNEL void splat(Lanes& out, double v) { out = Lanes{v, v, v, v}; }

MORVANE_KERNEL void select(Lanes& out, const LaneBits& mask, const Lanes& yes, const Lanes& no) {
    out = reinterpret_cast<Lanes>((reinterpret_cast<LaneBits>(yes) & mask) |
                                  (reinterpret_cast<LaneBits>(no) & ~mask));
}

// exp(x) = 2^n exp(r), n the integer nearest x / log 2 and r = x - n log 2
// in two parts (Cody and Waite: n log2_hi is exact for |n| < 2^11), so
// |r| <= 0.35; exp(r) from its Taylor series to r^13 (the next term is
// below 2^-57), and 2^n put in as two exact factors so that results in the
// subnormal range are rounded once.
MORVANE_KERNEL void exp_lanes(Lanes& out, const Lanes& x) {
    const double shifter = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    Lanes hi, lo, big, small;
    splat(hi, 709.782712893384);
    splat(lo, -745.1332191019412);
    splat(big, 710.0);
    splat(small, -746.0);
    // clamp (NaN is restored at the end)
    Lanes xc;
    select(xc, x > big, big, x);
    select(xc, xc < small, small, xc);

    Lanes t = xc * 1.4426950408889634 + shifter;
    const Lanes n = t - shifter;
    const Lanes r = (xc - n * 0.6931471803691238) - n * 1.9082149292705877e-10;

    Lanes p;
    splat(p, 1.0 / 6227020800.0);  // 1/13!
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    const Lanes er = 1.0 + (r + (r * r) * p);

    // n from the low bits of t, then 2^n = 2^n1 2^n2 with both halves normal.
    LaneBits shifter_bits;
    {
        Lanes s;
        splat(s, shifter);
        shifter_bits = reinterpret_cast<LaneBits>(s);
    }
    const LaneBits ni = reinterpret_cast<LaneBits>(t) - shifter_bits;  // -1077 ... 1025
    const LaneBits n1 = ((ni + 1100) >> 1) - 550;
    const LaneBits n2 = ni - n1;
    const Lanes f1 = reinterpret_cast<Lanes>((n1 + 1023) << 52);
    const Lanes f2 = reinterpret_cast<Lanes>((n2 + 1023) << 52);
    Lanes v = (er * f1) * f2;

    Lanes inf, zero;
    splat(inf, __builtin_inf());
    splat(zero, 0.0);
    select(v, x > hi, inf, v);
    select(v, x < lo, zero, v);
    select(v, x != x, x, v);
    out = v;
}

// log1p(v) for 0 <= v <= 1 (and NaN): a = 1 + v and its rounding error c,
// a = 2^k m with m in [sqrt(1/2), sqrt(2)], f = m - 1 exactly, and
// log(1 + f) = 2 atanh(s), s = f / (2 + f), from its series in s^2 to
// s^23 (|s| <= 0.172, the next term is below 2^-60); c / a corrects for
// the rounding of a.
MORVANE_KERNEL void log1p_unit_lanes(Lanes& out, const Lanes& v) {
    const Lanes a = 1.0 + v;
    const Lanes c = v - (a - 1.0);
    Lanes root2, halved, one, zero, m, k;
    splat(root2, 1.4142135623730951);
    halved = a * 0.5;
    splat(one, 1.0);
    splat(zero, 0.0);
    const LaneBits big = a > root2;
    select(m, big, halved, a);
    select(k, big, one, zero);
    const Lanes f = m - 1.0;
    const Lanes s = f / (2.0 + f);
    const Lanes z = s * s;
    Lanes R;
    splat(R, 2.0 / 23.0);
    R = R * z + 2.0 / 21.0;
    R = R * z + 2.0 / 19.0;
    R = R * z + 2.0 / 17.0;
    R = R * z + 2.0 / 15.0;
    R = R * z + 2.0 / 13.0;
    R = R * z + 2.0 / 11.0;
    R = R * z + 2.0 / 9.0;
    R = R * z + 2.0 / 7.0;
    R = R * z + 2.0 / 5.0;
    R = R * z + 2.0 / 3.0;
    R = R * z;
    const Lanes hfsq = (0.5 * f) * f;
    const Lanes tail = s * (hfsq + R) + (k * 1.9082149292705877e-10 + c / a);
    out = k * 0.6931471803691238 - ((hfsq - tail) - f);
}

MORVANE_KERNEL void softplus_lanes(Lanes& out, const Lanes& u) {
    Lanes zero, au, e, l, up;
    splat(zero, 0.0);
    const LaneBits sign = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
    // -|u|: u with its sign bit set
    au = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(u) | sign);
    exp_lanes(e, au);
    log1p_unit_lanes(l, e);
    // max(u, 0) as std::max(u, 0.0) gives it: u unless u < 0, so NaN stays
    select(up, u < zero, zero, u);
    out = up + l;
}

// Whole groups of four, then the tail through the same lanes, so that an
// element's value never depends on where it stands in the array.
template <void (*Kernel)(Lanes&, const Lanes&)>
MORVANE_KERNEL void apply(const double* x, int m, double* out) {
    int i = 0;
    for (; i + 4 <= m; i += 4) {
        Lanes v, w;
        std::memcpy(&v, x + i, sizeof v);
        Kernel(w, v);
        std::memcpy(out + i, &w, sizeof w);
    }
    if (i < m) {
        double buffer[4] = {0.0, 0.0, 0.0, 0.0};
        std::memcpy(buffer, x + i, sizeof(double) * (m - i));
        Lanes v, w;
        std::memcpy(&v, buffer, sizeof v);
        Kernel(w, v);
        std::memcpy(buffer, &w, sizeof w);
        std::memcpy(out + i, buffer, sizeof(double) * (m - i));
    }
}

void exp_default(const double* x, int m, double* out) { apply<exp_lanes>(x, m, out); }
void softplus_default(const double* x, int m, double* out) {
    apply<softplus_lanes>(x, m, out);
}

#ifdef MORVANE_AVX2_DISPATCH
__attribute__((target("avx2"))) void exp_avx2(const double* x, int m, double* out) {
    apply<exp_lanes>(x, m, out);
}
__attribute__((target("avx2"))) void softplus_avx2(const double* x, int m, double* out) {
    apply<softplus_lanes>(x, m, out);
}
#endif

struct Kernels {
    void (*exp)(const double*, int, double*);
    void (*softplus)(const double*, int, double*);
};

Kernels choose_kernels() {
#ifdef MORVANE_AVX2_DISPATCH
    if (morvane::cpu_has_avx2()) return Kernels{&exp_avx2, &softplus_avx2};
#endif
    return Kernels{&exp_default, &softplus_default};
}

const Kernels kernels = choose_kernels();

}  // namespace

void exp_array(const double* x, int m, double* out) { kernels.exp(x, m, out); }

void softplus_array(const double* x, int m, double* out) { kernels.softplus(x, m, out); }

double exp_one(double x) {
    double out = 0.0;
    exp_default(&x, 1, &out);
    return out;
}

double softplus_one(double x) {
    double out = 0.0;
    softplus_default(&x, 1, &out);
    return out;
}

}  // namespace vector_math
