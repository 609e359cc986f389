// The card's DRAM, as the voices fetch from it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "machine/gus_registers.h"
#include "machine/zeroed_array.h"

namespace tavrel::machine::gf1 {

// The bytes, with a second view for 16-bit voices: `words[W]` is the frame a 16-bit voice
// fetches at word address W, the value least significant byte first at byte address
// (W & 0xC0000) | ((W << 1) & 0x3FFFF), within W's 256 KB bank. The view is kept up to date
// on every write so that a 16-bit fetch costs no more than an 8-bit one. The byte view has
// 16 bytes past its end that stay 0, so that a 16-byte load at the last address reads no
// further than the array.
struct Dram {
  ZeroedArray<uint8_t> bytes{DRAM_SPACE + 16};
  ZeroedArray<int16_t> words{DRAM_SPACE};

  void write(uint32_t address, uint8_t value) {
    bytes[address] = value;
    const uint32_t even = address & ~1u;
    const int16_t word =
        static_cast<int16_t>(static_cast<uint16_t>(bytes[even] | (bytes[even + 1] << 8)));
    // Bit 17 of a word address does not reach the byte address: two words share each pair.
    const uint32_t w = (even & 0xC0000u) | ((even & 0x3FFFFu) >> 1);
    words[w] = word;
    words[w | 0x20000u] = word;
  }

  // `count` bytes from `address` on, the run inside DRAM: as write() of each, with the
  // word view brought up to date once for each pair of bytes.
  void write_run(uint32_t address, const uint8_t* data, uint32_t count) {
    std::memcpy(bytes.data() + address, data, count);
    uint32_t even = address & ~1u;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The host's words are the card's, least significant byte first: the pairs inside one
    // 256 KB bank land on consecutive words, in both of the view's places.
    while (even < address + count) {
      const uint32_t bank_end = (even | 0x3FFFFu) + 1;
      const uint32_t end = std::min<uint32_t>((address + count + 1) & ~1u, bank_end);
      const uint32_t w = (even & 0xC0000u) | ((even & 0x3FFFFu) >> 1);
      std::memcpy(&words[w], bytes.data() + even, end - even);
      std::memcpy(&words[w | 0x20000u], bytes.data() + even, end - even);
      even = end;
    }
#endif
    for (; even < address + count; even += 2) {
      const int16_t word =
          static_cast<int16_t>(static_cast<uint16_t>(bytes[even] | (bytes[even + 1] << 8)));
      const uint32_t w = (even & 0xC0000u) | ((even & 0x3FFFFu) >> 1);
      words[w] = word;
      words[w | 0x20000u] = word;
    }
  }
};

}  // namespace tavrel::machine::gf1
