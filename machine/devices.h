#pragma once

#include <string>

namespace tavrel::machine {

class Machine;

// Fits the standard PC's devices as the machine's configuration says: the interval timer,
// the display adapter's status port, and the GUS card. False, with `error` saying why in
// one line, when a device cannot be set up; the others are fitted all the same.
bool install_standard_devices(Machine& machine, std::string& error);

// Fits the GUS card when the configuration says so, its output going to the configured
// audio target. False, with `error` saying why, when that target cannot be opened: then no
// card is fitted.
bool install_gus_card(Machine& machine, std::string& error);

}  // namespace tavrel::machine
