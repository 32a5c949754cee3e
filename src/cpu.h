// Which vector instructions the processor running the package has.
#pragma once

#include <algorithm>
#include <atomic>

// On x86-64, R's default flags stop at SSE2. Kernels that gain from wider
// registers are compiled a second time for AVX2 (without FMA, whose fused
// rounding would change their results) and chosen at run time; this macro
// says that such a second build is made.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__AVX2__)
#define MORVANE_AVX2_DISPATCH
#endif

// A third build for AVX-512 (eight lanes) where the processor has it. Its
// instruction set includes fused multiply-adds, so the files that make
// such builds turn contraction off for the compiler (see vector_math.cpp).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__AVX512F__)
#define MORVANE_AVX512_DISPATCH
#endif

namespace morvane {

// Whether the AVX2 builds may run here; false where none is made. It may be
// called while the library's static objects are constructed, possibly
// before the compiler's own CPU detection has run, so it starts that first.
inline bool cpu_has_avx2() {
#ifdef MORVANE_AVX2_DISPATCH
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
#else
    return false;
#endif
}

// Whether the AVX-512 builds may run here (the foundation instructions and
// the operating system's saving of their registers); false where none is
// made.
inline bool cpu_has_avx512() {
#ifdef MORVANE_AVX512_DISPATCH
    static const bool avx512 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return avx512;
#else
    return false;
#endif
}

// The widest build that the kernels use: 0 the baseline, 1 AVX2, 2 AVX-512.
// Every build gives the same bits, so this changes speed only; the tests
// lower the cap to compare the builds on one machine.
inline std::atomic<int>& vector_level_cap() {
    static std::atomic<int> cap(2);
    return cap;
}

inline int vector_level() {
    static const int detected = cpu_has_avx512() ? 2 : cpu_has_avx2() ? 1 : 0;
    return std::min(detected, vector_level_cap().load(std::memory_order_relaxed));
}

}  // namespace morvane
