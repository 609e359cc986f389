// For the shutdown tests' builds of the two players: a device that, when its machine is
// switched off (after the program's own shutdown has run), writes one line on standard
// error with the state the program left the interval timer in, as timer_remove must leave
// it: channel 0 in mode 2 counting 65536, and interrupt 8 back with the BIOS.
//
//   shutdown: PIT channel 0 mode 2 count 65536, interrupt 8 BIOS
#pragma once

#include <cstdio>
#include <memory>

#include "machine/machine.h"
#include "machine/pit.h"

namespace tavrel::reliability {

class ShutdownProbe : public machine::Device {
 public:
  explicit ShutdownProbe(machine::Machine& machine) : machine_(machine) {}
  void shutdown() override {
    const bool bios = machine_.vector(8) == &machine::Machine::bios_timer_handler;
    std::fprintf(stderr, "shutdown: PIT channel 0 mode %u count %u, interrupt 8 %s\n",
                 static_cast<unsigned>(machine_.pit->mode(0)),
                 static_cast<unsigned>(machine_.pit->reload_count(0)), bios ? "BIOS" : "hooked");
    std::fflush(stderr);
  }

 private:
  machine::Machine& machine_;
};

inline void watch_shutdown(machine::Machine& machine) {
  machine.add_device(std::make_unique<ShutdownProbe>(machine));
}

}  // namespace tavrel::reliability
