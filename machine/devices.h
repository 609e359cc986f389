#pragma once

namespace tavrel::machine {

class Machine;

// Fits the standard PC's devices as the machine's configuration says: the interval timer,
// the display adapter's status port, and the GUS card.
void install_standard_devices(Machine& machine);

// Fits the GUS card when the configuration says so, its output going to the configured
// audio target.
void install_gus_card(Machine& machine);

}  // namespace tavrel::machine
