// One run of tavrel-play: the files in turn, each song rendered block by block to a file,
// the sound device or nowhere, with the keys, the status line and the progress bar.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/tavrel_host.h"
#include "hostio/audio_sink.h"
#include "tools/play/choice.h"
#include "tools/play/gain.h"
#include "tools/play/options.h"
#include "tools/play/output.h"

namespace tavrel::play {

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

// Where the sound goes: a file, the sound device, the silence of TAVREL_AUDIO=none (paced
// and with keys like the device), or nowhere (-o null: as fast as it renders, to time it).
enum class Target { file, device, silence, discard };

// The output name that writes nothing.
constexpr const char* NULL_OUTPUT = "null";

class Session {
 public:
  Session(const Options& options, host::Engine& engine, Target target, bool paced);

  void set_device(std::unique_ptr<machine::AudioSink> device) { device_ = std::move(device); }
  void set_file(OutputFile* file) { file_ = file; }
  bool any_failed() const { return failed_; }
  uint64_t frames_written() const { return frames_written_; }

  // Plays the files in turn; returns how it ended.
  After run();

 private:
  // Plays a file's song, and its other subsongs as the keys ask.
  After play_file(size_t index);
  // Plays what `choice_` says from its start.
  After play_choice(const std::string& path);
  // "subsong N of M", or empty for a song of one tune.
  std::string subsong_text() const;
  // The "Playing ..." line, and with -v the module's description before it.
  void announce(size_t index, const std::string& path, const Module& module);
  void announce_subsong();
  // The song's expected length in frames for the progress bar and the status line: its
  // passes, cut by --max-time; 0 when it has none (repeating for ever).
  uint64_t expected_frames() const;
  // The song time shown: the frames played, moved by a jump to the time at which the song
  // reaches the position jumped to.
  uint64_t shown_frames() const;
  void jump(bool forward);
  // A new pass begins where the song comes round again: from then on a position's time is
  // its time in the first pass counted from there.
  void follow_passes();
  // Renders the song to its end, a limit or a key that ends it.
  After play_song();
  // Hands rendered frames to the file or the device; false when the file fails.
  bool deliver(const int16_t* frames, size_t count);
  // The channels silent now: those muted, or all but the solo one.
  uint32_t silent_channels() const;
  void apply_mutes();
  // Keys 1 to 9 and 0 name channels 1 to 10; -1 for any other key, or a channel the song
  // does not have.
  int channel_key(int key) const;
  // Shows text above the status line.
  void show(const std::string& text);
  // Takes every waiting key; true with `after` set when one ends the song.
  bool handle_keys(After& after);
  // The status line or the progress bar, whichever shows.
  void draw();
  // A level glyph for each channel, from its voice's volume; muted channels as a dot.
  std::vector<std::string> meters() const;
  void draw_status();
  void draw_progress();
  // Takes the status line or the progress bar off the terminal.
  void clear_line();
  // Nobody listens as it plays (a file, or nowhere): no keys, no status line, no pacing.
  bool unattended() const { return target_ == Target::file || target_ == Target::discard; }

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

}  // namespace tavrel::play
