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
// 4-bit ADPCM, for 8-bit samples only (with SAMPLE_16BIT the bit means nothing): a table of
// 16 signed 8-bit steps, then one byte per two frames, low nibble first; each frame is the
// one before it (0 before the first) plus the step its nibble picks. The frames it gives
// are signed or unsigned as SAMPLE_SIGNED says.
constexpr uint16_t SAMPLE_ADPCM = 0x80;
constexpr uint16_t SAMPLE_ADPCM_TABLE_BYTES = 16;

constexpr bool sample_is_adpcm(uint16_t flags) {
  return (flags & (SAMPLE_ADPCM | SAMPLE_16BIT)) == SAMPLE_ADPCM;
}

// Bytes that `length` frames take in the file, in the encoding the flags name.
constexpr uint64_t sample_data_bytes(uint32_t length, uint16_t flags) {
  if (sample_is_adpcm(flags)) return SAMPLE_ADPCM_TABLE_BYTES + (uint64_t{length} + 1) / 2;
  return uint64_t{length} * ((flags & SAMPLE_16BIT) ? 2 : 1);
}

}  // namespace tavrel
