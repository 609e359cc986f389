// Cost of converting the card's output to 44100 Hz with the card's kernel, by each adder the
// host has: 16 voices (38587.5 Hz, 8 / 7), 31 (19916.1 Hz, 31 / 14: the avx512 adder's
// largest weights, 120 KB) and 32 voices (19293.75 Hz, 16 / 7), full-scale
// noise taken 207 frames at a time, as the card hands its slices on. per_output_frame: the
// time of one frame out.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hostio/resampler.h"

namespace tavrel::hostio {
namespace {

void run(benchmark::State& state, Resampler::Adder adder) {
  const int voices = static_cast<int>(state.range(0));
  std::string error;
  std::unique_ptr<Resampler> r =
      Resampler::create(617400.0 / voices, 44100, error, CARD_FILTER, adder);
  if (!r || r->adder() != adder) {
    state.SkipWithError(r ? "the host lacks this adder" : error.c_str());
    return;
  }
  constexpr size_t SLICE = 207;
  std::vector<int16_t> input(2 * 100 * SLICE);
  std::mt19937 random(1);
  for (int16_t& v : input) v = static_cast<int16_t>(random());
  std::vector<int16_t> output(2 * (Resampler::MAX_RATIO * SLICE + 1));
  uint64_t frames = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < input.size(); at += 2 * SLICE) {
      frames += r->process(input.data() + at, SLICE, output.data());
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["per_output_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ResamplerPlain(benchmark::State& state) {
  run(state, Resampler::Adder::plain);
}
void BM_ResamplerAvx2(benchmark::State& state) {
  run(state, Resampler::Adder::avx2);
}
void BM_ResamplerAvx512(benchmark::State& state) {
  run(state, Resampler::Adder::avx512);
}

BENCHMARK(BM_ResamplerPlain)->Arg(16)->Arg(31)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResamplerAvx2)->Arg(16)->Arg(31)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResamplerAvx512)->Arg(16)->Arg(31)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel::hostio

BENCHMARK_MAIN();
