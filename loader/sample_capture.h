// A driver that plays nothing and keeps the bytes of every sample the load pipeline hands
// it, exactly as the file stores them, so that a host tool can write the module out again
// (the converter, the fuzz seeds, tests). Host-side: it allocates as it goes. ADPCM alone
// is kept decoded: it is a way of packing another format's file, which UNI readers need
// not know.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/driver.h"
#include "loader/module.h"

namespace tavrel {

using SampleBytes = std::vector<uint8_t>;

// Register it and select it (driver_device) before a load; each sample's handle is then an
// index into what it captured.
extern DriverInfo sample_capture_driver;

// Forgets what was captured; before a new load.
void sample_capture_clear();

// The captured bytes of a loaded module's samples, one entry per sample in instrument order
// and within an instrument in sample order, as uni_write takes them: samples of length 0
// were never handed to the driver and have no bytes.
std::vector<SampleBytes> captured_sample_data(const Module& module);

// The flags of a sample's captured bytes: its own, ADPCM decoded.
uint16_t captured_sample_flags(uint16_t flags);
// Gives every sample of the module the flags of its captured bytes, before it is written.
void use_captured_encoding(Module& module);

}  // namespace tavrel
