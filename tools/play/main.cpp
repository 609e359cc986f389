// tavrel-play: plays tracker modules on the emulated PC with its Gravis UltraSound, through
// the library's host interface, to the audio device or into a WAV or FLAC file.
//
//   tavrel-play [OPTION]... FILE...        (tavrel-play --help for the options)
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "tools/play/gain.h"
#include "tools/play/info.h"
#include "tools/play/options.h"
#include "tools/play/output.h"
#include "tools/play/status_line.h"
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
// The volume keys' step, in dB.
constexpr double VOLUME_STEP_DB = 1;
// The library's text for a module file that cannot be opened.
constexpr const char* OPEN_ERROR = "Error opening file";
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

// Loads a module; a file that cannot be opened is reported with the reason, and a folder
// as a file that cannot be opened (the library would read it as an unknown format).
bool load_module(host::Engine& engine, const std::string& path, std::string& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = std::string(OPEN_ERROR) + ": " + std::strerror(EISDIR);
    return false;
  }
  if (engine.load(path, error)) return true;
  if (error == OPEN_ERROR) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      error += std::string(": ") + std::strerror(errno);
    } else {
      close(fd);
    }
  }
  return false;
}

// What plays of a loaded song: the subsong asked for, or the song from a start position.
struct Choice {
  std::vector<host::Subsong> subsongs;
  size_t subsong = 0;  // index into `subsongs`: the one that holds the start
  int16_t start_position = 0;
  host::SongLength length;
};

// `shown`: something shows the song's tunes (the messages, the status line, the keys that
// go from tune to tune); when nothing does, only the tune that plays is measured.
bool choose(const Options& options, host::Engine& engine, Choice& choice, std::string& error,
            bool shown = true) {
  const Module& module = *engine.module();
  if (options.start_position_given && options.start_position >= module.num_positions) {
    error = "start position " + std::to_string(options.start_position) +
            " is past the song's last position (" +
            std::to_string(module.num_positions == 0 ? 0 : module.num_positions - 1) + ")";
    return false;
  }
  if (!shown && options.subsong == 0 && !options.start_position_given) {
    // The first tune starts at position 0.
    choice.subsongs.assign(1, host::Subsong{0, engine.measure(0, options.tempo_effects)});
    choice.subsong = 0;
    choice.start_position = 0;
    choice.length = choice.subsongs[0].length;
    return true;
  }
  choice.subsongs = engine.subsongs(options.tempo_effects);
  if (options.subsong > 0) {
    if (static_cast<size_t>(options.subsong) > choice.subsongs.size()) {
      size_t count = choice.subsongs.size();
      error = "subsong " + std::to_string(options.subsong) + " is not one of the song's " +
              std::to_string(count) + (count == 1 ? " (it has one)" : "");
      return false;
    }
    choice.subsong = static_cast<size_t>(options.subsong - 1);
  } else if (options.start_position_given) {
    // The tune the start belongs to: the one starting there, else the first that plays it.
    size_t holder = choice.subsongs.size();
    for (size_t i = 0; i < choice.subsongs.size() && holder == choice.subsongs.size(); ++i) {
      if (choice.subsongs[i].start_position == options.start_position) holder = i;
    }
    for (size_t i = 0; i < choice.subsongs.size() && holder == choice.subsongs.size(); ++i) {
      if (choice.subsongs[i].length.played(options.start_position)) holder = i;
    }
    choice.subsong = holder < choice.subsongs.size() ? holder : 0;
    choice.start_position = options.start_position;
    choice.length = engine.measure(options.start_position, options.tempo_effects);
    return true;
  }
  choice.start_position = choice.subsongs[choice.subsong].start_position;
  choice.length = choice.subsongs[choice.subsong].length;
  return true;
}

// What to do after a song.
enum class After {
  next_file,
  previous_file,
  next_subsong,
  previous_subsong,
  quit,
  interrupted,
  failed_output
};

// Where the sound goes.
// Where the sound goes: a file, the sound device, the silence of TAVREL_AUDIO=none (paced
// and with keys like the device), or nowhere (-o null: as fast as it renders, to time it).
enum class Target { file, device, silence, discard };

