// The test player: loads "testmod.uni" from the current directory, plays it from the
// timer interrupt until a key is pressed, and shuts down in reverse order. Any failure
// ends in one "Tavrel error: " line; the exit code is always 0.
#include <cstdio>
#include <string>

#include "app/program.h"
#include "machine/machine.h"

int main() {
  // Power on: the machine takes its setup from the environment before DOS starts the
  // program.
  tavrel::machine::Config config;
  std::string error;
  if (!tavrel::machine::config_from_environment(config, error)) {
    std::fprintf(stderr, "tavrel: %s\n", error.c_str());
    return 1;
  }
  static tavrel::machine::Machine machine{config};
  // A device that cannot be set up (the card's audio file cannot be written) is a bad
  // setting like any other.
  if (!machine.setup_error().empty()) {
    std::fprintf(stderr, "tavrel: %s\n", machine.setup_error().c_str());
    return 1;
  }
  tavrel::machine::set_current(&machine);
  tavrel::program_main();
}
