// The compatibility rules: where a tracker's rules differ from the player's own, the player
// follows the tracker the song was written for. Each difference is one named rule, a flag
// here with the case that shows it; a song's compatibility mode (Module::compat) switches
// its tracker's rules on when the song starts. Mode 0 switches none: the player exactly as
// it was.
#pragma once

#include <cstdint>

namespace tavrel {

struct PlayerRules {
  // Every tracker: the song starts at the global volume its file gives (Scream Tracker 3's
  // header, Impulse Tracker's); without a tracker the player has no global volume of its
  // own and starts at full.
  bool global_volume_from_song;
};

// The rules a compatibility mode switches on; an unknown mode switches on none.
PlayerRules rules_for_mode(uint8_t compat);

// The rules of the song being played, set by player_start.
extern PlayerRules player_rules;

}  // namespace tavrel
