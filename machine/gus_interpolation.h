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
// next frame by the position's 9-bit fraction, in 1/512, rounded down; that is, the two
// frames weighed by 512 - fraction and fraction, in 1/512, rounded down. The frames are
// 16-bit (8-bit data as the high byte) and the weights at most 512, so each product and
// their sum stay within 26 bits, and 16-bit lanes can multiply and add them in one step.
struct LinearInterpolation {
  template <typename Lanes>
  [[gnu::always_inline]] static inline void weights(const Lanes& fraction, Lanes& of_frame,
                                                    Lanes& of_next) {
    of_frame = (1 << FRACTION_BITS) - fraction;
    of_next = fraction;
  }
  template <typename Lanes>
  [[gnu::always_inline]] static inline void blend(Lanes& frame, const Lanes& next,
                                                  const Lanes& fraction) {
    Lanes of_frame, of_next;
    weights(fraction, of_frame, of_next);
    frame = (frame * of_frame + next * of_next) >> FRACTION_BITS;
  }
};

// The card's interpolation.
using Interpolation = LinearInterpolation;

}  // namespace tavrel::machine::gf1
