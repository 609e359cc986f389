// The card's output stage: the mixed sums to 16-bit stereo frames, and the stream of those
// frames to the audio sink, resampled when the card does not run at the sink's rate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "machine/audio_sink.h"
#include "machine/resampler.h"

namespace tavrel::machine::gf1 {

// The sums (units of 2^-28 of full scale) to 16 bits, left and right interleaved into
// `out`: rounded, shifted down and clipped, never wrapped. The sums are left at 0 for the
// next frames. `vector`: with the host's widest vector units where it has them.
void to_16_bits(int64_t* left, int64_t* right, int16_t* out, int frames, bool vector);

class Output {
 public:
  explicit Output(std::unique_ptr<AudioSink> sink) : sink_(std::move(sink)) {}
  ~Output() { close(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool consumes() const { return sink_ && !sink_->discards(); }
  bool paces() const { return sink_ && sink_->paces(); }

  // Frames from here on come at `voices` voices' rate.
  void set_voices(int voices);
  void write(const int16_t* frames, size_t count);
  // The resampler's last frames (its delay line) go out; no resampler is left.
  void drain();
  void close();

 private:
  std::unique_ptr<AudioSink> sink_;
  std::unique_ptr<Resampler> resampler_;
  std::array<int16_t, 2 * 2048> buffer_{};
};

}  // namespace tavrel::machine::gf1
