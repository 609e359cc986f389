// The UNI module format: a Module written out almost as it lies in memory, tracks already
// in the TrackStream encoding, the sample data at the end. Magic "UN04", or "UN05" for the
// extended file, which adds extension blocks after the header and after each instrument's
// and sample's name (docs/uni-format.md).
#pragma once

#include <cstdint>

#include "loader/loader.h"

namespace tavrel {

LoaderInfo* uni_loader_info();
uint16_t uni_init();
uint16_t uni_test();
uint16_t uni_load();
void uni_cleanup();
// One length-prefixed text at the file's position: nil for an empty one, and nil with
// error_message set when the file ends first or no block is left.
char* uni_read_string();
// One track (its 16-bit count, then its bytes) at the file's position; a count of 0 gives the
// lone terminator. nil with error_message set when the file ends first, no block is left,
// or the bytes are not whole row entries ending in the terminator ("Bad track data").
TrackStream* uni_read_track();

}  // namespace tavrel
