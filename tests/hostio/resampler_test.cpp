// The card's output converted to 44100 Hz with the card's kernel: tones across the band come
// out at their pitch and gain with no more noise, distortion, aliases or images than the
// kernel is chosen for; each output frame is the input at its own time, to the frame; the
// frames out for a count in are exact; and the conversion is the same, sample for sample,
// however the input is cut up and whichever of the host's vector units or plain code add it
// up.
#include "hostio/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tavrel::hostio {
namespace {

constexpr double OUTPUT_HZ = 44100;

double card_hz(int voices) {
  return 617400.0 / voices;
}

using Adder = Resampler::Adder;

std::unique_ptr<Resampler> made(int voices, Adder adder = Resampler::best_adder(),
                                const FilterDesign& design = CARD_FILTER) {
  std::string error;
  std::unique_ptr<Resampler> r =
      Resampler::create(card_hz(voices), OUTPUT_HZ, error, design, adder);
  EXPECT_NE(r, nullptr) << error;
  return r;
}

// `in` through the card's kernel at `voices` in pieces of `piece` frames, and its end.
std::vector<int16_t> converted(const std::vector<int16_t>& in, int voices, size_t piece,
                               Adder adder = Resampler::best_adder(),
                               const FilterDesign& design = CARD_FILTER) {
  std::vector<int16_t> out;
  std::unique_ptr<Resampler> r = made(voices, adder, design);
  if (!r) return out;
  auto take = [&out](const int16_t* f, size_t n) { out.insert(out.end(), f, f + 2 * n); };
  const size_t frames = in.size() / 2;
  for (size_t at = 0; at < frames; at += piece) {
    r->convert(in.data() + 2 * at, std::min(piece, frames - at), take);
  }
  r->convert(nullptr, 0, take);
  return out;
}

// Two seconds of a -6 dBFS tone at the card's rate, left sine and right cosine.
std::vector<int16_t> tone(double hz, int voices) {
  const size_t frames = static_cast<size_t>(2 * card_hz(voices));
  std::vector<int16_t> in(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / card_hz(voices);
    in[2 * i] = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(phase)));
    in[2 * i + 1] = static_cast<int16_t>(std::lround(0.5 * 32767 * std::cos(phase)));
  }
  return in;
}

std::vector<int16_t> noise(size_t frames, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(INT16_MIN, INT16_MAX);
  std::vector<int16_t> in(2 * frames);
  for (int16_t& v : in) v = static_cast<int16_t>(value(random));
  return in;
}

// The left channel against a sine and a cosine of `hz` fitted by least squares, a tenth of a
// second off either end: the gain in dB and the rest in dB below full scale.
void measure(const std::vector<int16_t>& out, double hz, double& gain_db, double& rest_dbfs) {
  const size_t skip = static_cast<size_t>(OUTPUT_HZ / 10);
  const size_t frames = out.size() / 2;
  double s = 0, c = 0, ss = 0, sc = 0, cc = 0;
  for (size_t i = skip; i + skip < frames; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / OUTPUT_HZ;
    const double y = out[2 * i] / 32768.0;
    s += y * std::sin(w);
    c += y * std::cos(w);
    ss += std::sin(w) * std::sin(w);
    sc += std::sin(w) * std::cos(w);
    cc += std::cos(w) * std::cos(w);
  }
  const double det = ss * cc - sc * sc;
  const double a = (s * cc - c * sc) / det, b = (c * ss - s * sc) / det;
  double rest = 0;
  for (size_t i = skip; i + skip < frames; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / OUTPUT_HZ;
    const double e = out[2 * i] / 32768.0 - a * std::sin(w) - b * std::cos(w);
    rest += e * e;
  }
  gain_db = 20 * std::log10(std::hypot(a, b) / (0.5 * 32767 / 32768));
  rest_dbfs = 10 * std::log10(rest / static_cast<double>(frames - 2 * skip));
}

TEST(Resampler, CardKernelKeepsTonesClearOfTheirImages) {
  struct Case {
    double fraction;  // of the card's Nyquist frequency
    double lowest_gain_db;
  };
  // The passband ends at 0.88; at 0.9 and 0.95 the tone is in the transition, its image (at
  // 1.1 and 1.05) already in the stopband.
  const Case cases[] = {{0.01, -0.005}, {0.4, -0.005}, {0.85, -0.005}, {0.9, -0.07}, {0.95, -3.2}};
  for (int voices : {16, 20, 24, 28, 32}) {
    for (const Case& c : cases) {
      const double hz = c.fraction * card_hz(voices) / 2;
      SCOPED_TRACE(testing::Message() << voices << " voices, " << hz << " Hz");
      double gain = 0, rest = 0;
      measure(converted(tone(hz, voices), voices, 1024), hz, gain, rest);
      EXPECT_LE(rest, -96.0);
      EXPECT_LE(gain, 0.005);
      EXPECT_GE(gain, c.lowest_gain_db);
    }
  }
}

