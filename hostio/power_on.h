// The emulated PC switched on for a program on this host: its console the terminal, the
// card's output opened where the settings say.
#pragma once

#include <memory>
#include <string>

#include "hostio/settings.h"
#include "machine/machine.h"

namespace tavrel::hostio {

// A machine as `settings` set it up. nullptr with `error` set when the card's output cannot
// be opened (a file that cannot be created): a bad setting, which the program reports.
std::unique_ptr<machine::Machine> power_on(const Settings& settings, std::string& error);

// A DOS program's start, as the test player's main() makes it: the machine set up from the
// environment and made the current one, `prepare` (when given) shown it, then `program` run.
// A bad setting is one line on standard error and exit status 1, before anything runs. The
// machine stays for the rest of the process, so that a program that ends with exit() still
// finds it as its last output goes.
int run_dos_program(void (*program)(), void (*prepare)(machine::Machine&) = nullptr);

}  // namespace tavrel::hostio
