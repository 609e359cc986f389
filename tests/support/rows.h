// Rows of track commands as tests write them, and how they go through the track writer.
#pragma once

#include <cstdint>
#include <vector>

#include "loader/track.h"

namespace tavrel::rows {

struct Command {
  uint8_t opcode;
  uint8_t operand;
  bool has_operand;  // the operand is written after the opcode
};
inline Command note(uint8_t n) {
  return {TRACK_NOTE, n, true};
}
inline Command ins(uint8_t i) {
  return {TRACK_INSTRUMENT, i, true};
}
inline Command fx(uint8_t effect, uint8_t p) {
  return {static_cast<uint8_t>(TRACK_EFFECT_BASE + effect), p, true};
}
// An opcode with its operand when the player knows the opcode to take one.
inline Command op(uint8_t opcode, uint8_t p) {
  return {opcode, p, track_known_operands(opcode) != 0};
}
// An opcode byte alone, as a file may hold one the player reads without an operand.
inline Command raw(uint8_t opcode) {
  return {opcode, 0, false};
}

using Row = std::vector<Command>;
using Track = std::vector<Row>;  // row 0 first; rows left out are empty

// Writes `row_count` rows (those past the end of `rows` empty) and finishes the track, in
// the track writer's buffer.
inline TrackStream* write_track(const Track& rows, uint16_t row_count) {
  track_writer_reset();
  for (uint16_t r = 0; r < row_count; ++r) {
    if (r < rows.size()) {
      for (const Command& c : rows[r]) {
        track_write_byte(c.opcode);
        if (c.has_operand) track_write_byte(c.operand);
      }
    }
    track_end_row();
  }
  return track_finish();
}

}  // namespace tavrel::rows