TEST(Resampler, EachOutputFrameIsTheInputAtItsTime) {
  // At 32 voices input frame 7 n lies at output frame 16 n: a click there peaks there, the
  // kernel symmetric about it; between input frames the kernel's phases weigh it.
  std::vector<int16_t> in(2 * 2000, 0);
  in[2 * 700] = 16000;
  in[2 * 700 + 1] = -16000;
  const std::vector<int16_t> out = converted(in, 32, 1024);
  ASSERT_EQ(out.size() / 2, 2000u * 16 / 7 + 1);
  const size_t at = 1600;
  EXPECT_GT(out[2 * at], 15000);
  EXPECT_EQ(out[2 * at + 1], -out[2 * at]);
  for (size_t d = 1; d < 60; ++d) {
    SCOPED_TRACE(d);
    EXPECT_LT(std::abs(out[2 * (at + d)]), out[2 * at]);
    EXPECT_NEAR(out[2 * (at + d)], out[2 * (at - d)], 1);
  }
  // A constant comes out as itself, once the kernel is past the silence before the input.
  std::vector<int16_t> level(2 * 4000);
  for (size_t i = 0; i < level.size(); ++i) level[i] = i % 2 ? -12345 : 23456;
  const std::vector<int16_t> flat = converted(level, 20, 4000);
  for (size_t i = 100; i < 4000; ++i) {
    ASSERT_EQ(flat[2 * i], 23456) << i;
    ASSERT_EQ(flat[2 * i + 1], -12345) << i;
  }
}

TEST(Resampler, FramesOutAreExactForTheFramesIn) {
  // Over the whole input the output holds the frames whose times fall within it: ceil(n L /
  // M), L / M = voices / 14 reduced; along the way output_for() says what process() writes.
  for (int voices = 15; voices <= 32; ++voices) {
    SCOPED_TRACE(voices);
    std::unique_ptr<Resampler> r = made(voices);
    ASSERT_NE(r, nullptr);
    const std::vector<int16_t> in = noise(5000, voices);
    std::vector<int16_t> out(2 * 20000);
    size_t written = 0;
    for (size_t at = 0, piece = 1; at < 5000; at += piece, piece = piece * 3 + 1) {
      const size_t n = std::min<size_t>(piece, 5000 - at);
      const size_t expected = r->output_for(n);
      ASSERT_EQ(r->process(in.data() + 2 * at, n, out.data() + 2 * written), expected);
      written += expected;
    }
    written += r->finish(out.data() + 2 * written);
    EXPECT_EQ(written, (5000u * voices + 13) / 14);
    // And it starts again as if just made.
    std::vector<int16_t> again(out.size());
    size_t second = r->process(in.data(), 5000, again.data());
    second += r->finish(again.data() + 2 * second);
    EXPECT_EQ(second, written);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2 * written, again.begin()));
  }
}

TEST(Resampler, SameFramesHoweverTheInputIsCutUpAndAddedUp) {
  // Full-scale noise clips, and full-scale frames of alternating sign (near what the kernel,
  // its weights alternating in sign, weighs most) take the 32-bit sums near their largest:
  // both come out the same from every adder the host has and from plain code, in pieces of any
  // size (the avx512 adder takes 16 frames at a time from the phases its blocks start at, then
  // four at a time, and leaves the rest to avx2), with the card's kernel and with kernels of
  // other lengths; at 16 and 32 voices one block of 16 follows another, at 20 five (L = 10)
  // and at 23 all 23 phases start one.
  std::vector<int16_t> in = noise(30000, 7);
  for (size_t i = 10000; i < 10080; ++i) {
    in[2 * i] = (i % 2) ? INT16_MIN : INT16_MAX;
    in[2 * i + 1] = INT16_MIN;
  }
  const FilterDesign designs[] = {CARD_FILTER, {16, 0.5, 1.05}, {128, 0.91, 1.0}};
  for (const FilterDesign& design : designs) {
    for (int voices : {16, 20, 23, 32}) {
      SCOPED_TRACE(testing::Message() << design.taps << " taps, " << voices << " voices");
      const std::vector<int16_t> whole = converted(in, voices, in.size() / 2, Adder::plain, design);
      EXPECT_EQ(whole.size() / 2, (30000u * voices + 13) / 14);
      for (Adder adder : {Adder::plain, Adder::avx2, Adder::avx512}) {
        if (adder > Resampler::best_adder()) continue;
        for (size_t piece : {size_t{1}, size_t{7}, size_t{333}, size_t{1024}, size_t{4097}}) {
          SCOPED_TRACE(testing::Message()
                       << "adder " << static_cast<int>(adder) << ", pieces of " << piece);
          EXPECT_EQ(converted(in, voices, piece, adder, design), whole);
        }
      }
    }
  }
}

TEST(Resampler, AddsWithTheAdderAskedForWhereTheHostHasIt) {
  // Asked for, an adder the host has is the one used, so that the test above compares each
  // of them with plain code; one it lacks gives way to the fastest it has.
  for (Adder adder : {Adder::plain, Adder::avx2, Adder::avx512}) {
    SCOPED_TRACE(static_cast<int>(adder));
    std::unique_ptr<Resampler> r = made(16, adder);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->adder(), std::min(adder, Resampler::best_adder()));
  }
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl")) {
    EXPECT_EQ(Resampler::best_adder(), Adder::avx512);
  } else if (__builtin_cpu_supports("avx2")) {
    EXPECT_EQ(Resampler::best_adder(), Adder::avx2);
  }
#endif
}

TEST(Resampler, RefusesWhatItCannotConvert) {
  struct Case {
    double input_hz, output_hz;
    FilterDesign design;
  };
  const Case cases[] = {
      {44100, 22050, CARD_FILTER},            // lowers the rate
      {30000, 44100, CARD_FILTER},            // 147 / 100
      {8000, 44100, CARD_FILTER},             // more than 4 times
      {card_hz(32), 44100, {72, 0.9, 1.05}},  // not a multiple of 16
      {card_hz(32), 44100, {80, 1.05, 0.9}},  // the passband above the stopband
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_hz);
    std::string error;
    EXPECT_EQ(Resampler::create(c.input_hz, c.output_hz, error, c.design), nullptr);
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace tavrel::hostio
