// The TrackStream encoding: one channel of one pattern, row by row. Each row entry is a
// header byte (bits 0-4: length in bytes with the header, bits 5-7: repeat count) followed
// by opcodes with their operands; a 0 byte ends the track.
#pragma once

#include <cstdint>

#include "loader/module.h"

namespace tavrel {

constexpr uint8_t TRACK_END = 0;
constexpr uint8_t TRACK_NOTE = 1;
// TRACK_NOTE's operand past the notes 0..95: the key is released.
constexpr uint8_t NOTE_KEY_OFF = NOTE_COUNT;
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
// The last opcode of UN04; those above it exist only in the extended UNI file, whose
// operand counts the song carries (Module::extended_operands).
constexpr uint8_t TRACK_LAST_UN04_OPCODE = TRACK_PANNING_SLIDE;
static_assert(TRACK_LAST_UN04_OPCODE + 1 == FIRST_EXTENDED_OPCODE, "UN04 ends below 28");
constexpr uint8_t TRACK_GLOBAL_VOLUME = 28;        // volume 0..64, on the first tick
constexpr uint8_t TRACK_GLOBAL_VOLUME_SLIDE = 29;  // xy: up x or down y on later ticks
constexpr uint8_t TRACK_KEY_OFF = 30;              // the tick at which the key is released
constexpr uint8_t TRACK_ENVELOPE_POSITION = 31;    // envelope position in ticks
constexpr uint8_t TRACK_FINE_VIBRATO = 32;         // vibrato at a quarter of the depth
constexpr uint8_t TRACK_SET_FINETUNE = 33;         // signed 4-bit finetune, 1/8 semitones
constexpr uint8_t TRACK_EFFECT_MEMORY = 34;        // a cell's effect parameter, remembered
constexpr uint8_t TRACK_TICK_DELAY = 35;           // ticks the row lasts longer
constexpr uint8_t TRACK_VIBRATO_SPEED = 36;        // x: vibrato speed 4x, without vibrato
constexpr uint8_t TRACK_PANNING_SLIDE_PLAIN = 37;  // xy: panning slide without a memory
// The last opcode the player knows. Every opcode from 1 up to it carries one operand byte;
// a new opcode is a constant above, this bound moved to it, and its case in the player.
constexpr uint8_t TRACK_LAST_OPCODE = TRACK_PANNING_SLIDE_PLAIN;

// The operand count of an opcode as this player knows it.
constexpr uint8_t track_known_operands(uint8_t opcode) {
  return opcode >= TRACK_NOTE && opcode <= TRACK_LAST_OPCODE ? 1 : 0;
}

// The most bytes of opcodes and operands one row entry can hold (5 length bits, less the
// header byte).
constexpr uint16_t TRACK_ROW_MAX_BYTES = 30;

// The operand counts of UN04: one for opcodes 1 to 27, none for 0 and 28 to 255.
extern const uint16_t (&opcode_operand_count)[256];

// Sets a Module's operand counts of the opcodes from 28 up to this player's own: every
// opcode it knows is defined. For the songs a format loader builds.
void track_define_known_opcodes(Module& module);

// Reader (one instance, used by the player). The operand counts of opcodes from 28 up
// are those of the song being read (nil: none, as in UN04); the player sets them.
void track_use_extended_operands(const uint8_t* counts);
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
// Any opcode of one operand; both go in, or neither when the row is full.
void track_write_command(uint8_t opcode, uint8_t operand);
void track_end_row();
TrackStream* track_finish();
// Bytes written into the current row so far (opcodes and operands, without the header).
uint16_t track_row_bytes();

}  // namespace tavrel
