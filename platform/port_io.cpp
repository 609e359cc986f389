/*
 * Hands port accesses and interrupt flag changes to the current machine, which is looked up afresh
 * on each call.
 */
#include "platform/port_io.h"

#include "machine/machine.h"

namespace tavrel {

uint8_t port_in8(uint16_t port) {
  return machine::current().in8(port);
}
void port_out8(uint16_t port, uint8_t value) {
  machine::current().out8(port, value);
}
uint16_t port_in16(uint16_t port) {
  return machine::current().in16(port);
}
void port_out16(uint16_t port, uint16_t value) {
  machine::current().out16(port, value);
}
uint8_t port_in8_repeated(uint16_t port, uint16_t count) {
  return machine::current().in8_repeated(port, count);
}
uint16_t port_in8_while(uint16_t port, uint8_t mask, uint8_t value, uint16_t most) {
  // The count cannot exceed most, itself 16 bits wide, so the narrowing loses nothing.
  return static_cast<uint16_t>(machine::current().in8_while(port, mask, value, most));
}

// Both arrays must hold count entries; a count of 2 writes words[0], bytes[0], words[1], bytes[1],
// in that order.
void port_write_pairs(uint16_t word_port, const uint16_t* words, uint16_t byte_port,
                      const uint8_t* bytes, uint16_t count) {
  machine::current().write_pairs(word_port, words, byte_port, bytes, count);
}

void interrupts_disable() {
  machine::current().disable_interrupts();
}
void interrupts_enable() {
  machine::current().enable_interrupts();
}

}  // namespace tavrel
