// Any bytes as a UNI module file: load_module, then free_module. A module that loads must
// keep every invariant the player relies on, and must fail cleanly when one of its
// allocations fails; a load that fails must say why; and either way conventional memory
// must hold exactly what it held before. Anything else aborts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "driver/silent.h"
#include "loader/loader.h"
#include "loader/track.h"
#include "loader/uni.h"
#include "machine/machine.h"
#include "platform/error.h"

namespace {

using namespace tavrel;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "uni_fuzz: %s\n", what);
  std::abort();
}

struct Harness {
  machine::Machine machine;
  int file = -1;

  Harness() {
    register_driver(&silent_driver_info);
    if (!driver_init()) fail("silent driver did not start");
    register_loader(uni_loader_info());
    file = ::memfd_create("uni_fuzz", 0);
    if (file < 0 || file > INT16_MAX) fail("no memory file");
  }
};

const char* const KNOWN_ERRORS[] = {
    "Unknown module format.",      "error allocating track", "Error loading header",
    "Error allocating structure",  "Unexpected end of file", "Too many channels",
    "Pattern number out of range", "Bad track data",
};

bool known_error(const char* text) {
  if (!text) return false;
  for (const char* known : KNOWN_ERRORS) {
    if (std::strcmp(text, known) == 0) return true;
  }
  return false;
}

void check_envelope(const Envelope& envelope) {
  if (envelope.num_points > ENVELOPE_POINTS) fail("envelope has more than 12 points");
  // The envelope step reads the point after loop_start and up to loop_end.
  if ((envelope.flags & ENVELOPE_LOOP) &&
      (envelope.loop_start > ENVELOPE_POINTS - 2 || envelope.loop_end > ENVELOPE_POINTS - 1)) {
    fail("envelope loop past the points");
  }
}

// Walks a track as the player does, entry by entry and opcode by opcode, and makes sure it
// ends in its terminator within the largest block a track can be.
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
      track_skip_opcode(opcode);
    }
    rows += (header >> 5) + 1u;
    offset += header & 0x1F;
  }
  if (track_length(track) != offset + 1) fail("track length disagrees with its entries");
  if (rows <= UINT16_MAX && track_find_row(track, static_cast<uint16_t>(rows)) != nullptr) {
    fail("row past the end of a track");
  }
}

void check_module(const Module& module) {
  if (module.num_channels > MAX_CHANNELS) fail("more than 32 channels");
  if (module.num_positions > MAX_POSITIONS) fail("more than 256 positions");
  for (uint16_t p = 0; p < module.num_positions; ++p) {
    if (module.positions[p] >= module.num_patterns) fail("position names no pattern");
  }
  if (!module.instruments || !module.tracks || !module.pattern_rows || !module.pattern_tracks) {
    fail("missing table");
  }
  for (uint16_t i = 0; i < module.num_instruments; ++i) {
    const Instrument& instrument = module.instruments[i];
    if ((instrument.num_samples == 0) != (instrument.samples == nullptr)) fail("samples table");
    for (uint8_t note_sample : instrument.note_samples) {
      if (instrument.num_samples && note_sample >= instrument.num_samples) {
        fail("note names no sample");
      }
    }
    check_envelope(instrument.volume_envelope);
    check_envelope(instrument.panning_envelope);
    for (uint8_t s = 0; s < instrument.num_samples; ++s) {
      const Sample& sample = instrument.samples[s];
      if (sample.length != 0 && sample.handle < 0) fail("sample without a handle");
      if ((sample.flags & SAMPLE_LOOP) &&
          (sample.loop_end > sample.length || sample.loop_start >= sample.loop_end)) {
        fail("sample loop outside the sample");
      }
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
  uint64_t first = arena.allocations();
  Module* module = load_module(static_cast<int16_t>(harness.file));
  uint64_t allocations = arena.allocations() - first;
  if (module) {
    check_module(*module);
    free_module(module);
  } else if (!known_error(error_message)) {
    fail(error_message ? error_message : "a failed load without an error text");
  }
  if (arena.blocks_in_use() != blocks || arena.paragraphs_in_use() != paragraphs) {
    fail("conventional memory not back where it started");
  }

  // A module that loads is loaded once more with one of its allocations failing, picked by
  // the input's bytes: the load must give up cleanly wherever it stands.
  if (module) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    arena.fail_allocation(1 + hash % allocations);
    if (load_module(static_cast<int16_t>(harness.file)))
      fail("a load survived a failed allocation");
    arena.fail_allocation(0);
    if (!error_message || (std::strcmp(error_message, "Error allocating structure") != 0 &&
                           std::strcmp(error_message, "error allocating track") != 0)) {
      fail("a failed allocation reported as something else");
    }
    if (arena.blocks_in_use() != blocks || arena.paragraphs_in_use() != paragraphs) {
      fail("conventional memory not back where it started after a failed allocation");
    }
  }
  return 0;
}
