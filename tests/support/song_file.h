// Small UNI songs for the host library's, tavrel-play's and the hostile songs' tests: rows of
// commands per channel, instruments with their samples (by default one looping square
// wave), the tracks folded by the track writer on a machine of their own and the file made
// by the UNI writer.
#pragma once

#include <cstdint>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "loader/module.h"
#include "loader/track.h"
#include "loader/uni_writer.h"
#include "machine/machine.h"
#include "tests/support/rows.h"

namespace tavrel::testing {

// Command, Row, Track and the command makers.
using namespace rows;

// Note 48 on instrument 0.
inline std::vector<Command> hit() {
  return {note(48), ins(0)};
}

struct SongSample {
  Sample sample;
  std::vector<uint8_t> data;  // as the file stores it
};

struct SongInstrument {
  Instrument instrument{};
  std::vector<SongSample> samples;
};

// A looping square wave of `length` signed 8-bit frames, 32 high and 32 low: loud at any
// pitch.
inline SongSample square(uint32_t length = 64) {
  SongSample s;
  s.sample = Sample{};
  s.sample.rate = 8363;
  s.sample.volume = 64;
  s.sample.panning = 128;
  s.sample.length = length;
  s.sample.loop_end = length;
  s.sample.flags = SAMPLE_SIGNED | SAMPLE_LOOP;
  s.sample.handle = -1;
  for (uint32_t i = 0; i < length; ++i) s.data.push_back(i % 64 < 32 ? 0x60 : 0xA0);
  return s;
}

inline SongInstrument plain_instrument(SongSample sample = square()) {
  SongInstrument i;
  i.samples.push_back(sample);
  return i;
}

struct SongPlan {
  uint8_t channels = 2;
  uint8_t speed = 6;
  uint8_t tempo = 125;
  uint16_t rows = 16;  // every pattern's row count
  // patterns[p][channel]: the channels left out have empty tracks.
  std::vector<std::vector<Track>> patterns;
  std::vector<uint8_t> positions;  // empty: every pattern once, in order
  std::string name = "Host test song";
  std::string type = "Tavrel test";
  std::string comment;
  uint8_t flags = 0;
  std::vector<SongInstrument> instruments = {plain_instrument()};
};

inline std::vector<uint8_t> encode_track(const Track& rows, uint16_t row_count) {
  TrackStream* track = rows::write_track(rows, row_count);
  return std::vector<uint8_t>(track, track + track_length(track));
}

// The UNI file of a song; empty when the writer refuses it.
inline std::vector<uint8_t> song_bytes(const SongPlan& plan, std::string& error) {
  // The track writer takes its memory from DOS: a machine of its own, for the while.
  machine::Machine* previous = machine::has_current() ? &machine::current() : nullptr;
  machine::Config config;
  config.gus_fitted = false;
  config.memory_kb = 4096;
  machine::Machine machine(config);
  machine::set_current(&machine);
  track_writer_init();

  Module m{};
  m.num_channels = plan.channels;
  m.initial_speed = plan.speed;
  m.initial_tempo = plan.tempo;
  m.flags = plan.flags;
  for (int c = 0; c < MAX_CHANNELS; ++c) m.panning[c] = (c & 1) ? 192 : 64;
  std::vector<std::vector<uint8_t>> tracks;
  std::vector<uint16_t> pattern_tracks, pattern_rows;
  for (const auto& pattern : plan.patterns) {
    pattern_rows.push_back(plan.rows);
    for (uint8_t c = 0; c < plan.channels; ++c) {
      tracks.push_back(encode_track(c < pattern.size() ? pattern[c] : Track{}, plan.rows));
      pattern_tracks.push_back(static_cast<uint16_t>(tracks.size() - 1));
    }
  }
  track_writer_cleanup();
  machine::set_current(previous);

  std::vector<TrackStream*> track_pointers;
  for (auto& t : tracks) track_pointers.push_back(t.data());
  std::vector<uint8_t> positions = plan.positions;
  if (positions.empty()) {
    for (size_t p = 0; p < plan.patterns.size(); ++p) positions.push_back(static_cast<uint8_t>(p));
  }
  for (size_t p = 0; p < positions.size(); ++p) m.positions[p] = positions[p];
  m.num_positions = static_cast<uint16_t>(positions.size());
  m.num_patterns = static_cast<uint16_t>(pattern_rows.size());
  m.num_tracks = static_cast<uint16_t>(tracks.size());
  m.pattern_rows = pattern_rows.data();
  m.pattern_tracks = pattern_tracks.data();
  m.tracks = track_pointers.data();
  std::list<std::string> texts = {plan.name, plan.type, plan.comment};
  auto text = [](std::string& s) { return s.empty() ? nullptr : s.data(); };
  auto it = texts.begin();
  m.song_name = text(*it++);
  m.module_type = text(*it++);
  m.comment = text(*it++);

  std::vector<Instrument> instruments;
  std::vector<std::vector<Sample>> samples;
  std::vector<std::vector<uint8_t>> data;
  for (const SongInstrument& si : plan.instruments) {
    instruments.push_back(si.instrument);
    samples.emplace_back();
    for (const SongSample& s : si.samples) {
      samples.back().push_back(s.sample);
      data.push_back(s.data);
    }
  }
  for (size_t i = 0; i < instruments.size(); ++i) {
    instruments[i].num_samples = static_cast<uint8_t>(samples[i].size());
    instruments[i].samples = samples[i].empty() ? nullptr : samples[i].data();
  }
  m.num_instruments = static_cast<uint16_t>(instruments.size());
  m.instruments = instruments.data();

  std::vector<uint8_t> file;
  if (!uni_write(m, data, file, error)) file.clear();
  return file;
}

inline bool write_song(const SongPlan& plan, const std::string& path) {
  std::string error;
  std::vector<uint8_t> bytes = song_bytes(plan, error);
  if (bytes.empty()) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Two patterns of 16 rows at speed 6, tempo 125, a note at the start of each: 32 rows,
// 192 ticks of song after the start-up. With `jump_back`, the last row of the second
// pattern jumps to position 0 (B00): the song loops for ever.
inline SongPlan two_pattern_song(bool jump_back) {
  SongPlan plan;
  Track first = {hit()};
  Track second = {hit()};
  if (jump_back) {
    second.resize(16);
    second[15] = {fx(0xB, 0)};
  }
  plan.patterns = {{first, first}, {second}};
  return plan;
}

// Three tunes in one song, as game music keeps them; 16-row patterns at speed 6 with a note
// on each of four channels at their start. Position 0 jumps at once (B02 on its first row)
// to position 2, which plays on into position 3, whose jump past the last position (B05)
// ends the song: the first tune, 198 ticks. Positions 1 and 4 each loop on themselves (B01, B04 on
// the last row) and nothing else reaches them: a tune each, 96 ticks a pass.
inline SongPlan three_tune_song() {
  SongPlan plan;
  plan.channels = 4;
  plan.name = "Three tunes";
  auto pattern = [](Row first, Row last) {
    std::vector<Track> tracks(4, Track{hit()});
    tracks[0].resize(16);
    tracks[0][0].insert(tracks[0][0].end(), first.begin(), first.end());
    tracks[0][15] = last;
    return tracks;
  };
  plan.patterns = {pattern({fx(0xB, 2)}, {}), pattern({}, {fx(0xB, 1)}), pattern({}, {}),
                   pattern({}, {fx(0xB, 5)}), pattern({}, {fx(0xB, 4)})};
  return plan;
}

}  // namespace tavrel::testing
