#include "vector_math.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cpu.h"

// Same bits everywhere: every operation below is a double addition,
// subtraction, multiplication or division, or integer work on the bits,
// each rounded on its own, and each element goes through the same
// operations whatever the width of the registers that hold it. Nothing may
// be fused: x86-64's baseline (SSE2) and AVX2 have no fused multiply-add,
// but AVX-512 and ARM have, and GCC fuses by default where it can, so the
// compilers are told not to in this file.
#include "no_fused_multiply_add.h"

namespace vector_math {

namespace {

// W doubles side by side (GCC's and clang's vector extension): W = 4 is one
// AVX register or two SSE2 ones, W = 8 one AVX-512 register.
template <int W>
struct Lanes {
    typedef double D __attribute__((vector_size(8 * W)));
    typedef std::int64_t I __attribute__((vector_size(8 * W)));
    typedef std::uint64_t U __attribute__((vector_size(8 * W)));
};

#if defined(__GNUC__)
#define MORVANE_KERNEL inline __attribute__((always_inline))
// The formulas passed to the loops below are inlined into each
// instruction set's entry point: a lambda compiled on its own would run
// its lanes in the baseline's registers.
#define MORVANE_LAMBDA __attribute__((always_inline))
#else
#define MORVANE_KERNEL inline
#define MORVANE_LAMBDA
#endif

// Vectors are passed by reference: by value, their calling convention would
// depend on the instruction set of each function.

template <int W>
MORVANE_KERNEL void splat(typename Lanes<W>::D& out, double v) {
    for (int l = 0; l < W; ++l) out[l] = v;
}

template <int W>
MORVANE_KERNEL void select(typename Lanes<W>::D& out, const typename Lanes<W>::I& mask,
                           const typename Lanes<W>::D& yes, const typename Lanes<W>::D& no) {
    typedef typename Lanes<W>::I I;
    typedef typename Lanes<W>::D D;
    out = reinterpret_cast<D>((reinterpret_cast<I>(yes) & mask) |
                              (reinterpret_cast<I>(no) & ~mask));
}

template <int W>
MORVANE_KERNEL bool all_lanes(const typename Lanes<W>::I& mask) {
    std::int64_t all = -1;
    for (int l = 0; l < W; ++l) all &= mask[l];
    return all != 0;
}

template <int W>
MORVANE_KERNEL void abs_lanes(typename Lanes<W>::D& out, const typename Lanes<W>::D& v) {
    typedef typename Lanes<W>::I I;
    typedef typename Lanes<W>::D D;
    out = reinterpret_cast<D>(reinterpret_cast<I>(v) & std::int64_t(0x7fffffffffffffff));
}

// Below this magnitude exp's result is a normal double: neither the clamps
// nor the split of 2^n below change it, and the cheaper form applies.
constexpr double plain_exp_bound = 708.0;

// exp(x) = 2^n exp(r), n the integer nearest x / log 2 and r = x - n log 2
// in two parts (Cody and Waite: n log2_hi is exact for |n| < 2^11), so
// |r| <= 0.35; exp(r) from its Taylor series to r^13 (the next term is
// below 2^-57). This is the part shared by the two forms below.
template <int W>
MORVANE_KERNEL void exp_core(const typename Lanes<W>::D& xc, typename Lanes<W>::D& er,
                             typename Lanes<W>::I& ni) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    const double shifter = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    const D t = xc * 1.4426950408889634 + shifter;
    const D n = t - shifter;
    const D r = (xc - n * 0.6931471803691238) - n * 1.9082149292705877e-10;

    D p;
    splat<W>(p, 1.0 / 6227020800.0);  // 1/13!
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
    er = 1.0 + (r + (r * r) * p);

    D s;
    splat<W>(s, shifter);
    ni = reinterpret_cast<I>(t) - reinterpret_cast<I>(s);  // n from the low bits of t
}

// Any x: clamped so that n stays in range (NaN is restored at the end), and
// 2^n put in as two exact factors 2^n1 2^n2, both normal, so that results
// in the subnormal range are rounded once.
template <int W>
MORVANE_KERNEL void exp_any(typename Lanes<W>::D& out, const typename Lanes<W>::D& x) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    D xc, big, small;
    splat<W>(big, 710.0);
    splat<W>(small, -746.0);
    select<W>(xc, x > big, big, x);
    select<W>(xc, xc < small, small, xc);

    D er;
    I ni;  // -1077 ... 1025
    exp_core<W>(xc, er, ni);
    const I n1 = ((ni + 1100) >> 1) - 550;
    const I n2 = ni - n1;
    const D f1 = reinterpret_cast<D>((n1 + 1023) << 52);
    const D f2 = reinterpret_cast<D>((n2 + 1023) << 52);
    D v = (er * f1) * f2;

    D inf, zero;
    splat<W>(inf, __builtin_inf());
    splat<W>(zero, 0.0);
    select<W>(v, x > 709.782712893384, inf, v);
    select<W>(v, x < -745.1332191019412, zero, v);
    select<W>(v, x != x, x, v);
    out = v;
}

// |x| <= plain_exp_bound: no clamp, and er 2^n in one factor. Scaling by a
// power of two whose product stays normal is exact, so this is exp_any's
// value bit for bit.
template <int W>
MORVANE_KERNEL void exp_plain(typename Lanes<W>::D& out, const typename Lanes<W>::D& x) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    D er;
    I ni;
    exp_core<W>(x, er, ni);
    out = er * reinterpret_cast<D>((ni + 1023) << 52);
}

template <int W>
MORVANE_KERNEL void exp_lanes(typename Lanes<W>::D& out, const typename Lanes<W>::D& x) {
    typename Lanes<W>::D a;
    abs_lanes<W>(a, x);
    if (all_lanes<W>(a <= plain_exp_bound)) {
        exp_plain<W>(out, x);
    } else {
        exp_any<W>(out, x);
    }
}

