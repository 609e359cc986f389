// A rate converter for interleaved 16-bit stereo frames, made for the card's output: the card
// runs at 617400 / voices Hz, so 44100 Hz is voices / 14 of its rate, always a small exact
// ratio L / M (16 voices: 8 / 7, 32 voices: 16 / 7). A polyphase FIR: output frame k lies at
// k * M / L input frames, between frame b = floor(k M / L) and the next at phase
// p = k M mod L of L, and is the sum of the `taps` input frames around it weighed by the
// windowed-sinc kernel at their distances. The phase steps by integers, so no output frame
// ever drifts from its time and the frames out for a count in are exact; the kernel is
// centred on the output frame's time, so frame k is the input at time k / 44100 s, with no
// delay to make up for. All integer: the same input gives the same frames, however it is cut
// up and whether the host's vector units (AVX-512 VNNI, AVX2) add them or plain code does.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::hostio {

// A Kaiser-windowed sinc kernel: `taps` input frames long (a multiple of 16), flat to
// `passband_end` and down to the stopband from `stopband_begin`, both as fractions of the
// input's Nyquist frequency; the window's shape follows from the attenuation that the
// length buys over that transition.
struct FilterDesign {
  int taps;
  double passband_end;
  double stopband_begin;
};

// The kernel the card's output is converted with, chosen by bench/resampler_quality's
// measurements at 16, 20, 24, 28 and 32 voices: 64 taps, flat to 0.88 and stopping from 1.05
// of the card's Nyquist frequency (a Kaiser window for 85 dB). Tones up to 0.95 of the
// card's Nyquist frequency come out with no more noise, distortion, aliases and images than
// the rounding of input and output to 16 bits leaves (-98.4 dBFS at worst for a -6 dBFS
// tone): the images of tones up to 0.95 fall at 1.05 and above, in the stopband. The gain is
// within 0.001 dB up to 0.85 of the Nyquist frequency, -0.06 dB at 0.9 and -3.1 dB at 0.95
// (libsoxr's medium recipe, used before: -98.4 dBFS, -0.19 dB and -2.95 dB). It takes about
// 29 instructions an output frame with AVX-512 VNNI at 16 voices and 27 at 32, its input's
// included, and 63 with AVX2 (libsoxr's medium recipe: 191). 80 taps flat to 0.9 would add 2
// multiply-add-accumulates of 512 bits to each frame's 8.1 at 16 voices and 7.75 at 32 (AVX2:
// 8 multiply-adds and 8 additions to 16 and 16) for a gain of 0 dB instead of -0.06 dB at
// 0.9; 48 taps lose the top of the band (-1 dB at 0.9, or images at -91 dBFS).
inline constexpr FilterDesign CARD_FILTER{64, 0.88, 1.05};

// The kernel as the converter weighs with it.
struct ResamplerKernel;

class Resampler {
 public:
  // The most the rate may be raised by, and the longest kernel.
  static constexpr int MAX_RATIO = 4;
  static constexpr int MAX_TAPS = 128;
  // The code that weighs and adds up the input; each gives the same frames. avx512: 512-bit
  // vectors with AVX-512 VNNI's multiply-add-accumulate, 16 output frames at a time, each in
  // a 32-bit lane of its own (the few before and after such blocks four at a time, or as
  // avx2), with weights laid out for it: 4 KB at 16 and at 32 voices, 120 KB at most (31).
  enum class Adder { plain, avx2, avx512 };
  // The fastest the host has.
  static Adder best_adder();

  // nullptr with `error` set unless output_hz / input_hz is L / M with M <= L <= 64 and
  // L <= MAX_RATIO * M (this converter only raises the rate, as the card's output needs) and
  // the design is one (taps a multiple of 16 up to MAX_TAPS, the passband below the
  // stopband). `adder`: the one wanted, or the fastest below it that the host has.
  static std::unique_ptr<Resampler> create(double input_hz, double output_hz, std::string& error,
                                           const FilterDesign& design = CARD_FILTER,
                                           Adder adder = best_adder());
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  Adder adder() const { return adder_; }

  // The frames that `count` more input frames complete: process() writes that many.
  size_t output_for(size_t count) const;
  // Takes all `count` frames of `input` and writes output_for(count) frames to `output`.
  size_t process(const int16_t* input, size_t count, int16_t* output);
  // The frames up to the input's end, the input taken as silent after it: at most
  // FINISH_ROOM. After it the converter starts again, as if just made.
  static constexpr size_t FINISH_ROOM = MAX_RATIO * MAX_TAPS / 2 + 1;
  size_t finish(int16_t* output);

  // Converts all `count` frames of `input` and hands what comes out to `take(frames, count)`,
  // a block at a time; an `input` of nullptr hands out the frames up to the input's end.
  template <typename Take>
  void convert(const int16_t* input, size_t count, Take&& take) {
    if (!input) {
      if (size_t produced = finish(block_.data())) take(block_.data(), produced);
      return;
    }
    while (count > 0) {
      const size_t piece = std::min(count, CHUNK);
      if (size_t produced = process(input, piece, block_.data())) take(block_.data(), produced);
      input += 2 * piece;
      count -= piece;
    }
  }

 private:
  // Input frames taken into the history at a time.
  static constexpr size_t CHUNK = 1024;
  Resampler(std::unique_ptr<ResamplerKernel> kernel, Adder adder);
  void restart();
  // Writes the frames whose kernels the history covers, up to `limit` (frames since start).
  size_t emit(int16_t* output, uint64_t limit);
  uint64_t ready_at(uint64_t input_frames) const;

  std::unique_ptr<ResamplerKernel> kernel_;
  Adder adder_;
  // The input around the next output frame, one array per channel: frame first_ + i at i.
  std::vector<int16_t> left_, right_;
  size_t held_ = 0;     // frames in the history
  int64_t first_ = 0;   // input frame at the history's start (before 0: the silence before)
  uint64_t taken_ = 0;  // input frames taken since start
  uint64_t made_ = 0;   // output frames written since start
  uint64_t base_ = 0;   // the next output frame's input frame b
  uint32_t phase_ = 0;  // and its phase p, 0 to L - 1
  // Enough for CHUNK frames raised by the largest ratio, and for the end.
  std::array<int16_t, 2 * (MAX_RATIO * CHUNK + FINISH_ROOM)> block_{};
};

}  // namespace tavrel::hostio
