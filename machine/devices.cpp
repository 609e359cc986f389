#include "machine/devices.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "machine/display.h"
#include "machine/gus_card.h"
#include "machine/machine.h"
#include "machine/pit.h"

namespace tavrel::machine {

void install_pit(Machine& machine) {
  auto* pit = static_cast<Pit*>(machine.add_device(std::make_unique<Pit>(machine)));
  machine.attach(pit, 0x40, 0x43);
  machine.attach(pit, 0x61, 0x61);
  machine.pit = pit;
}

void install_display(Machine& machine) {
  auto* display = static_cast<Display*>(machine.add_device(std::make_unique<Display>(machine)));
  machine.attach(display, 0x3DA, 0x3DA);
  machine.display = display;
}

void install_gus_card(Machine& machine) {
  const Config& config = machine.config();
  if (!config.gus_fitted) return;
  std::string error;
  std::unique_ptr<AudioSink> sink = open_audio_sink(config.audio, error);
  if (!sink) {
    // A file that cannot be written is a bad setting: say so and stop, as for any other.
    std::fprintf(stderr, "tavrel: %s\n", error.c_str());
    std::exit(1);
  }
  auto card =
      std::make_unique<GusCard>(machine, config.gus_port, config.gus_ram_kb, std::move(sink));
  auto* gus = static_cast<GusCard*>(machine.add_device(std::move(card)));
  machine.attach(gus, config.gus_port, static_cast<uint16_t>(config.gus_port + 0x00F));
  machine.attach(gus, static_cast<uint16_t>(config.gus_port + 0x100),
                 static_cast<uint16_t>(config.gus_port + 0x10F));
  machine.gus = gus;
}

void install_standard_devices(Machine& machine) {
  // Each device's installer sets the machine's pointer to it and attaches its ports.
  install_pit(machine);
  install_display(machine);
  install_gus_card(machine);
}

}  // namespace tavrel::machine
