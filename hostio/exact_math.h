// Rounding and the square root as the maths library gives them, without it: each is fixed
// to the bit (round() by its definition, sqrt() by IEEE 754), so any exact form gives the
// same. A program that needs nothing else of libm starts without mapping it, which is
// 0.15 ms of a short render.
#pragma once

#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrel::hostio {

// x without its fraction, toward zero and keeping its sign, as trunc(x): through a 64-bit
// integer below 2^52 in size; from there on every double is whole, and NaN and the
// infinities stay as they are. (The compiler makes trunc itself a call into libm where it
// optimises for size, which a profile asks of code it finds cold.)
inline double whole_part(double x) {
  if (!(std::fabs(x) < 4503599627370496.0)) return x;
  return std::copysign(static_cast<double>(static_cast<int64_t>(x)), x);
}

// x rounded to the nearest integer, halves away from zero, as round(x). x minus its whole
// part is exact, and so is the step to the next integer below 2^53 (above, x is whole).
// fabs and copysign compile to a few instructions.
inline double round_half_away(double x) {
  const double whole = whole_part(x);
  return std::fabs(x - whole) >= 0.5 ? whole + std::copysign(1.0, x) : whole;
}

// As llround(x) where the result fits.
inline int64_t round_to_integer(double x) {
  return static_cast<int64_t>(round_half_away(x));
}

// The square root, correctly rounded, as sqrt(x); NaN below 0.
inline double square_root(double x) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x)));
#else
  return std::sqrt(x);
#endif
}

}  // namespace tavrel::hostio
