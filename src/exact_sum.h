// Sums of doubles that are exact until one final rounding, so that their
// value does not depend on the order of the terms or on how they were split
// into parts and merged.
#pragma once

#include <cstdint>

namespace morvane {

// A fixed-point accumulator wide enough for every finite double: the sum is
// kept as an integer multiple of 2^-1074 (the smallest subnormal), in limbs
// of 32 binary digits held in signed 64-bit words. A term adds its 53-bit
// significand to at most three limbs without carrying; carries are
// propagated only every 2^30 terms and when the value is read, which the
// spare 31 bits of each word allow. Nothing is lost anywhere, so equal
// multisets of terms give equal states after normalise(), whatever the
// order they came in, and value() rounds that exact sum once, to nearest
// with ties to even. Any infinite or NaN term makes the value NaN.
//
// The state can be written out as doubles (every normalised limb is an
// integer below 2^32, exact in a double) and read back elsewhere, so that
// partial sums formed in other processes can be merged with the same result
// as one sum over all their terms.
class ExactSum {
public:
    // 2^-1074 up to 2^1024, plus 64 bits for carries of any count of terms.
    static constexpr int limb_count = 68;
    static constexpr int state_size = limb_count + 1;

    ExactSum() { clear(); }

    void clear();

    void add(double x);

    // Adds x[0], ..., x[m - 1]; the same state as adding each one, faster.
    void add_terms(const double* x, long m);

    void merge(const ExactSum& other);

    // The exact sum rounded to nearest, ties to even; NaN when a term was
    // not finite, +-Inf when the sum lies beyond the doubles.
    double value() const;

    // out[0 .. state_size) and back: the limbs after normalisation, and a
    // last element that is 1 when a non-finite term was added.
    void write_state(double* out) const;
    // False, leaving the sum unchanged, when `in` is not a state that
    // write_state() can produce.
    bool read_state(const double* in);

    // The same state packed: a header, returned, that holds the sign, the
    // first non-zero limb of the magnitude and the count of limbs from there
    // to the last non-zero one, which are written to out[0 .. count). A sum
    // of doubles of similar sizes has a few such limbs instead of 68.
    double write_packed(double* out, int& count) const;
    // The count of limbs that `header` announces, or -1 when it is not a
    // header that write_packed() can produce.
    static int packed_count(double header);
    // The sum from a header and its limbs; false, leaving the sum
    // unchanged, when they are not what write_packed() can produce.
    bool read_packed(double header, const double* limbs);

private:
    void add_finite(std::uint64_t bits);
    void count_terms(long n);
    void normalise();
    // The normalised magnitude of this sum, its sign in `negative`.
    ExactSum magnitude(bool& negative) const;

    std::int64_t limb_[limb_count];
    long pending_;  // terms added since the last normalisation
    bool non_finite_;
};

// The exact sum of x[0 .. m) rounded once: ExactSum's value() for those
// terms, without forming its state when the terms allow (at most 512 of
// them, finite, within 2^33 of the largest magnitude in their low bits).
double exact_sum_rounded(const double* x, long m);

}  // namespace morvane