// log1p(v) for 0 <= v <= 1 (and NaN): a = 1 + v and its rounding error c,
// a = 2^k m with m in [sqrt(1/2), sqrt(2)], f = m - 1 exactly, and
// log(1 + f) = 2 atanh(s), s = f / (2 + f), from its series in s^2 to
// s^23 (|s| <= 0.172, the next term is below 2^-60); c / a corrects for
// the rounding of a.
template <int W>
MORVANE_KERNEL void log1p_unit_lanes(typename Lanes<W>::D& out, const typename Lanes<W>::D& v) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    const D a = 1.0 + v;
    const D c = v - (a - 1.0);
    D halved, one, zero, m, k;
    halved = a * 0.5;
    splat<W>(one, 1.0);
    splat<W>(zero, 0.0);
    const I big = a > 1.4142135623730951;
    select<W>(m, big, halved, a);
    select<W>(k, big, one, zero);
    const D f = m - 1.0;
    const D s = f / (2.0 + f);
    const D z = s * s;
    D R;
    splat<W>(R, 2.0 / 23.0);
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
    const D hfsq = (0.5 * f) * f;
    const D tail = s * (hfsq + R) + (k * 1.9082149292705877e-10 + c / a);
    out = k * 0.6931471803691238 - ((hfsq - tail) - f);
}

template <int W>
MORVANE_KERNEL void softplus_lanes(typename Lanes<W>::D& out, const typename Lanes<W>::D& u) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    D zero, e, l, up;
    splat<W>(zero, 0.0);
    // -|u|: u with its sign bit set
    const D au = reinterpret_cast<D>(reinterpret_cast<I>(u) | std::int64_t(INT64_MIN));
    exp_lanes<W>(e, au);
    log1p_unit_lanes<W>(l, e);
    // max(u, 0) as std::max(u, 0.0) gives it: u unless u < 0, so NaN stays
    select<W>(up, u < zero, zero, u);
    out = up + l;
}

// log(a) + c / a for a >= 0 (or NaN), c a small correction such as the
// rounding error of a = 1 + v: a = 2^k m with m in [sqrt(1/2), sqrt(2)),
// f = m - 1 exactly, and log(1 + f) = 2 atanh(s), s = f / (2 + f), from its
// series in z = s^2 to s^23 (|s| <= 0.172, the next term is below 2^-60),
// in two chains of z^2 so that the lanes do not wait on one long chain.
// Unless Lean, subnormal a are scaled by 2^54 first, and 0 gives -Inf, +Inf
// +Inf, a negative a or NaN NaN; Lean takes a positive normal a only.
template <int W, bool Lean = false>
MORVANE_KERNEL void log_core_lanes(typename Lanes<W>::D& out, const typename Lanes<W>::D& a,
                                   const typename Lanes<W>::D& c) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    D scaled = a;
    I tiny = a != a;  // all false, unless below
    if (!Lean) {
        tiny = a < 2.2250738585072014e-308;
        select<W>(scaled, tiny, a * 18014398509481984.0, a);  // 2^54
    }
    typedef typename Lanes<W>::U U;
    const I bits = reinterpret_cast<I>(scaled);
    // a logical shift: SSE2 and AVX2 have none that is arithmetic on 64 bits
    const I exponent =
        reinterpret_cast<I>((reinterpret_cast<U>(scaled) >> 52) & std::uint64_t(0x7ff)) - 1023 -
        (tiny & std::int64_t(54));
    D m = reinterpret_cast<D>((bits & std::int64_t(0x000fffffffffffff)) |
                              std::int64_t(0x3ff0000000000000));
    const I big = m > 1.4142135623730951;
    D halved;
    halved = m * 0.5;
    select<W>(m, big, halved, m);
    // the exponent as a double: its integer in the low bits of 1.5 * 2^52
    // (big is -1 where m was halved)
    const D k = reinterpret_cast<D>((exponent - big) + std::int64_t(0x4338000000000000)) -
                6755399441055744.0;
    const D f = m - 1.0;
    const D s = f / (2.0 + f);
    const D z = s * s;
    const D z2 = z * z;
    D odd, even;  // the coefficients of z^1, z^3, ... and of z^2, z^4, ...
    splat<W>(odd, 2.0 / 23.0);
    odd = odd * z2 + 2.0 / 19.0;
    odd = odd * z2 + 2.0 / 15.0;
    odd = odd * z2 + 2.0 / 11.0;
    odd = odd * z2 + 2.0 / 7.0;
    odd = odd * z2 + 2.0 / 3.0;
    splat<W>(even, 2.0 / 21.0);
    even = even * z2 + 2.0 / 17.0;
    even = even * z2 + 2.0 / 13.0;
    even = even * z2 + 2.0 / 9.0;
    even = even * z2 + 2.0 / 5.0;
    const D R = z * odd + z2 * even;
    const D hfsq = (0.5 * f) * f;
    const D tail = s * (hfsq + R) + (k * 1.9082149292705877e-10 + c / a);
    D v = k * 0.6931471803691238 - ((hfsq - tail) - f);
    if (!Lean) {
        D inf, minus_inf, nan;
        splat<W>(inf, __builtin_inf());
        splat<W>(minus_inf, -__builtin_inf());
        splat<W>(nan, __builtin_nan(""));
        select<W>(v, a == inf, inf, v);
        select<W>(v, a == 0.0, minus_inf, v);
        select<W>(v, a < 0.0, nan, v);
        select<W>(v, a != a, a, v);
    }
    out = v;
}

template <int W>
MORVANE_KERNEL void log_lanes(typename Lanes<W>::D& out, const typename Lanes<W>::D& a) {
    typename Lanes<W>::D zero;
    splat<W>(zero, 0.0);
    log_core_lanes<W>(out, a, zero);
}

// log1p(v) for v >= -1: log(a) + c / a with a = 1 + v and its rounding
// error c = v - (a - 1), exact for every v whose a is below 2^53 (and
// negligible beyond).
template <int W>
MORVANE_KERNEL void log1p_lanes(typename Lanes<W>::D& out, const typename Lanes<W>::D& v) {
    typedef typename Lanes<W>::D D;
    const D a = 1.0 + v;
    const D c = v - (a - 1.0);
    log_core_lanes<W>(out, a, c);
}

// expm1(x) for |x| <= plain_exp_bound: exp_core's reduction without its
// final 1 +, so that exp(r) - 1 = s keeps every digit near 0, and then
// (2^n - 1) + 2^n s, where 2^n - 1 is exact for |n| <= 53 and the sum
// cancels nowhere (|s| < 0.42).
template <int W>
MORVANE_KERNEL void expm1_core(typename Lanes<W>::D& out, const typename Lanes<W>::D& x) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    const double shifter = 6755399441055744.0;
    const D t = x * 1.4426950408889634 + shifter;
    const D n = t - shifter;
    const D r = (x - n * 0.6931471803691238) - n * 1.9082149292705877e-10;
    D p;
    splat<W>(p, 1.0 / 6227020800.0);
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
    const D s = r + (r * r) * p;
    D shift;
    splat<W>(shift, shifter);
    const I ni = reinterpret_cast<I>(t) - reinterpret_cast<I>(shift);
    const D two_n = reinterpret_cast<D>((ni + 1023) << 52);
    out = (two_n - 1.0) + two_n * s;
}

