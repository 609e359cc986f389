// The Scream Tracker 3 module format (S3M, tag "SCRM"): up to 32 channels, sample and Adlib
// instruments, patterns of 64 packed rows, and one effect column of commands A to Z. Each
// enabled channel of each pattern becomes a track; channels that are switched off in the
// header are left out of the song. Adlib instruments need an FM chip, which a GUS does not
// have: they load as instruments without samples, and the module type says how many.
#pragma once

#include <cstdint>

#include "loader/loader.h"

namespace tavrel {

LoaderInfo* s3m_loader_info();
uint16_t s3m_init();
uint16_t s3m_test();
uint16_t s3m_load();
void s3m_cleanup();

// The player's note (octave × 12 + semitone, 0..95) for a note byte of a pattern cell: the
// octave in the high nibble, the semitone in the low one. Returns false for bytes that name
// no playable note (an empty cell, the note cut, a semitone past B, an octave past 7).
bool s3m_note(uint8_t value, uint8_t& note);

}  // namespace tavrel
