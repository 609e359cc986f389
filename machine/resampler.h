// A rate converter for interleaved 16-bit stereo frames: libsoxr at high quality, without
// dither so that the same input always gives the same output, on one thread. libsoxr is
// loaded with the first converter made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrel::machine {

class Resampler {
 public:
  // nullptr with `error` set when libsoxr cannot be loaded or refuses the rates.
  static std::unique_ptr<Resampler> create(double input_hz, double output_hz, std::string& error);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Takes up to `count` frames of `input` and writes up to `room` frames to `output`;
  // `used` (may be nullptr) gets the frames taken. An `input` of nullptr says no more input
  // comes, and the frames still in the filter come out. Returns the frames written.
  size_t process(const int16_t* input, size_t count, size_t* used, int16_t* output, size_t room);

 private:
  explicit Resampler(void* soxr) : soxr_(soxr) {}
  void* soxr_;
};

}  // namespace tavrel::machine
