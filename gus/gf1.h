// Access to the Gravis UltraSound's GF1 chip by programmed I/O: indirect registers, the
// card's DRAM, the mix control bits, the chip reset, detection and DRAM sizing, the
// "ULTRASND" setting and the DMA and IRQ latches.
#pragma once

#include <cstdint>

namespace tavrel {

// Card settings from "ULTRASND".
extern uint16_t gus_port;
extern uint16_t gus_dma1;
extern uint16_t gus_dma2;
extern uint16_t gus_irq1;
extern uint16_t gus_irq2;
// The mix control port cannot be read back: this is the value last written to it.
extern uint8_t gus_mix_shadow;
// Voices the chip runs, 14..32, as set by the last reset.
extern uint8_t gus_active_voices;

// Latch codes by DMA channel 0..7 and by IRQ line 0..15 (0: the card cannot use it).
extern const uint8_t gus_dma_latch[8];
extern const uint8_t gus_irq_latch[16];

// Port offsets from gus_port.
constexpr uint16_t GF1_MIX_CONTROL = 0x000;
constexpr uint16_t GF1_IRQ_STATUS = 0x006;
constexpr uint16_t GF1_LATCH_DATA = 0x00B;
constexpr uint16_t GF1_REGISTER_CONTROL = 0x00F;
constexpr uint16_t GF1_MIDI_CONTROL = 0x100;
constexpr uint16_t GF1_VOICE_SELECT = 0x102;
constexpr uint16_t GF1_REGISTER_SELECT = 0x103;
constexpr uint16_t GF1_DATA16 = 0x104;
constexpr uint16_t GF1_DATA8 = 0x105;
constexpr uint16_t GF1_DRAM_DATA = 0x107;

// Registers.
constexpr uint8_t GF1_VOICE_CONTROL = 0x00;
constexpr uint8_t GF1_FREQUENCY = 0x01;
constexpr uint8_t GF1_LOOP_START_HIGH = 0x02;
constexpr uint8_t GF1_LOOP_START_LOW = 0x03;
constexpr uint8_t GF1_END_HIGH = 0x04;
constexpr uint8_t GF1_END_LOW = 0x05;
constexpr uint8_t GF1_RAMP_RATE = 0x06;
constexpr uint8_t GF1_RAMP_START = 0x07;
constexpr uint8_t GF1_RAMP_END = 0x08;
constexpr uint8_t GF1_VOLUME = 0x09;
constexpr uint8_t GF1_POSITION_HIGH = 0x0A;
constexpr uint8_t GF1_POSITION_LOW = 0x0B;
constexpr uint8_t GF1_PAN = 0x0C;
constexpr uint8_t GF1_RAMP_CONTROL = 0x0D;
constexpr uint8_t GF1_ACTIVE_VOICES = 0x0E;
constexpr uint8_t GF1_READ = 0x80;  // added to a voice register's number to read it
constexpr uint8_t GF1_DMA_CONTROL = 0x41;
constexpr uint8_t GF1_DRAM_LOW = 0x43;
constexpr uint8_t GF1_DRAM_HIGH = 0x44;
constexpr uint8_t GF1_TIMER_CONTROL = 0x45;
constexpr uint8_t GF1_SAMPLING_CONTROL = 0x49;
constexpr uint8_t GF1_RESET = 0x4C;
constexpr uint8_t GF1_IRQ_SOURCE = 0x8F;

// Registers.
void gf1_write8(uint8_t reg, uint8_t value);
void gf1_write16(uint8_t reg, uint16_t value);
uint8_t gf1_read8(uint8_t reg);
uint16_t gf1_read16(uint8_t reg);
// The voice control and ramp control registers take a value only when it is written, the
// chip given time, and written again.
void gf1_write_twice(uint8_t reg, uint8_t value);
void gf1_delay();

// DRAM, by byte address (24 bits).
uint8_t gf1_peek(uint32_t address);
void gf1_poke(uint32_t address, uint8_t value);
// `count` bytes that stay inside the 64 KB page of `address`.
void gf1_poke_run(uint32_t address, const uint8_t* data, uint32_t count);
void gf1_write_dram(uint32_t address, const uint8_t* data, uint32_t count);
uint32_t gf1_peek32(uint32_t address);
void gf1_poke32(uint32_t address, uint32_t value);

// Mix control bits.
void gf1_output_on();
void gf1_output_off();
void gf1_line_in_on();
void gf1_line_in_off();
void gf1_mic_on();
void gf1_mic_off();

// Chip and card.
void gf1_reset(int16_t voices);
bool gf1_detect();
bool gf1_probe(uint32_t address);
uint16_t gf1_memory_kb();
void gf1_set_latches(uint16_t dma1, uint16_t dma2, uint16_t irq1, uint16_t irq2);
const char* ultrasnd_next_field(const char* position);
bool gus_read_ultrasnd();
void gf1_open(int16_t voices);
void gf1_init(int16_t voices);
void gf1_close();

}  // namespace tavrel
