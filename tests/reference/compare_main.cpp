// Compares a render with a reference render of the same song, both as they are, and
// prints one figure a line ("name value"), for the driver script to judge:
//
//   seconds_a, seconds_b        the two lengths (b's the one given by --reference-length when
//                               it is: a player may render a tail past the song's end)
//   length_error_percent        |a - b| / b
//   loudness_r                  Pearson's r of the 50 ms loudness curves
//   notes                       the pitch classes' agreement (0 to 1)
//   peak_dbfs_a, peak_dbfs_b    the loudest 50 ms window
//   rms_dbfs_a, rms_dbfs_b      the whole render's level: the RMS of both channels
//   onset_a_ms, onset_b_ms, onset_lag_ms
//   lag_start_ms, lag_end_ms, drift_ms, drift_span_s, drift_r   (when the lag can be followed)
//   with --sides, for each render X of a and b, its left channel against its right one:
//   sides_loudness_X (the loudness curves' match: the tracker's recording on one side
//   often holds a note whose loudness hardly moves, where Pearson's r sees only noise),
//   sides_notes_X
//
// usage: tavrel-reference-compare [--sides] [--reference-length SECONDS] RENDER REFERENCE
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/reference/analysis.h"

namespace tavrel {
namespace reference {
namespace {

void print(const char* name, double value) {
  std::printf("%s %.4f\n", name, value);
}

double dbfs(double rms) {
  return rms > 0 ? 20 * std::log10(rms) : -200;
}

double rms(const Render& render) {
  double energy = 0;
  for (float v : render.left) energy += double(v) * v;
  for (float v : render.right) energy += double(v) * v;
  const size_t count = render.left.size() + render.right.size();
  return count ? std::sqrt(energy / count) : 0;
}

void print_sides(const Render& render, const char* which) {
  const Windows left = analyse(render.left, render.rate);
  const Windows right = analyse(render.right, render.rate);
  print((std::string("sides_loudness_") + which).c_str(), loudness_match(left, right));
  print((std::string("sides_notes_") + which).c_str(), notes_agreement(left, right));
}

int run(int argc, char** argv) {
  bool sides = false;
  double reference_length = -1;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (std::strcmp(argv[first], "--sides") == 0) {
      sides = true;
    } else if (std::strcmp(argv[first], "--reference-length") == 0 && first + 1 < argc) {
      reference_length = std::atof(argv[++first]);
    } else {
      break;
    }
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: %s [--sides] [--reference-length SECONDS] RENDER REFERENCE\n",
                 argv[0]);
    return 2;
  }
  Render a, b;
  std::string error;
  if (!read_render(argv[first], &a, &error) || !read_render(argv[first + 1], &b, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::vector<float> mono_a = mono(a), mono_b = mono(b);
  const Windows windows_a = analyse(mono_a, a.rate), windows_b = analyse(mono_b, b.rate);

  const double length_b = reference_length >= 0 ? reference_length : b.seconds();
  print("seconds_a", a.seconds());
  print("seconds_b", length_b);
  print("length_error_percent",
        length_b > 0 ? 100 * std::fabs(a.seconds() - length_b) / length_b : 100);
  print("loudness_r", loudness_agreement(windows_a, windows_b));
  print("notes", notes_agreement(windows_a, windows_b));
  print("peak_dbfs_a", dbfs(windows_a.peak));
  print("peak_dbfs_b", dbfs(windows_b.peak));
  print("rms_dbfs_a", dbfs(rms(a)));
  print("rms_dbfs_b", dbfs(rms(b)));

  const double onset_a = onset_seconds(mono_a, a.rate, windows_a.level);
  const double onset_b = onset_seconds(mono_b, b.rate, windows_b.level);
  if (onset_a >= 0 && onset_b >= 0) {
    print("onset_a_ms", onset_a * 1000);
    print("onset_b_ms", onset_b * 1000);
    print("onset_lag_ms", (onset_a - onset_b) * 1000);
    const LagTrack track = track_lag(mono_a, a.rate, mono_b, b.rate, (onset_a - onset_b) * 1000);
    if (track.valid) {
      print("lag_start_ms", track.start_ms);
      print("lag_end_ms", track.end_ms);
      print("drift_ms", track.end_ms - track.start_ms);
      print("drift_span_s", track.span_seconds);
      print("drift_r", track.match_r);
    }
  }
  if (sides) {
    print_sides(a, "a");
    print_sides(b, "b");
  }
  return 0;
}

}  // namespace
}  // namespace reference
}  // namespace tavrel

int main(int argc, char** argv) {
  return tavrel::reference::run(argc, argv);
}
