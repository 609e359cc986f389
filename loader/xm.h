// The FastTracker 2 XM format: a header with the order table, packed patterns, and
// instruments of up to 16 delta-coded samples each, with a note-to-sample map, volume and
// panning envelopes, fadeout and auto-vibrato. Versions 0x0104 (FastTracker 2.0x), and
// the older 0x0102 and 0x0103, which keep every instrument's headers before the patterns
// and all sample data after them.
#pragma once

#include <cstdint>

#include "loader/loader.h"

namespace tavrel {

LoaderInfo* xm_loader_info();
uint16_t xm_init();
uint16_t xm_test();
uint16_t xm_load();
void xm_cleanup();

// The Sample rate that gives an XM sample's finetune (a signed byte, 1/128 semitone) the
// pitch FastTracker 2 plays it at: with linear frequencies the finetune value the linear
// mode reads, else the sample's rate in Hz for note 48.
uint16_t xm_finetune_rate(int8_t finetune, bool linear);

}  // namespace tavrel
