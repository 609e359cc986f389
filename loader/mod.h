// The Amiga MOD format: ProTracker and its relatives (31 samples, 1 to 32 channels named by
// the four-byte tag at offset 1080) and the older 15-sample Soundtracker files, which carry
// no tag at all. Each sample becomes an instrument of one sample; each channel of each
// pattern becomes a track.
#pragma once

#include <cstdint>

#include "loader/loader.h"

namespace tavrel {

LoaderInfo* mod_loader_info();
uint16_t mod_init();
uint16_t mod_test();
uint16_t mod_load();
void mod_cleanup();

// The note (0..95) whose finetune-0 period lies nearest, in pitch, to an Amiga period from
// a pattern cell; period 428 is note 48. Not meaningful for period 0 (no note).
uint8_t mod_period_to_note(uint16_t period);
// The Sample rate, a finetune value of MODULE_FINETUNE_PITCH, of a MOD sample's finetune (the
// low nibble of the header byte, a signed 4-bit number).
uint16_t mod_finetune_value(uint8_t finetune);

}  // namespace tavrel
