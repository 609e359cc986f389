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

// A voice whose queued sample had no loop: it stopped at the end of the loop it played,
// and there it would sound the frame it rests on for as long as it keeps its volume.
uint8_t silenced[MAX_VOICES];
// The rate halvings of the sample each voice plays, as the card stores it.
uint8_t playing_halvings[MAX_VOICES];

void apply_levels(const VoiceState& voice, uint8_t v) {
  // A sample stored at a halved rate plays at the halved frequency, rounded.
  const uint8_t halvings = playing_halvings[v];
  uint32_t frequency = voice.frequency;
  if (halvings != 0) frequency = (frequency + (1u << (halvings - 1))) >> halvings;
  gf1_set_frequency(frequency);
  uint8_t volume = voice.volume < FULL_VOLUME ? voice.volume : FULL_VOLUME;
  if (silenced[v]) volume = 0;
  gf1_ramp_to_index(static_cast<uint16_t>(volume * VOLUME_INDEX_PER_STEP), QUICK_RAMP, 0);
  gf1_set_pan(static_cast<uint8_t>(voice.panning >> 4));
}

bool loaded(int16_t handle) {
  return handle >= 0 && handle < GUS_SAMPLE_HANDLES && gus_sample_address[handle] != 0;
}

// How a sample is stored on the card: 0 as the song has it.
uint8_t reduction_of(int16_t handle) {
  return loaded(handle) ? gus_sample_reduction[handle] : 0;
}

// Where a sample's data and loop lie on the card, as byte addresses, and the voice mode
// that plays it.
struct CardSample {
  uint32_t begin;
  uint32_t loop_start;
  uint32_t loop_end;
  uint32_t end;  // the last frame's end
  uint8_t mode;
  uint8_t halvings;  // the stored frames are every 2^halvings-th of the song's
};

// Positions in the song's frames: the sample's stored ones are fewer when it was fitted
// into the card at a lower rate.
CardSample card_sample(int16_t handle, uint32_t size, uint32_t loop_start, uint32_t loop_end,
                       uint16_t flags) {
  const uint8_t reduction = reduction_of(handle);
  const uint8_t halvings = reduction & REDUCTION_HALVINGS;
  const uint32_t song_loop_start = loop_start;
  const uint32_t song_loop_end = loop_end;
  size = gus_reduced_frames(size, halvings);
  loop_start >>= halvings;
  loop_end >>= halvings;
  // A loop of a few frames may fall together: it keeps one frame.
  if ((flags & SAMPLE_LOOP) && loop_end <= loop_start && song_loop_end > song_loop_start) {
    loop_end = loop_start + 1 < size ? loop_start + 1 : size;
  }
  const bool wide = (flags & SAMPLE_16BIT) != 0 && !(reduction & REDUCTION_8BIT);
  if (wide) {
    // Byte offsets in DRAM; the wrap of an absurd frame count stays a plain unsigned wrap.
    size *= 2;
    loop_start *= 2;
    loop_end *= 2;
  }
  const uint32_t base = gus_sample_address[handle];
  uint8_t mode = wide ? GF1_MODE_16BIT : 0;
  if (flags & SAMPLE_LOOP) {
    mode |= GF1_MODE_LOOP;
    if (flags & SAMPLE_PINGPONG) mode |= GF1_MODE_BIDIRECTIONAL;
  }
  return {base, base + loop_start, base + loop_end, base + size, mode, halvings};
}

// A queued sample waiting for the voice to reach the end of its loop (or of its sample).
// The chip is polled, not interrupted: the voice's own boundary flag (its IRQ pending bit,
// with the chip's master IRQ left off, so nothing reaches the PC) says the end has passed,
// and the next update puts the new loop in place, at the phase the voice would have
// reached in it.
struct Takeover {
  uint8_t waiting;
  uint8_t stopping;  // the voice plays out its loop and falls silent
  CardSample next;
  uint32_t loop_start;  // the loop the voice plays now
};
Takeover takeovers[MAX_VOICES];

