// The card's DRAM, as the voices fetch from it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "machine/gus_registers.h"
#include "machine/zeroed_array.h"

namespace tavrel::machine::gf1 {

// The bytes, with a second view for 16-bit voices: word W is the frame a 16-bit voice
// fetches at word address W, the value least significant byte first at byte address
// (W & 0xC0000) | ((W << 1) & 0x3FFFF), within W's 256 KB bank, so that a 16-bit fetch
// costs no more than an 8-bit one. The view is made the first time a 16-bit voice asks
// for it and kept up to date on every write from then on: a song of 8-bit samples never
// pays its 2 MB (a word for each byte, twice over, as bit 17 of a word address does not
// reach the byte address), nor even their allocation. The byte view has 16 bytes past its
// end that stay 0, so that a 16-byte load at the last address reads no further than the
// array.
struct Dram {
  ZeroedArray<uint8_t> bytes{DRAM_SPACE + 16};

  void write(uint32_t address, uint8_t value) {
    bytes[address] = value;
    if (words_.data()) {
      update_words(address, 1);
    } else {
      written_end_ = std::max(written_end_, address + 1);
    }
  }

  // `count` bytes from `address` on, the run inside DRAM: as write() of each, with the
  // word view brought up to date once for each pair of bytes.
  void write_run(uint32_t address, const uint8_t* data, uint32_t count) {
    std::memcpy(bytes.data() + address, data, count);
    if (words_.data()) {
      update_words(address, count);
    } else {
      written_end_ = std::max(written_end_, address + count);
    }
  }

  // The 16-bit view, made from the bytes written so far when first asked for.
  const int16_t* words() const {
    if (!words_.data()) {
      words_ = ZeroedArray<int16_t>(DRAM_SPACE);
      update_words(0, written_end_);
    }
    return words_.data();
  }

 private:
  // The words that hold the bytes from `address` to `address + count`.
  void update_words(uint32_t address, uint32_t count) const {
    uint32_t even = address & ~1u;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The host's words are the card's, least significant byte first: the pairs inside one
    // 256 KB bank land on consecutive words, in both of the view's places.
    while (even < address + count) {
      const uint32_t bank_end = (even | 0x3FFFFu) + 1;
      const uint32_t end = std::min<uint32_t>((address + count + 1) & ~1u, bank_end);
      const uint32_t w = (even & 0xC0000u) | ((even & 0x3FFFFu) >> 1);
      std::memcpy(&words_[w], bytes.data() + even, end - even);
      std::memcpy(&words_[w | 0x20000u], bytes.data() + even, end - even);
      even = end;
    }
#endif
    for (; even < address + count; even += 2) {
      const int16_t word =
          static_cast<int16_t>(static_cast<uint16_t>(bytes[even] | (bytes[even + 1] << 8)));
      const uint32_t w = (even & 0xC0000u) | ((even & 0x3FFFFu) >> 1);
      words_[w] = word;
      words_[w | 0x20000u] = word;
    }
  }

  mutable ZeroedArray<int16_t> words_;  // DRAM_SPACE words once made, no array before
  uint32_t written_end_ = 0;            // past the highest byte written while there was no view
};

}  // namespace tavrel::machine::gf1
