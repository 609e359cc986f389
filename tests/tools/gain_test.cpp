// tavrel-play's gain stage against its definition: every 16-bit sample, at gains across
// the whole range, amplified in 16.16 fixed point with halves rounded away from zero and
// clipped to 16 bits, with the samples that clip counted (those the amplification takes
// past the range, and those the card's mix had already left at its ends). Runs of every
// length, so that the vector forms and the plain one all meet each sample, with every form
// the host has.
#include "tools/play/gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "machine/gus_mix.h"

namespace tavrel::play {
namespace {

using machine::MixUnits;

// The units the host has, narrowest first.
std::vector<MixUnits> host_units() {
  std::vector<MixUnits> units;
  for (MixUnits u : {MixUnits::PLAIN, MixUnits::AVX2, MixUnits::AVX512}) {
    if (machine::gf1::usable_units(u) == u) units.push_back(u);
  }
  return units;
}

struct Expected {
  std::vector<int16_t> samples;
  uint64_t clipped = 0;
};

Expected by_definition(const std::vector<int16_t>& in, double db) {
  const int64_t factor = std::llround(std::pow(10.0, (LEVEL_DB + db) / 20) * 65536);
  Expected e;
  for (int16_t s : in) {
    const int64_t scaled = int64_t{s} * factor;
    int64_t out = scaled >= 0 ? (scaled + 32768) >> 16 : -((-scaled + 32768) >> 16);
    if (out > 32767 || out < -32768 || s == 32767 || s == -32768) ++e.clipped;
    out = out > 32767 ? 32767 : out < -32768 ? -32768 : out;
    e.samples.push_back(static_cast<int16_t>(out));
  }
  return e;
}

// The factor as libm's pow makes it, at every thousandth of a dB across the range and its
// ends, and at gains that are no round number.
TEST(OutputGain, FactorIsTenToTheLevelOverTwenty) {
  auto by_pow = [](double db) {
    return std::llround(std::pow(10.0, (LEVEL_DB + db) / 20) * 65536);
  };
  size_t wrong = 0;
  for (int32_t milli = -60000; milli <= 20000; ++milli) {
    const double db = milli / 1000.0;
    wrong += gain_factor(db) != by_pow(db);
  }
  EXPECT_EQ(wrong, 0u);
  uint64_t bits = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 100000; ++i) {
    bits = bits * 6364136223846793005u + 1442695040888963407u;
    const double db = GAIN_MIN_DB + (GAIN_MAX_DB - GAIN_MIN_DB) * static_cast<double>(bits >> 11) /
                                        static_cast<double>(uint64_t{1} << 53);
    wrong += gain_factor(db) != by_pow(db);
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(gain_factor(-LEVEL_DB), 65536);
}

TEST(OutputGain, EverySampleAtEveryGainAsDefined) {
  std::vector<int16_t> every;
  for (int32_t v = -32768; v <= 32767; ++v) every.push_back(static_cast<int16_t>(v));
  for (double db : {GAIN_MIN_DB, -30.0, -LEVEL_DB, -0.1, 0.0, 3.3, 12.0, GAIN_MAX_DB}) {
    const Expected expected = by_definition(every, db);
    for (MixUnits units : host_units()) {
      SCOPED_TRACE(testing::Message() << db << " dB, units " << static_cast<int>(units));
      // The samples in frames of varied lengths, so that every tail length comes up, in
      // place and from a block of their own in turn.
      std::vector<int16_t> got = every;
      const std::vector<int16_t> source = every;
      OutputGain gain(units);
      gain.set_db(db);
      size_t at = 0;
      for (size_t n = 1; at < got.size() / 2; n = n % 37 + 1) {
        const size_t frames = std::min(n, got.size() / 2 - at);
        if (n % 2) {
          gain.apply(got.data() + 2 * at, got.data() + 2 * at, frames);
        } else {
          gain.apply(source.data() + 2 * at, got.data() + 2 * at, frames);
        }
        at += frames;
      }
      size_t wrong = 0;
      for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != expected.samples[i];
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(gain.clipped(), expected.clipped);
    }
  }
}

// One long block whose every sample clips: the count stays exact past what a 16-bit
// counter per vector lane holds (2^15 steps of 16 samples).
TEST(OutputGain, LongBlockCountsEveryClippedSample) {
  constexpr size_t FRAMES = 600000;
  for (MixUnits units : host_units()) {
    SCOPED_TRACE(static_cast<int>(units));
    std::vector<int16_t> block(2 * FRAMES);
    for (size_t i = 0; i < block.size(); ++i) block[i] = i % 2 ? -20000 : 20000;
    OutputGain gain(units);
    gain.set_db(12);
    gain.apply(block.data(), block.data(), FRAMES);
    EXPECT_EQ(gain.clipped(), 2 * FRAMES);
    size_t wrong = 0;
    for (size_t i = 0; i < block.size(); ++i) wrong += block[i] != (i % 2 ? -32768 : 32767);
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace tavrel::play
