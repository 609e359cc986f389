// Kernels for hostio's resampler measured for the card's output at 16, 20, 24, 28 and 32
// voices: 617400 / voices Hz stereo 16-bit to 44100 Hz, streamed 1024 frames at a time.
//
// Quality: a tone at each of several fractions of the input's Nyquist frequency up to 0.95
// (-6 dBFS, left sine, right cosine, 16-bit) goes through the kernel; a sine of the tone's
// frequency is fitted to the 16-bit output, and what is left over (noise, distortion,
// aliases and images, the rounding included) is given in dB below full scale, the worst of
// the tones up to 0.9 and up to 0.95; and the gain at the highest tones, in dB. The rounding
// of input and output to 16 bits alone leaves about -98 dBFS.
//
// Cost: the instructions a kernel takes per second of sound, counted by callgrind (which is
// repeatable on a busy machine), are what to compare: run one kernel by its number as
//     valgrind --tool=callgrind --toggle-collect='*Resampler::*' bench/resampler_quality N
// and divide the instructions by the seconds of sound it prints (valgrind has no AVX-512: it
// counts the AVX2 adder's). Without a number, every
// kernel's quality and its CPU time (the cheapest of five runs, which a busy machine blurs)
// are printed.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hostio/resampler.h"

namespace {

constexpr double OUTPUT_HZ = 44100;
constexpr double TONE_SECONDS = 2;
constexpr double AMPLITUDE = 0.5;
const int VOICES[] = {16, 20, 24, 28, 32};
// Of the input's Nyquist frequency; those up to 0.9 are the passband's.
const double FRACTIONS[] = {0.01, 0.1, 0.4, 0.7, 0.85, 0.9, 0.95};
constexpr size_t PASSBAND_TONES = 6;

using tavrel::hostio::FilterDesign;
using tavrel::hostio::Resampler;

const FilterDesign DESIGNS[] = {
    {32, 0.70, 1.05}, {48, 0.80, 1.05}, {48, 0.84, 1.05},  {48, 0.85, 1.10},  {64, 0.85, 1.05},
    {64, 0.88, 1.05}, {64, 0.90, 1.05}, {64, 0.90, 1.10},  {80, 0.88, 1.05},  {80, 0.90, 1.05},
    {80, 0.92, 1.05}, {96, 0.92, 1.05}, {128, 0.93, 1.05}, {128, 0.91, 1.00},
};
constexpr int DESIGN_COUNT = sizeof(DESIGNS) / sizeof(DESIGNS[0]);

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

std::vector<int16_t> tone(double hz, double input_hz) {
  const size_t n = static_cast<size_t>(input_hz * TONE_SECONDS);
  std::vector<int16_t> out(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / input_hz;
    out[2 * i] = static_cast<int16_t>(std::lround(AMPLITUDE * std::sin(phase) * 32767));
    out[2 * i + 1] = static_cast<int16_t>(std::lround(AMPLITUDE * std::cos(phase) * 32767));
  }
  return out;
}

std::vector<int16_t> convert(const std::vector<int16_t>& input, double input_hz,
                             const FilterDesign& design) {
  std::string error;
  std::unique_ptr<Resampler> resampler = Resampler::create(input_hz, OUTPUT_HZ, error, design);
  if (!resampler) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  std::vector<int16_t> out;
  out.reserve(2 * (static_cast<size_t>(input.size() / 2 * OUTPUT_HZ / input_hz) + 512));
  auto take = [&out](const int16_t* frames, size_t n) {
    out.insert(out.end(), frames, frames + 2 * n);
  };
  const size_t frames = input.size() / 2;
  for (size_t at = 0; at < frames; at += 1024) {
    resampler->convert(input.data() + 2 * at, std::min<size_t>(1024, frames - at), take);
  }
  resampler->convert(nullptr, 0, take);
  return out;
}

struct Fit {
  double residual_dbfs;
  double gain_db;
};

// One channel (`channel` 0 or 1) of `out` against a sine of `hz` and a constant, fitted by
// least squares over the middle of the sound (a tenth of a second off either end).
Fit fit(const std::vector<int16_t>& out, double hz, int channel) {
  const size_t frames = out.size() / 2;
  const size_t skip = static_cast<size_t>(OUTPUT_HZ / 10);
  double m[3][3] = {};
  double v[3] = {};
  for (size_t i = skip; i + skip < frames; ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / OUTPUT_HZ;
    const double basis[3] = {std::sin(w), std::cos(w), 1};
    const double y = out[2 * i + channel] / 32768.0;
    for (int r = 0; r < 3; ++r) {
      v[r] += basis[r] * y;
      for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
    }
  }
  // Gaussian elimination on the 3 × 3 normal equations.
  for (int p = 0; p < 3; ++p) {
    for (int r = p + 1; r < 3; ++r) {
      const double f = m[r][p] / m[p][p];
      for (int c = p; c < 3; ++c) m[r][c] -= f * m[p][c];
      v[r] -= f * v[p];
    }
  }
  double x[3];
  for (int r = 2; r >= 0; --r) {
    double s = v[r];
    for (int c = r + 1; c < 3; ++c) s -= m[r][c] * x[c];
    x[r] = s / m[r][r];
  }
  double sum = 0;
  size_t n = 0;
  for (size_t i = skip; i + skip < frames; ++i, ++n) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / OUTPUT_HZ;
    const double e =
        out[2 * i + channel] / 32768.0 - (x[0] * std::sin(w) + x[1] * std::cos(w) + x[2]);
    sum += e * e;
  }
  return Fit{10 * std::log10(sum / static_cast<double>(n)),
             20 * std::log10(std::hypot(x[0], x[1]) / (AMPLITUDE * 32767 / 32768))};
}

