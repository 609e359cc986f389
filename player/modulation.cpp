// The steps that move a channel's pitch or volume over a row's ticks: tone portamento,
// vibrato, tremolo, the volume slide, and the waveforms that vibrato and tremolo follow.
#include "player/player.h"
#include "player/steps.h"

namespace tavrel {

namespace {

// A deterministic noise value 0..255 for waveform 3 (a 16-bit linear congruential step).
uint8_t next_random() {
  player_random = static_cast<uint16_t>(static_cast<uint32_t>(player_random) * 25173u + 13849u);
  return static_cast<uint8_t>(player_random >> 8);
}

}  // namespace

// Amplitude 0..255 of a vibrato or tremolo waveform at phase byte `position`.
uint8_t wave_amplitude(uint8_t waveform, int8_t position) {
  uint8_t q = (static_cast<uint8_t>(position) >> 2) & 31;
  switch (waveform & 3) {
    case WAVE_SINE:
      return sine_table[q];
    case WAVE_RAMP:
      return static_cast<uint8_t>(position < 0 ? 255 - 8 * q : 8 * q);
    case WAVE_SQUARE:
      return 255;
    default:
      return next_random();
  }
}

void tone_portamento_step() {
  ChannelControl& c = *current_channel.control;
  if (player_rules.portamento_target_kept) {
    protracker_tone_portamento(c);
    return;
  }
  if (!later_tick()) {
    // The pitch sounding now stays; the new note's period waits in target_period.
    if (st3_tone_portamento_from_note(c)) return;
    c.base_period = c.period;
    return;
  }
  auto d = static_cast<int16_t>(static_cast<uint16_t>(c.period - c.target_period));
  int32_t distance = d < 0 ? -static_cast<int32_t>(d) : d;
  if (d == 0 || distance < c.porta_speed) {
    c.period = c.target_period;
  } else if (d > 0) {
    c.period = period_add(c.period, -c.porta_speed);
  } else {
    c.period = period_add(c.period, c.porta_speed);
  }
  c.base_period = c.period;
}

namespace {

// `scale` 4 is the vibrato's own depth, 1 the fine vibrato's.
void vibrato_by(uint16_t scale) {
  ChannelControl& c = *current_channel.control;
  if (player_rules.vibrato_skips_first_tick && !later_tick()) {
    c.period = c.base_period;
    return;
  }
  uint8_t a = wave_amplitude(c.wave_control, c.vibrato_position);
  auto delta = static_cast<uint16_t>((a * c.vibrato_depth / 128) * scale);
  bool up = c.vibrato_position >= 0;
  if (player_rules.vibrato_ramp_inverted && (c.wave_control & 3) == WAVE_RAMP) up = !up;
  c.period = up ? period_add(c.base_period, delta) : period_add(c.base_period, -delta);
  if (later_tick()) {
    c.vibrato_position = static_cast<int8_t>(
        static_cast<uint8_t>(static_cast<uint8_t>(c.vibrato_position) + c.vibrato_speed));
  }
}

}  // namespace

void vibrato_step() {
  vibrato_by(4);
}

void fine_vibrato_step() {
  vibrato_by(1);
}

void tremolo_step() {
  ChannelControl& c = *current_channel.control;
  if (player_rules.vibrato_skips_first_tick && !later_tick()) {
    c.volume = c.base_volume;
    return;
  }
  uint8_t a = wave_amplitude(static_cast<uint8_t>(c.wave_control >> 4), c.tremolo_position);
  int delta = a * c.tremolo_depth / 64;
  c.volume = clamp_volume(c.tremolo_position >= 0 ? c.base_volume + delta : c.base_volume - delta);
  if (later_tick()) {
    c.tremolo_position = static_cast<int8_t>(
        static_cast<uint8_t>(static_cast<uint8_t>(c.tremolo_position) + c.tremolo_speed));
  }
}

void volume_slide_step(uint8_t p) {
  if (!later_tick()) return;
  if (player_rules.st3_combined_slides_plain_only && (p >> 4) != 0 && (p & 15) != 0) return;
  ChannelControl& c = *current_channel.control;
  c.base_volume = clamp_volume(c.base_volume + (p >> 4) - (p & 15));
}

}  // namespace tavrel
