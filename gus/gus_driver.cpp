#include "gus/gus_driver.h"

#include "driver/sample_flags.h"
#include "driver/voice.h"
#include "gus/gf1.h"
#include "gus/gf1_voice.h"
#include "gus/gus_memory.h"
#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel {

namespace {

// The fastest ramp: every output frame, step 63.
constexpr uint8_t QUICK_RAMP = 0x3F;
// The player's volumes 0..64 become volume table entries 0..384 (0 to 3968).
constexpr uint8_t FULL_VOLUME = 64;
constexpr uint16_t VOLUME_INDEX_PER_STEP = 6;

uint8_t voices_in_use() {
  return voice_count < MAX_VOICES ? voice_count : MAX_VOICES;
}

void apply_levels(const VoiceState& voice) {
  gf1_set_frequency(voice.frequency);
  uint8_t volume = voice.volume < FULL_VOLUME ? voice.volume : FULL_VOLUME;
  gf1_ramp_to_index(static_cast<uint16_t>(volume * VOLUME_INDEX_PER_STEP), QUICK_RAMP, 0);
  gf1_set_pan(static_cast<uint8_t>(voice.panning >> 4));
}

bool loaded(int16_t handle) {
  return handle >= 0 && handle < GUS_SAMPLE_HANDLES && gus_sample_address[handle] != 0;
}

void kick(VoiceState& voice) {
  voice.kick = 0;
  uint32_t start = voice.start;
  uint32_t size = voice.size;
  uint32_t loop_start = voice.loop_start;
  uint32_t loop_end = voice.loop_end;
  const bool wide = (voice.flags & SAMPLE_16BIT) != 0;
  if (wide) {
    // Byte offsets in DRAM; the wrap of an absurd frame count stays a plain unsigned wrap.
    start *= 2;
    size *= 2;
    loop_start *= 2;
    loop_end *= 2;
  }
  gf1_voice_stop();
  apply_levels(voice);
  // A sample that is not on the card leaves the voice stopped: the kick replaced the old
  // sound with nothing.
  if (!loaded(voice.handle)) return;
  const uint32_t base = gus_sample_address[voice.handle];
  uint8_t mode = wide ? GF1_MODE_16BIT : 0;
  if (voice.flags & SAMPLE_LOOP) {
    mode |= GF1_MODE_LOOP;
    if (voice.flags & SAMPLE_PINGPONG) mode |= GF1_MODE_BIDIRECTIONAL;
    gf1_voice_start(base + start, base + loop_start, base + loop_end, mode);
  } else {
    // The end lies 2 bytes into the zeroed tail after the data, so the last frame is
    // interpolated towards silence before the voice stops.
    gf1_voice_start(base + start, base + start, base + size + 2, mode);
  }
}

}  // namespace

uint16_t gus_is_present() {
  return env_lookup("ULTRASND") ? 1 : 0;
}

uint16_t gus_init() {
  for (int16_t h = 0; h < GUS_SAMPLE_HANDLES; ++h) {
    gus_sample_address[h] = 0;
    gus_sample_size[h] = 0;
  }
  driver_mode = static_cast<uint16_t>(driver_mode | 0x03);
  if (!gus_read_ultrasnd()) {
    error_message = ERROR_GUS_NOT_DETECTED;
    return 0;
  }
  gf1_init(14);
  return 1;
}

void gus_exit() {
  gf1_close();
}

void gus_play_start() {
  // The reset keeps DRAM, and with it the uploaded samples; it sets the output rate that
  // the pitch is computed from.
  gf1_open(voice_count);
  gf1_output_on();
}

void gus_play_stop() {
  gf1_output_off();
}

void gus_update() {
  const uint8_t voices = voices_in_use();
  // First every kicked voice starts fading towards silence, then the voices are set, so
  // that the fade has run a little before the new sample is put in place.
  for (uint8_t v = 0; v < voices; ++v) {
    gf1_select_voice(v);
    if (voice_table[v].kick) gf1_ramp_to_index(0, QUICK_RAMP, 0);
  }
  for (uint8_t v = 0; v < voices; ++v) {
    gf1_select_voice(v);
    VoiceState& voice = voice_table[v];
    if (voice.kick) {
      kick(voice);
    } else {
      apply_levels(voice);
    }
  }
}

DriverInfo gus_driver_info = {
    nullptr,
    "Gravis Ultrasound",
    "Tavrel GUS Driver v1.0, GF1 by programmed I/O, by the Tavrel developers",
    gus_is_present,
    gus_sample_load,
    gus_sample_unload,
    gus_init,
    gus_exit,
    gus_play_start,
    gus_play_stop,
    gus_update,
};

}  // namespace tavrel
