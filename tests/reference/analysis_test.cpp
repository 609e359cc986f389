// The comparison's figures on melodies made here, whose differences are known: the same
// song at another rate, late, drifting, a semitone off, or silent.
#include "tests/reference/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavrel {
namespace reference {
namespace {

constexpr double PI = 3.14159265358979323846;

struct Melody {
  int rate = 44100;
  double seconds = 30;
  double delay = 0;    // seconds of silence before the first note
  double stretch = 1;  // every time of the song multiplied by this: a tempo off
  int transpose = 0;   // semitones
};

// Notes of 125 ms from a fixed pseudo-random walk, each a decaying tone with two
// harmonics, at varied loudness: a song's envelope and pitches in short.
std::vector<float> melody(const Melody& m) {
  std::vector<float> out(static_cast<std::size_t>(m.seconds * m.rate));
  uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  const double slot = 0.125 * m.stretch;
  for (double start = m.delay; start < m.seconds; start += slot) {
    const int key = 48 + static_cast<int>(next() % 36) + m.transpose;
    const double amplitude = 0.1 + 0.3 * (next() % 100) / 100.0;
    const double hz = 440 * std::pow(2.0, (key - 69) / 12.0);
    const std::size_t first = static_cast<std::size_t>(start * m.rate);
    const std::size_t last =
        std::min(out.size(), static_cast<std::size_t>((start + slot) * m.rate));
    for (std::size_t s = first; s < last; ++s) {
      const double t = double(s) / m.rate - start;
      const double phase = 2 * PI * hz * t;
      out[s] += static_cast<float>(
          amplitude * std::exp(-t / 0.05) *
          (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase)));
    }
  }
  return out;
}

Windows windows_of(const Melody& m) {
  return analyse(melody(m), m.rate);
}

TEST(ReferenceAnalysis, TheSameSongAgreesFullyAtAnyRateAndStartsAtTheSameTime) {
  Melody base, slower_rate;
  slower_rate.rate = 22050;
  const std::vector<float> a = melody(base), b = melody(slower_rate);
  const Windows wa = analyse(a, base.rate), wb = analyse(b, slower_rate.rate);
  EXPECT_EQ(wa.loudness.size(), wb.loudness.size());
  EXPECT_GT(loudness_agreement(wa, wb), 0.99);
  EXPECT_GT(notes_agreement(wa, wb), 0.95);
  EXPECT_NEAR(onset_seconds(a, base.rate, wa.level), onset_seconds(b, slower_rate.rate, wb.level),
              0.0015);
}

TEST(ReferenceAnalysis, ASemitoneOffIsOtherNotesAtTheSameLoudness) {
  Melody base, sharp;
  sharp.transpose = 1;
  const Windows wa = windows_of(base), wb = windows_of(sharp);
  EXPECT_GT(loudness_agreement(wa, wb), 0.9);
  EXPECT_LT(notes_agreement(wa, wb), 0.3);
}

TEST(ReferenceAnalysis, ALateStartLowersBothFiguresAndIsMeasured) {
  Melody base, late;
  late.delay = 0.06;
  const std::vector<float> a = melody(late), b = melody(base);
  const Windows wa = analyse(a, late.rate), wb = analyse(b, base.rate);
  EXPECT_LT(loudness_agreement(wa, wb), 0.7);
  EXPECT_LT(notes_agreement(wa, wb), 0.8);
  EXPECT_NEAR(onset_seconds(a, late.rate, wa.level) - onset_seconds(b, base.rate, wb.level), 0.06,
              0.0015);
  const LagTrack track = track_lag(a, late.rate, b, base.rate, 60);
  ASSERT_TRUE(track.valid);
  EXPECT_NEAR(track.start_ms, 60, 1);
  EXPECT_NEAR(track.end_ms, 60, 1);
}

TEST(ReferenceAnalysis, ATempoDriftIsFollowedFromTheStartToTheEnd) {
  // 40 ms late and 0.2 ms later every second, as a timer losing 200 ppm would make it.
  Melody base, drifting;
  base.seconds = 120;
  drifting.seconds = 121;  // so that the last segment of b has a's sound to match
  drifting.delay = 0.04;
  drifting.stretch = 1.0002;
  const std::vector<float> a = melody(drifting), b = melody(base);
  const LagTrack track = track_lag(a, drifting.rate, b, base.rate, 40);
  ASSERT_TRUE(track.valid);
  EXPECT_GT(track.match_r, 0.5);
  // The first segment's middle is 5 s in, the last one's 115 s in.
  EXPECT_NEAR(track.span_seconds, 110, 0.01);
  EXPECT_NEAR(track.start_ms, 40 + 5 * 0.2, 1);
  EXPECT_NEAR(track.end_ms, 40 + 115 * 0.2, 1);
}

TEST(ReferenceAnalysis, AHeldNoteMatchesAtAnyGainWhereTheCorrelationSeesOnlyNoise) {
  // One tone held for 4 s, its loudness wavering by a few per cent either way (as a
  // recording's does), and the same tone at half the gain with other wavering.
  constexpr int RATE = 44100;
  std::vector<float> a(4 * RATE), b(4 * RATE);
  for (std::size_t s = 0; s < a.size(); ++s) {
    const double t = double(s) / RATE;
    const double tone = std::sin(2 * PI * 440 * t);
    a[s] = static_cast<float>(0.5 * (1 + 0.03 * std::sin(2 * PI * 3.1 * t)) * tone);
    b[s] = static_cast<float>(0.25 * (1 + 0.03 * std::sin(2 * PI * 4.3 * t + 1)) * tone);
  }
  const Windows wa = analyse(a, RATE), wb = analyse(b, RATE);
  EXPECT_LT(loudness_agreement(wa, wb), 0.5);
  EXPECT_GT(loudness_match(wa, wb), 0.97);
  EXPECT_GT(notes_agreement(wa, wb), 0.99);

  // Silent for its second half, b matches half of a's sound.
  std::fill(b.begin() + b.size() / 2, b.end(), 0.0f);
  const double half = loudness_match(wa, analyse(b, RATE));
  EXPECT_GT(half, 0.25);
  EXPECT_LT(half, 0.75);
}

TEST(ReferenceAnalysis, ASilentRenderAgreesWithNothing) {
  Melody base;
  const Windows wa = windows_of(base);
  const std::vector<float> silence(static_cast<std::size_t>(base.seconds * base.rate), 0.0f);
  const Windows wb = analyse(silence, base.rate);
  EXPECT_EQ(wb.peak, 0);
  EXPECT_FALSE(sounds(wb, 0));
  EXPECT_EQ(loudness_agreement(wa, wb), 0);
  EXPECT_EQ(loudness_match(wa, wb), 0);
  EXPECT_EQ(notes_agreement(wa, wb), 0);
  EXPECT_LT(onset_seconds(silence, base.rate, wb.level), 0);
  EXPECT_FALSE(track_lag(melody(base), base.rate, silence, base.rate, 0).valid);
}

}  // namespace
}  // namespace reference
}  // namespace tavrel
