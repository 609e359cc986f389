// The player's tick on a busy module: 32 channels, and on every row every channel starts a
// note with an instrument and two effects. Reports the time of one player_tick; the
// aggregate to read is the median over the repetitions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "driver/driver.h"
#include "loader/track.h"
#include "machine/machine.h"
#include "player/player.h"

namespace tavrel {
namespace {

constexpr uint8_t CHANNELS = 32;
constexpr uint16_t ROWS = 64;
constexpr uint16_t PATTERNS = 4;

struct EffectPair {
  uint8_t first_opcode, first_operand, second_opcode, second_operand;
};

// Two effects per channel, a different pair on neighbouring channels: pitch, volume and
// panning work, memories, retriggers.
constexpr EffectPair PAIRS[] = {
    {TRACK_EFFECT_BASE + 0x4, 0x46, TRACK_EFFECT_BASE + 0xA, 0x01},  // vibrato, volume slide
    {TRACK_EFFECT_BASE + 0x3, 0x08, TRACK_EFFECT_BASE + 0x8, 0x80},  // tone portamento, panning
    {TRACK_EFFECT_BASE + 0x0, 0x37, TRACK_PANNING_SLIDE, 0x02},      // arpeggio, panning slide
    {TRACK_EFFECT_BASE + 0x7, 0x34, TRACK_SLIDE_DOWN_FINE, 0x01},    // tremolo, slide
    {TRACK_RETRIGGER_VOLUME, 0x92, TRACK_EFFECT_BASE + 0x1, 0x02},   // retrigger, slide up
    {TRACK_TREMOR, 0x21, TRACK_EFFECT_BASE + 0xE, 0x93},             // tremor, retrigger
    {TRACK_VOLUME_SLIDE_FINE, 0x01, TRACK_EFFECT_BASE + 0x9, 0x01},  // fine slide, offset
    {TRACK_EFFECT_BASE + 0x6, 0x10, TRACK_VOLUME_SLIDE_MEMORY, 0x01},
};

class BusyModule {
 public:
  explicit BusyModule(uint8_t speed) {
    track_writer_init();
    module_.num_channels = CHANNELS;
    module_.initial_speed = speed;
    module_.initial_tempo = 125;
    module_.num_positions = PATTERNS;
    for (uint16_t p = 0; p < PATTERNS; ++p) module_.positions[p] = static_cast<uint8_t>(p);
    for (uint16_t p = 0; p < PATTERNS; ++p) {
      rows_.push_back(ROWS);
      for (uint8_t c = 0; c < CHANNELS; ++c) {
        pattern_tracks_.push_back(static_cast<uint16_t>(tracks_.size()));
        tracks_.push_back(busy_track(p, c));
      }
    }
    track_writer_cleanup();
    // Envelopes on, so that every output pass interpolates both.
    Envelope volume{};
    volume.flags = ENVELOPE_ON | ENVELOPE_LOOP;
    volume.num_points = 3;
    volume.loop_start = 1;
    volume.loop_end = 2;
    volume.points[0] = {0, 256};
    volume.points[1] = {20, 128};
    volume.points[2] = {40, 200};
    Envelope panning = volume;
    panning.points[1].value = 40;
    for (int i = 0; i < 2; ++i) {
      Instrument instrument{};
      instrument.num_samples = 1;
      instrument.volume_envelope = volume;
      instrument.panning_envelope = panning;
      instrument.fadeout = 256;
      instruments_.push_back(instrument);
      Sample s{};
      s.rate = 8363;
      s.volume = 64;
      s.panning = 128;
      s.length = 65536;
      s.loop_end = 65536;
      s.flags = SAMPLE_LOOP | SAMPLE_OWN_PANNING;
      s.handle = static_cast<int16_t>(i);
      samples_.push_back(s);
    }
    for (size_t i = 0; i < instruments_.size(); ++i) instruments_[i].samples = &samples_[i];
    module_.num_instruments = static_cast<uint16_t>(instruments_.size());
    module_.instruments = instruments_.data();
    module_.num_patterns = PATTERNS;
    module_.num_tracks = static_cast<uint16_t>(tracks_.size());
    module_.pattern_rows = rows_.data();
    module_.pattern_tracks = pattern_tracks_.data();
    module_.tracks = tracks_.data();
  }

  const Module* module() const { return &module_; }

 private:
  static TrackStream* busy_track(uint16_t pattern, uint8_t channel) {
    const EffectPair& pair = PAIRS[channel % (sizeof PAIRS / sizeof PAIRS[0])];
    track_writer_reset();
    for (uint16_t r = 0; r < ROWS; ++r) {
      track_write_note(static_cast<uint8_t>(36 + (r * 7 + channel + pattern) % 36));
      track_write_instrument(static_cast<uint8_t>(channel & 1));
      track_write_byte(pair.first_opcode);
      track_write_byte(pair.first_operand);
      track_write_byte(pair.second_opcode);
      track_write_byte(pair.second_operand);
      track_end_row();
    }
    return track_finish();
  }

  Module module_{};
  std::vector<TrackStream*> tracks_;
  std::vector<uint16_t> pattern_tracks_;
  std::vector<uint16_t> rows_;
  std::vector<Instrument> instruments_;
  std::vector<Sample> samples_;
};

// Argument: the speed. At 6 one tick in six begins a row; at 1 every tick does.
void BM_PlayerTick(benchmark::State& state) {
  machine::Machine machine;
  BusyModule busy(static_cast<uint8_t>(state.range(0)));
  player_loop = 1;
  player_start(busy.module());
  player_tick();
  player_tick();
  for (auto _ : state) {
    player_tick();
    benchmark::ClobberMemory();
  }
  if (player_song_ended()) state.SkipWithError("the song ended");
}
BENCHMARK(BM_PlayerTick)
    ->ArgName("speed")
    ->Arg(6)
    ->Arg(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace tavrel

BENCHMARK_MAIN();
