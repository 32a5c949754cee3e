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
};

#if defined(__GNUC__)
#define MORVANE_KERNEL inline __attribute__((always_inline))
#else
#define MORVANE_KERNEL inline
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
