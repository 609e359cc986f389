// The TrackStream encoding: one channel of one pattern, row by row. Each row entry is a
// header byte (bits 0-4: length in bytes with the header, bits 5-7: repeat count) followed
// by opcodes with their operands; a 0 byte ends the track.
#pragma once

#include <cstdint>

#include "loader/module.h"

namespace tavrel {

constexpr uint8_t TRACK_END = 0;
constexpr uint8_t TRACK_NOTE = 1;
constexpr uint8_t TRACK_INSTRUMENT = 2;
constexpr uint8_t TRACK_EFFECT_BASE = 3;  // + effect 0..15
constexpr uint8_t TRACK_SPEED = 19;
constexpr uint8_t TRACK_VOLUME_SLIDE_FINE = 20;
constexpr uint8_t TRACK_SLIDE_DOWN_FINE = 21;
constexpr uint8_t TRACK_SLIDE_UP_FINE = 22;
constexpr uint8_t TRACK_TREMOR = 23;
constexpr uint8_t TRACK_RETRIGGER_VOLUME = 24;
constexpr uint8_t TRACK_TEMPO = 25;
constexpr uint8_t TRACK_VOLUME_SLIDE_MEMORY = 26;
constexpr uint8_t TRACK_PANNING_SLIDE = 27;

// The most bytes of opcodes and operands one row entry can hold (5 length bits, less the
// header byte).
constexpr uint16_t TRACK_ROW_MAX_BYTES = 30;

extern const uint16_t opcode_operand_count[256];

// Reader (one instance, used by the player).
const TrackStream* track_find_row(const TrackStream* track, uint16_t row);
void track_set_row(const TrackStream* entry);
uint8_t track_get_byte();
void track_skip_opcode(uint8_t opcode);

uint16_t track_length(const TrackStream* track);

// Writer (one instance, used while loading).
uint16_t track_writer_init();
void track_writer_cleanup();
void track_writer_reset();
void track_write_byte(uint8_t value);
void track_write_note(uint8_t note);
void track_write_instrument(uint8_t instrument);
void track_write_effect(uint8_t effect, uint8_t parameter);
void track_end_row();
TrackStream* track_finish();
// Bytes written into the current row so far (opcodes and operands, without the header).
uint16_t track_row_bytes();

}  // namespace tavrel
