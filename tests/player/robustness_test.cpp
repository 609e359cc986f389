// Modules with every header field, table entry and track byte drawn at random, as a broken
// or hostile file could give them: the player stays inside its tables (the sanitizer build
// checks every access and every integer operation) and renders the same twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/player/song.h"

namespace tavrel {
namespace {

// Builds one module from a seed and owns the arrays its pointers lead to: the object must outlive
// the playing, and a copy's module would still point into the first object's vectors. The seed
// fixes the sequence of draws, so adding or reordering a pick changes the modules of the existing
// seeds.
class RandomModule {
 public:
  explicit RandomModule(uint32_t seed) : random_(seed) {
    Module& m = module;
    m.num_channels = static_cast<uint8_t>(pick(1, 40));
    m.num_patterns = static_cast<uint16_t>(pick(1, 6));
    m.initial_speed = static_cast<uint8_t>(pick(0, 8));
    // Zero about half the time; render checks that the player's tempo still never reads 0.
    m.initial_tempo = static_cast<uint8_t>(pick(0, 1) ? pick(0, 255) : 0);
    m.flags = static_cast<uint8_t>(pick(0, 3));
    m.num_positions = static_cast<uint16_t>(pick(0, 300));
    // Reaches past the last pattern: with 4 patterns the entries run from 0 to 6.
    for (uint8_t& p : m.positions) p = static_cast<uint8_t>(pick(0, m.num_patterns + 2));
    for (uint8_t& p : m.panning) p = static_cast<uint8_t>(pick(0, 255));

    // Set before the tracks are drawn, since random_track reads it to choose instrument numbers.
    m.num_instruments = static_cast<uint16_t>(pick(0, 5));
    for (int t = 0; t < 24; ++t) tracks_.push_back(random_track());
    m.num_tracks = static_cast<uint16_t>(tracks_.size());
    for (uint16_t p = 0; p < m.num_patterns; ++p) {
      // One pattern in five has no rows at all.
      rows_.push_back(static_cast<uint16_t>(pick(0, 4) ? pick(1, 70) : 0));
      for (uint8_t c = 0; c < m.num_channels; ++c) {
        // One entry per channel, pattern after pattern. With 24 tracks the numbers go up to 26, so
        // some lie beyond the table.
        tracks_of_patterns_.push_back(static_cast<uint16_t>(pick(0, m.num_tracks + 2)));
      }
    }
    // Taken only once the vectors are full, since a later push_back could move their storage.
    m.pattern_rows = rows_.data();
    m.pattern_tracks = tracks_of_patterns_.data();
    m.tracks = tracks_.data();

    instruments_.resize(m.num_instruments);
    samples_.resize(m.num_instruments);
    for (size_t i = 0; i < instruments_.size(); ++i) {
      Instrument& in = instruments_[i];
      in.num_samples = static_cast<uint8_t>(pick(0, 3));
      // Drawn without regard to num_samples, so a note may ask for a sample the instrument lacks.
      for (uint8_t& n : in.note_samples) n = static_cast<uint8_t>(pick(0, 4));
      random_envelope(in.volume_envelope);
      random_envelope(in.panning_envelope);
      in.fadeout = static_cast<uint16_t>(pick(0, 65535));
      for (int s = 0; s < in.num_samples; ++s) samples_[i].push_back(random_sample(s));
      in.samples = samples_[i].empty() ? nullptr : samples_[i].data();
    }
    m.instruments = instruments_.empty() ? nullptr : instruments_.data();
  }

  Module module{};

 private:
  // Both ends are included, and low must not exceed high. The standard leaves the distribution's
  // algorithm open, so a seed may give another module under another standard library.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // The track writer is shared state, so one track is finished before the next is begun. Up to 80
  // rows against a pattern's 70: a track may be shorter or longer than the pattern that plays it.
  TrackStream* random_track() {
    track_writer_reset();
    int rows = pick(0, 80);
    for (int r = 0; r < rows; ++r) {
      int commands = pick(0, 4);
      for (int k = 0; k < commands; ++k) {
        // Mostly notes and instruments that exist, then effects with any operand, and now
        // and then an opcode without a meaning.
        int kind = pick(0, 9);
        if (kind < 3) {
          track_write_byte(TRACK_NOTE);
          track_write_byte(static_cast<uint8_t>(pick(0, 9) ? pick(0, 97) : pick(0, 255)));
        } else if (kind < 5) {
          track_write_byte(TRACK_INSTRUMENT);
          track_write_byte(static_cast<uint8_t>(pick(0, module.num_instruments + 1)));
        } else if (kind < 9) {
          track_write_byte(static_cast<uint8_t>(pick(TRACK_EFFECT_BASE, TRACK_PANNING_SLIDE)));
          track_write_byte(static_cast<uint8_t>(pick(0, 255)));
        } else {
          track_write_byte(static_cast<uint8_t>(pick(28, 255)));
        }
      }
      track_end_row();
    }
    return track_finish();
  }

