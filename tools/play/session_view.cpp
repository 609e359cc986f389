// What a session shows: the song's announcement, the status line and the progress bar.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hostio/exact_math.h"
#include "tools/play/info.h"
#include "tools/play/session.h"
#include "tools/play/status_line.h"

namespace tavrel::play {
namespace {

// Falls back to 80 columns when the descriptor is no terminal or reports a width of zero.
int terminal_columns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// "+3dB", "-1.5dB", "0dB".
std::string decibels(double db) {
  char text[24];
  double whole = hostio::round_half_away(db);
  // Values that would show as a whole number drop the decimal: 2.97 rounds to 3, is 0.03 away and
  // gives "+3dB", while -1.5 is 0.5 away and keeps its digit. Zero has its own text so that it
  // carries no sign.
  if (std::fabs(db - whole) < 0.05) {
    std::snprintf(text, sizeof text, whole == 0 ? "0dB" : "%+.0fdB", whole);
  } else {
    std::snprintf(text, sizeof text, "%+.1fdB", db);
  }
  return text;
}

}  // namespace

// Empty for a single tune, which announce() uses to leave out the comma as well.
std::string Session::subsong_text() const {
  size_t count = choice_.subsongs.size();
  if (count < 2) return "";
  return "subsong " + std::to_string(choice_.subsong + 1) + " of " + std::to_string(count);
}

void Session::announce(size_t index, const std::string& path, const Module& module) {
  if (options_.verbosity == 0) return;
  clear_line();
  std::string count = options_.files.size() > 1 ? " (" + std::to_string(index + 1) + "/" +
                                                      std::to_string(options_.files.size()) + ")"
                                                : "";
  if (options_.verbosity >= 2) {
    struct stat st {};
    // A failed stat gives a size of 0 rather than stopping the announcement.
    uint64_t size = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::printf("%s", describe_module(path, size, module, choice_.length, choice_.subsongs,
                                      engine_.sample_fit())
                          .c_str());
    std::printf("Exact length.: %llu player ticks, %.3f s\n",
                static_cast<unsigned long long>(choice_.length.ticks), choice_.length.seconds());
    std::printf("%s", describe_instruments(module).c_str());
  }
  std::string subsong = subsong_text();
  // The temporary strings behind these pointers, the joined subsong text included, live until
  // printf returns.
  std::printf("Playing %s%s: \"%s\", %s, %u channels, %s%s\n", path.c_str(), count.c_str(),
              printable(module.song_name).c_str(), printable(module.module_type).c_str(),
              module.num_channels, format_length(choice_.length).c_str(),
              subsong.empty() ? "" : (", " + subsong).c_str());
  std::fflush(stdout);
}

void Session::announce_subsong() {
  if (options_.verbosity == 0) return;
  clear_line();
  std::printf("Playing %s: position %d, %s\n", subsong_text().c_str(), choice_.start_position,
              format_length(choice_.length).c_str());
  std::fflush(stdout);
}

// The text should end with a newline: the next draw starts with a carriage return and would write
// over an unfinished last line.
void Session::show(const std::string& text) {
  if (!status_line_) return;
  clear_line();
  std::printf("%s", text.c_str());
  std::fflush(stdout);
}

// At most one of the two is on, since the constructor ties them to opposite values of
// unattended().
void Session::draw() {
  if (status_line_) draw_status();
  if (progress_bar_) draw_progress();
}

std::vector<std::string> Session::meters() const {
  static const char* const blocks[] = {" ",      "\u2581", "\u2582", "\u2583", "\u2584",
                                       "\u2585", "\u2586", "\u2587", "\u2588"};
  static const char* const ascii[] = {" ", ".", ":", "-", "=", "+", "*", "#", "@"};
  std::vector<std::string> out;
  uint8_t channels = engine_.status().channels;
  uint32_t silent = silent_channels();
  for (uint8_t v = 0; v < channels; ++v) {
    if (silent >> v & 1) {
      out.push_back(utf8_ ? "\u00b7" : "_");  // muted
      continue;
    }
    // Capping the volume at 64 keeps the index within the nine glyphs: 64 gives 8, 32 gives 4, and
    // anything below 8 gives 0, a blank.
    int level = std::min<int>(64, engine_.voice_volume(v)) * 8 / 64;
    out.push_back(utf8_ ? blocks[level] : ascii[level]);
  }
  return out;
}

void Session::draw_status() {
  host::PlayStatus s = engine_.status();
  uint64_t total = expected_frames();
  StatusFields fields;
  // One buffer serves several fields, because each result is copied into its string before the
  // next is formatted.
  char text[80];
  fields.name = song_name_;
  if (choice_.subsongs.size() > 1) {
    std::snprintf(text, sizeof text, "sub %zu/%zu", choice_.subsong + 1, choice_.subsongs.size());
    fields.subsong = text;
  }
  std::snprintf(text, sizeof text, "pos %03d/%03u", s.position, s.positions);
  fields.position = text;
  std::snprintf(text, sizeof text, "pat %03u row %02u", s.pattern, s.row);
  fields.pattern = text;
  std::snprintf(text, sizeof text, "speed %u tempo %u", s.speed, s.tempo);
  fields.pace = text;
  // The elapsed time follows jumps, so it can differ from the frames rendered. A total of 0 means
  // the song has no expected end and shows as dashes.
  fields.time = format_time(frames_to_seconds(shown_frames())) + "/" +
                (total ? format_duration(frames_to_seconds(total)) : "--:--") +
                (paused_ ? " PAUSED" : "");
  fields.volume = "vol " + decibels(gain_.db()) + (s.repeat != 0 ? " loop" : "");
  fields.meters = meters();
  // One column stays free so that the line does not reach the edge and wrap, where a carriage
  // return would no longer lead back to its start. The width is read at each draw, so a resized
  // terminal is followed.
  size_t columns = static_cast<size_t>(terminal_columns(STDOUT_FILENO)) - 1;
  // The closing escape erases what a longer earlier line left behind.
  std::printf("\r%s\x1b[K", fit_status(fields, columns).c_str());
  std::fflush(stdout);
  line_shown_ = true;
}

// Counts rendered frames directly: the bar is drawn only when no keys are taken, so no jump can
// shift the time.
void Session::draw_progress() {
  uint64_t total = expected_frames();
  double fraction = total ? std::min(1.0, static_cast<double>(song_frames_) / total) : 0;
  constexpr int WIDTH = 30;
  // Rounds down, so the bar fills only when the fraction reaches 1: half gives 15 of 30 marks, and
  // 0.99 gives 29. An unknown total leaves it empty.
  int filled = static_cast<int>(fraction * WIDTH);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(WIDTH, '.');
  std::fprintf(stderr, "\r[%s] %3d%%  %zu/%zu  %s / %s\x1b[K", bar.c_str(),
               static_cast<int>(fraction * 100), file_index_ + 1, options_.files.size(),
               format_time(frames_to_seconds(song_frames_)).c_str(),
               total ? format_duration(frames_to_seconds(total)).c_str() : "--:--");
  std::fflush(stderr);
  line_shown_ = true;
}

// Does nothing unless a line was drawn, which keeps escape codes out of redirected output. The
// erase goes to the stream the line was drawn on.
void Session::clear_line() {
  if (!line_shown_) return;
  if (status_line_) {
    std::printf("\r\x1b[K");
    std::fflush(stdout);
  }
  if (progress_bar_) {
    std::fprintf(stderr, "\r\x1b[K");
    std::fflush(stderr);
  }
  line_shown_ = false;
}

}  // namespace tavrel::play
