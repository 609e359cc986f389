// Port I/O and the CPU's interrupt flag.
#pragma once

#include <cstdint>

namespace tavrel {

uint8_t port_in8(uint16_t port);
void port_out8(uint16_t port, uint8_t value);
uint16_t port_in16(uint16_t port);
void port_out16(uint16_t port, uint16_t value);
// `count` reads of one port in a row, as a loop of port_in8 makes them; the last one's value.
uint8_t port_in8_repeated(uint16_t port, uint16_t count);
// Reads `port` while it gives `value` under `mask`, at most `most` times, as a loop of
// port_in8 makes them; how many reads gave it (the one that ended the loop not counted).
uint16_t port_in8_while(uint16_t port, uint8_t mask, uint8_t value, uint16_t most);
// `count` pairs of writes: words[i] to `word_port` (16-bit), then bytes[i] to `byte_port`,
// as port_out16 and port_out8 make them.
void port_write_pairs(uint16_t word_port, const uint16_t* words, uint16_t byte_port,
                      const uint8_t* bytes, uint16_t count);

// cli and sti.
void interrupts_disable();
void interrupts_enable();

}  // namespace tavrel
