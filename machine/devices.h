#pragma once

namespace tavrel::machine {

class Machine;

// Fits the standard PC's devices as the machine's configuration says: the interval timer,
// the display adapter's status port, and the GUS card.
void install_standard_devices(Machine& machine);

}  // namespace tavrel::machine
