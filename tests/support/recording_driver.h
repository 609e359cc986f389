// A driver that records what the loaders hand it: each sample's place in the file, its
// length, loop and flags, and its bytes, read from the file as a driver that stores
// samples reads them; and each sample it is told to let go. Its state is global, as a
// driver's is; every test runs in a process of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "driver/driver.h"

namespace tavrel::testing {

struct RecordedLoad {
  int64_t file_position;
  uint32_t length;
  uint32_t loop_start;
  uint32_t loop_end;
  uint16_t flags;
  std::vector<uint8_t> bytes;  // what the driver read from the file
};

extern std::vector<RecordedLoad> recorded_loads;
extern std::vector<int16_t> recorded_unloads;
// The load that is refused, counting from 1; 0 accepts every sample.
extern size_t refuse_load_number;
extern std::function<void(int16_t)> on_unload;
// The error text of a refused load.
extern const char REFUSAL[];

extern DriverInfo recording_driver;

// Registers the recording driver and makes it the active one.
void use_recording_driver();

}  // namespace tavrel::testing
