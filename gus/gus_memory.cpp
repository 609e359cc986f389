#include "gus/gus_memory.h"

#include "driver/sample_flags.h"
#include "driver/sample_reader.h"
#include "gus/gf1.h"
#include "platform/error.h"

namespace tavrel {

uint32_t gus_free_head = 0;
uint32_t gus_sample_address[GUS_SAMPLE_HANDLES];
uint32_t gus_sample_size[GUS_SAMPLE_HANDLES];
uint8_t gus_upload_buffer[GUS_UPLOAD_BYTES];

namespace {

const char OUT_OF_HANDLES[] = "out of sample-handles";
const char TOO_BIG[] = "sample too big";

// The first DRAM address a block may have.
constexpr uint32_t FIRST_BLOCK = 32;

uint32_t block_size(uint32_t block) {
  return gf1_peek32(block);
}
uint32_t block_next(uint32_t block) {
  return gf1_peek32(block + 4);
}
void set_block_size(uint32_t block, uint32_t size) {
  gf1_poke32(block, size);
}
void set_block_next(uint32_t block, uint32_t next) {
  gf1_poke32(block + 4, next);
}

// Sizes go up to a multiple of 32; 0 when the rounding would not fit 32 bits.
uint32_t round_up(uint32_t size) {
  return size > 0xFFFFFFE0u ? 0 : (size + 31u) & ~31u;
}

}  // namespace

void gus_mem_init() {
  uint32_t dram = static_cast<uint32_t>(gf1_memory_kb()) * 1024u;
  if (dram <= FIRST_BLOCK) {
    gus_free_head = 0;  // no DRAM answers: nothing to hand out
    return;
  }
  gus_free_head = FIRST_BLOCK;
  set_block_size(FIRST_BLOCK, dram - FIRST_BLOCK);
  set_block_next(FIRST_BLOCK, 0);
}

uint32_t gus_mem_alloc(uint32_t size) {
  if (size == 0) return 0;
  size = round_up(size);
  if (size == 0) return 0;
  uint32_t previous = 0;
  for (uint32_t block = gus_free_head; block != 0;) {
    uint32_t next = block_next(block);
    uint32_t have = block_size(block);
    if (have >= size) {
      uint32_t replacement = next;
      if (have - size >= 8) {
        // Split: the rest stays free in the block's place.
        replacement = block + size;
        set_block_size(replacement, have - size);
        set_block_next(replacement, next);
      }
      if (previous != 0) {
        set_block_next(previous, replacement);
      } else {
        gus_free_head = replacement;
      }
      return block;
    }
    previous = block;
    block = next;
  }
  return 0;
}

void gus_mem_free(uint32_t size, uint32_t address) {
  // Address 0 is never a block: freeing it would put the chip's reserved bytes in the list.
  if (size == 0 || address == 0) return;
  size = round_up(size);
  if (size == 0) return;
  set_block_size(address, size);
  uint32_t previous = 0;
  uint32_t current = gus_free_head;
  while (current != 0 && current <= address) {
    previous = current;
    current = block_next(current);
  }
  if (previous != 0) {
    set_block_next(previous, address);
  } else {
    gus_free_head = address;
  }
  set_block_next(address, current);
  uint32_t freed = address;
  if (gus_mem_adjacent(previous, freed)) freed = gus_mem_merge(previous, freed);
  if (gus_mem_adjacent(freed, current)) gus_mem_merge(freed, current);
}

bool gus_mem_adjacent(uint32_t a, uint32_t b) {
  return a != 0 && b != 0 && a + block_size(a) == b;
}

uint32_t gus_mem_merge(uint32_t a, uint32_t b) {
  set_block_size(a, block_size(a) + block_size(b));
  set_block_next(a, block_next(b));
  return a;
}

uint32_t gus_mem_free_total() {
  uint32_t total = 0;
  for (uint32_t block = gus_free_head; block != 0; block = block_next(block)) {
    total += block_size(block);
  }
  return total;
}

int16_t gus_sample_load(int16_t file, uint32_t length, uint32_t loop_start, uint32_t loop_end,
                        uint16_t flags) {
  // The card plays signed data only, in the sample's own width.
  sample_reader_setup(file, flags, static_cast<uint16_t>(flags | SAMPLE_SIGNED));

  int16_t handle = 0;
  while (handle < GUS_SAMPLE_HANDLES && gus_sample_address[handle] != 0) ++handle;
  if (handle == GUS_SAMPLE_HANDLES) {
    error_message = OUT_OF_HANDLES;
    return -1;
  }

  const bool loops = (flags & SAMPLE_LOOP) && !(flags & SAMPLE_PINGPONG);
  // A forward loop ends inside the sample, so its copied first bytes land inside the block.
  if (loops && loop_end > length) loop_end = length;

  // From here on the positions count bytes.
  const uint64_t width = (flags & SAMPLE_16BIT) ? 2 : 1;
  const uint64_t reserve = static_cast<uint64_t>(length) * width + GUS_SAMPLE_TAIL;
  uint32_t address = reserve > 0xFFFFFFFFu ? 0 : gus_mem_alloc(static_cast<uint32_t>(reserve));
  if (address == 0) {
    error_message = TOO_BIG;
    return -1;
  }
  length = static_cast<uint32_t>(length * width);
  loop_start = static_cast<uint32_t>(loop_start * width);
  loop_end = static_cast<uint32_t>(loop_end * width);
  gus_sample_address[handle] = address;
  gus_sample_size[handle] = static_cast<uint32_t>(reserve);

  uint32_t position = address;
  for (uint32_t left = length; left > 0;) {
    uint32_t n = left < GUS_UPLOAD_BYTES ? left : GUS_UPLOAD_BYTES;
    sample_reader_read(gus_upload_buffer, n);
    gf1_write_dram(position, gus_upload_buffer, n);
    position += n;
    left -= n;
  }

  // The chip interpolates with the frame after the current one: after a forward loop's end
  // it must find the loop's start again, after anything else silence.
  for (uint32_t k = 0; k < GUS_SAMPLE_TAIL; ++k) {
    if (loops) {
      gf1_poke(address + loop_end + k, gf1_peek(address + loop_start + k));
    } else {
      gf1_poke(address + length + k, 0);
    }
  }
  return handle;
}

void gus_sample_unload(int16_t handle) {
  if (handle < 0 || handle >= GUS_SAMPLE_HANDLES || gus_sample_address[handle] == 0) return;
  gus_mem_free(gus_sample_size[handle], gus_sample_address[handle]);
  gus_sample_address[handle] = 0;
}

}  // namespace tavrel
