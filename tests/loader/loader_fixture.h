// Helpers for the loader tests: the recording driver and module files in memory (from the
// shared fixtures), the arena's use before and after, and a field-by-field comparison of
// two Modules.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "loader/module.h"
#include "loader/track.h"
#include "machine/machine.h"
#include "tests/support/memory_file.h"
#include "tests/support/recording_driver.h"

namespace tavrel::testing {

// Blocks and paragraphs in use, to prove that a load leaves nothing behind.
struct ArenaUse {
  uint32_t blocks;
  uint32_t paragraphs;
  // Both counts must agree: a small block freed and a larger one left behind would keep the number
  // of blocks the same while the paragraphs differ.
  bool operator==(const ArenaUse& other) const {
    return blocks == other.blocks && paragraphs == other.paragraphs;
  }
};

// Reads the arena of whichever machine is current at the call, so a use before and a use after can
// be compared only while the same machine stays current.
inline ArenaUse arena_use() {
  machine::Arena& arena = machine::current().memory();
  return {arena.blocks_in_use(), arena.paragraphs_in_use()};
}

// GoogleTest finds this operator through the namespace of ArenaUse, so a failed comparison prints
// the two counts instead of the raw bytes of the struct.
inline std::ostream& operator<<(std::ostream& out, const ArenaUse& use) {
  return out << use.blocks << " blocks, " << use.paragraphs << " paragraphs";
}

// The quotes keep a nil pointer apart from real text: nil gives nil, an empty string gives "", and
// the text nil gives "nil". Comparing the results compares contents rather than addresses, and
// neither side is read through a null pointer.
inline std::string text_or_nil(const char* text) {
  return text ? "\"" + std::string(text) + "\"" : "nil";
}

// The caller passes in where the name of the instrument and envelope, since the same field names
// are checked for many envelopes and a failure would not otherwise tell which one it was.
inline void expect_same_envelope(const Envelope& expected, const Envelope& actual,
                                 const std::string& where) {
  EXPECT_EQ(expected.flags, actual.flags) << where;
  EXPECT_EQ(expected.num_points, actual.num_points) << where;
  EXPECT_EQ(expected.sustain_point, actual.sustain_point) << where;
  EXPECT_EQ(expected.loop_start, actual.loop_start) << where;
  EXPECT_EQ(expected.loop_end, actual.loop_end) << where;
  // Compares the whole array, not just the first num_points, so points past the count must match
  // too, and a wrong count cannot take the loop outside the array.
  for (int p = 0; p < ENVELOPE_POINTS; ++p) {
    EXPECT_EQ(expected.points[p].position, actual.points[p].position) << where << " point " << p;
    EXPECT_EQ(expected.points[p].value, actual.points[p].value) << where << " point " << p;
  }
}

// Every field that a file carries; file_position and handle belong to the load, not the song.
inline void expect_same_module(const Module& expected, const Module& actual) {
  // The counts are checked with EXPECT, so one call reports every count that differs before the
  // comparison of the tables is given up further down.
  EXPECT_EQ(expected.num_channels, actual.num_channels);
  EXPECT_EQ(expected.num_positions, actual.num_positions);
  EXPECT_EQ(expected.num_patterns, actual.num_patterns);
  EXPECT_EQ(expected.num_tracks, actual.num_tracks);
  EXPECT_EQ(expected.num_instruments, actual.num_instruments);
  EXPECT_EQ(expected.initial_speed, actual.initial_speed);
  EXPECT_EQ(expected.initial_tempo, actual.initial_tempo);
  // The full array is compared, including the entries past num_positions, so a loader has to leave
  // the unused ones with the same values as well.
  EXPECT_EQ(0, std::memcmp(expected.positions, actual.positions, sizeof expected.positions));
  EXPECT_EQ(0, std::memcmp(expected.panning, actual.panning, sizeof expected.panning));
  EXPECT_EQ(expected.flags, actual.flags);
  EXPECT_EQ(text_or_nil(expected.song_name), text_or_nil(actual.song_name));
  EXPECT_EQ(text_or_nil(expected.module_type), text_or_nil(actual.module_type));
  EXPECT_EQ(text_or_nil(expected.comment), text_or_nil(actual.comment));
  EXPECT_EQ(expected.compat, actual.compat);
  EXPECT_EQ(expected.compat_flags, actual.compat_flags);
  EXPECT_EQ(expected.restart_position, actual.restart_position);
  // Read only in a compatibility mode; a UN04 song has the pipeline's 64.
  if (expected.compat != COMPAT_NONE) {
    EXPECT_EQ(expected.initial_global_volume, actual.initial_global_volume);
  }
  EXPECT_EQ(expected.extended_opcodes, actual.extended_opcodes);
  EXPECT_EQ(0, std::memcmp(expected.extended_operands, actual.extended_operands,
                           sizeof expected.extended_operands));
  // These counts set the bounds of the loops below, which index the tables of both modules. With
  // different counts the loops could run past the end of the smaller table, so the comparison
  // stops here; the failures are already recorded above.
  if (expected.num_instruments != actual.num_instruments ||
      expected.num_patterns != actual.num_patterns || expected.num_tracks != actual.num_tracks ||
      expected.num_channels != actual.num_channels) {
    return;
  }
  // A failed ASSERT returns from this function only, and the calling test goes on. The table is
  // required even when there are no instruments.
  ASSERT_NE(actual.instruments, nullptr);
  for (uint16_t i = 0; i < expected.num_instruments; ++i) {
    const Instrument& e = expected.instruments[i];
    const Instrument& a = actual.instruments[i];
    std::string where = "instrument " + std::to_string(i);
    EXPECT_EQ(e.num_samples, a.num_samples) << where;
    EXPECT_EQ(0, std::memcmp(e.note_samples, a.note_samples, NOTE_COUNT)) << where;
    expect_same_envelope(e.volume_envelope, a.volume_envelope, where + " volume envelope");
    expect_same_envelope(e.panning_envelope, a.panning_envelope, where + " panning envelope");
    EXPECT_EQ(0, std::memcmp(e.reserved, a.reserved, sizeof e.reserved)) << where;
    EXPECT_EQ(e.fadeout, a.fadeout) << where;
    EXPECT_EQ(text_or_nil(e.name), text_or_nil(a.name)) << where;
    EXPECT_EQ(e.vibrato_type, a.vibrato_type) << where;
    EXPECT_EQ(e.vibrato_sweep, a.vibrato_sweep) << where;
    EXPECT_EQ(e.vibrato_depth, a.vibrato_depth) << where;
    EXPECT_EQ(e.vibrato_rate, a.vibrato_rate) << where;
    // Sample tables of different sizes are not compared entry by entry. The mismatch was reported
    // above, and the next instrument is still checked.
    if (e.num_samples != a.num_samples) continue;
    // Only the presence of the table is compared, since the addresses of two loads have no reason
    // to agree. If the actual table is nil, the loop below does not run.
    EXPECT_EQ(e.samples == nullptr, a.samples == nullptr) << where;
    for (uint8_t s = 0; s < e.num_samples && a.samples; ++s) {
      const Sample& es = e.samples[s];
      const Sample& as = a.samples[s];
      std::string at = where + " sample " + std::to_string(s);
      EXPECT_EQ(es.rate, as.rate) << at;
      EXPECT_EQ(es.transpose, as.transpose) << at;
      EXPECT_EQ(es.volume, as.volume) << at;
      EXPECT_EQ(es.panning, as.panning) << at;
      EXPECT_EQ(es.length, as.length) << at;
      EXPECT_EQ(es.loop_start, as.loop_start) << at;
      EXPECT_EQ(es.loop_end, as.loop_end) << at;
      EXPECT_EQ(es.flags, as.flags) << at;
      EXPECT_EQ(text_or_nil(es.name), text_or_nil(as.name)) << at;
    }
  }
  // One entry for each channel of each pattern: 3 patterns of 5 channels give 15.
  uint32_t entries = static_cast<uint32_t>(expected.num_patterns) * expected.num_channels;
  for (uint16_t p = 0; p < expected.num_patterns; ++p) {
    EXPECT_EQ(expected.pattern_rows[p], actual.pattern_rows[p]) << "pattern " << p;
  }
  for (uint32_t e = 0; e < entries; ++e) {
    EXPECT_EQ(expected.pattern_tracks[e], actual.pattern_tracks[e]) << "pattern entry " << e;
  }
  for (uint16_t t = 0; t < expected.num_tracks; ++t) {
    // The length is worked out from the stream itself, so the pointer has to be checked before the
    // actual track is measured, and both lengths have to agree before the bytes are compared.
    // Otherwise the comparison could read past the end of the shorter track.
    uint16_t length = track_length(expected.tracks[t]);
    ASSERT_NE(actual.tracks[t], nullptr) << "track " << t;
    ASSERT_EQ(length, track_length(actual.tracks[t])) << "track " << t;
    EXPECT_EQ(0, std::memcmp(expected.tracks[t], actual.tracks[t], length)) << "track " << t;
  }
}

}  // namespace tavrel::testing
