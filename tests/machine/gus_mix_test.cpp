// The card's mix and output stage in each of the host's vector units against plain integer
// code: every stretch of a voice (8- or 16-bit, any step, forward or back, at a constant
// gain or ramping, near either end of DRAM, of any length) must add exactly what the plain
// mix adds, and no sum after the stretch; the sums to 16 bits must round and clip as the
// output's definition has it, leaving the sums after them alone.
#include "machine/gus_mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

#include "machine/gus_dram.h"
#include "machine/gus_output.h"
#include "machine/gus_voice.h"

namespace tavrel::machine::gf1 {
namespace {

constexpr MixUnits VECTOR_UNITS[] = {MixUnits::AVX512, MixUnits::AVX2};

const char* name(MixUnits units) {
  return units == MixUnits::AVX512 ? "AVX-512" : units == MixUnits::AVX2 ? "AVX2" : "plain";
}

struct Lcg {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
};

// Sums that already hold something, so that a stretch must add to them, with room after the
// longest stretch to see that nothing past it changes.
constexpr int LONGEST = 300;
constexpr int ROOM = LONGEST + 32;

std::vector<int64_t> some_sums(Lcg& rng) {
  std::vector<int64_t> sums(ROOM);
  for (int64_t& s : sums) s = static_cast<int64_t>(rng.next()) - (int64_t{1} << 31);
  return sums;
}

TEST(GusMix, EveryUnitsAddWhatPlainIntegersAdd) {
  Dram dram;
  Lcg rng{7};
  std::vector<uint8_t> noise(DRAM_SPACE);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(rng.next());
  dram.write_run(0, noise.data(), DRAM_SPACE);
  const Mixer plain(MixUnits::PLAIN);
  ASSERT_EQ(plain.units(), MixUnits::PLAIN);

  // Steps on both sides of where a step's frames stop fitting one window of DRAM (AVX2: 8
  // 8-bit frames in 16 bytes; AVX-512: 16 8-bit frames in 64 bytes, 16 16-bit frames in 32
  // words) or two side by side (AVX-512: 128 bytes, 64 words), and far steps that leave
  // whole frames out.
  const int32_t steps[] = {1,    97,   511,  512,  950,  951,  1023, 1024,
                           1025, 2116, 2117, 2700, 4301, 4302, 5000, 32767};
  // Lengths around the 8- and 16-frame steps and long ones.
  const int counts[] = {1,  2,  3,  4,  5,  7,  8,  9,  15, 16,  17,
                        23, 24, 31, 32, 33, 47, 63, 64, 65, 129, LONGEST};
  const int32_t volume_deltas[] = {0, 3, -5};
  for (MixUnits units : VECTOR_UNITS) {
    const Mixer mixer(units);
    if (mixer.units() != units) {
      std::printf("the host has no %s: not tried\n", name(units));
      continue;
    }
    SCOPED_TRACE(name(units));
    for (bool wide : {false, true}) {
      for (int32_t step : steps) {
        for (bool backward : {false, true}) {
          for (int count : counts) {
            const int32_t delta = backward ? -step : step;
            const int64_t span = int64_t{step} * (count - 1) + 512;
            // Near the bottom and the top of DRAM, and in the middle: a run from `top - k ×
            // 512` on ends at address DRAM_SPACE - k - 1, which leaves the room a window of
            // 16-bit frames needs (32 words) from k = 31 on, and that of 8-bit ones (48
            // bytes, and the 16 past the end) from k = 47 on, two windows from k = 63 (16-bit)
            // and k = 111 (8-bit) on; at k = 0 the last frame has no frame after it inside
            // DRAM.
            const int64_t bottom = backward ? span : 0;
            const int64_t top = int64_t{POSITION_SPACE} - (backward ? 0 : span);
            const int64_t places[] = {bottom,          bottom + 700,   int64_t{POSITION_SPACE} / 2,
                                      top - 2 * 512,   top - 16 * 512, top - 30 * 512,
                                      top - 31 * 512,  top - 46 * 512, top - 47 * 512,
                                      top - 62 * 512,  top - 63 * 512, top - 110 * 512,
                                      top - 111 * 512, top - 512 + 1};
            for (int64_t place : places) {
              for (int32_t volume_delta : volume_deltas) {
                Voice v;
                v.control = wide ? CTL_16BIT : 0;
                v.position = static_cast<int32_t>(
                    std::clamp<int64_t>(place + rng.next() % 512, 0, POSITION_SPACE - 1));
                v.volume = static_cast<uint16_t>(2048 + rng.next() % 1024);
                v.pan = static_cast<uint8_t>(rng.next() % 16);
                v.update_gain();
                std::vector<int64_t> left = some_sums(rng);
                std::vector<int64_t> right = some_sums(rng);
                std::vector<int64_t> plain_left = left;
                std::vector<int64_t> plain_right = right;
                mixer.add(dram, v, left.data(), right.data(), count, delta, volume_delta);
                plain.add(dram, v, plain_left.data(), plain_right.data(), count, delta,
                          volume_delta);
                if (left != plain_left || right != plain_right) {
                  ADD_FAILURE() << (wide ? "16" : "8") << "-bit, step " << delta << ", " << count
                                << " frames from " << v.position << ", volume step "
                                << volume_delta;
                  return;
                }
              }
            }
          }
        }
      }
    }
  }
}

// The output's definition: the sum rounded to nearest (halves up), shifted down by 30 bits
// and clipped to 16 bits.
int16_t to_16(int64_t sum) {
  return static_cast<int16_t>(
      std::clamp<int64_t>((sum + (int64_t{1} << 29)) >> 30, INT16_MIN, INT16_MAX));
}

TEST(GusOutput, SumsRoundAndClipTo16BitsInEveryUnits) {
  // The edges of rounding and of clipping, and the largest sums 32 voices make (below 2^48).
  const int64_t unit = int64_t{1} << 30;
  const int64_t edges[] = {0,
                           unit / 2 - 1,
                           unit / 2,
                           -unit / 2,
                           -unit / 2 - 1,
                           32767 * unit + unit / 2 - 1,
                           32767 * unit + unit / 2,
                           -32768 * unit - unit / 2,
                           -32768 * unit - unit / 2 - 1,
                           (int64_t{1} << 48) - 1,
                           -(int64_t{1} << 48)};
  Lcg rng{11};
  for (MixUnits units : {MixUnits::AVX512, MixUnits::AVX2, MixUnits::PLAIN}) {
    if (usable_units(units) != units) {
      std::printf("the host has no %s: not tried\n", name(units));
      continue;
    }
    SCOPED_TRACE(name(units));
    for (int frames = 0; frames <= 70; ++frames) {
      SCOPED_TRACE(frames);
      std::vector<int64_t> left(80), right(80);
      for (size_t i = 0; i < left.size(); ++i) {
        const uint32_t pick = rng.next();
        // Now and then any sum of 32 voices, else an edge.
        auto any = [&rng] {
          return (int64_t{rng.next()} - (int64_t{1} << 30)) * (int64_t{1} << 17);
        };
        left[i] = pick % 3 ? edges[pick % std::size(edges)] : any();
        right[i] = pick % 5 ? edges[(pick >> 8) % std::size(edges)] : any();
      }
      const std::vector<int64_t> sums_left = left;
      const std::vector<int64_t> sums_right = right;
      std::vector<int16_t> out(2 * 80, 0x5A5A);
      to_16_bits(left.data(), right.data(), out.data(), frames, units);
      for (int i = 0; i < 80; ++i) {
        SCOPED_TRACE(i);
        if (i < frames) {
          ASSERT_EQ(out[2 * i], to_16(sums_left[i]));
          ASSERT_EQ(out[2 * i + 1], to_16(sums_right[i]));
          ASSERT_EQ(left[i], 0);
          ASSERT_EQ(right[i], 0);
        } else {
          ASSERT_EQ(out[2 * i], 0x5A5A);
          ASSERT_EQ(out[2 * i + 1], 0x5A5A);
          ASSERT_EQ(left[i], sums_left[i]);
          ASSERT_EQ(right[i], sums_right[i]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavrel::machine::gf1
