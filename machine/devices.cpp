#include "machine/devices.h"

#include "machine/machine.h"

namespace tavrel::machine {

void install_standard_devices(Machine& machine) {
  // Each device's installer sets the machine's pointer to it and attaches its ports.
  (void)machine;
}

}  // namespace tavrel::machine
