// The colour display adapter's input status register (port 0x3DA) in a 70 Hz mode: the
// beam's position follows from the clock, so the blanking and retrace bits do too.
#pragma once

#include <cstdint>

#include "machine/machine.h"

namespace tavrel::machine {

class Display : public Device {
 public:
  // VGA's 400-line 70 Hz timing: 449 scan lines of 800 dots, 400 lines of 640 dots shown,
  // vertical retrace over lines 412 and 413. One frame lasts 17045 PIT ticks; the frame
  // that starts at tick 0 begins with line 0's first dot.
  static constexpr uint32_t FRAME_TICKS = 17045;
  static constexpr uint32_t LINES = 449;
  static constexpr uint32_t DOTS = 800;
  static constexpr uint32_t SHOWN_LINES = 400;
  static constexpr uint32_t SHOWN_DOTS = 640;
  static constexpr uint32_t RETRACE_FIRST_LINE = 412;
  static constexpr uint32_t RETRACE_LINES = 2;

  explicit Display(Machine& machine) : machine_(machine) {}
  // Bit 0: the display is blanked (outside the shown dots of a shown line); bit 3: the
  // vertical retrace runs. The other bits read 0.
  uint8_t in8(uint16_t port) override;
  uint64_t reads_unchanged_until(uint16_t port, uint8_t mask, uint64_t tick) const override;
  // The status the port gives at tick `time`, for tests (no port traffic).
  static uint8_t status_at(uint64_t time);

 private:
  Machine& machine_;
};

// Fits the display adapter's status port 0x3DA; sets machine.display.
void install_display(Machine& machine);

}  // namespace tavrel::machine