// Any x: beyond plain_exp_bound, exp(x) (which expm1 equals to rounding
// above 40) or -1; NaN for NaN.
template <int W>
MORVANE_KERNEL void expm1_lanes(typename Lanes<W>::D& out, const typename Lanes<W>::D& x) {
    typedef typename Lanes<W>::D D;
    D a;
    abs_lanes<W>(a, x);
    if (all_lanes<W>(a <= plain_exp_bound)) {
        expm1_core<W>(out, x);
        return;
    }
    D xc, hi, lo, e, v;
    splat<W>(hi, plain_exp_bound);
    splat<W>(lo, -plain_exp_bound);
    select<W>(xc, x > hi, hi, x);
    select<W>(xc, xc < lo, lo, xc);
    expm1_core<W>(v, xc);
    exp_any<W>(e, x);
    select<W>(v, x > hi, e, v);
    out = v;
}

// log Gamma for 0 <= x < 10, as lgamma(2 + t) + log(num / den) with
// t = x - n, n the integer nearest x (t is exact, |t| <= 1/2): for n >= 3
// num = (x - 1) ... (x - n + 2) (each factor exact), for n = 1 den = x and
// for n = 0 den = x (1 + x); the other is 1. lgamma(2 + t) = t Q(t), Q the
// Chebyshev economisation on [-1/2, 1/2] of the Taylor series of
// lgamma(2 + t) / t (coefficients (-1)^k (zeta(k) - 1) / k after 1 - gamma),
// truncated where the rest is below 2^-55 of Q; the factor t keeps the zero
// at x = 2 to full relative accuracy. Lanes outside [0, 10) get num = den = 1
// and P = 0.
template <int W>
MORVANE_KERNEL void lgamma_small_parts(const typename Lanes<W>::D& x, typename Lanes<W>::D& P,
                                       typename Lanes<W>::D& num, typename Lanes<W>::D& den) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    const double shifter = 6755399441055744.0;
    const I inside = (x >= 0.0) & (x < 10.0);
    D two, one, xs;
    splat<W>(two, 2.0);
    splat<W>(one, 1.0);
    select<W>(xs, inside, x, two);
    const D n = (xs + shifter) - shifter;
    const D t = xs - n;
    // Q in three chains of six coefficients, Q = L + t^6 (M + t^6 H), so
    // that the lanes do not wait on one long chain; t^6 M and t^12 H are
    // below 2^-16 of Q, so their rounding is of no account.
    const D t2 = t * t;
    const D t6 = (t2 * t2) * t2;
    D L, M, H;
    splat<W>(H, 2.7880013392491825e-07);
    H = H * t + -5.8125012505992628e-07;
    H = H * t + 9.1998980756713902e-07;
    H = H * t + -1.9741884532905586e-06;
    H = H * t + 4.3847319318293778e-06;
    H = H * t + -9.4563381206101227e-06;
    splat<W>(M, 2.0505584372896916e-05);
    M = M * t + -4.4923717083746572e-05;
    M = M * t + 9.9457674400967668e-05;
    M = M * t + -2.2315497868931946e-04;
    M = M * t + 5.0966951534843767e-04;
    M = M * t + -1.1927539009204018e-03;
    splat<W>(L, 2.8905103310367733e-03);
    L = L * t + -7.3855510289379707e-03;
    L = L * t + 2.0580808427780345e-02;
    L = L * t + -6.7352301053195646e-02;
    L = L * t + 3.2246703342411331e-01;
    L = L * t + 4.2278433509846714e-01;
    const D q = L + t6 * (M + t6 * H);
    P = t * q;

    // The factors up to the largest n of the group: a lane with fewer
    // multiplies by 1, which is exact, so its value does not depend on
    // its neighbours.
    double largest = 0.0;
    for (int l = 0; l < W; ++l) largest = std::max(largest, n[l]);
    const int top = static_cast<int>(largest) - 2;
    D prod = one;
    for (int i = 1; i <= top; ++i) {
        D factor;
        const D xi = xs - static_cast<double>(i);
        select<W>(factor, n >= static_cast<double>(i + 2), xi, one);
        prod = prod * factor;
    }
    num = prod;
    const D x_one_plus_x = xs * (1.0 + xs);
    select<W>(den, n == 1.0, xs, one);
    select<W>(den, n == 0.0, x_one_plus_x, den);
}

// log Gamma for x >= 10 by Stirling's series:
// (x - 1/2)(log x - 1) + (log(2 pi) - 1) / 2 + sum_k B_2k / (2k (2k - 1) x^(2k-1)),
// eight terms (the ninth is below 2^-60 of the value at 10). Lanes below 10
// give 0.
template <int W>
MORVANE_KERNEL void lgamma_large(typename Lanes<W>::D& out, const typename Lanes<W>::D& x) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    const I large = x >= 10.0;
    D ten, xl, lx, zero;
    splat<W>(ten, 10.0);
    splat<W>(zero, 0.0);
    select<W>(xl, large, x, ten);
    log_lanes<W>(lx, xl);
    const D w = 1.0 / xl;
    const D z = w * w;
    D S;
    splat<W>(S, -3617.0 / 122400.0);
    S = S * z + 1.0 / 156.0;
    S = S * z + -691.0 / 360360.0;
    S = S * z + 1.0 / 1188.0;
    S = S * z + -1.0 / 1680.0;
    S = S * z + 1.0 / 1260.0;
    S = S * z + -1.0 / 360.0;
    S = S * z + 1.0 / 12.0;
    const D v = (xl - 0.5) * (lx - 1.0) + (0.41893853320467274 + w * S);
    select<W>(out, large, v, zero);
}

// NaN for a negative x or NaN, v otherwise.
template <int W>
MORVANE_KERNEL void lgamma_domain(typename Lanes<W>::D& v, const typename Lanes<W>::D& x) {
    typedef typename Lanes<W>::D D;
    D nan;
    splat<W>(nan, __builtin_nan(""));
    select<W>(v, x < 0.0, nan, v);
    select<W>(v, x != x, x, v);
}

