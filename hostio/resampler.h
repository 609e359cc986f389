// A rate converter for interleaved 16-bit stereo frames: libsoxr at high quality, without
// dither so that the same input always gives the same output, on one thread. libsoxr is
// loaded with the first converter made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrel::hostio {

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

  // Converts all `count` frames of `input` and hands what comes out to `take(frames, count)`,
  // a block at a time; an `input` of nullptr hands out the frames still in the filter.
  template <typename Take>
  void convert(const int16_t* input, size_t count, Take&& take) {
    const size_t room = block_.size() / 2;
    if (!input) {
      while (size_t produced = process(nullptr, 0, nullptr, block_.data(), room)) {
        take(block_.data(), produced);
      }
      return;
    }
    size_t consumed = 0;
    while (consumed < count) {
      size_t used = 0;
      size_t produced = process(input + 2 * consumed, count - consumed, &used, block_.data(), room);
      if (produced) take(block_.data(), produced);
      consumed += used;
      if (used == 0 && produced == 0) break;
    }
  }

 private:
  explicit Resampler(void* soxr) : soxr_(soxr) {}
  void* soxr_;
  std::array<int16_t, 2 * 2048> block_{};
};

}  // namespace tavrel::hostio
