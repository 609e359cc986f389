#include "tools/play/session.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hostio/host_console.h"
#include "machine/machine.h"
#include "tools/play/info.h"
#include "tools/play/report.h"
#include "tools/play/test_hook.h"

namespace tavrel::play {
namespace {

// Frames rendered at a time: about 23 ms, short enough for keys to act at once.
constexpr size_t BLOCK_FRAMES = 1024;
// How often the status line and the progress bar are redrawn, in host nanoseconds.
constexpr int64_t REDRAW_NS = 100 * 1000000LL;

int64_t host_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool utf8_terminal() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      std::string v = value;
      for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
    }
  }
  return false;
}

}  // namespace

Session::Session(const Options& options, host::Engine& engine, Target target, bool paced)
    : options_(options),
      engine_(engine),
      target_(target),
      paced_(paced),
      cut_short_told_(options.files.size(), false) {
  status_line_ = !unattended() && options.verbosity > 0 && isatty(STDOUT_FILENO);
  progress_bar_ = unattended() && options.verbosity > 0 && isatty(STDERR_FILENO);
  // Only what is drawn on the terminal needs to know its characters.
  utf8_ = (status_line_ || progress_bar_) && utf8_terminal();
  gain_.set_db(options.gain);
  repeat_ = options.repeat;
}

After Session::run() {
  size_t i = 0;
  const size_t count = options_.files.size();
  After after = After::next_file;
  while (i < count) {
    // A signal while a file was loaded or measured, or failed to load, ends it all here.
    if (hostio::HostConsole::signalled()) {
      after = After::interrupted;
      break;
    }
    after = play_file(i);
    if (after == After::quit || after == After::interrupted || after == After::failed_output) {
      break;
    }
    if (after == After::previous_file) {
      i = i > 0 ? i - 1 : 0;
    } else {
      ++i;
    }
  }
  clear_line();
  if (device_) device_->close();
  return after;
}

After Session::play_file(size_t index) {
  const std::string& path = options_.files[index];
  std::string error;
  bool loaded = load_module(engine_, path, error);
  // Once per file, however often the keys come back to it.
  if (loaded && !cut_short_told_[index]) {
    report_cut_short(path, engine_);
    if (engine_.sample_fit().reduced) report(path + ": " + describe_fit(engine_.sample_fit()));
    cut_short_told_[index] = true;
  }
  const bool shown = options_.verbosity > 0 || !unattended();
  if (!loaded || !choose(options_, engine_, choice_, error, shown)) {
    report(path + ": " + error);
    failed_ = true;
    return After::next_file;
  }
  const Module& module = *engine_.module();
  file_index_ = index;
  song_name_ = printable(module.song_name);
  if (song_name_.empty()) song_name_ = path.substr(path.rfind('/') + 1);
  // Mutes belong to the song; the volume and the loop stay from one file to the next.
  mutes_ = 0;
  solo_ = -1;
  announce(index, path, module);
  for (;;) {
    After after = play_choice(path);
    if (after == After::next_subsong || after == After::previous_subsong) {
      choice_.subsong += after == After::next_subsong ? 1 : -1;
      choice_.start_position = choice_.subsongs[choice_.subsong].start_position;
      choice_.length = choice_.subsongs[choice_.subsong].length;
      announce_subsong();
      continue;
    }
    return after;
  }
}

After Session::play_choice(const std::string& path) {
  host::PlaySettings settings;
  settings.volume = options_.volume;
  settings.repeat = repeat_;
  settings.tempo_effects = options_.tempo_effects;
  settings.panning_effects = options_.panning_effects;
  settings.start_position = choice_.start_position;
  std::string error;
  if (!engine_.start(settings, error)) {
    report(path + ": " + error);
    failed_ = true;
    return After::next_file;
  }
  apply_mutes();
  on_song_started(engine_.machine());
  gain_.reset_clipped();
  After after = play_song();
  uint64_t samples = 2 * song_frames_;
  engine_.stop();
  clear_line();
  if (options_.verbosity >= 2) {
    std::printf("Clipped: %llu of %llu samples\n", static_cast<unsigned long long>(gain_.clipped()),
                static_cast<unsigned long long>(samples));
    std::fflush(stdout);
  }
  return after;
}

uint64_t Session::expected_frames() const {
  uint64_t pass = choice_.length.frames();
  uint64_t total = 0;
  if (repeat_ >= 0) total = pass * (static_cast<uint64_t>(repeat_) + 1);
  if (max_frames_ > 0 && (total == 0 || max_frames_ < total)) total = max_frames_;
  return total;
}

uint64_t Session::shown_frames() const {
  int64_t shown = static_cast<int64_t>(song_frames_) + shown_offset_;
  return shown > 0 ? static_cast<uint64_t>(shown) : 0;
}

