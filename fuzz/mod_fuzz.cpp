// Any bytes as a MOD file: load_module with the MOD loader, then free_module. A module that
// loads must keep every invariant the player relies on, have every sample's data inside the
// file, and fail cleanly when one of its allocations fails; a load that fails must say why;
// and either way conventional memory must hold exactly what it held before. Anything else
// aborts.
#include <cstddef>
#include <cstdint>

#include "fuzz/load_target.h"
#include "loader/loader.h"
#include "loader/mod.h"
#include "loader/track.h"
#include "platform/error.h"

namespace {

using namespace tavrel;
using fuzz::fail;

void check_module(const Module& module, size_t file_size) {
  fuzz::check_song_tables(module, 128);
  // Every entry of the order table names a stored pattern, the unplayed ones too.
  for (uint16_t p = module.num_positions; p < 128; ++p) {
    if (module.positions[p] >= module.num_patterns) fail("position names no pattern");
  }
  if (module.num_tracks != module.num_patterns * module.num_channels) fail("track count");
  if (module.num_instruments != 15 && module.num_instruments != 31) fail("instrument count");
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
    if (sample.length != 0 &&
        (sample.file_position == 0 ||
         static_cast<uint64_t>(sample.file_position) + sample.length > file_size)) {
      fail("sample data outside the file");
    }
    fuzz::check_sample(sample);
    // A MOD loop of one word or none is no loop.
    if ((sample.flags & SAMPLE_LOOP) &&
        (sample.loop_start >= sample.loop_end || sample.loop_end - sample.loop_start <= 2)) {
      fail("a loop of one word");
    }
  }
  // The song's operand counts: E5x becomes the finetune opcode of the extended file.
  if (module.extended_operands[TRACK_SET_FINETUNE - FIRST_EXTENDED_OPCODE] != 1) {
    fail("the finetune opcode is not defined");
  }
  track_use_extended_operands(module.extended_operands);
  for (uint16_t t = 0; t < module.num_tracks; ++t) {
    // A MOD cell gives a note, an instrument and one of the 16 effects or the finetune.
    if (fuzz::check_track(module.tracks[t], TRACK_SET_FINETUNE) != 64) {
      fail("track without 64 rows");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::LoadTarget target("mod_fuzz", mod_loader_info(),
                                 {ERROR_UNKNOWN_FORMAT, ERROR_TRACK_ALLOCATION, ERROR_HEADER,
                                  ERROR_PATTERN, ERROR_SAMPLE, ERROR_ALLOCATION});
  target.run(data, size, [size](const Module& module) { check_module(module, size); });
  return 0;
}
