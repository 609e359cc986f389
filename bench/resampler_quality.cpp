// libsoxr's recipes measured for the card's output at 32 voices: 19293.75 Hz stereo 16-bit
// to 44100 Hz, as hostio's resampler converts it, streamed 1024 frames at a time.
//
// Quality: a tone at each of several frequencies up to 0.95 of the input's Nyquist
// frequency (-6 dBFS, left sine, right cosine, 16-bit) goes through the recipe; a sine of
// the tone's frequency is fitted to the 16-bit output, and what is left over (noise,
// distortion, aliases and images, the rounding included) is given in dB below full scale,
// the worst of the tones; and the gain at each tone, in dB. The rounding of input and
// output to 16 bits alone leaves about -98 dBFS.
//
// Cost: the instructions the recipe takes per second of sound, counted by callgrind (which
// is repeatable on a busy machine), are what to compare: run one recipe by its number as
//     valgrind --tool=callgrind --toggle-collect='*convert*' bench/resampler_quality N
// and divide the instructions by the seconds of sound it prints. Without a number, every
// recipe's quality and its CPU time (the cheapest of five runs, which a busy machine
// blurs) are printed.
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

constexpr double INPUT_HZ = 617400.0 / 32;
constexpr double OUTPUT_HZ = 44100;
constexpr double TONE_SECONDS = 2;
constexpr double AMPLITUDE = 0.5;

using tavrel::hostio::Resampler;
using tavrel::hostio::ResamplerRecipe;
using Quality = ResamplerRecipe::Quality;
using Phase = ResamplerRecipe::Phase;

struct Recipe {
  const char* name;
  ResamplerRecipe recipe;
};

const Recipe RECIPES[] = {
    {"QQ (quick cubic)", {Quality::quick}},
    {"LQ", {Quality::low}},
    {"MQ", {Quality::medium}},
    {"16-bit", {Quality::bits16}},
    {"16-bit intermediate phase", {Quality::bits16, Phase::intermediate}},
    {"16-bit minimum phase", {Quality::bits16, Phase::minimum}},
    {"16-bit steep", {Quality::bits16, Phase::linear, true}},
    {"16-bit variable-rate", {Quality::bits16, Phase::linear, false, true}},
    {"HQ (20-bit)", {Quality::bits20}},
    {"HQ variable-rate", {Quality::bits20, Phase::linear, false, true}},
    {"HQ steep", {Quality::bits20, Phase::linear, true}},
    {"VHQ (28-bit)", {Quality::bits28}},
    {"MQ passband 0.8", {Quality::medium, Phase::linear, false, false, 0.8}},
    {"HQ passband 0.95", {Quality::bits20, Phase::linear, false, false, 0.95}},
};
constexpr int RECIPE_COUNT = sizeof(RECIPES) / sizeof(RECIPES[0]);

const double TONES[] = {100, 1000, 4000, 7000, 8500, 9165};  // 9165 Hz: 0.95 of Nyquist

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

std::vector<int16_t> tone(double hz) {
  const size_t n = static_cast<size_t>(INPUT_HZ * TONE_SECONDS);
  std::vector<int16_t> out(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / INPUT_HZ;
    out[2 * i] = static_cast<int16_t>(std::lround(AMPLITUDE * std::sin(phase) * 32767));
    out[2 * i + 1] = static_cast<int16_t>(std::lround(AMPLITUDE * std::cos(phase) * 32767));
  }
  return out;
}

std::vector<int16_t> convert(const std::vector<int16_t>& input, const Recipe& recipe) {
  std::string error;
  std::unique_ptr<Resampler> resampler =
      Resampler::create(INPUT_HZ, OUTPUT_HZ, error, recipe.recipe);
  if (!resampler) {
    std::fprintf(stderr, "%s: %s\n", recipe.name, error.c_str());
    std::exit(1);
  }
  const size_t frames = input.size() / 2;
  std::vector<int16_t> out(2 * (static_cast<size_t>(frames * OUTPUT_HZ / INPUT_HZ) + 4096));
  size_t made = 0;
  for (size_t at = 0;;) {
    const size_t n = std::min<size_t>(1024, frames - at);
    size_t used = 0;
    const size_t produced = resampler->process(n ? input.data() + 2 * at : nullptr, n, &used,
                                               out.data() + 2 * made, out.size() / 2 - made);
    made += produced;
    if (n == 0 && produced == 0) break;
    at += used;
  }
  out.resize(2 * made);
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<int16_t>> tones;
  for (double hz : TONES) tones.push_back(tone(hz));
  const double seconds = TONE_SECONDS * static_cast<double>(tones.size());
  if (argc > 1) {
    const int index = std::atoi(argv[1]);
    if (index < 0 || index >= RECIPE_COUNT) return 2;
    for (const auto& t : tones) convert(t, RECIPES[index]);
    std::printf("%s: %.0f s of sound\n", RECIPES[index].name, seconds);
    return 0;
  }
  std::printf("%.2f Hz to %.0f Hz; tones of %.0f s at -6 dBFS; the gain at each tone in dB\n",
              INPUT_HZ, OUTPUT_HZ, TONE_SECONDS);
  std::printf("%-3s %-27s %10s %9s", "", "recipe", "left over", "CPU ms/s");
  for (double hz : TONES) std::printf(" %7.0f", hz);
  std::printf("\n");
  for (int r = 0; r < RECIPE_COUNT; ++r) {
    double worst = -1000;
    double gains[std::size(TONES)];
    double cpu = 1e9;
    for (int run = 0; run < 5; ++run) {
      const double start = cpu_seconds();
      std::vector<std::vector<int16_t>> outs;
      for (const auto& t : tones) outs.push_back(convert(t, RECIPES[r]));
      cpu = std::min(cpu, cpu_seconds() - start);
      if (run > 0) continue;
      for (size_t k = 0; k < tones.size(); ++k) {
        gains[k] = 0;
        for (int channel = 0; channel < 2; ++channel) {
          const Fit f = fit(outs[k], TONES[k], channel);
          worst = std::max(worst, f.residual_dbfs);
          gains[k] += f.gain_db / 2;
        }
      }
    }
    std::printf("%-3d %-27s %5.1f dBFS %9.3f", r, RECIPES[r].name, worst, 1000 * cpu / seconds);
    for (double g : gains) std::printf(" %7.3f", g);
    std::printf("\n");
  }
  return 0;
}
