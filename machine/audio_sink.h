// Where the card's output goes: an audio device, a WAV or FLAC file, or nothing. Sinks take
// 44100 Hz 16-bit stereo frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrel::machine {

constexpr uint32_t OUTPUT_RATE_HZ = 44100;

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Interleaved left, right.
  virtual void write(const int16_t* frames, size_t count) = 0;
  // True when the sink's queue paces the virtual clock (an audio device).
  virtual bool paces() const { return false; }
  // True when written frames go nowhere ("none", or a device that did not open): the card
  // then need not wake the machine to hand them over.
  virtual bool discards() const { return false; }
  virtual void close() {}
};

// Opens "device", "none", or a path ending ".wav" or ".flac". nullptr with `error` set when
// the target cannot be opened (an unknown device falls back to none inside "device").
std::unique_ptr<AudioSink> open_audio_sink(const std::string& target, std::string& error);

}  // namespace tavrel::machine