void kick(VoiceState& voice, uint8_t v) {
  voice.kick = 0;
  takeovers[v].waiting = 0;
  takeovers[v].stopping = 0;
  silenced[v] = 0;
  gf1_voice_stop();
  playing_halvings[v] = reduction_of(voice.handle) & REDUCTION_HALVINGS;
  apply_levels(voice, v);
  // A sample that is not on the card leaves the voice stopped: the kick replaced the old
  // sound with nothing.
  if (!loaded(voice.handle)) return;
  const CardSample s =
      card_sample(voice.handle, voice.size, voice.loop_start, voice.loop_end, voice.flags);
  const uint32_t frame = voice.start >> s.halvings;
  const uint32_t start = s.begin + ((s.mode & GF1_MODE_16BIT) ? frame * 2 : frame);
  takeovers[v].loop_start = s.loop_start;
  if (voice.flags & SAMPLE_LOOP) {
    gf1_voice_start(start, s.loop_start, s.loop_end, s.mode);
  } else {
    // The end lies 2 bytes into the zeroed tail after the data, so the last frame is
    // interpolated towards silence before the voice stops.
    gf1_voice_start(start, start, s.end + 2, s.mode);
  }
}

// The voice goes on with the queued loop; `played` bytes of the new loop have passed.
void take_over(Takeover& t, uint8_t v, uint32_t played) {
  t.waiting = 0;
  t.stopping = 0;
  const uint32_t length = t.next.loop_end - t.next.loop_start;
  const uint32_t at = t.next.loop_start + (length != 0 ? played % length : 0);
  // The voice still runs in the old loop: stopped first, so that it cannot pass the old end
  // between the writes of its new position and its new boundaries, and go back into the
  // old loop with the new boundaries around it (it would then play on through whatever
  // lies between). A stopped voice holds the frame it rests on for those few accesses.
  gf1_voice_stop();
  gf1_voice_start(at, t.next.loop_start, t.next.loop_end, t.next.mode);
  t.loop_start = t.next.loop_start;
  // The new sample's rate from the next update of the levels on.
  playing_halvings[v] = t.next.halvings;
}

void queue(VoiceState& voice, uint8_t v) {
  voice.queued = 0;
  Takeover& t = takeovers[v];
  t.waiting = 0;
  t.stopping = 0;
  const bool stopped = gf1_voice_stopped() != 0;
  if (!loaded(voice.queued_handle) || !(voice.queued_flags & SAMPLE_LOOP)) {
    // The loop of a sample without one is silence: the voice stops at the end of what it
    // plays now.
    if (!stopped) gf1_set_loop_mode(0);
    t.stopping = 1;
    return;
  }
  silenced[v] = 0;
  t.next = card_sample(voice.queued_handle, voice.queued_size, voice.queued_loop_start,
                       voice.queued_loop_end, voice.queued_flags);
  if (stopped) {
    take_over(t, v, 0);
    return;
  }
  // Clearing the IRQ enable clears a boundary flag left from before; then it is armed.
  uint8_t control = gf1_read8(GF1_READ | GF1_VOICE_CONTROL);
  control = static_cast<uint8_t>(control & ~(GF1_MODE_IRQ | GF1_MODE_IRQ_PENDING));
  gf1_write_twice(GF1_VOICE_CONTROL, control);
  gf1_write_twice(GF1_VOICE_CONTROL, static_cast<uint8_t>(control | GF1_MODE_IRQ));
  t.waiting = 1;
}

void follow(uint8_t v) {
  Takeover& t = takeovers[v];
  if (t.stopping) {
    if (gf1_voice_stopped()) {
      t.stopping = 0;
      silenced[v] = 1;
    }
    return;
  }
  if (!t.waiting) return;
  const uint8_t control = gf1_read8(GF1_READ | GF1_VOICE_CONTROL);
  if (control & GF1_MODE_STOPPED) {
    // A sample without a loop ran out; the new loop starts now.
    take_over(t, v, 0);
  } else if (control & GF1_MODE_IRQ_PENDING) {
    // The loop came round since the last update: as much of the new loop has passed as the
    // voice has played of its old one since then.
    const uint32_t position = gf1_read_position();
    take_over(t, v, position > t.loop_start ? position - t.loop_start : 0);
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
  for (uint8_t v = 0; v < MAX_VOICES; ++v) {
    takeovers[v].waiting = 0;
    takeovers[v].stopping = 0;
    silenced[v] = 0;
    playing_halvings[v] = 0;
  }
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
      kick(voice, v);
    } else {
      if (voice.queued) queue(voice, v);
      follow(v);
      apply_levels(voice, v);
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