  // The point count, sustain point and loop ends are drawn independently, so the loop may run
  // backwards or name points beyond the count.
  void random_envelope(Envelope& e) {
    e.flags = static_cast<uint8_t>(pick(0, 7));
    e.num_points = static_cast<uint8_t>(pick(0, 1) ? pick(0, 12) : pick(0, 255));
    e.sustain_point = static_cast<uint8_t>(pick(0, 14));
    e.loop_start = static_cast<uint8_t>(pick(0, 1) ? pick(0, 11) : pick(0, 255));
    e.loop_end = static_cast<uint8_t>(pick(0, 1) ? pick(0, 11) : pick(0, 255));
    int16_t position = 0;
    for (EnvelopePoint& p : e.points) {
      // Five steps in six go forward by 0 to 30; the sixth may go back by up to 50, so positions
      // need not rise and can turn negative.
      position = static_cast<int16_t>(position + pick(pick(0, 5) ? 0 : -50, 30));
      p.position = position;
      p.value = static_cast<int16_t>(pick(0, 3) ? pick(0, 256) : pick(-32768, 32767));
    }
  }

  // Length and loop are independent too: a loop may end past the sample or before its own start.
  Sample random_sample(int index) {
    Sample s{};
    s.rate = static_cast<uint16_t>(pick(0, 65535));
    s.transpose = static_cast<int8_t>(pick(-128, 127));
    s.volume = static_cast<uint8_t>(pick(0, 255));
    s.panning = static_cast<uint8_t>(pick(0, 255));
    s.length = static_cast<uint32_t>(pick(0, 200000));
    s.loop_start = static_cast<uint32_t>(pick(0, 200000));
    s.loop_end = static_cast<uint32_t>(pick(0, 300000));
    s.flags = static_cast<uint16_t>(pick(0, 0x7F));
    s.handle = static_cast<int16_t>(index);
    return s;
  }

  std::mt19937 random_;
  std::vector<TrackStream*> tracks_;
  std::vector<uint16_t> rows_;
  std::vector<uint16_t> tracks_of_patterns_;
  std::vector<Instrument> instruments_;
  std::vector<std::vector<Sample>> samples_;
};

// Everything the driver would see, tick after tick, folded into one number.
uint64_t render(const Module& module, int ticks) {
  // Multiplying after each XOR makes the order of the values count, and unsigned overflow wraps by
  // definition.
  uint64_t digest = 1469598103934665603ull;
  auto mix = [&digest](uint64_t v) { digest = (digest ^ v) * 1099511628211ull; };
  // player_start keeps most channel fields from the song before; both renders begin from
  // the same state.
  for (ChannelControl& c : channel_table) c = ChannelControl{};
  for (VoiceState& v : voice_table) v = VoiceState{};
  player_start(&module);
  for (int t = 0; t < ticks; ++t) {
    // Jumps fall on fixed ticks, so both renders make the same ones: forward at 500, 1497 and
    // 2494, back at 700 and 2199.
    if (t % 997 == 500) player_next_position();
    if (t % 1499 == 700) player_prev_position();
    player_tick();
    // EXPECT, because gtest's fatal ASSERT needs a function that returns void.
    EXPECT_LE(channel_count, MAX_CHANNELS);
    EXPECT_NE(player_tempo, 0);
    for (const VoiceState& v : voice_table) {
      mix(v.kick);
      mix(v.start);
      mix(v.frequency);
      mix(v.volume);
      mix(v.panning);
      mix(static_cast<uint16_t>(v.handle));
    }
    // Cleared only after mixing, as a driver would, so that a kick is not counted again on later
    // ticks.
    for (VoiceState& v : voice_table) v.kick = 0;
    mix(static_cast<uint16_t>(player_position));
    mix(player_row);
  }
  return digest;
}

using PlayerRobustness = test::PlayerTest;

// Stops at the first failing seed, which the trace names; that seed alone rebuilds the module.
TEST_F(PlayerRobustness, RandomModulesPlayInsideTheirTablesAndRenderTheSameTwice) {
  player_loop = 1;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    RandomModule random(seed);
    uint64_t first = render(random.module, 3000);
    EXPECT_EQ(render(random.module, 3000), first);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tavrel
