#include "loader/track.h"

#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel {

namespace {

constexpr uint8_t LENGTH_BITS = 0x1F;
constexpr uint8_t REPEAT_STEP = 0x20;
constexpr uint16_t GROWTH = 256;
// The buffer grows when fewer than this many bytes are left, so that one command always fits.
constexpr uint16_t GROWTH_MARGIN = 16;

// Reader state: the next byte to read and the end of the current row entry.
const uint8_t* read_position = nullptr;
const uint8_t* row_end = nullptr;

// Writer state.
uint8_t* work_buffer = nullptr;
uint16_t work_capacity = 0;
uint16_t write_position = 0;
uint16_t row_start = 0;
uint16_t previous_row = 0;
// The buffer could not grow since the track began: bytes were dropped, and the track is not
// what its writer wrote.
bool growth_failed = false;

}  // namespace

namespace {

struct Un04Operands {
  uint16_t counts[256];
  constexpr Un04Operands() : counts() {
    for (int opcode = 0; opcode <= TRACK_LAST_UN04_OPCODE; ++opcode) {
      counts[opcode] = track_known_operands(static_cast<uint8_t>(opcode));
    }
  }
};
constexpr Un04Operands UN04_OPERANDS;

// Operand counts of the song being read, for opcodes from 28 up; nil for none.
const uint8_t* extended_operands = nullptr;

}  // namespace

// Opcodes 1 to 27 carry one operand byte; 0 ends the row and 28 to 255 carry none.
const uint16_t (&opcode_operand_count)[256] = UN04_OPERANDS.counts;

void track_define_known_opcodes(Module& module) {
  module.extended_opcodes = TRACK_LAST_OPCODE - TRACK_LAST_UN04_OPCODE;
  for (int i = 0; i < EXTENDED_OPCODES; ++i) {
    module.extended_operands[i] =
        i < module.extended_opcodes
            ? track_known_operands(static_cast<uint8_t>(i + FIRST_EXTENDED_OPCODE))
            : 0;
  }
}

void track_use_extended_operands(const uint8_t* counts) {
  extended_operands = counts;
}

const TrackStream* track_find_row(const TrackStream* track, uint16_t row) {
  if (!track) return nullptr;
  const uint8_t* p = track;
  uint16_t n = row;
  for (;;) {
    uint8_t header = *p;
    // Only the terminator has no length bits; a header with repeat bits but no length would
    // never move on, so it ends the track as well.
    if ((header & LENGTH_BITS) == 0) return nullptr;
    uint16_t covered = static_cast<uint16_t>((header >> 5) + 1);
    if (covered > n) return p;
    n = static_cast<uint16_t>(n - covered);
    p += header & LENGTH_BITS;
  }
}

void track_set_row(const TrackStream* entry) {
  row_end = entry + (*entry & LENGTH_BITS);
  read_position = entry + 1;
}

uint8_t track_get_byte() {
  if (read_position < row_end) return *read_position++;
  return 0;
}

void track_skip_opcode(uint8_t opcode) {
  uint16_t count = opcode_operand_count[opcode];
  if (opcode >= FIRST_EXTENDED_OPCODE && extended_operands) {
    count = extended_operands[opcode - FIRST_EXTENDED_OPCODE];
  }
  for (uint16_t i = count; i; --i) track_get_byte();
}

uint16_t track_length(const TrackStream* track) {
  uint16_t sum = 0;
  const uint8_t* p = track;
  while (*p & LENGTH_BITS) {
    sum = static_cast<uint16_t>(sum + (*p & LENGTH_BITS));
    p += *p & LENGTH_BITS;
  }
  return static_cast<uint16_t>(sum + 1);
}

uint16_t track_writer_init() {
  work_capacity = GROWTH;
  work_buffer = static_cast<uint8_t*>(mem_alloc(work_capacity));
  if (!work_buffer) {
    error_message = ERROR_TRACK_ALLOCATION;
    return 0;
  }
  return 1;
}

void track_writer_cleanup() {
  if (work_buffer) mem_free(work_buffer);
  work_buffer = nullptr;
}

