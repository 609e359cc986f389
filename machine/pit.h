// The 8253/8254 programmable interval timer at ports 0x40-0x43, with the system control
// port 0x61 that holds channel 2's gate. Channel 0's output drives the interrupt line it is
// given (IRQ 0 on the PC).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "machine/machine.h"
#include "machine/pic.h"

namespace tavrel::machine {

class Pit : public Device {
 public:
  // Starts as a PC's BIOS leaves the chip: channel 0 in mode 2 at 65536 (18.2 Hz), channel 1
  // at the refresh rate, channel 2 in mode 3 with its gate off. Channel 0's rising edges
  // are raised on `irq`.
  Pit(Machine& machine, InterruptLine irq);
  ~Pit() override;

  // The counters and control word at 0x40-0x43, the system control port at 0x61.
  std::array<PortWindow, 2> port_windows() const { return {{{0x40, 0x43}, {0x61, 0x61}}}; }

  uint8_t in8(uint16_t port) override;
  void out8(uint16_t port, uint8_t value) override;
  // The next rising edge of channel 0's output.
  uint64_t next_event() const override;
  void advance(uint64_t now) override;

  // --- Inspection, for tests (no port traffic, no virtual time) ----------------------------
  uint8_t mode(int channel) const;
  // The count register as the counter uses it: 1..65536 (a written 0 is 65536).
  uint32_t reload_count(int channel) const;
  // The counting element now, as a read of the port would give it.
  uint16_t current_count(int channel) const;
  bool output(int channel) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Fits the PIT with channel 0 on IRQ 0: its ports; sets machine.pit.
void install_pit(Machine& machine);

}  // namespace tavrel::machine
