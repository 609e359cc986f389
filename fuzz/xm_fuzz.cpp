// Any bytes as an XM file: load_module with the XM loader, then free_module. A module that
// loads must keep every invariant the player relies on, have every sample's data inside the
// file, and fail cleanly when one of its allocations fails; a load that fails must say why;
// and either way conventional memory must hold exactly what it held before. Anything else
// aborts.
#include <cstddef>
#include <cstdint>

#include "fuzz/load_target.h"
#include "loader/loader.h"
#include "loader/track.h"
#include "loader/xm.h"
#include "platform/error.h"

namespace {

using namespace tavrel;
using fuzz::fail;

void check_module(const Module& module, size_t file_size) {
  fuzz::check_song_tables(module, MAX_POSITIONS);
  if (module.compat != COMPAT_FASTTRACKER2) fail("not in FastTracker 2's mode");
  if (module.num_patterns > 256) fail("more patterns than an XM holds");
  if (module.num_positions != 0 && module.restart_position >= module.num_positions) {
    fail("restart past the song");
  }
  // The tracks are walked with the song's own operand counts, as the player walks them.
  track_use_extended_operands(module.extended_operands);
  for (uint16_t p = 0; p < module.num_patterns; ++p) {
    uint16_t rows = module.pattern_rows[p];
    if (rows == 0 || rows > 256) fail("pattern of no rows or more than 256");
    for (uint8_t c = 0; c < module.num_channels; ++c) {
      uint16_t t = module.pattern_tracks[static_cast<uint32_t>(p) * module.num_channels + c];
      if (t >= module.num_tracks) fail("pattern names no track");
      // Tracks are shared between patterns only where their bytes are the same.
      if (fuzz::check_track(module.tracks[t], TRACK_LAST_OPCODE) != rows) {
        fail("track of another length than its pattern");
      }
    }
  }
  track_use_extended_operands(nullptr);
  for (uint16_t i = 0; i < module.num_instruments; ++i) {
    const Instrument& instrument = module.instruments[i];
    if ((instrument.num_samples == 0) != (instrument.samples == nullptr)) {
      fail("sample table and count disagree");
    }
    if (instrument.volume_envelope.num_points > ENVELOPE_POINTS ||
        instrument.panning_envelope.num_points > ENVELOPE_POINTS) {
      fail("envelope of more than 12 points");
    }
    if (instrument.vibrato_depth > 15) fail("auto-vibrato deeper than 15");
    for (uint8_t s = 0; s < instrument.num_samples; ++s) {
      const Sample& sample = instrument.samples[s];
      if (sample.volume > 64) fail("volume over 64");
      uint64_t bytes =
          static_cast<uint64_t>(sample.length) * ((sample.flags & SAMPLE_16BIT) ? 2 : 1);
      if (sample.length != 0 &&
          (sample.file_position == 0 || sample.file_position + bytes > file_size)) {
        fail("sample data outside the file");
      }
      fuzz::check_sample(sample);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::LoadTarget target(
      "xm_fuzz", xm_loader_info(),
      {ERROR_UNKNOWN_FORMAT, ERROR_TRACK_ALLOCATION, ERROR_HEADER, ERROR_PATTERN, ERROR_INSTRUMENT,
       ERROR_SAMPLE, ERROR_TOO_MANY_CHANNELS, ERROR_ALLOCATION});
  target.run(data, size, [size](const Module& module) { check_module(module, size); });
  return 0;
}
