#include "gus/gus_memory.h"

#include <algorithm>
#include <utility>

#include "driver/driver.h"
#include "driver/sample_flags.h"
#include "driver/sample_reader.h"
#include "gus/gf1.h"
#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel {

uint32_t gus_free_head = 0;
uint32_t gus_sample_address[GUS_SAMPLE_HANDLES];
uint32_t gus_sample_size[GUS_SAMPLE_HANDLES];
uint8_t gus_sample_reduction[GUS_SAMPLE_HANDLES];
uint8_t gus_upload_buffer[GUS_UPLOAD_BYTES];

namespace {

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

// Where `size` bytes can start in the free block [block, block + have): the block's start,
// or with `in_bank` the first bank boundary in it when the start would have the bytes
// cross one. 0 when they do not fit.
uint32_t place(uint32_t block, uint32_t have, uint32_t size, bool in_bank) {
  if (have < size) return 0;
  if (!in_bank) return block;
  const uint32_t bank_mask = ~(GUS_BANK_BYTES - 1);
  if ((block & bank_mask) == ((block + size - 1) & bank_mask)) return block;
  const uint32_t boundary = (block & bank_mask) + GUS_BANK_BYTES;
  return have - size >= boundary - block ? boundary : 0;
}

// First fit. The block found keeps its place in the address-ordered list through what
// stays free of it: the part below the placement (a bank boundary), or else the part above.
uint32_t allocate(uint32_t size, bool in_bank) {
  if (size == 0) return 0;
  size = round_up(size);
  if (size == 0 || (in_bank && size > GUS_BANK_BYTES)) return 0;
  uint32_t previous = 0;
  for (uint32_t block = gus_free_head; block != 0;) {
    uint32_t next = block_next(block);
    uint32_t have = block_size(block);
    uint32_t at = place(block, have, size, in_bank);
    if (at != 0) {
      uint32_t replacement = next;
      uint32_t rest = have - (at - block) - size;
      if (rest >= 8) {
        // Split: the rest stays free in the block's place.
        replacement = at + size;
        set_block_size(replacement, rest);
        set_block_next(replacement, next);
      }
      if (at != block) {
        set_block_size(block, at - block);
        set_block_next(block, replacement);
      } else if (previous != 0) {
        set_block_next(previous, replacement);
      } else {
        gus_free_head = replacement;
      }
      return at;
    }
    previous = block;
    block = next;
  }
  return 0;
}

// The chip interpolates each frame with the one after it, so the GUS_SAMPLE_TAIL bytes after
// the place where a voice wraps, turns or stops must go on as the sound goes on there.
// Lengths and loop points count frames of `width` bytes; the loop points lie within the
// sample. A loop whose start lies above its end runs backwards on the chip, between the
// same two frames.
void write_tail(uint32_t block, uint32_t width, uint32_t length, uint32_t loop_start,
                uint32_t loop_end, uint16_t flags) {
  const uint32_t low = loop_start < loop_end ? loop_start : loop_end;
  const uint32_t high = loop_start < loop_end ? loop_end : loop_start;
  const bool loops = (flags & SAMPLE_LOOP) && low < high;
  if (loops && !(flags & SAMPLE_PINGPONG)) {
    // The loop wraps between its bounds: after the upper one come the frames from the lower.
    for (uint32_t k = 0; k < GUS_SAMPLE_TAIL; ++k) {
      gf1_poke(block + high * width + k, gf1_peek(block + low * width + k));
    }
    return;
  }
  if (loops && high == length) {
    // A ping-pong loop that ends with the data turns round there: after it come the frames
    // before it, last first, and turned round again at the loop's lower bound.
    const uint32_t frames = high - low;
    for (uint32_t k = 0; k < GUS_SAMPLE_TAIL / width; ++k) {
      const uint32_t back = k % (2 * frames);
      const uint32_t frame = back < frames ? high - 1 - back : low + (back - frames);
      for (uint32_t b = 0; b < width; ++b) {
        gf1_poke(block + (length + k) * width + b, gf1_peek(block + frame * width + b));
      }
    }
    return;
  }
  // Anything else stops at the end of the data or turns before it: silence follows the data.
  for (uint32_t k = 0; k < GUS_SAMPLE_TAIL; ++k) gf1_poke(block + length * width + k, 0);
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
  return allocate(size, false);
}

uint32_t gus_mem_alloc_in_bank(uint32_t size) {
  return allocate(size, true);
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

uint32_t gus_reduced_frames(uint32_t length, uint8_t halvings) {
  if (halvings > GUS_MAX_HALVINGS) halvings = GUS_MAX_HALVINGS;
  const uint32_t run = 1u << halvings;
  return length / run + (length % run != 0 ? 1 : 0);
}

namespace {

// The signed frame at `at`, little-endian when 16-bit.
template <uint32_t WIDTH>
inline int32_t frame_value(const uint8_t* at) {
  if (WIDTH == 2) return static_cast<int16_t>(static_cast<uint16_t>(at[0] | (at[1] << 8)));
  return static_cast<int8_t>(at[0]);
}

template <uint32_t WIDTH>
inline void store_frame(uint8_t* at, int32_t value) {
  at[0] = static_cast<uint8_t>(value);
  if (WIDTH == 2) at[1] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> 8);
}

// The means of the upload buffer's n frames in runs of 2^HALVINGS (the last may be
// shorter), into `out`; returns their count. A mean rounds towards zero.
template <uint32_t WIDTH, uint8_t HALVINGS>
uint32_t keep_means(uint32_t n, uint8_t* __restrict out) {
  constexpr uint32_t RUN = 1u << HALVINGS;
  const uint8_t* __restrict in = gus_upload_buffer;
  const uint32_t whole = n / RUN;
  // Whole runs: the sum over 2^HALVINGS, towards zero, is a shift of the sum raised by
  // RUN - 1 when it is negative.
  for (uint32_t i = 0; i < whole; ++i) {
    int32_t sum = 0;
    for (uint32_t k = 0; k < RUN; ++k) sum += frame_value<WIDTH>(in + (i * RUN + k) * WIDTH);
    const int32_t mean = (sum + (sum < 0 ? static_cast<int32_t>(RUN - 1) : 0)) >> HALVINGS;
    store_frame<WIDTH>(out + i * WIDTH, mean);
  }
  if (whole * RUN == n) return whole;
  const auto count = static_cast<int32_t>(n - whole * RUN);
  int32_t sum = 0;
  for (uint32_t k = whole * RUN; k < n; ++k) sum += frame_value<WIDTH>(in + k * WIDTH);
  store_frame<WIDTH>(out + whole * WIDTH, sum / count);
  return whole + 1;
}

template <uint32_t WIDTH, uint8_t... HALVINGS>
uint32_t keep_means(uint32_t n, uint8_t* out, uint8_t halvings,
                    std::integer_sequence<uint8_t, HALVINGS...>) {
  using Means = uint32_t (*)(uint32_t, uint8_t*);
  static constexpr Means BY_HALVINGS[] = {&keep_means<WIDTH, HALVINGS>...};
  return BY_HALVINGS[halvings](n, out);
}

// The means for 0 to GUS_MAX_HALVINGS halvings (`halvings` no more).
template <uint32_t WIDTH>
uint32_t keep_means(uint32_t n, uint8_t* out, uint8_t halvings) {
  return keep_means<WIDTH>(n, out, halvings,
                           std::make_integer_sequence<uint8_t, GUS_MAX_HALVINGS + 1>{});
}

// A reduced piece of the upload buffer.
uint8_t means[GUS_UPLOAD_BYTES];

// Reads `frames` frames of the sample and writes them to DRAM from `address`, each run of
// 2^halvings frames as their mean (the last may be shorter). Frames are signed, of
// `width` bytes.
void upload_frames(uint32_t address, uint32_t frames, uint8_t halvings, uint32_t width) {
  const uint32_t run = 1u << halvings;
  // Whole runs per buffer, so that only the last piece ends in a short one.
  const uint32_t piece_frames = GUS_UPLOAD_BYTES / width / run * run;
  for (uint32_t left = frames; left > 0;) {
    uint32_t n = left < piece_frames ? left : piece_frames;
    sample_reader_read(gus_upload_buffer, n * width);
    const uint8_t* frames_out = gus_upload_buffer;
    uint32_t kept = n;
    if (halvings != 0) {
      kept = width == 2 ? keep_means<2>(n, means, halvings) : keep_means<1>(n, means, halvings);
      frames_out = means;
    }
    gf1_write_dram(address, frames_out, kept * width);
    address += kept * width;
    left -= n;
  }
}

}  // namespace

int16_t gus_sample_load(int16_t file, uint32_t length, uint32_t loop_start, uint32_t loop_end,
                        uint16_t flags) {
  // The card plays signed data only, in the sample's own width unless the song is reduced
  // to fit.
  const uint8_t reduction = driver_sample_reduction;
  uint16_t stored = static_cast<uint16_t>(flags | SAMPLE_SIGNED);
  if (reduction & REDUCTION_8BIT) stored = static_cast<uint16_t>(stored & ~SAMPLE_16BIT);
  uint8_t halvings = reduction & REDUCTION_HALVINGS;
  if (halvings > GUS_MAX_HALVINGS) halvings = GUS_MAX_HALVINGS;
  sample_reader_setup(file, flags, stored);

  int16_t handle = 0;
  while (handle < GUS_SAMPLE_HANDLES && gus_sample_address[handle] != 0) ++handle;
  if (handle == GUS_SAMPLE_HANDLES) {
    error_message = ERROR_OUT_OF_HANDLES;
    return -1;
  }

  // The frames the card keeps, and the loop's place among them.
  const uint32_t source_frames = length;
  length = gus_reduced_frames(length, halvings);
  loop_start >>= halvings;
  loop_end >>= halvings;

  // From here on the sizes count bytes.
  const uint32_t width = (stored & SAMPLE_16BIT) ? 2 : 1;
  const uint64_t reserve = static_cast<uint64_t>(length) * width + GUS_SAMPLE_TAIL;
  uint32_t address = 0;
  if (reserve <= 0xFFFFFFFFu) {
    address = width == 2 ? gus_mem_alloc_in_bank(static_cast<uint32_t>(reserve))
                         : gus_mem_alloc(static_cast<uint32_t>(reserve));
  }
  if (address == 0) {
    error_message = ERROR_SAMPLE_TOO_BIG;
    return -1;
  }
  gus_sample_address[handle] = address;
  gus_sample_size[handle] = static_cast<uint32_t>(reserve);
  gus_sample_reduction[handle] = static_cast<uint8_t>((reduction & REDUCTION_8BIT) | halvings);

  // The sample's data is read in order, a piece per upload, from blocks fetched ahead.
  const uint64_t data_bytes = sample_data_bytes(source_frames, flags) -
                              (sample_is_adpcm(flags) ? SAMPLE_ADPCM_TABLE_BYTES : 0);
  file_read_ahead(file, static_cast<uint32_t>(std::min<uint64_t>(data_bytes, UINT32_MAX)));
  upload_frames(address, source_frames, halvings, width);
  file_read_ahead_end();
  // A loop lies within the sample, so what is copied for it lands inside the block.
  write_tail(address, width, length, loop_start < length ? loop_start : length,
             loop_end < length ? loop_end : length, flags);
  return handle;
}

void gus_sample_unload(int16_t handle) {
  if (handle < 0 || handle >= GUS_SAMPLE_HANDLES || gus_sample_address[handle] == 0) return;
  gus_mem_free(gus_sample_size[handle], gus_sample_address[handle]);
  gus_sample_address[handle] = 0;
}

}  // namespace tavrel
