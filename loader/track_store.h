// Tracks that a format loader builds, stored once each: a track with the same bytes as one
// stored before (a channel that stays empty, a part repeated from pattern to pattern) takes
// that one's number, and the new copy is released.
#pragma once

#include <cstdint>

namespace tavrel {

// Begins storing into loader_module's `tracks` from entry 0, for as many tracks as its
// num_patterns and num_channels (set by then) can have.
void track_store_reset();
// Finishes the track writer's track and gives its number in `tracks`; false (with the
// track writer's error) when it cannot be allocated.
bool track_store_finish(uint16_t& number);
// Tracks stored since the reset: what num_tracks becomes.
uint16_t track_store_count();

}  // namespace tavrel
