#include "machine/pic.h"

namespace tavrel::machine {

uint8_t Pic::in8(uint16_t) {
  return in_service_;
}

void Pic::out8(uint16_t, uint8_t value) {
  if (value != 0x20) return;
  ++eoi_count_;
  for (int line = 0; line < 8; ++line) {
    if (in_service_ & (1u << line)) {
      in_service_ &= static_cast<uint8_t>(~(1u << line));
      return;
    }
  }
}

int Pic::acknowledge() {
  if (!request_) return -1;
  int line = 0;
  while (!(request_ & (1u << line))) ++line;
  // A request waits while a line of the same or higher priority is in service.
  const uint8_t blocking = static_cast<uint8_t>((2u << line) - 1);
  if (in_service_ & blocking) return -1;
  request_ &= static_cast<uint8_t>(~(1u << line));
  in_service_ |= static_cast<uint8_t>(1u << line);
  ++delivered_[line];
  return line;
}

}  // namespace tavrel::machine