// The output name that writes nothing.
constexpr const char* NULL_OUTPUT = "null";

// "+3dB", "-1.5dB", "0dB".
std::string decibels(double db) {
  char text[24];
  double whole = std::round(db);
  if (std::fabs(db - whole) < 0.05) {
    std::snprintf(text, sizeof text, whole == 0 ? "0dB" : "%+.0fdB", whole);
  } else {
    std::snprintf(text, sizeof text, "%+.1fdB", db);
  }
  return text;
}

class Session {
 public:
  Session(const Options& options, host::Engine& engine, Target target, bool paced)
      : options_(options),
        engine_(engine),
        target_(target),
        paced_(paced),
        cut_short_told_(options.files.size(), false) {
    status_line_ = !unattended() && options.verbosity > 0 && isatty(STDOUT_FILENO);
    progress_bar_ = unattended() && options.verbosity > 0 && isatty(STDERR_FILENO);
    utf8_ = utf8_terminal();
    gain_.set_db(options.gain);
    repeat_ = options.repeat;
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

  // Plays what `choice_` says from its start.
  After play_choice(const std::string& path) {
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
      std::printf("Clipped: %llu of %llu samples\n",
                  static_cast<unsigned long long>(gain_.clipped()),
                  static_cast<unsigned long long>(samples));
      std::fflush(stdout);
    }
    return after;
  }

