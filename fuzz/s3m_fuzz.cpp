// Any bytes as an S3M file: load_module with the S3M loader, then free_module. A module that
// loads must keep every invariant the player relies on, have every sample's data inside the
// file, and fail cleanly when one of its allocations fails; a load that fails must say why;
// and either way conventional memory must hold exactly what it held before. Anything else
// aborts.
#include <cstddef>
#include <cstdint>

#include "driver/sample_flags.h"
#include "fuzz/load_target.h"
#include "loader/loader.h"
#include "loader/s3m.h"
#include "loader/track.h"
#include "platform/error.h"

namespace {

using namespace tavrel;
using fuzz::fail;

void check_module(const Module& module, size_t file_size) {
  fuzz::check_song_tables(module, MAX_POSITIONS);
  if (module.num_patterns > 254) fail("a pattern no order can name");
  if (module.num_tracks > module.num_patterns * module.num_channels) fail("track count");
  if (module.num_instruments > 255) fail("an instrument no cell can name");
  if (module.initial_speed == 0 || module.initial_tempo < 32) fail("speed or tempo");
  for (uint16_t p = 0; p < module.num_patterns; ++p) {
    if (module.pattern_rows[p] != 64) fail("pattern without 64 rows");
  }
  for (uint16_t i = 0; i < module.num_instruments; ++i) {
    const Instrument& instrument = module.instruments[i];
    if (instrument.num_samples > 1) fail("instrument with more than one sample");
    if (instrument.num_samples == 0) continue;
    if (!instrument.samples) fail("instrument without its sample");
    for (uint8_t note_sample : instrument.note_samples) {
      if (note_sample != 0) fail("note names no sample");
    }
    const Sample& sample = instrument.samples[0];
    if (sample.volume > 64) fail("volume over 64");
    if (sample.rate == 0) fail("sample rate 0");
    if (sample.flags & ~(SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_LOOP | SAMPLE_ADPCM)) {
      fail("sample flag S3M has not got");
    }
    if (sample.length != 0 &&
        (sample.file_position == 0 ||
         sample.file_position + sample_data_bytes(sample.length, sample.flags) > file_size)) {
      fail("sample data outside the file");
    }
    fuzz::check_sample(sample);
  }
  if (module.compat != COMPAT_SCREAMTRACKER3) fail("not in Scream Tracker 3's mode");
  if (module.compat_flags & ~(COMPAT_FLAG_AMIGA_LIMITS | COMPAT_FLAG_FAST_VOLUME_SLIDES))
    fail("unknown switch");
  if (module.initial_global_volume > GLOBAL_VOLUME_MAX) fail("global volume over 64");
  // The tracks are walked with the song's own operand counts, as the player walks them.
  track_use_extended_operands(module.extended_operands);
  for (uint16_t t = 0; t < module.num_tracks; ++t) {
    if (fuzz::check_track(module.tracks[t], TRACK_TICK_DELAY) != 64) {
      fail("track without 64 rows");
    }
  }
  track_use_extended_operands(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::LoadTarget target(
      "s3m_fuzz", s3m_loader_info(),
      {"Unknown module format.", "error allocating track", "Error loading header",
       "Module has no channels", "Error loading instrument", "Error allocating structure"});
  Module* module = target.load(data, size);
  if (!module) return 0;
  check_module(*module, size);
  free_module(module);
  target.check_released("free_module");
  target.load_with_failed_allocation(data, size);
  return 0;
}
