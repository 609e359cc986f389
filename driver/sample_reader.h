// The sample reader: reads a sample's waveform from the module file in chunks of at most
// 1024 frames and converts it from the file's format to the one a driver wants, through one
// 16-bit work buffer. A format is the SAMPLE_16BIT, SAMPLE_SIGNED, SAMPLE_DELTA and
// SAMPLE_ADPCM bits of a sample's flags; the other bits are ignored. ADPCM data is decoded
// as it stands: SAMPLE_DELTA means nothing beside it.
#pragma once

#include <cstdint>

#include "driver/sample_flags.h"

namespace tavrel {

// Frames converted per chunk: the size of the work buffer.
constexpr uint16_t SAMPLE_READER_CHUNK = 1024;

extern int16_t sample_reader_file;
extern uint16_t sample_reader_source_flags;
extern uint16_t sample_reader_target_flags;
// Running sum of delta or ADPCM decoding, in the buffer's 16-bit form (8-bit values in the high
// byte).
extern uint16_t sample_reader_delta;
// One chunk, always 16-bit; 8-bit data sits in the high byte.
extern uint16_t sample_reader_buffer[SAMPLE_READER_CHUNK];
// 1 once the file has delivered fewer bytes than a read asked for since the last setup
// (a truncated file or a failed read); the missing frames were stored as silence.
extern uint16_t sample_reader_short;
// The step table of an ADPCM sample, read by the setup; and the high nibble of a byte whose
// second frame belongs to the next read (-1 when none waits).
extern int8_t sample_reader_adpcm_steps[SAMPLE_ADPCM_TABLE_BYTES];
extern int16_t sample_reader_adpcm_pending;

// Starts a sample: the file at its data, the file's format and the wanted format. An ADPCM
// sample's step table is read here.
void sample_reader_setup(int16_t file, uint16_t source_flags, uint16_t target_flags);

// Reads, converts and stores `length` bytes of target data at `destination`. Successive reads
// continue the same sample; the delta sum carries over. The file advances by exactly the
// source bytes consumed.
void sample_reader_read(void* destination, uint32_t length);

}  // namespace tavrel
