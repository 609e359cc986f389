// The card's output at 32 voices converted with the recipe the card's output is converted
// with: tones across the band come out at their pitch with no more noise, distortion,
// aliases or images than the rounding to 16 bits makes, at the gain the recipe is chosen
// for; and the conversion is the same, sample for sample, however the input is cut up.
#include "hostio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::hostio {
namespace {

constexpr double CARD_HZ = 617400.0 / 32;
constexpr double OUTPUT_HZ = 44100;

// Two seconds of a -6 dBFS tone, left sine and right cosine, through the card's recipe in
// pieces of `piece` frames.
std::vector<int16_t> converted_tone(double hz, size_t piece) {
  const size_t frames = static_cast<size_t>(2 * CARD_HZ);
  std::vector<int16_t> in(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / CARD_HZ;
    in[2 * i] = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(phase)));
    in[2 * i + 1] = static_cast<int16_t>(std::lround(0.5 * 32767 * std::cos(phase)));
  }
  std::string error;
  std::unique_ptr<Resampler> resampler = Resampler::create(CARD_HZ, OUTPUT_HZ, error);
  EXPECT_NE(resampler, nullptr) << error;
  std::vector<int16_t> out;
  if (!resampler) return out;
  for (size_t at = 0; at < frames; at += piece) {
    resampler->convert(in.data() + 2 * at, std::min(piece, frames - at),
                       [&out](const int16_t* f, size_t n) { out.insert(out.end(), f, f + 2 * n); });
  }
  resampler->convert(nullptr, 0,
                     [&out](const int16_t* f, size_t n) { out.insert(out.end(), f, f + 2 * n); });
  return out;
}

// The left channel against a sine and a cosine of `hz` fitted by least squares (the two are
// all but orthogonal over whole seconds): the gain in dB and the rest in dB below full scale.
void measure(const std::vector<int16_t>& out, double hz, double& gain_db, double& rest_dbfs) {
  const size_t skip = static_cast<size_t>(OUTPUT_HZ / 10);
  const size_t frames = out.size() / 2;
  double s = 0, c = 0, ss = 0, cc = 0;
  for (size_t i = skip; i + skip < frames; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / OUTPUT_HZ;
    const double y = out[2 * i] / 32768.0;
    s += y * std::sin(w);
    c += y * std::cos(w);
    ss += std::sin(w) * std::sin(w);
    cc += std::cos(w) * std::cos(w);
  }
  const double a = s / ss, b = c / cc;
  double rest = 0;
  for (size_t i = skip; i + skip < frames; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / OUTPUT_HZ;
    const double e = out[2 * i] / 32768.0 - a * std::sin(w) - b * std::cos(w);
    rest += e * e;
  }
  gain_db = 20 * std::log10(std::hypot(a, b) / (0.5 * 32767 / 32768));
  rest_dbfs = 10 * std::log10(rest / static_cast<double>(frames - 2 * skip));
}

TEST(Resampler, CardRecipeKeepsTonesAtTheSixteenBitFloor) {
  struct Case {
    double hz;
    double lowest_gain_db;  // the recipe's rolloff near the card's Nyquist frequency
  };
  // 9165 Hz is 0.95 of the Nyquist frequency of the card at 32 voices.
  const Case cases[] = {{100, -0.01}, {1000, -0.01}, {7000, -0.1}, {8500, -0.25}, {9165, -3.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    double gain = 0, rest = 0;
    measure(converted_tone(c.hz, 1024), c.hz, gain, rest);
    EXPECT_LE(rest, -96.0);
    EXPECT_LE(gain, 0.01);
    EXPECT_GE(gain, c.lowest_gain_db);
  }
  // Pieces of any size give the same frames.
  EXPECT_EQ(converted_tone(7000, 1024), converted_tone(7000, 333));
}

}  // namespace
}  // namespace tavrel::hostio
