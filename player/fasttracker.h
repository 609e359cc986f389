// FastTracker 2's rules: where it plays a song otherwise than the player does, each rule of
// player/rules.h acts here, called by small hooks from the player's shared steps. With none
// of them switched on, every hook leaves the player exactly as it is.
#pragma once

#include <cstdint>

#include "player/player.h"

namespace tavrel {

// Forgets every channel's FastTracker 2 state; player_start calls it.
void fasttracker_start();
// The row step: true when FastTracker 2's reading of the row's note and instrument took the
// player's place.
bool fasttracker_start_row(ChannelControl& c);
// The effect step, opcode by opcode: true when the rules acted in the player's place. The
// operand may come back changed (a memory recalled) for the player's own step.
bool fasttracker_effect(ChannelControl& c, uint8_t opcode, uint8_t& p);
// After channel n's effects on a tick.
void fasttracker_after_effects(uint8_t n);
// The output pass of channel n, before its envelopes step.
void fasttracker_output(uint8_t n);
// What of FastTracker 2's state decides where a song goes from a row on (the channels'
// pattern loops), as one number: equal states give equal numbers. Only the first `count`
// channels count, those that play: the others' loops never move.
uint64_t fasttracker_sequence_state(uint8_t count);
// The global volume that channel n's volume takes this tick.
uint8_t fasttracker_global_volume(uint8_t n);

}  // namespace tavrel
