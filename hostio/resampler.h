// A rate converter for interleaved 16-bit stereo frames: libsoxr, without dither so that
// the same input always gives the same output, on one thread. libsoxr is loaded with the
// first converter made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrel::hostio {

// One of libsoxr's recipes: its precision (quick cubic, low, medium, 16, 20 or 28 bits),
// its phase response, whether its filter is steep, whether it converts at a variable rate,
// and where its passband ends as a fraction of the Nyquist frequency (0: the recipe's own).
struct ResamplerRecipe {
  enum class Quality { quick, low, medium, bits16, bits20, bits28 };
  enum class Phase { linear, intermediate, minimum };
  Quality quality;
  Phase phase = Phase::linear;
  bool steep = false;
  bool variable_rate = false;
  double passband_end = 0;
};

// The recipe the card's output is converted with, chosen by bench/resampler_quality's
// measurements at 32 voices (19293.75 Hz to 44100 Hz): medium, 16 bits with a medium
// rolloff. Tones up to 0.95 of the card's Nyquist frequency come out with no more noise,
// distortion, aliases and images than the rounding to 16 bits leaves (-97.9 dBFS), as with
// the 20- and 28-bit recipes; the gain is within 0.05 dB up to 7 kHz, -0.16 dB at 8.5 kHz
// and -2.95 dB at 9.165 kHz (the 20-bit recipe: -0.006 and -2.85 dB); and it takes the
// fewest instructions of those recipes, 7.8 million a second of sound against 8.5 million
// for the 20-bit one (the steep filters, flat to 9.165 kHz, take 10.3 million; the
// variable-rate ones 32 million).
inline constexpr ResamplerRecipe CARD_RECIPE{ResamplerRecipe::Quality::medium};

class Resampler {
 public:
  // nullptr with `error` set when libsoxr cannot be loaded or refuses the rates.
  static std::unique_ptr<Resampler> create(double input_hz, double output_hz, std::string& error,
                                           const ResamplerRecipe& recipe = CARD_RECIPE);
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