// log Gamma(x) for x >= 0: +Inf at 0 and +Inf, NaN for x < 0 and NaN.
template <int W>
MORVANE_KERNEL void lgamma_lanes(typename Lanes<W>::D& out, const typename Lanes<W>::D& x) {
    typedef typename Lanes<W>::D D;
    D v;
    splat<W>(v, 0.0);
    if (!all_lanes<W>(x >= 10.0)) {
        D P, num, den, lnum, lden;
        lgamma_small_parts<W>(x, P, num, den);
        log_lanes<W>(lnum, num);
        log_lanes<W>(lden, den);
        v = P + (lnum - lden);
    }
    if (!all_lanes<W>(x < 10.0)) {
        D large;
        lgamma_large<W>(large, x);
        v = v + large;
    }
    lgamma_domain<W>(v, x);
    out = v;
}

// log Gamma(a) + log Gamma(b) for a, b >= 0, the pair of a beta density,
// with one log for both small parts: log(num_a num_b / (den_a den_b)).
// The quotient cannot overflow while both denominators exceed 2^-960
// (the numerators stay below 9!); a lane below takes two logs instead.
template <int W, int G>
MORVANE_KERNEL void lgamma_pairs_lanes(typename Lanes<W>::D* out, const typename Lanes<W>::D* a,
                                       const typename Lanes<W>::D* b) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    for (int g = 0; g < G; ++g) splat<W>(out[g], 0.0);
    bool any_small = false, any_large_a = false, any_large_b = false;
    for (int g = 0; g < G; ++g) {
        any_small = any_small || !(all_lanes<W>(a[g] >= 10.0) && all_lanes<W>(b[g] >= 10.0));
        any_large_a = any_large_a || !all_lanes<W>(a[g] < 10.0);
        any_large_b = any_large_b || !all_lanes<W>(b[g] < 10.0);
    }
    if (any_small) {
        D Pa[G], na[G], da[G], Pb[G], nb[G], db[G], num[G], den[G], l[G];
        I apart[G];
        bool all_together = true;
        for (int g = 0; g < G; ++g) lgamma_small_parts<W>(a[g], Pa[g], na[g], da[g]);
        for (int g = 0; g < G; ++g) lgamma_small_parts<W>(b[g], Pb[g], nb[g], db[g]);
        for (int g = 0; g < G; ++g) {
            num[g] = na[g] * nb[g];
            den[g] = da[g] * db[g];
            apart[g] = !(den[g] > 1.0255191767873847e-289);  // 2^-960, and NaN
            all_together = all_together && all_lanes<W>(~apart[g]);
        }
        if (all_together) {
            // num / den is a positive normal double here
            D ratio[G], zero;
            splat<W>(zero, 0.0);
            for (int g = 0; g < G; ++g) ratio[g] = num[g] / den[g];
            for (int g = 0; g < G; ++g) log_core_lanes<W, true>(l[g], ratio[g], zero);
        } else {
            for (int g = 0; g < G; ++g) {
                D lr, ln, ld, ldb;
                const D ratio = num[g] / den[g];
                log_lanes<W>(lr, ratio);
                log_lanes<W>(ln, num[g]);
                log_lanes<W>(ld, da[g]);
                log_lanes<W>(ldb, db[g]);
                ld = ld + ldb;
                const D two_logs = ln - ld;
                select<W>(l[g], apart[g], two_logs, lr);
            }
        }
        for (int g = 0; g < G; ++g) out[g] = (Pa[g] + Pb[g]) + l[g];
    }
    if (any_large_a) {
        for (int g = 0; g < G; ++g) {
            D large;
            lgamma_large<W>(large, a[g]);
            out[g] = out[g] + large;
        }
    }
    if (any_large_b) {
        for (int g = 0; g < G; ++g) {
            D large;
            lgamma_large<W>(large, b[g]);
            out[g] = out[g] + large;
        }
    }
    for (int g = 0; g < G; ++g) {
        lgamma_domain<W>(out[g], a[g]);
        lgamma_domain<W>(out[g], b[g]);
    }
}

template <int W>
MORVANE_KERNEL void lgamma_pair_lanes(typename Lanes<W>::D& out, const typename Lanes<W>::D& a,
                                      const typename Lanes<W>::D& b) {
    lgamma_pairs_lanes<W, 1>(&out, &a, &b);
}

// Loads and stores of a group of W elements, the last group of an array
// (len < W) through a buffer padded with zeros, so that an element's value
// never depends on where it stands in the array.
template <int W>
MORVANE_KERNEL void load(typename Lanes<W>::D& v, const double* x, int len) {
    if (len == W) {
        std::memcpy(&v, x, sizeof v);
    } else {
        double buffer[W] = {};
        std::memcpy(buffer, x, sizeof(double) * len);
        std::memcpy(&v, buffer, sizeof v);
    }
}

template <int W>
MORVANE_KERNEL void store(double* x, const typename Lanes<W>::D& v, int len) {
    if (len == W) {
        std::memcpy(x, &v, sizeof v);
    } else {
        double buffer[W];
        std::memcpy(buffer, &v, sizeof v);
        std::memcpy(x, buffer, sizeof(double) * len);
    }
}

template <int W>
MORVANE_KERNEL void exp_kernel(const double* x, int m, double* out) {
    for (int i = 0; i < m; i += W) {
        const int len = std::min(W, m - i);
        typename Lanes<W>::D v, w;
        load<W>(v, x + i, len);
        exp_lanes<W>(w, v);
        store<W>(out + i, w, len);
    }
}

template <int W>
MORVANE_KERNEL void softplus_kernel(const double* x, int m, double* out) {
    for (int i = 0; i < m; i += W) {
        const int len = std::min(W, m - i);
        typename Lanes<W>::D v, w;
        load<W>(v, x + i, len);
        softplus_lanes<W>(w, v);
        store<W>(out + i, w, len);
    }
}

// The weighted terms: for each group, u = eta + off, the family's term from
// y and u (formula(t, y, u)), divided by the scale, times the weight, and
// zero where the weight is, whatever y, u and the term are. A scale of 1,
// unit weights and zero offsets leave every value as it is (u = -0 instead
// of +0 changes no family's term), so they are skipped, and with them the
// traffic of two of the four arrays.
template <int W, typename Formula>
MORVANE_KERNEL void terms_kernel(const TermData& d, int m, const double* eta, const double* step,
                                 double* e, const Formula& formula) {
    typedef typename Lanes<W>::D D;
    const bool divide = d.scale != 1.0;
    D zero;
    splat<W>(zero, 0.0);
    for (int i = 0; i < m; i += W) {
        const int len = std::min(W, m - i);
        D y, u, t;
        load<W>(y, d.y + i, len);
        load<W>(u, eta + i, len);
        if (step != nullptr) {
            D s;
            load<W>(s, step + i, len);
            u = u + s;
        }
        if (d.off != nullptr) {
            D off;
            load<W>(off, d.off + i, len);
            u = u + off;
        }
        formula(t, y, u);
        if (divide) t = t / d.scale;
        if (d.w != nullptr) {
            D w;
            load<W>(w, d.w + i, len);
            t = t * w;
            select<W>(t, w == zero, zero, t);
        }
        store<W>(e + i, t, len);
    }
}

