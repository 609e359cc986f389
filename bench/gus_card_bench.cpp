// Render cost of the GUS card: 32 running, looping voices, the chip's busiest load.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "machine/gus_card.h"
#include "machine/machine.h"

namespace tavrel::machine {
namespace {

class Ports {
 public:
  Ports(Machine& machine, uint16_t base) : m_(machine), base_(base) {}
  void w8(uint8_t reg, uint8_t value) {
    m_.out8(static_cast<uint16_t>(base_ + 0x103), reg);
    m_.out8(static_cast<uint16_t>(base_ + 0x105), value);
  }
  void w16(uint8_t reg, uint16_t value) {
    m_.out8(static_cast<uint16_t>(base_ + 0x103), reg);
    m_.out16(static_cast<uint16_t>(base_ + 0x104), value);
  }
  void address(uint8_t high_reg, uint32_t address) {
    w16(high_reg, static_cast<uint16_t>((address >> 7) & 0x1FFF));
    w16(static_cast<uint8_t>(high_reg + 1), static_cast<uint16_t>((address & 0x7F) << 9));
  }
  void poke(uint32_t address, uint8_t value) {
    w16(0x43, static_cast<uint16_t>(address));
    w8(0x44, static_cast<uint8_t>(address >> 16));
    m_.out8(static_cast<uint16_t>(base_ + 0x107), value);
  }

 private:
  Machine& m_;
  uint16_t base_;
};

// `wide` selects 16-bit voices; `ramping` keeps every voice's volume ramp running too;
// `units`: the widest of the host's vector units the card mixes with.
void run(benchmark::State& state, bool wide, bool ramping, MixUnits units = MixUnits::AVX512) {
  Config config;
  config.gus_fitted = false;
  Machine machine{config};
  GusCardOptions options;
  options.widest_units = units;
  GusCard card(machine, 0x220, 1024, nullptr, options);
  if (card.mix_units() != units) {
    state.SkipWithError("the host has not the units asked for");
    return;
  }
  // Someone takes the frames, so the card mixes them (for nobody it only moves the voices);
  // the capture at the chip's own rate leaves the resampler out.
  std::vector<int16_t> capture;
  capture.reserve(2 * 20000);
  card.set_capture(&capture);
  machine.attach(&card, card.port_windows());
  Ports gf1(machine, 0x220);
  for (uint32_t i = 0; i < 65536; ++i)
    gf1.poke(0x1000 + i, static_cast<uint8_t>(i * 29 + (i >> 7)));
  gf1.w8(0x4C, 0);
  gf1.w8(0x4C, 1);
  gf1.w8(0x0E, 0xDF);  // 32 voices
  machine.out8(0x220, 0x08);
  gf1.w8(0x4C, 3);
  for (uint8_t v = 0; v < 32; ++v) {
    machine.out8(0x322, v);
    uint32_t begin = wide ? 0x800 + 1000u * v : 0x1000 + 2000u * v;
    gf1.address(0x0A, begin);
    gf1.address(0x02, begin + 100);
    gf1.address(0x04, begin + 900 + 7u * v);
    gf1.w16(0x01, static_cast<uint16_t>(0x0300 + 41 * v));  // assorted pitches
    gf1.w16(0x09, static_cast<uint16_t>((0xA00 + 40 * v) << 4));
    gf1.w8(0x0C, static_cast<uint8_t>(v & 15));
    gf1.w8(0x06, 0x01);
    gf1.w8(0x07, 0x10);
    gf1.w8(0x08, 0xF0);
    gf1.w8(0x0D, ramping ? 0x18 : 0x03);
    gf1.w8(0x00, static_cast<uint8_t>((v & 1 ? 0x08 : 0x18) | (wide ? 0x04 : 0)));
  }
  // One second of audio per iteration: 19293 frames of 32 voices.
  uint64_t voice_frames = 0;
  for (auto _ : state) {
    capture.clear();
    uint64_t before = card.frames_rendered();
    machine.run_for(PIT_INPUT_HZ);
    card.render_to_now();
    voice_frames += (card.frames_rendered() - before) * 32;
  }
  if (capture.empty()) state.SkipWithError("no frames came out");
  state.counters["voice_frames"] =
      benchmark::Counter(static_cast<double>(voice_frames), benchmark::Counter::kIsRate);
  // Seconds per voice-frame, shown with its SI prefix (n for nanoseconds).
  state.counters["per_voice_frame"] = benchmark::Counter(
      static_cast<double>(voice_frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GusCard32LoopingVoices8Bit(benchmark::State& state) {
  run(state, false, false);
}
void BM_GusCard32LoopingVoices16Bit(benchmark::State& state) {
  run(state, true, false);
}
void BM_GusCard32LoopingVoicesRamping(benchmark::State& state) {
  run(state, false, true);
}
// The same with AVX2, as on a host without AVX-512.
void BM_GusCard32LoopingVoices8BitAvx2(benchmark::State& state) {
  run(state, false, false, MixUnits::AVX2);
}
void BM_GusCard32LoopingVoices16BitAvx2(benchmark::State& state) {
  run(state, true, false, MixUnits::AVX2);
}
void BM_GusCard32LoopingVoicesRampingAvx2(benchmark::State& state) {
  run(state, false, true, MixUnits::AVX2);
}
// The same with plain integer code, as on a host without AVX2.
void BM_GusCard32LoopingVoices8BitScalar(benchmark::State& state) {
  run(state, false, false, MixUnits::PLAIN);
}
void BM_GusCard32LoopingVoices16BitScalar(benchmark::State& state) {
  run(state, true, false, MixUnits::PLAIN);
}
BENCHMARK(BM_GusCard32LoopingVoices8Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GusCard32LoopingVoices8BitAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GusCard32LoopingVoices8BitScalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GusCard32LoopingVoices16BitScalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GusCard32LoopingVoices16BitAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GusCard32LoopingVoices16Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GusCard32LoopingVoicesRampingAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GusCard32LoopingVoicesRamping)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::machine

BENCHMARK_MAIN();
