// The GF1's fixed numbers and register bits, shared by the card's files: the voice clock,
// the DRAM address space, the address form of a voice, and the control bits of the voice,
// ramp, reset and mix control registers.
#pragma once

#include <cstdint>

namespace tavrel::machine::gf1 {

// The GF1 spends one voice slot of its 617.4 kHz cycle on each active voice: with N voices
// an output frame takes N slots.
constexpr uint32_t VOICE_CLOCK_HZ = 617400;
constexpr int MIN_VOICES = 14;
constexpr int MAX_VOICES = 32;

// DRAM address space: 20 bits of byte address reach the voices, 24 bits the port access.
constexpr uint32_t DRAM_SPACE = 1u << 20;
constexpr uint32_t DRAM_MASK = DRAM_SPACE - 1;

// A voice's address registers hold a frame address × 512 + a 9-bit fraction: 29 bits, which
// wrap round as the address does.
constexpr int FRACTION_BITS = 9;
constexpr int32_t FRACTION_MASK = (1 << FRACTION_BITS) - 1;
constexpr uint32_t POSITION_SPACE = DRAM_SPACE << FRACTION_BITS;

// Voice control bits (register 0x00) and ramp control bits (register 0x0D).
constexpr uint8_t CTL_STOPPED = 0x01;
constexpr uint8_t CTL_STOP = 0x02;
constexpr uint8_t CTL_16BIT = 0x04;  // voice control: 16-bit data
// Ramp control: at its boundary the voice's address goes on through memory in the same
// direction, neither stopping nor looping (its interrupt is still raised).
constexpr uint8_t CTL_ROLLOVER = 0x04;
constexpr uint8_t CTL_LOOP = 0x08;
constexpr uint8_t CTL_BIDIRECTIONAL = 0x10;
constexpr uint8_t CTL_IRQ_ENABLE = 0x20;
constexpr uint8_t CTL_BACKWARD = 0x40;  // for a ramp: decreasing
constexpr uint8_t CTL_IRQ_PENDING = 0x80;

// The voice registers (by write number) that hold 8 bits: control, ramp rate, start and
// end, pan, ramp control. A read gives them in the data word's high byte.
constexpr bool eight_bit_voice_register(uint8_t number) {
  switch (number) {
    case 0x00:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x0C:
    case 0x0D:
      return true;
    default:
      return false;
  }
}

// Reset register 0x4C.
constexpr uint8_t RESET_RUN = 0x01;
constexpr uint8_t RESET_DAC = 0x02;
// Mix control port.
constexpr uint8_t MIX_OUTPUT_OFF = 0x02;
constexpr uint8_t MIX_SELECT_IRQ_LATCH = 0x40;

}  // namespace tavrel::machine::gf1