// (y u - exp(u)) / scale
template <int W>
MORVANE_KERNEL void poisson_kernel(const TermData& d, int m, const double* eta, const double* step,
                                   double* e) {
    typedef typename Lanes<W>::D D;
    terms_kernel<W>(d, m, eta, step, e, [](D& t, const D& y, const D& u) {
        D mu;
        exp_lanes<W>(mu, u);
        t = y * u - mu;
    });
}

// (-y exp(-u) - u) / scale
template <int W>
MORVANE_KERNEL void gamma_kernel(const TermData& d, int m, const double* eta, const double* step,
                                 double* e) {
    typedef typename Lanes<W>::D D;
    terms_kernel<W>(d, m, eta, step, e, [](D& t, const D& y, const D& u) {
        D inverse_mean;
        const D minus_u = -u;
        exp_lanes<W>(inverse_mean, minus_u);
        const D l = y * inverse_mean;
        t = -l - u;
    });
}

// (y u - softplus(u)) / scale
template <int W>
MORVANE_KERNEL void binomial_kernel(const TermData& d, int m, const double* eta,
                                    const double* step, double* e) {
    typedef typename Lanes<W>::D D;
    terms_kernel<W>(d, m, eta, step, e, [](D& t, const D& y, const D& u) {
        D sp;
        softplus_lanes<W>(sp, u);
        t = y * u - sp;
    });
}

// (y u - softplus(u - log theta) (theta + y)) / scale
template <int W>
MORVANE_KERNEL void negative_binomial_kernel(const TermData& d, int m, const double* eta,
                                             const double* step, double* e) {
    typedef typename Lanes<W>::D D;
    const double theta = d.theta;
    const double log_theta = d.log_theta;
    terms_kernel<W>(d, m, eta, step, e, [theta, log_theta](D& t, const D& y, const D& u) {
        D sp;
        const D shifted = u - log_theta;
        softplus_lanes<W>(sp, shifted);
        t = y * u - sp * (theta + y);
    });
}

// terms_kernel for G groups of W lanes at a time: formula(t, y, u) takes
// arrays of G groups and runs each of its steps over all of them, for the
// formulas whose chain of dependent operations is too long for the
// processor to overlap two groups by itself. A group past the end of the
// rows holds y = 1/2, u = 0 and is not stored; each lane sees the same
// operations, alone or beside any other, so the bits do not change with
// the grouping.
template <int W, int G, typename Formula>
MORVANE_KERNEL void terms_groups_kernel(const TermData& d, int m, const double* eta,
                                        const double* step, double* e, const Formula& formula) {
    typedef typename Lanes<W>::D D;
    const bool divide = d.scale != 1.0;
    D zero;
    splat<W>(zero, 0.0);
    for (int first = 0; first < m; first += G * W) {
        int len[G];
        D y[G], u[G], t[G];
        for (int g = 0; g < G; ++g) {
            const int i = first + g * W;
            len[g] = std::max(0, std::min(W, m - i));
            if (len[g] == 0) {
                splat<W>(y[g], 0.5);
                splat<W>(u[g], 0.0);
                continue;
            }
            load<W>(y[g], d.y + i, len[g]);
            load<W>(u[g], eta + i, len[g]);
            if (step != nullptr) {
                D s;
                load<W>(s, step + i, len[g]);
                u[g] = u[g] + s;
            }
            if (d.off != nullptr) {
                D off;
                load<W>(off, d.off + i, len[g]);
                u[g] = u[g] + off;
            }
        }
        formula(t, y, u);
        for (int g = 0; g < G; ++g) {
            if (len[g] == 0) continue;
            if (divide) t[g] = t[g] / d.scale;
            if (d.w != nullptr) {
                D w;
                load<W>(w, d.w + first + g * W, len[g]);
                t[g] = t[g] * w;
                select<W>(t[g], w == zero, zero, t[g]);
            }
            store<W>(e + first + g * W, t[g], len[g]);
        }
    }
}

constexpr int side_by_side = 2;

// mgcv's families. Beta, logit link, precision phi:
// a logit(y) - lgamma(a) - lgamma(b), a = mu phi, b = (1 - mu) phi, with mu
// and 1 - mu from one exp(-|u|) so that each keeps its digits where the
// other is near 1. Two groups side by side: the chain from exp through a
// division, log Gamma's polynomial and a quotient to its log is long.
template <int W>
MORVANE_KERNEL void beta_kernel(const TermData& d, double phi, int m, const double* eta,
                                const double* step, double* e) {
    typedef typename Lanes<W>::D D;
    constexpr int G = side_by_side;
    terms_groups_kernel<W, G>(d, m, eta, step, e, [phi](D* t, const D* y, const D* u)
                                                      MORVANE_LAMBDA {
        D ee[G], a[G], b[G], logit_y[G], lg[G];
        for (int g = 0; g < G; ++g) {
            D au;
            abs_lanes<W>(au, u[g]);
            const D minus_au = -au;
            exp_lanes<W>(ee[g], minus_au);
        }
        for (int g = 0; g < G; ++g) {
            D mu, nu;
            const D big = 1.0 / (1.0 + ee[g]);
            const D small = ee[g] * big;
            const auto upper = u[g] >= 0.0;
            select<W>(mu, upper, big, small);
            select<W>(nu, upper, small, big);
            a[g] = mu * phi;
            b[g] = nu * phi;
        }
        for (int g = 0; g < G; ++g) {
            const D odds = y[g] / (1.0 - y[g]);
            log_lanes<W>(logit_y[g], odds);
        }
        lgamma_pairs_lanes<W, G>(lg, a, b);
        for (int g = 0; g < G; ++g) t[g] = a[g] * logit_y[g] - lg[g];
    });
}

