// Finding the tunes of a song that holds several. A game's module often keeps the music of
// several scenes in one file: each tune starts at a position of its own and ends, or jumps
// back, within its own positions, so that playing from position 0 never reaches the
// others. A position that no tune found so far plays begins another one.
#include <vector>

#include "host/tavrel_host.h"

namespace tavrel::host {

std::vector<Subsong> Engine::subsongs(bool tempo_effects) {
  std::vector<Subsong> found;
  const Module* song = module();
  if (!song) return found;
  const int16_t positions = static_cast<int16_t>(
      song->num_positions > MAX_POSITIONS ? MAX_POSITIONS : song->num_positions);
  std::vector<bool> played(static_cast<size_t>(positions), false);
  int16_t start = 0;
  // A song without positions still has its one (empty) tune.
  do {
    Subsong subsong;
    subsong.start_position = start;
    subsong.length = measure(start, tempo_effects);
    for (int16_t p = 0; p < positions; ++p) {
      if (subsong.length.played(p)) played[static_cast<size_t>(p)] = true;
    }
    // The start counts as played even when the tune ends before its first row.
    if (start < positions) played[static_cast<size_t>(start)] = true;
    found.push_back(std::move(subsong));
    while (start < positions && played[static_cast<size_t>(start)]) ++start;
  } while (start < positions);
  return found;
}

}  // namespace tavrel::host
