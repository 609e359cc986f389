// Fitting a song's samples into the card's memory as the DOS players for the card did: when
// the samples do not fit as they are, 16-bit samples are stored as 8-bit ones, then the
// largest sample's rate is halved, again and again, until they fit. The GUS driver stores
// and plays each sample as its `reduction` says.
#pragma once

#include <cstdint>

#include "host/tavrel_host.h"
#include "loader/module.h"

namespace tavrel::host {

// Card bytes that a sample of `frames` frames takes: its data and the tail the driver
// keeps after it, in the allocator's 32-byte units.
uint64_t card_bytes(uint32_t frames, bool wide);

// Sets the `reduction` of every sample of `module` so that they fit `budget` card bytes,
// and says what it did.
SampleFit plan_sample_fit(Module& module, uint64_t budget);

}  // namespace tavrel::host