// Scaled t: -(nu + 1) / 2 log(1 + z^2), z = (y - u) / (sqrt(nu) sigma);
// beyond |z| = 1e150, where z^2 would overflow, 2 log1p(|z|), which is
// 2 log |z| to rounding.
template <int W>
MORVANE_KERNEL void scaled_t_kernel(const TermData& d, double half_nu_plus_one,
                                    double root_nu_sigma2, int m, const double* eta,
                                    const double* step, double* e) {
    typedef typename Lanes<W>::D D;
    terms_kernel<W>(d, m, eta, step, e,
                    [half_nu_plus_one, root_nu_sigma2](D& t, const D& y,
                                                       const D& u) MORVANE_LAMBDA {
                        const D z = (y - u) / root_nu_sigma2;
                        D az, arg, l;
                        abs_lanes<W>(az, z);
                        const auto far = az > 1e150;
                        const D z2 = z * z;
                        select<W>(arg, far, az, z2);
                        log1p_lanes<W>(l, arg);
                        const D doubled = l + l;
                        select<W>(l, far, doubled, l);
                        t = -half_nu_plus_one * l;
                    });
}

// Zero-inflated Poisson (mgcv's ziP): -q for y = 0, else
// log(1 - exp(-q)) + y u - mu - log(1 - exp(-mu)), q = exp(theta1 + slope u),
// mu = exp(u). Each log(1 - exp(-q)) = log(-expm1(-q)) is u - q / 2 below
// u = -20, and the two others share one log of their quotient (both lie
// in [2e-9, 1]).
template <int W>
MORVANE_KERNEL void zero_inflated_poisson_kernel(const TermData& d, double theta1, double slope,
                                                 int m, const double* eta, const double* step,
                                                 double* e) {
    typedef typename Lanes<W>::D D;
    constexpr int G = side_by_side;
    terms_groups_kernel<W, G>(d, m, eta, step, e, [theta1, slope](D* t, const D* y,
                                                                  const D* u) MORVANE_LAMBDA {
        D z[G], q[G], mu[G], em_q[G], em_mu[G], l[G], num[G], den[G];
        D one, zero;
        splat<W>(one, 1.0);
        splat<W>(zero, 0.0);
        for (int g = 0; g < G; ++g) {
            z[g] = theta1 + slope * u[g];
            exp_lanes<W>(q[g], z[g]);
            exp_lanes<W>(mu[g], u[g]);
        }
        for (int g = 0; g < G; ++g) {
            const D minus_q = -q[g];
            const D minus_mu = -mu[g];
            expm1_lanes<W>(em_q[g], minus_q);
            expm1_lanes<W>(em_mu[g], minus_mu);
        }
        for (int g = 0; g < G; ++g) {
            const D not_zero_q = -em_q[g];
            const D not_zero_mu = -em_mu[g];
            select<W>(num[g], z[g] < -20.0, one, not_zero_q);
            select<W>(den[g], u[g] < -20.0, one, not_zero_mu);
            const D ratio = num[g] / den[g];
            log_lanes<W>(l[g], ratio);
        }
        for (int g = 0; g < G; ++g) {
            D extra_z, extra_u, value;
            const D near_z = z[g] - 0.5 * q[g];
            const D near_u = u[g] - 0.5 * mu[g];
            select<W>(extra_z, z[g] < -20.0, near_z, zero);
            select<W>(extra_u, u[g] < -20.0, near_u, zero);
            const D positive = ((l[g] + (extra_z - extra_u)) + y[g] * u[g]) - mu[g];
            const D minus_q = -q[g];
            select<W>(value, y[g] == 0.0, minus_q, positive);
            t[g] = value;
        }
    });
}

// Ordered categories 1..R, logistic latent variable of mean u, cut points
// c_1 < ... < c_(R-1): -softplus(u - c_k) - softplus(c_(k-1) - u) + width_k,
// a missing cut point's softplus being 0. Both softplus terms come from one
// log1p: with A = u - c_k and B = c_(k-1) - u,
// softplus(A) + softplus(B) = max(A, 0) + max(B, 0) + log1p(ea + eb + ea eb),
// ea = exp(-|A|), eb = exp(-|B|). A y that is no category gives NaN.
constexpr int ordered_select_limit = 8;

template <int W, bool ByCategory>
MORVANE_KERNEL void ordered_categorical_kernel(const TermData& d, const double* cuts,
                                               const double* width, int categories, int m,
                                               const double* eta, const double* step,
                                               double* e) {
    typedef typename Lanes<W>::D D;
    typedef typename Lanes<W>::I I;
    const double R = static_cast<double>(categories);
    terms_kernel<W>(d, m, eta, step, e, [cuts, width, categories, R](D& t, const D& y,
                                                                     const D& u) MORVANE_LAMBDA {
        // The category's cut points and width: with few categories by a
        // select per category (y == k matches only a whole k in 1..R), else
        // lane by lane. Either moves the same values. The baseline build
        // goes lane by lane always: without AVX, GCC splits the selects'
        // masks into scalars on the stack.
        D upper_cut, lower_cut, w;
        I has_upper, has_lower;
        if (ByCategory && categories <= ordered_select_limit) {
            D nan;
            splat<W>(nan, __builtin_nan(""));
            splat<W>(upper_cut, 0.0);
            splat<W>(lower_cut, 0.0);
            w = nan;
            has_upper = y != y;  // all false
            has_lower = has_upper;
            for (int k = 1; k <= categories; ++k) {
                const I is_k = y == static_cast<double>(k);
                D value;
                splat<W>(value, width[k - 1]);
                select<W>(w, is_k, value, w);
                if (k < categories) {
                    splat<W>(value, cuts[k - 1]);
                    select<W>(upper_cut, is_k, value, upper_cut);
                    has_upper = has_upper | is_k;
                }
                if (k > 1) {
                    splat<W>(value, cuts[k - 2]);
                    select<W>(lower_cut, is_k, value, lower_cut);
                    has_lower = has_lower | is_k;
                }
            }
        } else {
            for (int l = 0; l < W; ++l) {
                const double yl = y[l];
                const int k =
                    yl >= 1.0 && yl <= R && yl == static_cast<double>(static_cast<int>(yl))
                        ? static_cast<int>(yl)
                        : 0;
                has_upper[l] = k >= 1 && k < categories ? -1 : 0;
                has_lower[l] = k > 1 ? -1 : 0;
                upper_cut[l] = k >= 1 && k < categories ? cuts[k - 1] : 0.0;
                lower_cut[l] = k > 1 ? cuts[k - 2] : 0.0;
                w[l] = k == 0 ? __builtin_nan("") : width[k - 1];
            }
        }
        D zero, A, B, aA, aB, ea, eb, pa, pb, l1;
        splat<W>(zero, 0.0);
        select<W>(A, has_upper, u - upper_cut, zero);
        select<W>(B, has_lower, lower_cut - u, zero);
        abs_lanes<W>(aA, A);
        abs_lanes<W>(aB, B);
        const D minus_aA = -aA;
        const D minus_aB = -aB;
        exp_lanes<W>(ea, minus_aA);
        exp_lanes<W>(eb, minus_aB);
        select<W>(ea, has_upper, ea, zero);
        select<W>(eb, has_lower, eb, zero);
        // max(A, 0) as std::max gives it, so that NaN stays
        select<W>(pa, A < zero, zero, A);
        select<W>(pb, B < zero, zero, B);
        const D v = (ea + eb) + ea * eb;
        log1p_lanes<W>(l1, v);
        t = (w - (pa + pb)) - l1;
    });
}

