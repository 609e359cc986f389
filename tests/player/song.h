// Small modules for the player's tests, built in code: tracks come from the track writer,
// everything else is filled in directly. A Song keeps the tables that its Module points at.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/voice.h"
#include "loader/track.h"
#include "machine/machine.h"
#include "player/player.h"
#include "tests/support/rows.h"

namespace tavrel::test {

// Command, Row, Track and the command makers.
using namespace rows;

inline TrackStream* make_track(const Track& rows, uint16_t row_count) {
  return rows::write_track(rows, row_count);
}

inline Sample make_sample(int16_t handle, uint32_t length = 10000, uint8_t volume = 64,
                          uint16_t rate = 8363) {
  Sample s{};
  s.rate = rate;
  s.volume = volume;
  s.panning = 128;
  s.length = length;
  s.loop_start = 0;
  s.loop_end = length;
  s.handle = handle;
  return s;
}

class Song {
 public:
  explicit Song(uint8_t channels, uint8_t speed = 6, uint8_t tempo = 125) {
    module.num_channels = channels;
    module.initial_speed = speed;
    module.initial_tempo = tempo;
    for (int c = 0; c < MAX_CHANNELS; ++c) module.panning[c] = static_cast<uint8_t>(c * 8);
  }

  // One track per channel (channels left out get empty tracks); returns the pattern number.
  // The tracks have `track_rows` rows when that is more than the pattern's.
  uint16_t add_pattern(uint16_t rows, const std::vector<Track>& channel_tracks,
                       uint16_t track_rows = 0) {
    uint16_t pattern = static_cast<uint16_t>(pattern_rows_.size());
    pattern_rows_.push_back(rows);
    for (uint8_t c = 0; c < module.num_channels; ++c) {
      Track empty;
      tracks_.push_back(make_track(c < channel_tracks.size() ? channel_tracks[c] : empty,
                                   track_rows > rows ? track_rows : rows));
      pattern_tracks_.push_back(static_cast<uint16_t>(tracks_.size() - 1));
    }
    return pattern;
  }

  // An instrument whose every note plays its first sample.
  Instrument& add_instrument(const std::vector<Sample>& samples) {
    samples_.push_back(samples);
    instruments_.push_back(Instrument{});
    Instrument& i = instruments_.back();
    i.num_samples = static_cast<uint8_t>(samples.size());
    return i;
  }

  void set_positions(const std::vector<uint8_t>& positions) {
    for (size_t p = 0; p < positions.size(); ++p) module.positions[p] = positions[p];
    module.num_positions = static_cast<uint16_t>(positions.size());
  }

  // Points the Module at the tables; call after the last add_*.
  Module* finish() {
    for (size_t i = 0; i < instruments_.size(); ++i) {
      instruments_[i].samples = samples_[i].empty() ? nullptr : samples_[i].data();
    }
    module.num_patterns = static_cast<uint16_t>(pattern_rows_.size());
    module.num_tracks = static_cast<uint16_t>(tracks_.size());
    module.num_instruments = static_cast<uint16_t>(instruments_.size());
    module.instruments = instruments_.empty() ? nullptr : instruments_.data();
    module.pattern_tracks = pattern_tracks_.data();
    module.pattern_rows = pattern_rows_.data();
    module.tracks = tracks_.data();
    if (module.num_positions == 0) {
      std::vector<uint8_t> all;
      for (uint16_t p = 0; p < module.num_patterns; ++p) all.push_back(static_cast<uint8_t>(p));
      set_positions(all);
    }
    return &module;
  }

  Instrument& instrument(size_t i) { return instruments_[i]; }
  Sample& sample(size_t i, size_t s) { return samples_[i][s]; }

  Module module{};

 private:
  std::vector<TrackStream*> tracks_;
  std::vector<uint16_t> pattern_tracks_;
  std::vector<uint16_t> pattern_rows_;
  std::vector<Instrument> instruments_;
  std::vector<std::vector<Sample>> samples_;
};

// Starts the song and lets the two ignored start-up ticks pass: the next tick plays row 0.
inline void start(const Module* module) {
  player_start(module);
  player_tick();
  player_tick();
}

// Every case gets a machine (the track writer and the Module tables allocate from its
// memory) and a writer for building tracks.
class PlayerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(track_writer_init()); }
  void TearDown() override { track_writer_cleanup(); }
  machine::Machine machine;
};

}  // namespace tavrel::test
