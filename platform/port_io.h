// Port I/O and the CPU's interrupt flag.
#pragma once

#include <cstdint>

namespace tavrel {

uint8_t port_in8(uint16_t port);
void port_out8(uint16_t port, uint8_t value);
uint16_t port_in16(uint16_t port);
void port_out16(uint16_t port, uint16_t value);

// cli and sti.
void interrupts_disable();
void interrupts_enable();

}  // namespace tavrel