void Session::jump(bool forward) {
  host::PlayStatus s = engine_.status();
  int target = s.position + (forward ? 1 : -1);
  if (target < 0) target = s.positions > 0 ? s.positions - 1 : 0;
  if (forward) {
    engine_.next_position();
  } else {
    engine_.prev_position();
  }
  uint64_t at = choice_.length.position_frames(static_cast<int16_t>(target));
  if (at == host::SongLength::NOT_PLAYED) return;  // not in this tune: the time runs on
  int64_t origin = pass_seen_ == 0 ? 0 : pass_origin_;
  shown_offset_ = origin + static_cast<int64_t>(at) - static_cast<int64_t>(song_frames_);
}

void Session::follow_passes() {
  host::PlayStatus s = engine_.status();
  if (s.pass == pass_seen_) return;
  pass_seen_ = s.pass;
  uint64_t at = choice_.length.position_frames(s.position);
  if (at != host::SongLength::NOT_PLAYED) {
    pass_origin_ = static_cast<int64_t>(shown_frames()) - static_cast<int64_t>(at);
  }
}

After Session::play_song() {
  std::vector<int16_t> block(2 * BLOCK_FRAMES);
  // Any time above 0 is at least one frame: 0 would mean no limit.
  max_frames_ =
      options_.max_time > 0
          ? std::max<uint64_t>(1, static_cast<uint64_t>(options_.max_time * host::OUTPUT_RATE))
          : 0;
  if (file_ && expected_frames() > file_->frames_left()) {
    // Known to be too long for the file: refused before any of it is written.
    clear_line();
    report(file_->path() + ": the file would run to " +
           format_time(frames_to_seconds(file_->frames() + expected_frames())) + ", past the " +
           format_time(frames_to_seconds(file_->frames() + file_->frames_left())) +
           " it can hold: write FLAC, or cut the song with --max-time");
    return After::failed_output;
  }
  paused_ = false;
  song_frames_ = 0;
  shown_offset_ = 0;
  pass_seen_ = 0;
  pass_origin_ = 0;
  // Where the host's clock paces the song, the frames count from this moment; a render as
  // fast as it goes never reads the clock.
  int64_t anchor = paced_ ? host_ns() : 0;
  uint64_t anchor_frames = 0;
  unsigned continued = hostio::HostConsole::continued();
  int64_t last_draw = 0;
  for (;;) {
    if (hostio::HostConsole::signalled()) return After::interrupted;
    if (continued != hostio::HostConsole::continued()) {
      // Back from a stop (Ctrl-Z, fg): the song goes on where it stopped.
      continued = hostio::HostConsole::continued();
      if (paced_) anchor = host_ns();
      anchor_frames = song_frames_;
      last_draw = 0;
    }
    if (!unattended()) {
      After after;
      if (handle_keys(after)) return after;
    }
    // The host's clock is read only for what is drawn on the terminal.
    if (status_line_ || progress_bar_) {
      const int64_t now = host_ns();
      if (now - last_draw >= REDRAW_NS) {
        draw();
        last_draw = now;
      }
    }
    if (paused_) {
      // Nothing renders, so the machine's clock stands still; the device plays out its
      // queue and then silence.
      engine_.machine().console().wait_input(REDRAW_NS);
      anchor = host_ns();
      anchor_frames = song_frames_;
      continue;
    }
    if (paced_ && !(device_ && device_->paces())) {
      // Without a device to pace the song, the host clock does.
      int64_t due =
          anchor + static_cast<int64_t>(frames_to_seconds(song_frames_ - anchor_frames) * 1e9);
      int64_t wait = due - host_ns();
      if (wait > 0) {
        engine_.machine().console().wait_input(std::min<int64_t>(wait, REDRAW_NS));
        continue;
      }
    }
    size_t want = BLOCK_FRAMES;
    if (max_frames_ > 0) {
      if (song_frames_ >= max_frames_) return After::next_file;
      want = static_cast<size_t>(std::min<uint64_t>(want, max_frames_ - song_frames_));
    }
    // Amplified on the way out of the engine's queue, with no copy before.
    size_t got = 0;
    while (got < want) {
      const int16_t* frames = nullptr;
      const size_t n = engine_.take(want - got, frames);
      if (n == 0) break;
      gain_.apply(frames, block.data() + 2 * got, n);
      got += n;
    }
    if (got > 0 && !deliver(block.data(), got)) return After::failed_output;
    song_frames_ += got;
    if (got < want) return After::next_file;  // the song's end
    follow_passes();
  }
}

bool Session::deliver(const int16_t* frames, size_t count) {
  frames_written_ += count;
  if (target_ == Target::file) {
    if (!file_->write(frames, count)) {
      clear_line();
      report(file_->error());
      return false;
    }
  } else if (device_) {
    device_->write(frames, count);
  }
  return true;
}

uint32_t Session::silent_channels() const {
  if (solo_ < 0) return mutes_;
  return ~(uint32_t{1} << solo_);
}

void Session::apply_mutes() {
  uint32_t silent = silent_channels();
  for (uint8_t c = 0; c < MAX_CHANNELS; ++c) engine_.set_muted(c, (silent >> c & 1) != 0);
}

}  // namespace tavrel::play
