// Any bytes as traffic on the emulated GUS card's ports, with time passing and the output
// captured; fuzz/card_ports.h has the encoding and the rules.
#include <cstddef>
#include <cstdint>

#include "fuzz/card_ports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::fuzzing::card_ports_input(data, size);
  return 0;
}
