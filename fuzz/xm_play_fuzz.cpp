// Any bytes as an XM file, loaded, played and freed through the silent driver and twice
// through the GUS driver on the emulated card; fuzz/play_harness.h has the rules.
#include <cstddef>
#include <cstdint>

#include "fuzz/play_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::fuzzing::play_input(tavrel::fuzzing::XM_PLAY, data, size);
  return 0;
}
