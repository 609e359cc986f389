// The card's mix: the frames of a stretch of one voice, fetched from DRAM, interpolated,
// scaled by its gain and added into the stereo sums. A plain integer form, and forms in the
// host's vector units where it has them (AVX2, AVX-512); all give the same sums.
#pragma once

#include <cstdint>

#include "machine/gus_card.h"
#include "machine/gus_dram.h"
#include "machine/gus_voice.h"

namespace tavrel::machine::gf1 {

// Where a voice's frames add up: the left and right sums, frame by frame, in units of
// 2^-28 of full scale. `left` nullptr: the output is not heard and nothing is added.
struct Mix {
  int64_t* left;
  int64_t* right;
};

// The widest of the units up to `widest` that the host has.
MixUnits usable_units(MixUnits widest);

class Mixer {
 public:
  // Mixes with the widest units up to `widest` that the host has.
  explicit Mixer(MixUnits widest) : units_(usable_units(widest)) {}
  MixUnits units() const { return units_; }

  // Adds `count` frames of voice `v` into the sums at `left` and `right` (a Mix's, which is
  // heard) from its current position and volume, the position moving by `delta` (in 1/512
  // frames) after each frame; when `volume_delta` is not 0 the volume steps by it after
  // each frame too (no step reaching the ramp's boundary), else the voice's gain holds.
  // The two sums come apart rather than as a Mix, which the compiler would copy through
  // memory at every call.
  void add(const Dram& dram, const Voice& v, int64_t* left, int64_t* right, int count,
           int32_t delta, int32_t volume_delta) const;

 private:
  MixUnits units_;
};

}  // namespace tavrel::machine::gf1
