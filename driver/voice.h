// The voice table: where the player hands its results to the sound driver, one VoiceState
// per hardware voice. The player writes it through the four setters; the driver reads it at
// its update and clears `kick`.
#pragma once

#include <cstdint>

#include "driver/driver.h"

namespace tavrel {

struct VoiceState {
  uint8_t kick;         // 1: start afresh from the sample fields at the next update
  uint16_t flags;       // the sample's SAMPLE_* flags
  int16_t handle;       // the active driver's sample handle
  uint32_t start;       // frames
  uint32_t size;        // frames
  uint32_t loop_start;  // frames
  uint32_t loop_end;    // frames; never above size with SAMPLE_LOOP
  uint32_t frequency;   // Hz
  uint8_t volume;       // 0..64
  uint8_t panning;      // 0 left .. 255 right
  // A sample queued to take over the voice (voice_queue): 1 until the driver takes it. The
  // voice plays on to the end of its loop (or of its sample) and then goes on with the
  // queued sample's loop, from its loop start; a queued sample without a loop leaves the
  // voice silent there. A voice that has already stopped takes the queued loop at once.
  // A kick drops it.
  uint8_t queued;
  int16_t queued_handle;
  uint32_t queued_size;  // frames
  uint32_t queued_loop_start;
  uint32_t queued_loop_end;
  uint16_t queued_flags;
};

extern VoiceState voice_table[MAX_VOICES];

// Voice numbers of 32 or more change nothing.
void voice_set_volume(uint8_t voice, uint8_t volume);
void voice_set_frequency(uint8_t voice, uint32_t frequency);
void voice_set_panning(uint8_t voice, int32_t panning);
void voice_play(uint8_t voice, int16_t handle, uint32_t start, uint32_t size, uint32_t loop_start,
                uint32_t loop_end, uint16_t flags);

// Queues a sample for the voice's loop end, as the Amiga's sound chip takes a new sample's
// loop registers at the end of the block it plays. A driver that cannot do it ignores it.
void voice_queue(uint8_t voice, int16_t handle, uint32_t size, uint32_t loop_start,
                 uint32_t loop_end, uint16_t flags);

// The reset state that driver_play_start gives voice v.
void voice_reset(uint8_t voice);

}  // namespace tavrel
