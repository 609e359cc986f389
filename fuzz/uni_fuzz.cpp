// Any bytes as a UNI module file: load_module, then free_module. A module that loads must
// keep every invariant the player relies on, and must fail cleanly when one of its
// allocations fails; a load that fails must say why; and either way conventional memory
// must hold exactly what it held before. Anything else aborts.
#include <cstdint>

#include "fuzz/load_target.h"
#include "loader/loader.h"
#include "loader/track.h"
#include "loader/uni.h"
#include "platform/error.h"

namespace {

using namespace tavrel;
using fuzz::fail;

void check_envelope(const Envelope& envelope) {
  if (envelope.num_points > ENVELOPE_POINTS) fail("envelope has more than 12 points");
  // The envelope step reads the point after loop_start and up to loop_end.
  if (envelope.loop_start > ENVELOPE_POINTS - 2 || envelope.loop_end > ENVELOPE_POINTS - 1) {
    fail("envelope loop past the points");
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
    for (uint8_t s = 0; s < instrument.num_samples; ++s) fuzz::check_sample(instrument.samples[s]);
  }
  for (uint16_t t = 0; t < module.num_tracks; ++t) {
    // A UNI track may hold any opcode; those the player does not know carry no operands.
    uint32_t rows = fuzz::check_track(module.tracks[t], 0xFF);
    if (rows <= UINT16_MAX && track_find_row(module.tracks[t], static_cast<uint16_t>(rows))) {
      fail("row past the end of a track");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::LoadTarget target(
      "uni_fuzz", uni_loader_info(),
      {ERROR_UNKNOWN_FORMAT, ERROR_TRACK_ALLOCATION, ERROR_HEADER, ERROR_ALLOCATION,
       ERROR_END_OF_FILE, ERROR_TOO_MANY_CHANNELS, ERROR_BAD_POSITION, ERROR_BAD_TRACK});
  target.run(data, size, [](const Module& module) { check_module(module); });
  return 0;
}
