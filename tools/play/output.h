// The sound file that -o writes: 44100 Hz 16-bit stereo, WAV or FLAC by the name's ending.
// It is written as an unnamed file in the target's folder and takes its place only when
// commit() succeeds, so a failed or interrupted run leaves no file behind; a FIFO or a
// device is written straight (tools/output_target.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hostio/sound_file.h"
#include "tools/output_target.h"

namespace tavrel::play {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // discards a file not committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False with `error` set for a name without .wav or .flac, or a target it cannot write.
  bool open(const std::string& path, std::string& error);
  // False once a write has failed (a full disk); the error stays.
  bool write(const int16_t* frames, size_t count);
  // Finishes the file and gives it its place.
  bool commit(std::string& error);
  // Drops the file unfinished.
  void discard();
  uint64_t frames() const { return frames_; }
  // The frames the file can still take (a WAV ends at 4 GB).
  uint64_t frames_left() const { return most_frames_ - frames_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<hostio::SoundFile> file_;
  tools::OutputTarget target_;
  std::string path_;
  std::string error_;
  uint64_t frames_ = 0;
  uint64_t most_frames_ = 0;
};

// The format a name's ending asks for: "wav", "flac", or empty for neither (the ending's
// case does not matter).
std::string output_format(const std::string& path);

}  // namespace tavrel::play
