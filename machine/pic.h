// The 8259 programmable interrupt controller at port 0x20, as the PC's BIOS leaves it: IRQ
// lines 0..7 (vectors 8..15) at fixed priority, line 0 the highest, every line unmasked.
#pragma once

#include <array>
#include <cstdint>

#include "machine/machine.h"

namespace tavrel::machine {

class Pic : public Device {
 public:
  // The command port: a read gives the in-service register, a non-specific end of
  // interrupt (0x20) clears the highest-priority in-service bit.
  std::array<PortWindow, 1> port_windows() const { return {{{0x20, 0x20}}}; }
  uint8_t in8(uint16_t port) override;
  void out8(uint16_t port, uint8_t value) override;

  // An edge on a line sets its request bit.
  void raise(int line) { request_ |= static_cast<uint8_t>(1u << line); }
  // A request stands (it may still be held back by a line in service).
  bool requesting() const { return request_ != 0; }
  // The request register, which the machine tests after every port access.
  const uint8_t* requests() const { return &request_; }
  // The CPU's interrupt acknowledge: the highest-priority request moves to in service and
  // its line is the answer; -1 when there is none or a line of the same or higher priority
  // is in service.
  int acknowledge();

  // --- Inspection, for tests ---------------------------------------------------------------
  bool requested(int line) const { return (request_ >> line) & 1; }
  bool in_service(int line) const { return (in_service_ >> line) & 1; }
  uint64_t end_of_interrupt_count() const { return eoi_count_; }
  // How many interrupts each line has had acknowledged since start.
  uint64_t delivered(int line) const { return delivered_[line]; }

 private:
  uint8_t request_ = 0;
  uint8_t in_service_ = 0;
  uint64_t eoi_count_ = 0;
  uint64_t delivered_[8] = {};
};

// A device's output wired to one request line of the interrupt controller.
class InterruptLine {
 public:
  InterruptLine(Pic& pic, int line) : pic_(&pic), line_(line) {}
  void raise() const { pic_->raise(line_); }
  int line() const { return line_; }

 private:
  Pic* pic_;
  int line_;
};

}  // namespace tavrel::machine
