// What a loader's tracks say, row by row, for the loaders' tests.
#pragma once

#include <cstdint>
#include <vector>

#include "loader/track.h"

namespace tavrel::track_rows {

// One command of a row: the opcode and its operand bytes.
using Command = std::vector<uint8_t>;

// The commands of one row of a track, as the player's reader walks them.
inline std::vector<Command> row_commands(const TrackStream* track, uint16_t row) {
  std::vector<Command> commands;
  const TrackStream* entry = track_find_row(track, row);
  if (!entry) return commands;
  track_set_row(entry);
  for (uint8_t opcode = track_get_byte(); opcode != TRACK_END; opcode = track_get_byte()) {
    Command command = {opcode};
    // Every opcode this player knows carries one operand.
    for (uint16_t i = 0; i < track_known_operands(opcode); ++i) command.push_back(track_get_byte());
    commands.push_back(command);
  }
  return commands;
}

}  // namespace tavrel::track_rows
