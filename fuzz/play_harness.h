// What the play fuzz targets share: one emulated PC with a GUS card for the whole process,
// and the check that each input goes through.
//
// An input is a module file for one loader. It is loaded through the silent driver, played
// for 64 player ticks with a few host jumps to the next and the previous position, and
// freed; when it loads, it goes the same way twice more through the GUS driver on the
// emulated card, one pass right after the other. The rules, any break of which aborts the
// process:
// - a load that fails says why, in one of the texts the loader (or, on the card, the GUS
//   driver's upload) has;
// - the two GUS passes end alike: the same error text, or the same card output, sample for
//   sample, and the same player state and voice table at every tick;
// - those are the player state and voice table of the silent pass as well;
// - a tick (player_tick, then driver_update) allocates nothing;
// - after each pass conventional memory holds what it held before, no sample handle of the
//   GUS driver is taken and the card's memory is all free again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loader/loader.h"

namespace tavrel::fuzzing {

// Ticks each pass plays.
constexpr int PLAY_TICKS = 64;

// One loader's target: the loader and the texts a failed load of it may leave (nil-ended).
struct PlayTarget {
  const char* name;  // starts every abort message
  LoaderInfo* (*loader)();
  const char* const* known_errors;
};

extern const PlayTarget UNI_PLAY;
extern const PlayTarget MOD_PLAY;
extern const PlayTarget XM_PLAY;

// What the GUS passes of one input came to.
struct PlayOutcome {
  // nil when the module loaded; the library's error text otherwise.
  const char* error = nullptr;
  // Ticks of the 64 after which the song still played (it had not passed its last position).
  int ticks_played = 0;
  uint64_t player_hash = 0;
  uint64_t render_hash = 0;
  uint64_t frames = 0;  // card frames the pass captured
};

// Runs the whole check on one input. The first call builds the machine and wires the
// library for its target (the library's state is single globals); every later call in the
// process must name the same target.
PlayOutcome play_input(const PlayTarget& target, const uint8_t* data, size_t size);

}  // namespace tavrel::fuzzing
