#include "machine/devices.h"

#include <memory>
#include <string>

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

bool install_gus_card(Machine& machine, std::string& error) {
  const Config& config = machine.config();
  if (!config.gus_fitted) return true;
  std::unique_ptr<AudioSink> sink = open_audio_sink(config.audio, error);
  if (!sink) return false;
  fit_gus_card(machine, std::make_unique<GusCard>(machine, config.gus_port, config.gus_ram_kb,
                                                  std::move(sink)));
  return true;
}

bool install_standard_devices(Machine& machine, std::string& error) {
  // Each device's installer sets the machine's pointer to it and attaches its ports.
  install_pit(machine);
  install_display(machine);
  return install_gus_card(machine, error);
}

}  // namespace tavrel::machine
