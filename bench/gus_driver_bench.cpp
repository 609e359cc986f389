// The GUS driver's update on the emulated card: 32 voices, every one of them with a new
// pitch, volume and panning at each update (the volume ramps towards it), and in the second
// form every voice started afresh as well. Reports the time of one gus_update, port traffic
// and the card's own work included; the aggregate to read is the median.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "driver/driver.h"
#include "driver/sample_flags.h"
#include "driver/voice.h"
#include "gus/gus_driver.h"
#include "gus/gus_memory.h"
#include "machine/gus_card.h"
#include "machine/machine.h"

namespace tavrel {
namespace {

constexpr uint8_t VOICES = 32;

void run(benchmark::State& state, bool kick_all) {
  machine::Config config;
  config.environment = {"ULTRASND=220,1,1,5,5"};
  machine::Machine machine{config};
  // The card mixes what it renders for someone who takes it.
  std::vector<int16_t> capture;
  capture.reserve(1 << 16);
  machine.gus->set_capture(&capture);
  register_driver(&gus_driver_info);
  if (!driver_init()) {
    state.SkipWithError("no GUS");
    return;
  }
  voice_count = VOICES;
  driver_play_start();
  // A looping 8-bit sample of 60000 frames at DRAM 0x1000, as an upload would leave it.
  gus_sample_address[0] = 0x1000;
  gus_sample_size[0] = 60032;
  for (uint8_t v = 0; v < VOICES; ++v) {
    voice_play(v, 0, 0, 60000, 1000, 60000, SAMPLE_LOOP | SAMPLE_SIGNED);
    voice_set_frequency(v, 8363u + 300u * v);
    voice_set_volume(v, 48);
  }
  gus_update();
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    for (uint8_t v = 0; v < VOICES; ++v) {
      // Pitch, volume and panning all move each time: a vibrato, a slide, a sweep.
      voice_set_frequency(v, 8363u + 300u * v + (n * 37u + v * 11u) % 400u);
      voice_set_volume(v, static_cast<uint8_t>(16 + (n * 5u + v * 3u) % 48u));
      voice_set_panning(v, static_cast<int32_t>((n * 9u + v * 40u) % 256u));
      if (kick_all)
        voice_play(v, 0, (n * 97u) % 50000u, 60000, 1000, 60000, SAMPLE_LOOP | SAMPLE_SIGNED);
    }
    gus_update();
    if (capture.size() > (1u << 15)) capture.clear();
  }
  driver_play_stop();
  driver_exit();
}

void BM_GusUpdate32VoicesLevels(benchmark::State& state) {
  run(state, false);
}
void BM_GusUpdate32VoicesAllKicked(benchmark::State& state) {
  run(state, true);
}
BENCHMARK(BM_GusUpdate32VoicesLevels)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GusUpdate32VoicesAllKicked)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel

BENCHMARK_MAIN();
