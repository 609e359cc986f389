/*
 * Builds the machine's devices and wires them to their ports. Each device is handed over to the
 * machine first, and the plain pointer that comes back serves to attach the ports and to set the
 * machine's own pointer. The card's last steps are left to fit_gus_card.
 */
#include "machine/devices.h"

#include <memory>

#include "machine/display.h"
#include "machine/gus_card.h"
#include "machine/machine.h"
#include "machine/pic.h"
#include "machine/pit.h"

namespace tavrel::machine {

void install_pit(Machine& machine) {
  auto* pit = static_cast<Pit*>(
      machine.add_device(std::make_unique<Pit>(machine, InterruptLine(machine.pic(), 0))));
  machine.attach(pit, pit->port_windows());
  machine.pit = pit;
}

void install_display(Machine& machine) {
  auto* display = static_cast<Display*>(machine.add_device(std::make_unique<Display>(machine)));
  machine.attach(display, 0x3DA, 0x3DA);
  machine.display = display;
}

void install_gus_card(Machine& machine, std::unique_ptr<AudioSink> audio) {
  const Config& config = machine.config();
  // With no card fitted, the sink is destroyed on return and machine.gus is not set here.
  if (!config.gus_fitted) return;
  fit_gus_card(machine, std::make_unique<GusCard>(machine, config.gus_port, config.gus_ram_kb,
                                                  std::move(audio)));
}

void install_standard_devices(Machine& machine, std::unique_ptr<AudioSink> audio) {
  // Each device's installer sets the machine's pointer to it and attaches its ports.
  install_pit(machine);
  install_display(machine);
  install_gus_card(machine, std::move(audio));
}

}  // namespace tavrel::machine
