// Which vector instructions the processor running the package has.
#pragma once

// On x86-64, R's default flags stop at SSE2. Kernels that gain from wider
// registers are compiled a second time for AVX2 (without FMA, whose fused
// rounding would change their results) and chosen at run time; this macro
// says that such a second build is made.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__AVX2__)
#define MORVANE_AVX2_DISPATCH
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

}  // namespace morvane
