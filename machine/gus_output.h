// The card's output stage: the mixed sums to 16-bit stereo frames, and the stream of those
// frames to the audio sink, at the card's rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "machine/audio_sink.h"
#include "machine/gus_card.h"

namespace tavrel::machine::gf1 {

// The sums (units of 2^-28 of full scale) to 16 bits, left and right interleaved into
// `out`: rounded, shifted down and clipped, never wrapped. The sums are left at 0 for the
// next frames; the sums after `frames` are not touched. With `units` (which the host has).
void to_16_bits(int64_t* left, int64_t* right, int16_t* out, int frames, MixUnits units);

// Hands the card's frames to the sink at the card's own rate, which the sink is told of
// first: converting them to what the host plays is the host's part.
class Output {
 public:
  explicit Output(std::unique_ptr<AudioSink> sink) : sink_(std::move(sink)) {}
  ~Output() { close(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool consumes() const { return sink_ && !sink_->discards(); }
  bool paces() const { return sink_ && sink_->paces(); }
  // The sink could not keep the frames (it stays so once closed).
  bool failed() const { return failed_ || (sink_ && sink_->failed()); }

  // Frames from here on come at `voices` voices' rate.
  void set_voices(int voices);
  void write(const int16_t* frames, size_t count);
  void close();

 private:
  std::unique_ptr<AudioSink> sink_;
  bool failed_ = false;
};

}  // namespace tavrel::machine::gf1
