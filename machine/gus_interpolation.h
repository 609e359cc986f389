// How the card makes the frame a voice plays from the frames around its position: the one
// place that says so, for the plain mix and the vector mix alike. A policy works on
// `Lanes`: one 32-bit integer in the plain mix, a vector of them (the compiler's vector
// extension) in the vector mix, so both compute the same thing from the same lines.
//
// Arguments and results go by reference: a vector passed by value would take a different
// calling convention with and without the vector units.
#pragma once

#include "machine/gus_registers.h"

namespace tavrel::machine::gf1 {

// The GF1's linear interpolation: the frame at the position's address moves toward the
// next frame by the position's 9-bit fraction, in 1/512, rounded down. The frames are
// 16-bit (8-bit data as the high byte), so the product stays within 26 bits.
struct LinearInterpolation {
  template <typename Lanes>
  [[gnu::always_inline]] static inline void blend(Lanes& frame, const Lanes& next,
                                                  const Lanes& fraction) {
    frame += ((next - frame) * fraction) >> FRACTION_BITS;
  }
};

// The card's interpolation.
using Interpolation = LinearInterpolation;

}  // namespace tavrel::machine::gf1
