// A sound file being written: 44100 Hz, 16-bit, stereo. WAV is written here directly, in
// large blocks; FLAC goes through libsndfile, which is loaded with the first FLAC file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrel::hostio {

class SoundFile {
 public:
  enum class Format { wav, flac };

  // Takes over the open, writable `fd`, which close() or the destructor closes. A WAV in a
  // stream that cannot seek back has the largest lengths a WAV can say in its header.
  // nullptr with `error` set when the file cannot be started.
  static std::unique_ptr<SoundFile> open(int fd, Format format, std::string& error);
  // Creates `path`, or empties it if it exists.
  static std::unique_ptr<SoundFile> create(const std::string& path, Format format,
                                           std::string& error);

  // The most frames a file of `format` holds: a WAV's lengths are 32-bit counts of bytes, so
  // it ends at 6:45:47; a FLAC file has no limit that matters.
  static uint64_t most_frames(Format format);

  virtual ~SoundFile() = default;
  // Interleaved left, right. False once a write has failed; error() says why.
  virtual bool write(const int16_t* frames, size_t count) = 0;
  // Writes what is left (WAV: the lengths in the header) and closes the file; false, with
  // error() set, when that fails. Safe to call again.
  virtual bool close() = 0;
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

}  // namespace tavrel::hostio
