// The test player: loads "testmod.uni" from the current directory, plays it from the
// timer interrupt until a key is pressed, and shuts down in reverse order. Any failure
// ends in one "Tavrel error: " line; the exit code is always 0.
//
// Power on: the machine takes its setup from the environment before DOS starts the program.
// The machine's own failures (a bad setting, an audio file it cannot write) are lines of its
// own on standard error and end the process with status 1.
#include "app/program.h"
#include "hostio/power_on.h"

int main() {
  return tavrel::hostio::run_dos_program(&tavrel::program_main);
}
