#include "machine/display.h"

#include <algorithm>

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

// The status changes only where a line starts and where a line's shown dots end: from
// each such point to the next it stays. Those points are walked until one changes what
// `mask` keeps, a frame at most (the status repeats with the frame). Where the blanking bit
// is not kept, or stays set (the lines below the shown ones), only the retrace's first and
// last lines can change the status, and the walk goes straight to the next of them.
uint64_t Display::reads_unchanged_until(uint16_t port, uint8_t mask, uint64_t tick) const {
  (void)port;
  const uint8_t seen = status_at(tick) & mask;
  // The tick, within the frame, at which the dot at `scaled` (in units of 1/FRAME_TICKS of
  // a line) is first reached.
  auto first_tick = [](uint64_t scaled) { return (scaled + LINES - 1) / LINES; };
  const uint64_t frame = tick - tick % FRAME_TICKS;
  uint64_t at = tick % FRAME_TICKS;
  for (uint64_t walked = 0; walked <= FRAME_TICKS;) {
    const uint64_t line = at * LINES / FRAME_TICKS;
    const uint64_t in_frame = line % LINES;
    uint64_t next;
    if (!(mask & 0x01) || in_frame >= SHOWN_LINES) {
      // The next line, counted from this frame's first, that starts or ends the retrace,
      // or (with the blanking bit kept) starts the next frame's shown lines.
      constexpr uint64_t RETRACE_END = RETRACE_FIRST_LINE + RETRACE_LINES;
      uint64_t edge = in_frame < RETRACE_FIRST_LINE ? RETRACE_FIRST_LINE
                      : in_frame < RETRACE_END      ? RETRACE_END
                      : (mask & 0x01)               ? LINES
                                                    : LINES + RETRACE_FIRST_LINE;
      next = first_tick((line - in_frame + edge) * FRAME_TICKS);
    } else {
      // The end of the line's shown dots: dot 640 is at SHOWN_DOTS / DOTS of the line.
      const uint64_t shown_end =
          first_tick(line * FRAME_TICKS + (SHOWN_DOTS * FRAME_TICKS + DOTS - 1) / DOTS);
      const uint64_t next_line = first_tick((line + 1) * FRAME_TICKS);
      next = shown_end > at ? std::min(shown_end, next_line) : next_line;
    }
    walked += next - at;
    at = next;
    if ((status_at(frame + at) & mask) != seen) return frame + at - 1;
  }
  return tick;
}

uint8_t Display::in8(uint16_t port) {
  (void)port;
  return status_at(machine_.now());
}

}  // namespace tavrel::machine