  std::string subsong_text() const {
    size_t count = choice_.subsongs.size();
    if (count < 2) return "";
    return "subsong " + std::to_string(choice_.subsong + 1) + " of " + std::to_string(count);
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
      std::printf("%s", describe_module(path, size, module, choice_.length, choice_.subsongs,
                                        engine_.sample_fit())
                            .c_str());
      std::printf("Exact length.: %llu player ticks, %.3f s\n",
                  static_cast<unsigned long long>(choice_.length.ticks), choice_.length.seconds());
      std::printf("%s", describe_instruments(module).c_str());
    }
    std::string subsong = subsong_text();
    std::printf("Playing %s%s: \"%s\", %s, %u channels, %s%s\n", path.c_str(), count.c_str(),
                printable(module.song_name).c_str(), printable(module.module_type).c_str(),
                module.num_channels, format_length(choice_.length).c_str(),
                subsong.empty() ? "" : (", " + subsong).c_str());
    std::fflush(stdout);
  }

  void announce_subsong() {
    if (options_.verbosity == 0) return;
    clear_line();
    std::printf("Playing %s: position %d, %s\n", subsong_text().c_str(), choice_.start_position,
                format_length(choice_.length).c_str());
    std::fflush(stdout);
  }

  // The song's expected length in frames for the progress bar and the status line: its
  // passes, cut by --max-time; 0 when it has none (repeating for ever).
  uint64_t expected_frames() const {
    uint64_t pass = choice_.length.frames();
    uint64_t total = 0;
    if (repeat_ >= 0) total = pass * (static_cast<uint64_t>(repeat_) + 1);
    if (max_frames_ > 0 && (total == 0 || max_frames_ < total)) total = max_frames_;
    return total;
  }

  // The song time shown: the frames played, moved by a jump to the time at which the song
  // reaches the position jumped to.
  uint64_t shown_frames() const {
    int64_t shown = static_cast<int64_t>(song_frames_) + shown_offset_;
    return shown > 0 ? static_cast<uint64_t>(shown) : 0;
  }

  void jump(bool forward) {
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

  // A new pass begins where the song comes round again: from then on a position's time is
  // its time in the first pass counted from there.
  void follow_passes() {
    host::PlayStatus s = engine_.status();
    if (s.pass == pass_seen_) return;
    pass_seen_ = s.pass;
    uint64_t at = choice_.length.position_frames(s.position);
    if (at != host::SongLength::NOT_PLAYED) {
      pass_origin_ = static_cast<int64_t>(shown_frames()) - static_cast<int64_t>(at);
    }
  }

  After play_song() {
    std::vector<int16_t> block(2 * BLOCK_FRAMES);
    // Any time above 0 is at least one frame: 0 would mean no limit.
    max_frames_ =
        options_.max_time > 0
            ? std::max<uint64_t>(
                  1, static_cast<uint64_t>(std::floor(options_.max_time * host::OUTPUT_RATE)))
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
    int64_t anchor = host_ns();
    uint64_t anchor_frames = 0;
    unsigned continued = hostio::HostConsole::continued();
    int64_t last_draw = 0;
    for (;;) {
      if (hostio::HostConsole::signalled()) return After::interrupted;
      if (continued != hostio::HostConsole::continued()) {
        // Back from a stop (Ctrl-Z, fg): the song goes on where it stopped.
        continued = hostio::HostConsole::continued();
        anchor = host_ns();
        anchor_frames = song_frames_;
        last_draw = 0;
      }
      if (!unattended()) {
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
      gain_.apply(block.data(), got);
      if (got > 0 && !deliver(block.data(), got)) return After::failed_output;
      song_frames_ += got;
      if (got < want) return After::next_file;  // the song's end
      follow_passes();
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

  // The channels silent now: those muted, or all but the solo one.
  uint32_t silent_channels() const {
    if (solo_ < 0) return mutes_;
    return ~(uint32_t{1} << solo_);
  }

  void apply_mutes() {
    uint32_t silent = silent_channels();
    for (uint8_t c = 0; c < MAX_CHANNELS; ++c) engine_.set_muted(c, (silent >> c & 1) != 0);
  }

  // Keys 1 to 9 and 0 name channels 1 to 10; -1 for any other key, or a channel the song
  // does not have.
  int channel_key(int key) const {
    if (key < '0' || key > '9') return -1;
    int channel = key == '0' ? 9 : key - '1';
    return channel < engine_.status().channels ? channel : -1;
  }

  // Shows text above the status line.
  void show(const std::string& text) {
    if (!status_line_) return;
    clear_line();
    std::printf("%s", text.c_str());
    std::fflush(stdout);
  }

  // Takes every waiting key; true with `after` set when one ends the song.
  bool handle_keys(After& after) {
    machine::Machine& machine = engine_.machine();
    for (int key = machine.read_key(); key >= 0; key = machine.read_key()) {
      if (solo_key_) {
        // s, then the channel's key.
        solo_key_ = false;
        int channel = channel_key(key);
        if (channel >= 0) {
          solo_ = solo_ == channel ? -1 : channel;
          apply_mutes();
          draw();
          continue;
        }
      }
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
        if (third == 'C') jump(true);
        if (third == 'D') jump(false);
        if (third == 'A' || third == 'B') {
          after = third == 'A' ? After::next_file : After::previous_file;
          return true;
        }
        continue;
      }
      if (int channel = channel_key(key); channel >= 0) {
        // A mute while a channel plays solo starts from what the solo left audible.
        if (solo_ >= 0) mutes_ = silent_channels();
        solo_ = -1;
        mutes_ ^= uint32_t{1} << channel;
        apply_mutes();
        draw();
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
          jump(true);
          break;
        case 'b':
          jump(false);
          break;
        case 'n':
          after = After::next_file;
          return true;
        case 'p':
          after = After::previous_file;
          return true;
        case '>':
          if (choice_.subsong + 1 < choice_.subsongs.size()) {
            after = After::next_subsong;
            return true;
          }
          break;
        case '<':
          if (choice_.subsong > 0) {
            after = After::previous_subsong;
            return true;
          }
          break;
        case '+':
        case '=':
          gain_.set_db(gain_.db() + VOLUME_STEP_DB);
          break;
        case '-':
        case '_':
          gain_.set_db(gain_.db() - VOLUME_STEP_DB);
          break;
        case 's':
        case 'S':
          solo_key_ = true;
          break;
        case '!':
          mutes_ = 0;
          solo_ = -1;
          apply_mutes();
          break;
        case 'l':
        case 'L':
          repeat_ = repeat_ != 0 ? 0 : -1;
          engine_.set_repeat(repeat_);
          break;
        case 'i':
        case 'I':
          show(describe_instruments(*engine_.module()));
          break;
        case 'h':
        case '?':
          show(std::string(keys_text()) + "\n");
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

  std::vector<std::string> meters() const {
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
      int level = std::min<int>(64, engine_.voice_volume(v)) * 8 / 64;
      out.push_back(utf8_ ? blocks[level] : ascii[level]);
    }
    return out;
  }

  void draw_status() {
    host::PlayStatus s = engine_.status();
    uint64_t total = expected_frames();
    StatusFields fields;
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
    fields.time = format_time(frames_to_seconds(shown_frames())) + "/" +
                  (total ? format_duration(frames_to_seconds(total)) : "--:--") +
                  (paused_ ? " PAUSED" : "");
    fields.volume = "vol " + decibels(gain_.db()) + (s.repeat != 0 ? " loop" : "");
    fields.meters = meters();
    size_t columns = static_cast<size_t>(terminal_columns(STDOUT_FILENO)) - 1;
    std::printf("\r%s\x1b[K", fit_status(fields, columns).c_str());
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
                 total ? format_duration(frames_to_seconds(total)).c_str() : "--:--");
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
  // Nobody listens as it plays (a file, or nowhere): no keys, no status line, no pacing.
  bool unattended() const { return target_ == Target::file || target_ == Target::discard; }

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
  // Kept from one file to the next.
  OutputGain gain_;
  int32_t repeat_ = 0;
  // The song that plays.
  Choice choice_;
  std::string song_name_;
  size_t file_index_ = 0;
  uint32_t mutes_ = 0;  // bit n: channel n muted
  int solo_ = -1;       // the channel playing alone, or -1
  bool solo_key_ = false;
  uint64_t max_frames_ = 0;
  uint64_t song_frames_ = 0;
  int64_t shown_offset_ = 0;
  uint32_t pass_seen_ = 0;
  int64_t pass_origin_ = 0;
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
    Choice choice;
    bool loaded = load_module(engine, path, error);
    if (loaded) report_cut_short(path, engine);
    if (!loaded || !choose(options, engine, choice, error)) {
      report(path + ": " + error);
      failed = true;
      continue;
    }
    struct stat st {};
    uint64_t size = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (!first) std::printf("\n");
    first = false;
    const Module& module = *engine.module();
    std::printf("%s", describe_module(path, size, module, choice.length, choice.subsongs,
                                      engine.sample_fit())
                          .c_str());
    if (options.verbosity >= 2) std::printf("%s", describe_instruments(module).c_str());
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
  Target target = output == NULL_OUTPUT         ? Target::discard
                  : !output.empty()             ? Target::file
                  : environment.audio == "none" ? Target::silence
                                                : Target::device;
  bool paced = (target == Target::device || target == Target::silence) &&
               environment.machine.speed == machine::Speed::realtime;
  if (options.verbosity >= 2) {
    std::printf("Driver: %s; card %s, %u KB\n", engine->driver_name(),
                setup.gus_fitted ? "fitted" : "absent", setup.gus_ram_kb);
  }
  if (engine->silent() && options.driver != 2) {
    // Silence that nobody asked for: say so, and what would give sound.
    char port[8];
    std::snprintf(port, sizeof port, "%X", setup.gus_port);
    report(setup.gus_fitted
               ? std::string("no Gravis UltraSound answers at port ") + port +
                     ": the songs play through the silent driver, in silence; set "
                     "TAVREL_GUS_PORT to the card's port"
               : std::string("no card is fitted (TAVREL_GUS_PORT=none): the songs play "
                             "through the silent driver, in silence; unset TAVREL_GUS_PORT "
                             "for the card at port 220, or give --driver 2 to mean it"));
  }

  Session session(options, *engine, target, paced);
  OutputFile file;
  if (target == Target::file) {
    if (!file.open(output, error)) {
      // Opening a FIFO waits for its reader; a signal then ends the wait and the program.
      if (hostio::HostConsole::signalled()) {
        engine.reset();
        return end_by_signal();
      }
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
                  format_duration(frames_to_seconds(file.frames())).c_str());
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
