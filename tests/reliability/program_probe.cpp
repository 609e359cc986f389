// The test player as app/main.cpp starts it, on a machine that reports at its switch-off
// how the program left the interval timer (tests/reliability/shutdown_probe.h).
#include <cstdio>
#include <string>

#include "app/program.h"
#include "machine/machine.h"
#include "tests/reliability/shutdown_probe.h"

int main() {
  tavrel::machine::Config config;
  std::string error;
  if (!tavrel::machine::config_from_environment(config, error)) {
    std::fprintf(stderr, "tavrel: %s\n", error.c_str());
    return 1;
  }
  static tavrel::machine::Machine machine{config};
  tavrel::machine::set_current(&machine);
  tavrel::reliability::watch_shutdown(machine);
  tavrel::program_main();
}
