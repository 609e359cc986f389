/*
 * Builds the host's console and audio sink, hands both to a new machine, and runs a program on it;
 * a failure travels up as a null pointer plus a message.
 */
#include "hostio/power_on.h"

#include <cstdio>

#include "hostio/audio_sink.h"
#include "hostio/host_console.h"

namespace tavrel::hostio {

std::unique_ptr<machine::Machine> power_on(const Settings& settings, std::string& error) {
  machine::HostSide host;
  // The console comes first: it catches the termination signals from here on.
  host.console = std::make_unique<HostConsole>();
  // Without the card the audio target is never opened, so no file is created and a bad target goes
  // unreported here.
  if (settings.machine.gus_fitted) {
    host.audio = open_audio_sink(settings.audio, error);
    if (!host.audio) return nullptr;
  }
  return std::make_unique<machine::Machine>(settings.machine, std::move(host));
}

int run_dos_program(void (*program)(), void (*prepare)(machine::Machine&)) {
  Settings settings;
  std::string error;
  static std::unique_ptr<machine::Machine> machine;
  // Either step failing leaves the pointer null, so the one check below covers both.
  if (settings_from_environment(settings, error)) machine = power_on(settings, error);
  if (!machine) {
    std::fprintf(stderr, "tavrel: %s\n", error.c_str());
    return 1;
  }
  // Must precede both calls below, so that code in either finds the current machine set.
  machine::set_current(machine.get());
  if (prepare) prepare(*machine);
  program();
  return machine->exit_status(0);
}

}  // namespace tavrel::hostio
