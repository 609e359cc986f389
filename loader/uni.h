// The UNI module format: a Module written out almost as it lies in memory, tracks already
// in the TrackStream encoding, the sample data at the end. Magic "UN04".
#pragma once

#include <cstdint>

#include "loader/loader.h"

namespace tavrel {

LoaderInfo* uni_loader_info();
uint16_t uni_init();
uint16_t uni_test();
uint16_t uni_load();
void uni_cleanup();
char* uni_read_string();
TrackStream* uni_read_track();

}  // namespace tavrel