template <int W, typename F>
MORVANE_KERNEL void map_kernel(const double* x, int m, double* out, F f) {
    for (int i = 0; i < m; i += W) {
        const int len = std::min(W, m - i);
        typename Lanes<W>::D v, r;
        load<W>(v, x + i, len);
        f(r, v);
        store<W>(out + i, r, len);
    }
}

template <int W>
MORVANE_KERNEL void log_kernel(const double* x, int m, double* out) {
    typedef typename Lanes<W>::D D;
    map_kernel<W>(x, m, out, [](D& r, const D& v) MORVANE_LAMBDA { log_lanes<W>(r, v); });
}
template <int W>
MORVANE_KERNEL void log1p_kernel(const double* x, int m, double* out) {
    typedef typename Lanes<W>::D D;
    map_kernel<W>(x, m, out, [](D& r, const D& v) MORVANE_LAMBDA { log1p_lanes<W>(r, v); });
}
template <int W>
MORVANE_KERNEL void expm1_kernel(const double* x, int m, double* out) {
    typedef typename Lanes<W>::D D;
    map_kernel<W>(x, m, out, [](D& r, const D& v) MORVANE_LAMBDA { expm1_lanes<W>(r, v); });
}
template <int W>
MORVANE_KERNEL void lgamma_kernel(const double* x, int m, double* out) {
    typedef typename Lanes<W>::D D;
    map_kernel<W>(x, m, out, [](D& r, const D& v) MORVANE_LAMBDA { lgamma_lanes<W>(r, v); });
}
// out[i] = lgamma(a[i]) + lgamma(b[i]).
template <int W>
MORVANE_KERNEL void lgamma_pair_kernel(const double* a, const double* b, int m, double* out) {
    for (int i = 0; i < m; i += W) {
        const int len = std::min(W, m - i);
        typename Lanes<W>::D va, vb, r;
        load<W>(va, a + i, len);
        load<W>(vb, b + i, len);
        lgamma_pair_lanes<W>(r, va, vb);
        store<W>(out + i, r, len);
    }
}

typedef void (*MapKernel)(const double*, int, double*);
typedef void (*PairKernel)(const double*, const double*, int, double*);
typedef void (*BetaKernel)(const TermData&, double, int, const double*, const double*, double*);
typedef void (*TwoParameterKernel)(const TermData&, double, double, int, const double*,
                                   const double*, double*);
typedef void (*CategoricalKernel)(const TermData&, const double*, const double*, int, int,
                                  const double*, const double*, double*);

struct FamilyKernels {
    MapKernel log;
    MapKernel log1p;
    MapKernel expm1;
    MapKernel lgamma;
    PairKernel lgamma_pair;
    BetaKernel beta;
    TwoParameterKernel scaled_t;
    TwoParameterKernel zero_inflated_poisson;
    CategoricalKernel ordered_categorical;
};

#define MORVANE_FAMILY_KERNEL_SET(SUFFIX, TARGET, W, BY_CATEGORY)                               \
    TARGET void log_##SUFFIX(const double* x, int m, double* out) { log_kernel<W>(x, m, out); } \
    TARGET void log1p_##SUFFIX(const double* x, int m, double* out) {                          \
        log1p_kernel<W>(x, m, out);                                                            \
    }                                                                                          \
    TARGET void expm1_##SUFFIX(const double* x, int m, double* out) {                          \
        expm1_kernel<W>(x, m, out);                                                            \
    }                                                                                          \
    TARGET void lgamma_##SUFFIX(const double* x, int m, double* out) {                         \
        lgamma_kernel<W>(x, m, out);                                                           \
    }                                                                                          \
    TARGET void lgamma_pair_##SUFFIX(const double* a, const double* b, int m, double* out) {   \
        lgamma_pair_kernel<W>(a, b, m, out);                                                   \
    }                                                                                          \
    TARGET void beta_##SUFFIX(const TermData& d, double phi, int m, const double* eta,         \
                              const double* step, double* e) {                                 \
        beta_kernel<W>(d, phi, m, eta, step, e);                                               \
    }                                                                                          \
    TARGET void scaled_t_##SUFFIX(const TermData& d, double h, double root, int m,             \
                                  const double* eta, const double* step, double* e) {          \
        scaled_t_kernel<W>(d, h, root, m, eta, step, e);                                       \
    }                                                                                          \
    TARGET void zip_##SUFFIX(const TermData& d, double theta1, double slope, int m,            \
                             const double* eta, const double* step, double* e) {               \
        zero_inflated_poisson_kernel<W>(d, theta1, slope, m, eta, step, e);                    \
    }                                                                                          \
    TARGET void ocat_##SUFFIX(const TermData& d, const double* cuts, const double* width,      \
                              int categories, int m, const double* eta, const double* step,    \
                              double* e) {                                                     \
        ordered_categorical_kernel<W, BY_CATEGORY>(d, cuts, width, categories, m, eta, step, e); \
    }                                                                                          \
    const FamilyKernels family_kernels_##SUFFIX = {                                            \
        &log_##SUFFIX,  &log1p_##SUFFIX,    &expm1_##SUFFIX, &lgamma_##SUFFIX,                 \
        &lgamma_pair_##SUFFIX, &beta_##SUFFIX, &scaled_t_##SUFFIX, &zip_##SUFFIX,              \
        &ocat_##SUFFIX};

