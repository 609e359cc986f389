// Scream Tracker 3's rules: where it plays a song otherwise than the player's own rules do.
// Each part acts only under its named rule (player/rules.h), which the song's compatibility
// mode switches on; the shared steps of effects.cpp and output.cpp call in here.
#include "player/player.h"

namespace tavrel {

namespace {

// Scream Tracker 3 keeps a channel's period within 15 bits, and never plays one below 64.
constexpr int32_t PERIOD_HIGHEST = 32767;
constexpr uint16_t PERIOD_HEARD_LOWEST = 64;
// With Amiga limits its slides stay within the Amiga's notes: C-3 to B-5 of its octaves
// (ProTracker's C-1 to B-3), whose periods at 8363 Hz these are.
constexpr int32_t AMIGA_PERIOD_HIGHEST = 3424;
constexpr int32_t AMIGA_PERIOD_LOWEST = 453;

// The effects whose parameter 0 means "the last one": volume slide, the portamentos up and
// down, tremor, arpeggio, both combined slides, retrigger and tremolo.
bool reads_memory(uint8_t opcode) {
  switch (opcode) {
    case TRACK_EFFECT_BASE + 0x0:
    case TRACK_EFFECT_BASE + 0x5:
    case TRACK_EFFECT_BASE + 0x6:
    case TRACK_EFFECT_BASE + 0x7:
    case TRACK_VOLUME_SLIDE_FINE:
    case TRACK_SLIDE_DOWN_FINE:
    case TRACK_SLIDE_UP_FINE:
    case TRACK_TREMOR:
    case TRACK_RETRIGGER_VOLUME:
      return true;
    default:
      return false;
  }
}

// Where a start at c.start lands: past a looping sample's end at its loop; past another's
// nowhere, and the channel is silent until something starts.
void place_start(ChannelControl& c) {
  if (!c.sample || c.start < c.sample->length) return;
  if (!player_rules.st3_offset_past_end) {
    c.start = c.sample->length;
  } else if ((c.sample->flags & SAMPLE_LOOP) && c.sample->loop_start < c.sample->loop_end) {
    c.start = c.sample->loop_start;
  } else {
    c.start = c.sample->length;
    c.silence |= ST3_STOPPED;
  }
}

}  // namespace

void st3_channel_start(ChannelControl& c, uint8_t panning) {
  c.effect_memory = 0;
  c.silence = 0;
  c.note_offset = 0;
  c.arpeggio_period = 0;
  c.arpeggio_before = 0;
  c.arpeggio_note = 0;
  // Channels are panned from the start, not by their first instrument.
  if (player_rules.st3_channel_panning) c.panning = panning;
}

uint8_t st3_effect_operand(ChannelControl& c, uint8_t opcode, uint8_t p) {
  if (!player_rules.st3_shared_effect_memory || !reads_memory(opcode)) return p;
  if (p != 0) {
    c.effect_memory = p;
    return p;
  }
  return c.effect_memory;
}

void st3_slide_period(ChannelControl& c, int32_t delta) {
  if (!player_rules.st3_period_limits) {
    c.base_period = static_cast<uint16_t>(c.base_period + delta);
    return;
  }
  int32_t period = static_cast<int32_t>(c.base_period) + delta;
  if (player_module->compat_flags & COMPAT_FLAG_AMIGA_LIMITS) {
    if (period < AMIGA_PERIOD_LOWEST) period = AMIGA_PERIOD_LOWEST;
    if (period > AMIGA_PERIOD_HIGHEST) period = AMIGA_PERIOD_HIGHEST;
  } else if (period <= 0) {
    // The note has slid out of reach: it stops, and stays stopped however it slides on.
    period = 0;
    c.silence |= ST3_STOPPED;
  } else if (period > PERIOD_HIGHEST) {
    period = PERIOD_HIGHEST;
  }
  c.base_period = static_cast<uint16_t>(period);
}

void st3_output_period(ChannelControl& c) {
  if (c.period < PERIOD_HEARD_LOWEST) c.period = PERIOD_HEARD_LOWEST;
  if (c.period > PERIOD_HIGHEST) c.period = static_cast<uint16_t>(PERIOD_HIGHEST);
}

bool st3_plain_volume_slide_acts() {
  return !player_rules.st3_volume_slides_after_first_tick || player_tick_count != 0 ||
         (player_module->compat_flags & COMPAT_FLAG_FAST_VOLUME_SLIDES) != 0;
}

void st3_row_start(ChannelControl& c) {
  if (!player_rules.st3_portamento_after_arpeggio) return;
  c.arpeggio_before = c.arpeggio_period;
  // Before this row's note moves it: the pitch the arpeggio was played on.
  c.arpeggio_note = c.base_period;
  c.arpeggio_period = 0;
}

void st3_portamento(ChannelControl& c) {
  if (!player_rules.st3_portamento_after_arpeggio || player_tick_count != 0) return;
  if (c.arpeggio_before != 0) c.base_period = c.arpeggio_before;
  c.arpeggio_before = 0;
}

bool st3_tone_portamento_from_note(ChannelControl& c) {
  if (!player_rules.st3_portamento_after_arpeggio || c.arpeggio_before == 0) return false;
  c.period = c.base_period = c.arpeggio_note;
  return true;
}

void st3_note(ChannelControl& c) {
  if (!player_rules.st3_offset_memory) return;
  c.start = c.note_offset;
  place_start(c);
}

void st3_instrument(ChannelControl& c) {
  if (!player_rules.st3_offset_memory) return;
  c.note_offset = 0;
  c.start = 0;
}

void st3_sample_offset(ChannelControl& c) {
  if (player_rules.st3_offset_memory) c.note_offset = c.start;
  place_start(c);
}

bool st3_retrigger(ChannelControl& c, uint8_t speed) {
  if (c.silence & ST3_CUT) return false;
  if (player_tick_count == 0 || speed == 0 || player_tick_count % speed != 0) return false;
  c.start = 0;
  return true;
}

void st3_note_cut(ChannelControl& c) {
  if (player_rules.st3_note_cut_silences) c.silence |= ST3_CUT;
}

}  // namespace tavrel
