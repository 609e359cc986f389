// Per-voice control of the GF1: sample addresses, start and stop, pitch, volume with its
// hardware ramps, pan, and the chip's rate and volume tables. Every operation but
// gf1_select_voice acts on the voice selected last.
#pragma once

#include <cstdint>

namespace tavrel {

// Output rate in Hz and the length of one output frame in microseconds, by active voices
// (0..32; counts below 14 run as 14).
extern const uint16_t (&gus_rate_table)[33];
extern const uint16_t (&gus_period_table)[33];
// Linear amplitude 0..511 to the chip's 12-bit logarithmic volume.
constexpr uint16_t GUS_VOLUME_STEPS = 512;
extern const uint16_t (&gus_volume_table)[GUS_VOLUME_STEPS];

// Voice mode bits (voice control register).
constexpr uint8_t GF1_MODE_STOPPED = 0x01;
constexpr uint8_t GF1_MODE_STOP = 0x02;
constexpr uint8_t GF1_MODE_16BIT = 0x04;
constexpr uint8_t GF1_MODE_LOOP = 0x08;
constexpr uint8_t GF1_MODE_BIDIRECTIONAL = 0x10;
constexpr uint8_t GF1_MODE_IRQ = 0x20;
constexpr uint8_t GF1_MODE_IRQ_PENDING = 0x80;
constexpr uint8_t GF1_MODE_BACKWARDS = 0x40;
// Ramp control bits.
constexpr uint8_t GF1_RAMP_ROLLOVER = 0x04;
constexpr uint8_t GF1_RAMP_DECREASING = 0x40;

// A DRAM byte address as the chip's high and low address words (the low 9 bits of the low
// word are the fraction, always 0 here).
uint16_t gf1_addr_high(uint32_t address);
uint16_t gf1_addr_low(uint32_t address);
// 16-bit data is addressed by words inside the 256 KB bank of the byte address.
uint32_t gf1_addr16(uint32_t address);
uint32_t gf1_addr_from16(uint32_t word_address);

void gf1_select_voice(uint8_t voice);
// Writes begin, loop start and end; returns the mode, with GF1_MODE_BACKWARDS added when the
// loop addresses came swapped. The voice is stopped: a running one could pass its old end
// between the writes and loop back inside its old boundaries.
uint8_t gf1_voice_setup(uint32_t begin, uint32_t loop_start, uint32_t end, uint8_t mode);
void gf1_voice_run(uint8_t mode);
void gf1_voice_start(uint32_t begin, uint32_t loop_start, uint32_t end, uint8_t mode);
void gf1_voice_stop();
void gf1_set_frequency(uint32_t frequency);

// Volumes are the chip's 12-bit logarithmic values 0..4095.
void gf1_set_volume(uint16_t volume);
uint16_t gf1_read_volume();
void gf1_ramp_stop();
void gf1_ramp(uint16_t from, uint16_t to, uint8_t rate, uint8_t mode);
void gf1_ramp_to(uint16_t target, uint8_t rate, uint8_t mode);
void gf1_ramp_to_index(uint16_t index, uint8_t rate, uint8_t mode);
void gf1_set_pan(uint8_t pan);
// The rate byte that ramps between two volumes in about `duration` ms.
uint8_t gf1_ramp_rate(uint16_t from, uint16_t to, uint32_t duration);
void gf1_ramp_between(uint16_t from_index, uint16_t to_index, uint32_t duration, uint8_t mode);

void gf1_set_volume_index(uint16_t index);
uint32_t gf1_read_position();
void gf1_set_position(uint32_t address);
void gf1_set_end(uint32_t address);
void gf1_set_loop_mode(uint8_t mode);
uint8_t gf1_voice_stopped();
uint8_t gf1_ramp_running();

}  // namespace tavrel
