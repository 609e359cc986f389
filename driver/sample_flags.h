// The sample flag bits. They travel unchanged from the file through the loader, the driver
// layer and the voice table to the driver.
#pragma once

#include <cstdint>

namespace tavrel {

constexpr uint16_t SAMPLE_16BIT = 0x01;        // 16-bit little-endian frames, else 8-bit
constexpr uint16_t SAMPLE_SIGNED = 0x04;       // two's complement, else unsigned
constexpr uint16_t SAMPLE_LOOP = 0x08;         // loops from loop_start to loop_end
constexpr uint16_t SAMPLE_PINGPONG = 0x10;     // the loop runs forwards and backwards
constexpr uint16_t SAMPLE_DELTA = 0x20;        // differences between successive frames
constexpr uint16_t SAMPLE_OWN_PANNING = 0x40;  // the channel takes the sample's panning

}  // namespace tavrel