MORVANE_FAMILY_KERNEL_SET(default, , 4, false)
#ifdef MORVANE_AVX2_DISPATCH
MORVANE_FAMILY_KERNEL_SET(avx2, __attribute__((target("avx2"))), 4, true)
#endif
#ifdef MORVANE_AVX512_DISPATCH
MORVANE_FAMILY_KERNEL_SET(avx512, __attribute__((target("avx512f"))), 8, true)
#endif

#undef MORVANE_FAMILY_KERNEL_SET

const FamilyKernels& family_kernels() {
    switch (morvane::vector_level()) {
#ifdef MORVANE_AVX512_DISPATCH
    case 2:
        return family_kernels_avx512;
#endif
#ifdef MORVANE_AVX2_DISPATCH
    case 1:
        return family_kernels_avx2;
#endif
    default:
        return family_kernels_default;
    }
}

typedef void (*ArrayKernel)(const double*, int, double*);
typedef void (*TermKernel)(const TermData&, int, const double*, const double*, double*);

struct Kernels {
    ArrayKernel exp;
    ArrayKernel softplus;
    TermKernel poisson;
    TermKernel gamma;
    TermKernel binomial;
    TermKernel negative_binomial;
};

// One set of entry points per instruction set, each with the kernels
// inlined into it, so that each is compiled for its own registers.
#define MORVANE_KERNEL_SET(SUFFIX, TARGET, W)                                                   \
    TARGET void exp_##SUFFIX(const double* x, int m, double* out) { exp_kernel<W>(x, m, out); } \
    TARGET void softplus_##SUFFIX(const double* x, int m, double* out) {                        \
        softplus_kernel<W>(x, m, out);                                                          \
    }                                                                                           \
    TARGET void poisson_##SUFFIX(const TermData& d, int m, const double* eta,                   \
                            const double* step, double* e) {                                    \
        poisson_kernel<W>(d, m, eta, step, e);                                                  \
    }                                                                                           \
    TARGET void gamma_##SUFFIX(const TermData& d, int m, const double* eta,                     \
                            const double* step, double* e) {                                    \
        gamma_kernel<W>(d, m, eta, step, e);                                                    \
    }                                                                                           \
    TARGET void binomial_##SUFFIX(const TermData& d, int m, const double* eta,                  \
                            const double* step, double* e) {                                    \
        binomial_kernel<W>(d, m, eta, step, e);                                                 \
    }                                                                                           \
    TARGET void negative_binomial_##SUFFIX(const TermData& d, int m, const double* eta,         \
                                           const double* step, double* e) {                     \
        negative_binomial_kernel<W>(d, m, eta, step, e);                                        \
    }                                                                                           \
    const Kernels kernels_##SUFFIX = {&exp_##SUFFIX,      &softplus_##SUFFIX,                   \
                                      &poisson_##SUFFIX,  &gamma_##SUFFIX,                      \
                                      &binomial_##SUFFIX, &negative_binomial_##SUFFIX};

MORVANE_KERNEL_SET(default, , 4)
#ifdef MORVANE_AVX2_DISPATCH
MORVANE_KERNEL_SET(avx2, __attribute__((target("avx2"))), 4)
#endif
#ifdef MORVANE_AVX512_DISPATCH
MORVANE_KERNEL_SET(avx512, __attribute__((target("avx512f"))), 8)
#endif

#undef MORVANE_KERNEL_SET

const Kernels& kernels() {
    switch (morvane::vector_level()) {
#ifdef MORVANE_AVX512_DISPATCH
    case 2:
        return kernels_avx512;
#endif
#ifdef MORVANE_AVX2_DISPATCH
    case 1:
        return kernels_avx2;
#endif
    default:
        return kernels_default;
    }
}

}  // namespace

void exp_array(const double* x, int m, double* out) { kernels().exp(x, m, out); }

void softplus_array(const double* x, int m, double* out) { kernels().softplus(x, m, out); }

void poisson_terms(const TermData& d, int m, const double* eta, const double* step, double* e) {
    kernels().poisson(d, m, eta, step, e);
}
void gamma_terms(const TermData& d, int m, const double* eta, const double* step, double* e) {
    kernels().gamma(d, m, eta, step, e);
}
void binomial_terms(const TermData& d, int m, const double* eta, const double* step, double* e) {
    kernels().binomial(d, m, eta, step, e);
}
void negative_binomial_terms(const TermData& d, int m, const double* eta, const double* step,
                             double* e) {
    kernels().negative_binomial(d, m, eta, step, e);
}

void log_array(const double* x, int m, double* out) { family_kernels().log(x, m, out); }
void log1p_array(const double* x, int m, double* out) { family_kernels().log1p(x, m, out); }
void expm1_array(const double* x, int m, double* out) { family_kernels().expm1(x, m, out); }
void lgamma_array(const double* x, int m, double* out) { family_kernels().lgamma(x, m, out); }
void lgamma_pair_array(const double* a, const double* b, int m, double* out) {
    family_kernels().lgamma_pair(a, b, m, out);
}

void beta_terms(const TermData& d, double phi, int m, const double* eta, const double* step,
                double* e) {
    family_kernels().beta(d, phi, m, eta, step, e);
}
void scaled_t_terms(const TermData& d, double half_nu_plus_one, double root_nu_sigma2, int m,
                    const double* eta, const double* step, double* e) {
    family_kernels().scaled_t(d, half_nu_plus_one, root_nu_sigma2, m, eta, step, e);
}
void zero_inflated_poisson_terms(const TermData& d, double theta1, double slope, int m,
                                 const double* eta, const double* step, double* e) {
    family_kernels().zero_inflated_poisson(d, theta1, slope, m, eta, step, e);
}
void ordered_categorical_terms(const TermData& d, const double* cuts, const double* width,
                               int categories, int m, const double* eta, const double* step,
                               double* e) {
    family_kernels().ordered_categorical(d, cuts, width, categories, m, eta, step, e);
}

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

double log_one(double x) {
    double out = 0.0;
    log_default(&x, 1, &out);
    return out;
}

double log1p_one(double x) {
    double out = 0.0;
    log1p_default(&x, 1, &out);
    return out;
}

double expm1_one(double x) {
    double out = 0.0;
    expm1_default(&x, 1, &out);
    return out;
}

double lgamma_one(double x) {
    double out = 0.0;
    lgamma_default(&x, 1, &out);
    return out;
}

double lgamma_pair_one(double a, double b) {
    double out = 0.0;
    lgamma_pair_default(&a, &b, 1, &out);
    return out;
}

}  // namespace vector_math