struct Tones {
  double input_hz;
  std::vector<std::vector<int16_t>> inputs;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Tones> sets;
  for (int voices : VOICES) {
    Tones t{617400.0 / voices, {}};
    for (double f : FRACTIONS) t.inputs.push_back(tone(f * t.input_hz / 2, t.input_hz));
    sets.push_back(std::move(t));
  }
  const double seconds = TONE_SECONDS * static_cast<double>(std::size(FRACTIONS));
  if (argc > 1) {
    const int index = std::atoi(argv[1]);
    if (index < 0 || index >= DESIGN_COUNT) return 2;
    for (const Tones& t : sets) {
      for (const auto& input : t.inputs) convert(input, t.input_hz, DESIGNS[index]);
    }
    std::printf("kernel %d: %.0f s of sound\n", index,
                seconds * static_cast<double>(std::size(VOICES)));
    return 0;
  }
  std::printf(
      "to %.0f Hz; tones of %.0f s at -6 dBFS at fractions of the input's Nyquist "
      "frequency;\nwhat is left over, the worst up to 0.9 and 0.95, and the gain in dB\n",
      OUTPUT_HZ, TONE_SECONDS);
  std::printf("%-3s %-17s %6s %10s %10s %9s %8s %8s %8s\n", "", "taps pass stop", "voices",
              "to 0.9", "to 0.95", "CPU ms/s", "0.85", "0.9", "0.95");
  for (int d = 0; d < DESIGN_COUNT; ++d) {
    const FilterDesign& design = DESIGNS[d];
    for (size_t v = 0; v < sets.size(); ++v) {
      const Tones& t = sets[v];
      double passband = -1000, worst = -1000;
      double gains[std::size(FRACTIONS)];
      double cpu = 1e9;
      for (int run = 0; run < 5; ++run) {
        const double start = cpu_seconds();
        std::vector<std::vector<int16_t>> outs;
        for (const auto& input : t.inputs) outs.push_back(convert(input, t.input_hz, design));
        cpu = std::min(cpu, cpu_seconds() - start);
        if (run > 0) continue;
        for (size_t k = 0; k < outs.size(); ++k) {
          gains[k] = 0;
          for (int channel = 0; channel < 2; ++channel) {
            const Fit f = fit(outs[k], FRACTIONS[k] * t.input_hz / 2, channel);
            worst = std::max(worst, f.residual_dbfs);
            if (k < PASSBAND_TONES) passband = std::max(passband, f.residual_dbfs);
            gains[k] += f.gain_db / 2;
          }
        }
      }
      char name[32];
      std::snprintf(name, sizeof name, "%d %.2f %.2f", design.taps, design.passband_end,
                    design.stopband_begin);
      std::printf("%-3d %-17s %6d %5.1f dBFS %5.1f dBFS %9.3f %8.3f %8.3f %8.3f\n", d, name,
                  VOICES[v], passband, worst, 1000 * cpu / seconds, gains[4], gains[5], gains[6]);
    }
  }
  return 0;
}
