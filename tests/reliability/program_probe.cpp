// The test player as app/main.cpp starts it, on a machine that reports at its switch-off
// how the program left the interval timer (tests/reliability/shutdown_probe.h).
#include "app/program.h"
#include "hostio/power_on.h"
#include "tests/reliability/shutdown_probe.h"

int main() {
  return tavrel::hostio::run_dos_program(&tavrel::program_main,
                                         &tavrel::reliability::watch_shutdown);
}
