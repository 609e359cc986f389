#include "machine/display.h"

namespace tavrel::machine {

uint8_t Display::status_at(uint64_t time) {
  // Position in the frame in units of 1/FRAME_TICKS of a line: a line is FRAME_TICKS /
  // LINES ticks long (about 37.96), which is not a whole number.
  uint64_t scaled = (time % FRAME_TICKS) * LINES;
  uint32_t line = static_cast<uint32_t>(scaled / FRAME_TICKS);
  uint32_t dot = static_cast<uint32_t>((scaled % FRAME_TICKS) * DOTS / FRAME_TICKS);
  uint8_t status = 0;
  if (dot >= SHOWN_DOTS || line >= SHOWN_LINES) status |= 0x01;
  if (line >= RETRACE_FIRST_LINE && line < RETRACE_FIRST_LINE + RETRACE_LINES) status |= 0x08;
  return status;
}

uint8_t Display::in8(uint16_t port) {
  (void)port;
  return status_at(machine_.now());
}

}  // namespace tavrel::machine
