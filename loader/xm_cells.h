// How a cell of an XM pattern becomes the player's opcodes: the note and instrument, the
// volume column, which FastTracker 2 runs before the effect column, and the effect.
#pragma once

#include <cstdint>

namespace tavrel {

struct XmCell {
  uint8_t note;        // 1..96 from C of octave 0, 97 the key off, 0 none
  uint8_t instrument;  // from 1, 0 none
  uint8_t volume;      // the volume column, 0x10 up
  uint8_t effect;
  uint8_t parameter;
};

// Writes the cell's commands into the track writer's row.
void xm_write_cell(const XmCell& cell);

}  // namespace tavrel
