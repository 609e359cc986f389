// tavrel-play: plays tracker modules on the emulated PC with its Gravis UltraSound, through
// the library's host interface, to the audio device or into a WAV or FLAC file.
//
//   tavrel-play [OPTION]... FILE...        (tavrel-play --help for the options)
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/tavrel_host.h"
#include "hostio/audio_sink.h"
#include "hostio/host_console.h"
#include "hostio/settings.h"
#include "machine/machine.h"
#include "tools/play/info.h"
#include "tools/play/options.h"
#include "tools/play/output.h"
#include "tools/play/test_hook.h"

#ifndef TAVREL_VERSION
#define TAVREL_VERSION "unknown"
#endif

namespace tavrel::play {
namespace {

constexpr const char* PROGRAM = "tavrel-play";
// Frames rendered at a time: about 23 ms, short enough for keys to act at once.
constexpr size_t BLOCK_FRAMES = 1024;
// How often the status line and the progress bar are redrawn, in host nanoseconds.
constexpr int64_t REDRAW_NS = 100 * 1000000LL;
constexpr int VOLUME_STEP = 5;
constexpr int ESC = 0x1B;

int64_t host_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double frames_to_seconds(uint64_t frames) {
  return static_cast<double>(frames) / host::OUTPUT_RATE;
}

void report(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", PROGRAM, line.c_str());
}

// A file that ends inside its sample data still plays; this says what is missing.
void report_cut_short(const std::string& path, const host::Engine& engine) {
  const uint16_t samples = engine.samples_cut_short();
  if (samples == 0) return;
  report(path + ": " + std::to_string(samples) + (samples == 1 ? " sample" : " samples") +
         " cut short by the end of the file; the missing part is silent");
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

int terminal_columns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// What to do after a song.
enum class After { next_file, previous_file, quit, interrupted, failed_output };

// Where the sound goes.
enum class Target { file, device, silence };

class Session {
 public:
  Session(const Options& options, host::Engine& engine, Target target, bool paced)
      : options_(options),
        engine_(engine),
        target_(target),
        paced_(paced),
        cut_short_told_(options.files.size(), false) {
    status_line_ = target != Target::file && options.verbosity > 0 && isatty(STDOUT_FILENO);
    progress_bar_ = target == Target::file && options.verbosity > 0 && isatty(STDERR_FILENO);
    utf8_ = utf8_terminal();
  }

  void set_device(std::unique_ptr<machine::AudioSink> device) { device_ = std::move(device); }
  void set_file(OutputFile* file) { file_ = file; }
  bool any_failed() const { return failed_; }
  uint64_t frames_written() const { return frames_written_; }

  // Plays the files in turn; returns how it ended.
  After run() {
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

 private:
  After play_file(size_t index) {
    const std::string& path = options_.files[index];
    std::string error;
    if (!engine_.load(path, error)) {
      report(path + ": " + error);
      failed_ = true;
      return After::next_file;
    }
    // Once per file, however often the keys come back to it.
    if (!cut_short_told_[index]) {
      report_cut_short(path, engine_);
      cut_short_told_[index] = true;
    }
    const Module& module = *engine_.module();
    if (options_.start_position >= module.num_positions) {
      report(path + ": start position " + std::to_string(options_.start_position) +
             " is past the song's last position (" +
             std::to_string(module.num_positions == 0 ? 0 : module.num_positions - 1) + ")");
      failed_ = true;
      return After::next_file;
    }
    length_ = engine_.measure(options_.start_position, options_.tempo_effects);
    announce(index, path, module);

    host::PlaySettings settings;
    settings.volume = options_.volume;
    settings.repeat = options_.repeat;
    settings.tempo_effects = options_.tempo_effects;
    settings.panning_effects = options_.panning_effects;
    settings.start_position = options_.start_position;
    if (!engine_.start(settings, error)) {
      report(path + ": " + error);
      failed_ = true;
      return After::next_file;
    }
    on_song_started(engine_.machine());
    file_index_ = index;
    song_name_ = printable(module.song_name);
    if (song_name_.empty()) song_name_ = path.substr(path.rfind('/') + 1);
    After after = play_song();
    engine_.stop();
    clear_line();
    return after;
  }

  void announce(size_t index, const std::string& path, const Module& module) {
    if (options_.verbosity == 0) return;
    clear_line();
    std::string count = options_.files.size() > 1 ? " (" + std::to_string(index + 1) + "/" +
                                                        std::to_string(options_.files.size()) + ")"
                                                  : "";
    if (options_.verbosity >= 2) {
      struct stat st {};
      uint64_t size = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      std::printf("%s", describe_module(path, size, module, length_).c_str());
      std::printf("Exact length.: %llu player ticks, %.3f s\n",
                  static_cast<unsigned long long>(length_.ticks), length_.seconds());
    }
    std::printf("Playing %s%s: \"%s\", %s, %u channels, %s\n", path.c_str(), count.c_str(),
                printable(module.song_name).c_str(), printable(module.module_type).c_str(),
                module.num_channels, format_length(length_).c_str());
    std::fflush(stdout);
  }

  // The song's expected length in frames for the progress bar and the status line: its
  // passes, cut by --max-time; 0 when it has none (repeating for ever).
  uint64_t expected_frames() const {
    uint64_t pass = length_.frames();
    uint64_t total = 0;
    if (engine_.status().repeat >= 0)
      total = pass * (static_cast<uint64_t>(engine_.status().repeat) + 1);
    if (max_frames_ > 0 && (total == 0 || max_frames_ < total)) total = max_frames_;
    return total;
  }

  After play_song() {
    std::vector<int16_t> block(2 * BLOCK_FRAMES);
    // Any time above 0 is at least one frame: 0 would mean no limit.
    max_frames_ =
        options_.max_time > 0
            ? std::max<uint64_t>(
                  1, static_cast<uint64_t>(std::floor(options_.max_time * host::OUTPUT_RATE)))
            : 0;
    paused_ = false;
    song_frames_ = 0;
    int64_t anchor = host_ns();
    uint64_t anchor_frames = 0;
    int64_t last_draw = 0;
    for (;;) {
      if (hostio::HostConsole::signalled()) return After::interrupted;
      if (target_ != Target::file) {
        After after;
        if (handle_keys(after)) return after;
      }
      int64_t now = host_ns();
      if (now - last_draw >= REDRAW_NS) {
        draw();
        last_draw = now;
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
      size_t got = engine_.render(block.data(), want);
      if (got > 0 && !deliver(block.data(), got)) return After::failed_output;
      song_frames_ += got;
      if (got < want) return After::next_file;  // the song's end
    }
  }

  bool deliver(const int16_t* frames, size_t count) {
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

  // Takes every waiting key; true with `after` set when one ends the song.
  bool handle_keys(After& after) {
    machine::Machine& machine = engine_.machine();
    for (int key = machine.read_key(); key >= 0; key = machine.read_key()) {
      if (key == ESC) {
        // An arrow key comes as ESC [ C or ESC O C; Esc alone quits.
        if (!machine.console().wait_input(30 * 1000000LL)) {
          after = After::quit;
          return true;
        }
        int second = machine.read_key();
        if (second != '[' && second != 'O') {
          after = After::quit;
          return true;
        }
        int third = machine.read_key();
        if (third < 0 && machine.console().wait_input(30 * 1000000LL)) third = machine.read_key();
        if (third == 'C') engine_.next_position();
        if (third == 'D') engine_.prev_position();
        continue;
      }
      switch (key) {
        case ' ':
          paused_ = !paused_;
          break;
        case 'q':
        case 'Q':
          after = After::quit;
          return true;
        case 'f':
          engine_.next_position();
          break;
        case 'b':
          engine_.prev_position();
          break;
        case 'n':
          after = After::next_file;
          return true;
        case 'p':
          after = After::previous_file;
          return true;
        case '+':
        case '=': {
          int volume = std::min(100, engine_.status().volume + VOLUME_STEP);
          engine_.set_volume(static_cast<uint8_t>(volume));
          break;
        }
        case '-':
        case '_': {
          int volume = std::max(0, engine_.status().volume - VOLUME_STEP);
          engine_.set_volume(static_cast<uint8_t>(volume));
          break;
        }
        case 'l':
        case 'L':
          engine_.set_repeat(engine_.status().repeat != 0 ? 0 : -1);
          break;
        case 'h':
        case '?':
          if (status_line_) {
            clear_line();
            std::printf("%s\n", keys_text());
            std::fflush(stdout);
          }
          break;
        default:
          break;
      }
      draw();
    }
    return false;
  }

  void draw() {
    if (status_line_) draw_status();
    if (progress_bar_) draw_progress();
  }

  std::string meters(size_t room) const {
    static const char* const blocks[] = {" ",      "\u2581", "\u2582", "\u2583", "\u2584",
                                         "\u2585", "\u2586", "\u2587", "\u2588"};
    static const char ascii[] = " .:-=+*#@";
    std::string out;
    uint8_t channels = engine_.status().channels;
    for (uint8_t v = 0; v < channels && v < room; ++v) {
      int level = std::min<int>(64, engine_.voice_volume(v)) * 8 / 64;
      if (utf8_) {
        out += blocks[level];
      } else {
        out += ascii[level];
      }
    }
    return out;
  }

  void draw_status() {
    host::PlayStatus s = engine_.status();
    uint64_t total = expected_frames();
    char middle[200];
    std::snprintf(middle, sizeof middle,
                  " | pos %03d/%03u pat %03u row %02u | speed %u tempo %u | %s/%s | vol %u%%%s%s",
                  s.position, s.positions, s.pattern, s.row, s.speed, s.tempo,
                  format_time(frames_to_seconds(song_frames_)).c_str(),
                  total ? format_time(frames_to_seconds(total)).c_str() : "--:--", s.volume,
                  s.repeat != 0 ? " loop" : "", paused_ ? " PAUSED" : "");
    size_t columns = static_cast<size_t>(terminal_columns(STDOUT_FILENO)) - 1;
    std::string name = song_name_;
    std::string text = middle;
    // The song name gives way first, then the meters.
    size_t meter_room = s.channels;
    if (name.size() + text.size() + 3 + meter_room > columns) {
      size_t fixed = text.size() + 3 + meter_room;
      name = fixed < columns ? name.substr(0, std::min(name.size(), columns - fixed)) : "";
    }
    std::string line = name + text;
    if (line.size() > columns) line.resize(columns);
    size_t left = columns > line.size() + 3 ? columns - line.size() - 3 : 0;
    std::string bars = meters(std::min(meter_room, left));
    if (!bars.empty()) line += " [" + bars + "]";
    std::printf("\r%s\x1b[K", line.c_str());
    std::fflush(stdout);
    line_shown_ = true;
  }

  void draw_progress() {
    uint64_t total = expected_frames();
    double fraction = total ? std::min(1.0, static_cast<double>(song_frames_) / total) : 0;
    constexpr int WIDTH = 30;
    int filled = static_cast<int>(fraction * WIDTH);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(WIDTH, '.');
    std::fprintf(stderr, "\r[%s] %3d%%  %zu/%zu  %s / %s\x1b[K", bar.c_str(),
                 static_cast<int>(fraction * 100), file_index_ + 1, options_.files.size(),
                 format_time(frames_to_seconds(song_frames_)).c_str(),
                 total ? format_time(frames_to_seconds(total)).c_str() : "--:--");
    std::fflush(stderr);
    line_shown_ = true;
  }

  void clear_line() {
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

  const Options& options_;
  host::Engine& engine_;
  Target target_;
  bool paced_;
  std::unique_ptr<machine::AudioSink> device_;
  OutputFile* file_ = nullptr;
  bool status_line_ = false;
  bool progress_bar_ = false;
  bool utf8_ = false;
  bool line_shown_ = false;
  bool failed_ = false;
  bool paused_ = false;
  std::vector<bool> cut_short_told_;  // by file
  host::SongLength length_;
  std::string song_name_;
  size_t file_index_ = 0;
  uint64_t max_frames_ = 0;
  uint64_t song_frames_ = 0;
  uint64_t frames_written_ = 0;
};

// Ended by a termination signal: with everything wound down and the terminal back as it
// was, the program ends by that same signal, as the shell or script that sent it expects
// (it reads 128 + the signal's number).
int end_by_signal() {
  const int number = hostio::HostConsole::signal_number();
  std::fflush(nullptr);
  ::signal(number, SIG_DFL);
  ::raise(number);
  return 128 + number;
}

int print_info(const Options& options, host::Engine& engine) {
  bool failed = false;
  bool first = true;
  for (const std::string& path : options.files) {
    if (hostio::HostConsole::signalled()) return -1;
    std::string error;
    if (!engine.load(path, error)) {
      report(path + ": " + error);
      failed = true;
      continue;
    }
    report_cut_short(path, engine);
    struct stat st {};
    uint64_t size = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    host::SongLength length;
    if (options.start_position < engine.module()->num_positions) {
      length = engine.measure(options.start_position, options.tempo_effects);
    }
    if (!first) std::printf("\n");
    first = false;
    std::printf("%s", describe_module(path, size, *engine.module(), length).c_str());
    std::fflush(stdout);
    engine.unload();
  }
  return failed ? 1 : 0;
}

int run(int argc, char** argv) {
  Options options;
  std::string error;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!parse_options(arguments, options, error)) {
    report(error);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM);
    return 2;
  }
  if (options.help) {
    std::printf("%s", usage_text());
    return 0;
  }
  if (options.version) {
    std::printf("%s %s\n", PROGRAM, TAVREL_VERSION);
    return 0;
  }

  // The machine's own settings come from the environment, as for every program on it;
  // the options take precedence.
  hostio::Settings environment;
  environment.machine.memory_kb = host::EngineSetup{}.memory_kb;
  if (!hostio::settings_from_environment(environment, error)) {
    report(error);
    return 2;
  }
  host::EngineSetup setup;
  setup.gus_fitted = environment.machine.gus_fitted;
  setup.gus_port = environment.machine.gus_port;
  setup.gus_ram_kb = options.gus_ram_kb ? options.gus_ram_kb : environment.machine.gus_ram_kb;
  setup.memory_kb = environment.machine.memory_kb;
  setup.driver = options.driver;
  std::unique_ptr<host::Engine> engine = host::Engine::create(setup, error);
  if (!engine) {
    report(error);
    return 1;
  }
  if (options.info) {
    int status = print_info(options, *engine);
    if (status < 0) {
      engine.reset();
      return end_by_signal();
    }
    return status;
  }

  std::string output = options.output;
  if (output.empty() && environment.audio != "device" && environment.audio != "none") {
    output = environment.audio;
  }
  Target target = !output.empty()               ? Target::file
                  : environment.audio == "none" ? Target::silence
                                                : Target::device;
  bool paced = target != Target::file && environment.machine.speed == machine::Speed::realtime;
  if (options.verbosity >= 2) {
    std::printf("Driver: %s; card %s, %u KB\n", engine->driver_name(),
                setup.gus_fitted ? "fitted" : "absent", setup.gus_ram_kb);
  }

  Session session(options, *engine, target, paced);
  OutputFile file;
  if (target == Target::file) {
    if (!file.open(output, error)) {
      report(error);
      return 1;
    }
    session.set_file(&file);
  } else if (target == Target::device) {
    std::unique_ptr<machine::AudioSink> device = hostio::open_audio_sink("device", error);
    if (!device) {
      report(error);
      return 1;
    }
    session.set_device(std::move(device));
  }

  After after = session.run();
  int status = session.any_failed() ? 1 : 0;
  if (target == Target::file) {
    if (after == After::interrupted || after == After::failed_output ||
        session.frames_written() == 0) {
      // Nothing whole to keep: no file is left behind.
      file.discard();
      if (after == After::failed_output) status = 1;
    } else if (!file.commit(error)) {
      report(error);
      status = 1;
    } else if (options.verbosity > 0) {
      std::printf("Wrote %s: %s\n", output.c_str(),
                  format_time(frames_to_seconds(file.frames())).c_str());
    }
  }
  engine.reset();
  hostio::HostConsole::restore_terminal();
  if (after == After::interrupted) return end_by_signal();
  return status;
}

}  // namespace
}  // namespace tavrel::play

int main(int argc, char** argv) {
  return tavrel::play::run(argc, argv);
}
