// Any bytes as a MOD file: load_module with the MOD loader, then free_module. A module that
// loads must keep every invariant the player relies on and have every sample's data inside
// the file; a load that fails must say why; and either way conventional memory must hold
// exactly what it held before. Anything else aborts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "driver/silent.h"
#include "loader/loader.h"
#include "loader/mod.h"
#include "loader/track.h"
#include "machine/machine.h"
#include "platform/error.h"

namespace {

using namespace tavrel;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mod_fuzz: %s\n", what);
  std::abort();
}

struct Harness {
  machine::Machine machine;
  int file = -1;

  Harness() {
    register_driver(&silent_driver_info);
    if (!driver_init()) fail("silent driver did not start");
    register_loader(mod_loader_info());
    file = ::memfd_create("mod_fuzz", 0);
    if (file < 0 || file > INT16_MAX) fail("no memory file");
  }
};

const char* const KNOWN_ERRORS[] = {
    "Unknown module format.", "error allocating track", "Error loading header",
    "Error loading pattern",  "Error loading sample",   "Error allocating structure",
};

bool known_error(const char* text) {
  if (!text) return false;
  for (const char* known : KNOWN_ERRORS) {
    if (std::strcmp(text, known) == 0) return true;
  }
  return false;
}

// Walks a track as the player does and counts its rows: a MOD pattern has 64, and no row
// may hold more than its header says.
void check_track(const TrackStream* track) {
  if (!track) fail("missing track");
  uint32_t offset = 0;
  uint32_t rows = 0;
  for (;;) {
    if (offset >= 65520) fail("track runs past any block");
    uint8_t header = track[offset];
    if (header == TRACK_END) break;
    if ((header & 0x1F) == 0) fail("track entry without length");
    track_set_row(track + offset);
    for (uint8_t opcode = track_get_byte(); opcode != TRACK_END; opcode = track_get_byte()) {
      if (opcode > TRACK_EFFECT_BASE + 15) fail("opcode a MOD cell cannot give");
      track_skip_opcode(opcode);
    }
    rows += (header >> 5) + 1u;
    offset += header & 0x1F;
  }
  if (rows != 64) fail("track without 64 rows");
  if (track_length(track) != offset + 1) fail("track length disagrees with its entries");
}

void check_module(const Module& module, size_t file_size) {
  if (module.num_channels == 0 || module.num_channels > MAX_CHANNELS) fail("channel count");
  if (module.num_positions > 128) fail("more positions than the order table");
  for (uint16_t p = 0; p < 128; ++p) {
    if (module.positions[p] >= module.num_patterns) fail("position names no pattern");
  }
  if (module.num_tracks != module.num_patterns * module.num_channels) fail("track count");
  if (module.num_instruments != 15 && module.num_instruments != 31) fail("instrument count");
  if (!module.instruments || !module.tracks || !module.pattern_rows || !module.pattern_tracks) {
    fail("missing table");
  }
  for (uint32_t e = 0; e < static_cast<uint32_t>(module.num_patterns) * module.num_channels; ++e) {
    if (module.pattern_tracks[e] >= module.num_tracks) fail("pattern names no track");
  }
  for (uint16_t p = 0; p < module.num_patterns; ++p) {
    if (module.pattern_rows[p] != 64) fail("pattern without 64 rows");
  }
  for (uint16_t i = 0; i < module.num_instruments; ++i) {
    const Instrument& instrument = module.instruments[i];
    if (instrument.num_samples != 1 || !instrument.samples) fail("instrument without its sample");
    for (uint8_t note_sample : instrument.note_samples) {
      if (note_sample != 0) fail("note names no sample");
    }
    const Sample& sample = instrument.samples[0];
    if (sample.volume > 64) fail("volume over 64");
    if (sample.length > 131070) fail("sample longer than a MOD can hold");
    if (sample.length != 0 && sample.handle < 0) fail("sample without a handle");
    if (sample.length != 0 &&
        (sample.file_position == 0 ||
         static_cast<uint64_t>(sample.file_position) + sample.length > file_size)) {
      fail("sample data outside the file");
    }
    if ((sample.flags & SAMPLE_LOOP) &&
        (sample.loop_end > sample.length || sample.loop_start >= sample.loop_end)) {
      fail("sample loop outside the sample");
    }
  }
  for (uint16_t t = 0; t < module.num_tracks; ++t) check_track(module.tracks[t]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (::ftruncate(harness.file, 0) != 0) fail("cannot empty the memory file");
  if (size && ::pwrite(harness.file, data, size, 0) != static_cast<ssize_t>(size)) {
    fail("cannot fill the memory file");
  }
  ::lseek(harness.file, 0, SEEK_SET);

  machine::Arena& arena = harness.machine.memory();
  uint32_t blocks = arena.blocks_in_use();
  uint32_t paragraphs = arena.paragraphs_in_use();
  Module* module = load_module(static_cast<int16_t>(harness.file));
  if (module) {
    check_module(*module, size);
    free_module(module);
  } else if (!known_error(error_message)) {
    fail(error_message ? error_message : "a failed load without an error text");
  }
  if (arena.blocks_in_use() != blocks || arena.paragraphs_in_use() != paragraphs) {
    fail("conventional memory not back where it started");
  }
  return 0;
}
