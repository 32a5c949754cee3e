// Included last, after every other header, by the files whose sums must be
// the same doubles in every build: each product and each sum rounded on its
// own. AVX-512 and ARM have fused multiply-adds, which GCC uses by default
// where it can, and a fused x * y + s rounds differently; so the compilers
// are told not to fuse in the functions defined after this point.
#pragma once

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
