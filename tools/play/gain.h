// The output stage after the card: the card's 16-bit frames amplified by a gain in dB and
// clipped to 16 bits, counting the samples that clip.
//
// The card's mix leaves one voice at full volume about 9 dB below full scale, so a song of
// a few voices comes out about 7 dB below what other players make of it. The default
// level raises it by that much; the --gain option and the volume keys move from there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/gus_card.h"

namespace tavrel::play {

// The gain the default level adds to the card's output, in dB. Measured over whole-song
// renders of the development corpus against openmpt123 (bench/loudness.py): the card's
// output is 6.9 to 7.3 dB quieter in RMS, with 8.9 dB or more of headroom at the peaks.
constexpr double LEVEL_DB = 7.0;
// The range of --gain and of the volume keys, in dB from the default level.
constexpr double GAIN_MIN_DB = -60;
constexpr double GAIN_MAX_DB = 20;

// The gain `db` from the default level as a multiplier in 16.16 fixed point, 10^((LEVEL_DB +
// db) / 20) × 2^16 to the nearest integer, worked out without the maths library (see
// hostio/exact_math.h): the same as libm's pow gives but where its result lies within about
// 10^-10 of a half.
int64_t gain_factor(double db);

class OutputGain {
 public:
  // Amplifies with the widest vector units up to `widest` that the host has, the card's
  // choice; every choice gives the same samples.
  explicit OutputGain(machine::MixUnits widest = machine::MixUnits::AVX512);
  // dB from the default level, kept within GAIN_MIN_DB..GAIN_MAX_DB.
  void set_db(double db);
  double db() const { return db_; }
  // Amplifies `count` frames into `out`, which is `frames` itself or holds none of them. A
  // sample clips when the amplified value passes the 16-bit range, or when the card's own
  // mix had already reached its limit there.
  void apply(const int16_t* frames, int16_t* out, size_t count);
  uint64_t clipped() const { return clipped_; }
  void reset_clipped() { clipped_ = 0; }

 private:
  double db_ = 0;
  // The gain as a multiplier in 16.16 fixed point: the same samples give the same output on
  // any host, and a gain of exactly 0 dB in total leaves every sample as it was.
  int64_t factor_ = 0;
  // A sample at or above clip_up_, or at or below clip_down_, clips.
  int16_t clip_up_ = INT16_MAX;
  int16_t clip_down_ = INT16_MIN;
  uint64_t clipped_ = 0;
  machine::MixUnits units_;
};

}  // namespace tavrel::play
