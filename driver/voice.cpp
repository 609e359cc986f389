/*
 * Fills the table of voices a sound driver plays from. A voice number outside it is dropped, and
 * the caller gets no error. Volume, frequency and panning are stored singly, while a sample goes
 * in whole, with kick or queued marking it.
 */
#include "driver/voice.h"

#include "driver/sample_flags.h"

namespace tavrel {

VoiceState voice_table[MAX_VOICES];

// The start, size and loop fields keep their old values; voice_play writes them all before a kick.
void voice_reset(uint8_t voice) {
  if (voice >= MAX_VOICES) return;
  VoiceState& v = voice_table[voice];
  v.kick = 0;
  v.flags = 0;
  v.handle = 0;
  v.frequency = 10000;
  v.volume = 0;
  // Even voices start on the right, odd ones on the left.
  v.panning = (voice & 1) ? 0 : 255;
  v.queued = 0;
}

void voice_set_volume(uint8_t voice, uint8_t volume) {
  if (voice < MAX_VOICES) voice_table[voice].volume = volume;
}

void voice_set_frequency(uint8_t voice, uint32_t frequency) {
  if (voice < MAX_VOICES) voice_table[voice].frequency = frequency;
}

void voice_set_panning(uint8_t voice, int32_t panning) {
  // Wraps instead of clamping: 256 becomes 0 and -1 becomes 255.
  if (voice < MAX_VOICES) voice_table[voice].panning = static_cast<uint8_t>(panning & 0xFF);
}

void voice_play(uint8_t voice, int16_t handle, uint32_t start, uint32_t size, uint32_t loop_start,
                uint32_t loop_end, uint16_t flags) {
  // A start of 100 in a 100-frame sample drops the whole call, so the voice carries on unchanged.
  if (voice >= MAX_VOICES || start >= size) return;
  if ((flags & SAMPLE_LOOP) && loop_end > size) loop_end = size;
  VoiceState& v = voice_table[voice];
  v.flags = flags;
  v.handle = handle;
  v.start = start;
  v.size = size;
  v.loop_start = loop_start;
  v.loop_end = loop_end;
  v.kick = 1;
  v.queued = 0;
}

void voice_queue(uint8_t voice, int16_t handle, uint32_t size, uint32_t loop_start,
                 uint32_t loop_end, uint16_t flags) {
  if (voice >= MAX_VOICES) return;
  VoiceState& v = voice_table[voice];
  if ((flags & SAMPLE_LOOP) && loop_end > size) loop_end = size;
  v.queued_handle = handle;
  v.queued_size = size;
  v.queued_loop_start = loop_start;
  v.queued_loop_end = loop_end;
  v.queued_flags = flags;
  v.queued = 1;
}

}  // namespace tavrel
