/*
 * Feeds input bytes to a module loader through one reused memory file and aborts the process when
 * a result breaks a rule. Each load first records the arena's use, which check_released compares
 * with later, and then counts its allocations, from which load_with_failed_allocation picks one to
 * fail. So load comes first for an input, and its module must be freed before either of those two
 * is called. The free functions at the end check a loaded module's contents.
 */
#include "fuzz/load_target.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "driver/silent.h"
#include "platform/error.h"

namespace tavrel::fuzz {

namespace {
// Only the pointer is kept, so the name given to the constructor must outlive every call of fail.
const char* target_name = "fuzz";
}  // namespace

void fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", target_name, what);
  std::abort();
}

LoadTarget::LoadTarget(const char* name, LoaderInfo* loader,
                       std::initializer_list<const char*> errors)
    : errors_(errors) {
  target_name = name;
  register_driver(&silent_driver_info);
  if (!driver_init()) fail("silent driver did not start");
  register_loader(loader);
  file_ = ::memfd_create(name, 0);
  // The DOS layer's handles are 16-bit.
  if (file_ < 0 || file_ > INT16_MAX) fail("no memory file");
}

Module* LoadTarget::load(const uint8_t* data, size_t size) {
  // Emptying first drops the tail of a longer earlier input: 10 bytes after 50 leave a 10-byte
  // file.
  if (::ftruncate(file_, 0) != 0) fail("cannot empty the memory file");
  if (size && ::pwrite(file_, data, size, 0) != static_cast<ssize_t>(size)) {
    fail("cannot fill the memory file");
  }
  ::lseek(file_, 0, SEEK_SET);

  machine::Arena& arena = machine_.memory();
  blocks_ = arena.blocks_in_use();
  paragraphs_ = arena.paragraphs_in_use();
  uint64_t first = arena.allocations();
  Module* module = load_module(static_cast<int16_t>(file_));
  // The arena's count runs on across loads, so the difference is this load's share: 120 before and
  // 127 after give 7.
  allocations_ = arena.allocations() - first;
  if (!module) {
    bool known = false;
    for (const char* text : errors_) {
      if (error_message && std::strcmp(error_message, text) == 0) known = true;
    }
    if (!known) fail(error_message ? error_message : "a failed load without an error text");
    check_released("a failed load");
  }
  return module;
}

void LoadTarget::check_released(const char* when) {
  machine::Arena& arena = machine_.memory();
  if (arena.blocks_in_use() != blocks_ || arena.paragraphs_in_use() != paragraphs_) {
    std::fprintf(stderr, "%s: after %s:\n", target_name, when);
    fail("conventional memory not back where it started");
  }
}

void LoadTarget::load_with_failed_allocation(const uint8_t* data, size_t size) {
  // With no allocation there is nothing to fail, and the modulo below would divide by zero.
  if (allocations_ == 0) return;
  // Hashing the input makes the same bytes fail the same allocation again, so a finding can be
  // repeated.
  uint32_t hash = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  machine::Arena& arena = machine_.memory();
  ::lseek(file_, 0, SEEK_SET);
  // Picks from 1 to allocations_: with 7 allocations and a hash of 23, 23 % 7 is 2, which gives 3.
  arena.fail_allocation(1 + hash % allocations_);
  Module* module = load_module(static_cast<int16_t>(file_));
  arena.fail_allocation(0);
  if (module) fail("a load survived a failed allocation");
  if (!error_message || (std::strcmp(error_message, ERROR_ALLOCATION) != 0 &&
                         std::strcmp(error_message, ERROR_TRACK_ALLOCATION) != 0)) {
    fail("a failed allocation reported as something else");
  }
  check_released("a failed allocation");
}

uint32_t check_track(const TrackStream* track, uint8_t highest_opcode) {
  if (!track) fail("missing track");
  uint32_t offset = 0;
  uint32_t rows = 0;
  for (;;) {
    if (offset >= 65520) fail("track runs past any block");
    uint8_t header = track[offset];
    if (header == TRACK_END) break;
    // A zero length would leave offset where it is and the loop would never end.
    if ((header & 0x1F) == 0) fail("track entry without length");
    track_set_row(track + offset);
    for (uint8_t opcode = track_get_byte(); opcode != TRACK_END; opcode = track_get_byte()) {
      if (opcode > highest_opcode) fail("opcode the format cannot give");
      track_skip_opcode(opcode);
    }
    // A header of 0x43 has 2 in its top three bits and 3 in the low five: 3 rows, next entry 3
    // bytes on.
    rows += (header >> 5) + 1u;
    offset += header & 0x1F;
  }
  // The extra one is the terminator byte.
  if (track_length(track) != offset + 1) fail("track length disagrees with its entries");
  return rows;
}

void check_sample(const Sample& sample) {
  // An empty sample may have a negative handle.
  if (sample.length != 0 && sample.handle < 0) fail("sample without a handle");
  if ((sample.flags & SAMPLE_LOOP) &&
      (sample.loop_end > sample.length || sample.loop_start > sample.length)) {
    fail("sample loop outside the sample");
  }
}

void check_song_tables(const Module& module, uint16_t positions) {
  if (module.num_channels == 0 || module.num_channels > MAX_CHANNELS) fail("channel count");
  if (module.num_positions > positions) fail("more positions than the order table");
  for (uint16_t p = 0; p < module.num_positions; ++p) {
    if (module.positions[p] >= module.num_patterns) fail("position names no pattern");
  }
  if (!module.instruments && module.num_instruments != 0) fail("missing instruments");
  if (!module.tracks || !module.pattern_rows || !module.pattern_tracks) fail("missing table");
  // The table is flat, one entry per pattern and channel: 10 patterns of 4 channels make 40.
  for (uint32_t e = 0; e < static_cast<uint32_t>(module.num_patterns) * module.num_channels; ++e) {
    if (module.pattern_tracks[e] >= module.num_tracks) fail("pattern names no track");
  }
}

}  // namespace tavrel::fuzz