void track_writer_reset() {
  growth_failed = false;
  previous_row = 0;
  row_start = 0;
  write_position = 1;
  work_buffer[0] = 0;
}

uint16_t track_row_bytes() {
  return static_cast<uint16_t>(write_position - row_start - 1);
}

namespace {

// Grows the work buffer by 256 bytes once fewer than the margin are left after
// write_position. False when it must grow and cannot: the buffer is at the largest block
// size, or the allocation fails.
bool make_room() {
  if (write_position <= work_capacity - GROWTH_MARGIN) return true;
  auto* grown =
      work_capacity > UINT16_MAX - GROWTH - GROWTH_MARGIN
          ? nullptr
          : static_cast<uint8_t*>(mem_alloc(static_cast<uint16_t>(work_capacity + GROWTH)));
  if (!grown) {
    growth_failed = true;
    return false;
  }
  mem_copy(grown, work_buffer, work_capacity);
  mem_free(work_buffer);
  work_buffer = grown;
  work_capacity = static_cast<uint16_t>(work_capacity + GROWTH);
  return true;
}

}  // namespace

void track_write_byte(uint8_t value) {
  // A row entry holds at most 30 bytes after its header: a byte beyond that is dropped, so
  // the header's length field can never overflow into its repeat count.
  if (track_row_bytes() >= TRACK_ROW_MAX_BYTES) return;
  // Only after failed growth can write_position reach the end of the buffer.
  if (write_position >= work_capacity) return;
  work_buffer[write_position++] = value;
  // Without room the byte is dropped again.
  if (!make_room()) --write_position;
}

// An opcode and its operand go in together or not at all, so a full row never ends in an
// opcode without its operand.
void track_write_command(uint8_t opcode, uint8_t operand) {
  if (track_row_bytes() + 2 > TRACK_ROW_MAX_BYTES) return;
  uint16_t before = write_position;
  track_write_byte(opcode);
  if (write_position == before) return;
  track_write_byte(operand);
  if (write_position == before + 1) write_position = before;
}

void track_write_note(uint8_t note) {
  track_write_command(TRACK_NOTE, note);
}

void track_write_instrument(uint8_t instrument) {
  track_write_command(TRACK_INSTRUMENT, instrument);
}

void track_write_effect(uint8_t effect, uint8_t parameter) {
  if (effect == 0 && parameter == 0) return;
  track_write_command(static_cast<uint8_t>(effect + TRACK_EFFECT_BASE), parameter);
}

void track_end_row() {
  uint8_t header = work_buffer[previous_row];
  uint16_t covered = static_cast<uint16_t>((header >> 5) + 1);
  uint16_t length = header & LENGTH_BITS;
  uint16_t n = static_cast<uint16_t>(write_position - row_start);
  if (covered < 8 && n == length &&
      mem_compare(work_buffer + previous_row + 1, work_buffer + row_start + 1,
                  static_cast<uint16_t>(n - 1)) == 0) {
    work_buffer[previous_row] = static_cast<uint8_t>(header + REPEAT_STEP);
    write_position = static_cast<uint16_t>(row_start + 1);
    return;
  }
  // The next row's header slot goes at write_position. Rows without bytes never pass
  // through track_write_byte, so the room for it is made here; a row that leaves no slot
  // (the buffer could not grow) is dropped, like a byte that does not fit.
  if (write_position >= work_capacity) {
    write_position = static_cast<uint16_t>(row_start + 1);
    return;
  }
  work_buffer[row_start] = static_cast<uint8_t>(n);
  previous_row = row_start;
  row_start = write_position;
  ++write_position;
  make_room();
}

TrackStream* track_finish() {
  // A track that lost bytes would play something else than was written: the load fails as
  // for any allocation that fails.
  if (growth_failed) {
    error_message = ERROR_TRACK_ALLOCATION;
    return nullptr;
  }
  work_buffer[row_start] = 0;
  auto* track = static_cast<uint8_t*>(mem_alloc(write_position));
  if (!track) {
    error_message = ERROR_TRACK_ALLOCATION;
    return nullptr;
  }
  mem_copy(track, work_buffer, write_position);
  return track;
}

}  // namespace tavrel
