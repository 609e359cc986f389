// Measures how far two renders of one song agree, each taken as it is (no shifting one
// against the other before a figure is made): their lengths, their loudness over time,
// their notes over time, and, for the record only, when each starts and how the lag
// between them moves over the song.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace tavrel {
namespace reference {

// One render, both channels at full scale 1.0, at its own sampling rate.
struct Render {
  int rate = 0;
  std::vector<float> left;
  std::vector<float> right;
  double seconds() const { return rate > 0 ? double(left.size()) / rate : 0; }
};

// Reads a 16-bit stereo sound file (WAV, or another container libsndfile reads); false
// and a message otherwise.
bool read_render(const std::string& path, Render* render, std::string* error);

std::vector<float> mono(const Render& render);

// The figures are made per window of 50 ms: window k covers [k × 50 ms, (k + 1) × 50 ms)
// of the render's own time line, whatever its rate.
constexpr double WINDOW_SECONDS = 0.05;

// Power per pitch class, C first.
using Chroma = std::array<double, 12>;

struct Windows {
  std::vector<double> loudness;  // RMS of each window, full scale 1.0
  std::vector<Chroma> chroma;
  // The loudness the render mostly plays at (the 90th percentile of its windows above the
  // noise floor, so that a case of a few short notes has one too); whether a window
  // sounds is judged against it, so two renders mixed at different gains compare.
  double level = 0;
  double peak = 0;  // the loudest window's RMS
};

Windows analyse(const std::vector<float>& signal, int rate);

// Whether window k is within 40 dB of the render's level and above the noise floor (a few
// steps of the last of 16 bits); a window past the render's end does not sound.
bool sounds(const Windows& windows, std::size_t k);

// Pearson's r of the two loudness curves over the windows both renders have.
double loudness_agreement(const Windows& a, const Windows& b);

// 1 - sum |a - g b| / sum (a + g b) of the two loudness curves over the windows in which
// either sounds, where g is the gain that fits b to a best: 1 when they rise and fall
// alike, also where they hardly move (a held note), where Pearson's r sees only noise.
double loudness_match(const Windows& a, const Windows& b);

// The cosine similarity of the two renders' pitch classes, averaged over the windows in
// which either sounds; a window in which only one of them sounds counts 0. Each window
// weighs by how loud it is against its render's level (at most 1), so the quiet ends of
// notes count less than the notes.
double notes_agreement(const Windows& a, const Windows& b);

// Seconds from the start to the first millisecond whose RMS rises to within 30 dB of the
// level; negative for a render that never does.
double onset_seconds(const std::vector<float>& signal, int rate, double level);

// How far a lags behind b over the song (positive: a is late), followed along the song
// in segments of 10 s: the first segment is searched within 250 ms of the guess (the
// onset lag), each next one within 40 ms of the one before, at 1 ms steps with a
// parabola through the best three for the fraction.
struct LagTrack {
  bool valid = false;       // false for renders too short or too quiet to follow
  double start_ms = 0;      // the lag in the first segment
  double end_ms = 0;        // the lag in the last one
  double span_seconds = 0;  // from the first segment's middle to the last one's
  double match_r = 0;       // the median segment's best r: trust the track above 0.5
};

LagTrack track_lag(const std::vector<float>& a, int rate_a, const std::vector<float>& b, int rate_b,
                   double guess_ms);

}  // namespace reference
}  // namespace tavrel
