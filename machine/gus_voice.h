// One GF1 voice: its registers as the chip holds them, its gain, and how it walks through
// DRAM (address, loop and end, direction) while its volume ramp steps.
#pragma once

#include <array>
#include <cstdint>

#include "machine/gus_dram.h"
#include "machine/gus_registers.h"

namespace tavrel::machine::gf1 {

class Mixer;
struct Mix;

// Volume V = E × 256 + M (4-bit exponent, 8-bit mantissa) gives the amplitude
// 2^(E - 15) × (256 + M) / 512 of full scale: the gain (256 + M) << E, in units of 2^-24,
// below 2^24. Volume 0 is silence, as the driver's linear amplitude 0 means. `volume`
// (0..4095 in each lane) becomes its gain; the vector mix computes it the same way.
template <typename Lanes>
[[gnu::always_inline]] constexpr void volume_to_gain(Lanes& volume) {
  const Lanes heard = -((volume + 0xFFF) >> 12);  // all ones for 1..4095, else 0
  volume = ((256 + (volume & 0xFF)) << (volume >> 8)) & heard;
}

// The gain of each volume, built by the compiler, so that a card made during static
// initialisation finds it ready.
struct VolumeCurve {
  std::array<int64_t, 4096> gain{};
  constexpr VolumeCurve() {
    for (int32_t v = 0; v < 4096; ++v) {
      int32_t g = v;
      volume_to_gain(g);
      gain[static_cast<size_t>(v)] = g;
    }
  }
};
inline constexpr VolumeCurve volume_curve;

// Equal-power pan law over the 16 positions: left = cos(p × 90° / 15), right =
// sin(p × 90° / 15), in units of 1/32768, rounded to nearest. Kept as constants so the
// mix does not depend on the host's libm.
inline constexpr int32_t PAN_LEFT[16] = {32768, 32588, 32052, 31164, 29935, 28378, 26510, 24351,
                                         21926, 19261, 16384, 13328, 10126, 6813,  3425,  0};
inline constexpr int32_t PAN_RIGHT[16] = {0,     3425,  6813,  10126, 13328, 16384, 19261, 21926,
                                          24351, 26510, 28378, 29935, 31164, 32052, 32588, 32768};

// A voice's gain per side is volume (2^-24) × pan (2^-15) in units of 2^-28; the output
// divides by 2^30, which leaves a headroom of 4: four full-scale voices at full volume, hard
// on one side, just fit.
constexpr int PAN_SHIFT = 11;
inline int64_t side_gain(int64_t gain, int32_t pan) {
  return (gain * pan) >> PAN_SHIFT;
}

struct Voice {
  uint8_t control = CTL_STOPPED | CTL_STOP;
  uint16_t frequency = 0;
  uint32_t loop_start = 0;  // address × 512 + fraction
  uint32_t end = 0;
  int32_t position = 0;
  uint8_t ramp_rate = 0;
  uint8_t ramp_start = 0;  // upper 8 bits of a 12-bit volume
  uint8_t ramp_end = 0;
  uint8_t ramp_control = CTL_STOPPED | CTL_STOP;
  uint16_t volume = 0;  // 12 bits
  uint8_t pan = 0;
  uint16_t ramp_count = 0;  // frames since the last ramp step
  int64_t gain_left = 0;
  int64_t gain_right = 0;
  // Frames since the epoch that this voice has been rendered for (at least the output's).
  uint64_t rendered = 0;

  void update_gain() {
    const int64_t g = volume_curve.gain[volume];
    gain_left = side_gain(g, PAN_LEFT[pan]);
    gain_right = side_gain(g, PAN_RIGHT[pan]);
  }
  // Step in 1/512 frames: the register holds it shifted left by one.
  int32_t step() const { return frequency >> 1; }
  uint32_t ramp_period() const { return 1u << (3 * (ramp_rate >> 6)); }
  bool moving() const { return (control & (CTL_STOPPED | CTL_STOP)) == 0 && step() != 0; }
  bool ramping() const {
    return (ramp_control & (CTL_STOPPED | CTL_STOP)) == 0 && (ramp_rate & 0x3F) != 0;
  }
  bool rolls_over() const { return ramp_control & CTL_ROLLOVER; }
  // Neither moves nor sounds: rendering it changes nothing and adds nothing.
  bool silent() const { return volume == 0 && !moving() && !ramping(); }
};

// Renders `frames` frames of one voice, adding them into `mix` unless the output is not
// heard (`mix.left` nullptr: the voice only moves on).
void render_voice(Voice& v, const Dram& dram, const Mixer& mixer, Mix mix, int frames);

}  // namespace tavrel::machine::gf1
