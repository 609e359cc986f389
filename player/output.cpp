// The output pass: starts kicked samples, steps the envelopes, mixes volume and panning,
// converts the period to a frequency and applies the fadeout; channel n drives voice n.
#include "driver/voice.h"
#include "player/fasttracker.h"
#include "player/player.h"

namespace tavrel {

namespace {

// fade (15 bits) × envelope (9 bits) × volume (7 bits) back to 0..64.
constexpr uint32_t VOLUME_SHIFT = 23;
constexpr int16_t PLAYER_VOLUME_DIVISOR = 100;
constexpr uint8_t LAST_POINT = ENVELOPE_POINTS - 1;
// The auto-vibrato's depth is kept in 1/256 steps, for a sweep of many ticks.
constexpr uint16_t AMPLITUDE_SHIFT = 8;

int16_t wrap16(int32_t value) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value)));
}

uint8_t at_most(uint8_t value, uint8_t limit) {
  return value > limit ? limit : value;
}

}  // namespace

void envelope_start(EnvelopeState& state, const Envelope& envelope) {
  state.flags = envelope.flags;
  state.num_points = envelope.num_points;
  state.sustain_point = envelope.sustain_point;
  state.loop_start = envelope.loop_start;
  state.loop_end = envelope.loop_end;
  // An Envelope built in memory may hold any counts: the step never reads past the points.
  envelope_limit_points(state);
  state.points = envelope.points;
  state.position = 0;
  state.point_a = 0;
  state.point_b = 1;
}

int16_t envelope_step(EnvelopeState& state, uint16_t off_value, uint8_t key_on) {
  if (!(state.flags & ENVELOPE_ON) || !state.points) return static_cast<int16_t>(off_value);
  uint8_t a = at_most(static_cast<uint8_t>(state.point_a), LAST_POINT);
  uint8_t b = at_most(static_cast<uint8_t>(state.point_b), LAST_POINT);
  uint16_t p = state.position;
  const EnvelopePoint* points = state.points;
  int16_t v = interpolate(static_cast<int16_t>(p), points[a].position, points[b].position,
                          points[a].value, points[b].value);
  bool held = (state.flags & ENVELOPE_SUSTAIN) && key_on != 0 && a == state.sustain_point &&
              p == static_cast<uint16_t>(points[a].position);
  if (!held) {
    ++p;
    if (static_cast<uint16_t>(points[b].position) <= p) {
      a = b;
      ++b;
      if (state.flags & ENVELOPE_LOOP) {
        if (b > state.loop_end) {
          // The loop end point's own value is never returned.
          a = state.loop_start;
          b = static_cast<uint8_t>(a + 1);
          p = static_cast<uint16_t>(points[a].position);
        }
      } else if (b >= state.num_points) {
        // Rest on the last point.
        --b;
        --p;
      }
    }
  }
  state.point_a = a;
  state.point_b = b;
  state.position = p;
  return v;
}

void envelope_set_position(EnvelopeState& state, uint16_t position) {
  if (!state.points) return;
  uint8_t count = at_most(state.num_points, ENVELOPE_POINTS);
  if (count == 0) return;
  // a: the last point at or before the position; b: the one after it, or a itself on the
  // last point, where the envelope rests.
  uint8_t a = 0;
  while (a + 1 < count && static_cast<uint16_t>(state.points[a + 1].position) <= position) ++a;
  uint8_t b = static_cast<uint8_t>(a + 1 < count ? a + 1 : a);
  if (a == b) position = static_cast<uint16_t>(state.points[a].position);
  state.point_a = a;
  state.point_b = b;
  state.position = position;
}

uint16_t mix_volume(int32_t fade, int16_t envelope_value, int16_t volume) {
  // The product is signed 32-bit and is shifted as unsigned; it is formed wider and wrapped
  // so that envelope values from a file cannot overflow a signed type.
  int64_t product = static_cast<int64_t>(fade) * envelope_value * volume;
  auto bits = static_cast<uint32_t>(static_cast<uint64_t>(product));
  return static_cast<uint16_t>(bits >> VOLUME_SHIFT);
}

int16_t mix_panning(int16_t envelope_value, uint16_t panning) {
  // 16-bit signed arithmetic: the swing is at most the distance to the nearer edge.
  int16_t swing = wrap16(static_cast<int32_t>(envelope_value) - 128);
  int32_t off_centre = wrap16(static_cast<int32_t>(panning) - 128);
  int16_t room = wrap16(128 - (off_centre < 0 ? -off_centre : off_centre));
  int16_t product = wrap16(static_cast<int32_t>(swing) * room);
  return wrap16(static_cast<int32_t>(panning) + product / 128);
}

void auto_vibrato_start(ChannelControl& c) {
  c.auto_vibrato_position = 0;
  c.auto_vibrato_amplitude = 0;
  c.auto_vibrato_sweep = 0;
  if (!c.instrument) return;
  const uint16_t full = static_cast<uint16_t>(c.instrument->vibrato_depth << AMPLITUDE_SHIFT);
  if (c.instrument->vibrato_sweep == 0) {
    c.auto_vibrato_amplitude = full;
  } else {
    // The depth grows to its full value over the sweep's ticks.
    c.auto_vibrato_sweep = static_cast<uint16_t>(full / c.instrument->vibrato_sweep);
    if (c.auto_vibrato_sweep == 0) c.auto_vibrato_amplitude = full;
  }
}

int16_t auto_vibrato_step(ChannelControl& c) {
  if (!c.instrument || c.instrument->vibrato_depth == 0) return 0;
  const Instrument& in = *c.instrument;
  if (c.auto_vibrato_sweep != 0) {
    if (c.key_on == 0 && player_rules.auto_vibrato_sweep_ends_at_key_off) {
      // The sweep stops where the key is let go: at one step of it.
      c.auto_vibrato_amplitude = c.auto_vibrato_sweep;
      c.auto_vibrato_sweep = 0;
    } else {
      uint32_t amplitude = static_cast<uint32_t>(c.auto_vibrato_amplitude) + c.auto_vibrato_sweep;
      if ((amplitude >> AMPLITUDE_SHIFT) >= in.vibrato_depth) {
        amplitude = static_cast<uint32_t>(in.vibrato_depth) << AMPLITUDE_SHIFT;
        c.auto_vibrato_sweep = 0;
      }
      c.auto_vibrato_amplitude = static_cast<uint16_t>(amplitude);
    }
  }
  c.auto_vibrato_position = static_cast<uint8_t>(c.auto_vibrato_position + in.vibrato_rate);
  const uint8_t p = c.auto_vibrato_position;
  // The waveform, -64..64 over a cycle of 256; the sine lowers the period (raises the
  // pitch) in its first half.
  int32_t wave = 0;
  switch (in.vibrato_type & 3) {
    case 0:
      wave = (sine_table[(p >> 2) & 31] + 2) / 4;
      if (p < 128) wave = -wave;
      break;
    case 1:
      wave = p < 128 ? -64 : 64;
      break;
    case 2:
      wave = static_cast<int32_t>(((p >> 1) + 64) & 127) - 64;
      break;
    default:
      wave = static_cast<int32_t>((64 - (p >> 1)) & 127) - 64;
      break;
  }
  // At full depth d the offset swings by d period units either way.
  return static_cast<int16_t>(wave * c.auto_vibrato_amplitude / (64 << AMPLITUDE_SHIFT));
}

void channel_output(uint8_t n) {
  if (n >= MAX_CHANNELS) return;
  ChannelControl& c = channel_table[n];
  if (player_rules.st3_period_limits) {
    st3_output_period(c);
  } else {
    if (c.period < PERIOD_MIN) c.period = PERIOD_MIN;
    if (c.period > PERIOD_MAX) c.period = PERIOD_MAX;
  }
  if (c.kick != 0) {
    c.kick = 0;
    // A channel with no sample selected starts nothing and runs no envelopes.
    if (c.instrument && c.sample) {
      const Sample& s = *c.sample;
      voice_play(n, c.handle, c.start, s.length, s.loop_start, s.loop_end, s.flags);
      // A sample that starts ends every silence of Scream Tracker 3's rules: a cut note's
      // voice stays silent until its next note really starts (after a note delay).
      if (c.start < s.length) c.silence = 0;
      c.voice_sample = c.sample;
      c.swap = 0;
      c.key_on = 1;
      c.fade_volume = FADE_START;
      envelope_start(c.volume_env, c.instrument->volume_envelope);
      envelope_start(c.panning_env, c.instrument->panning_envelope);
      auto_vibrato_start(c);
    }
  }
  if (c.swap) protracker_queue_swap(n, c);
  fasttracker_output(n);
  int16_t ev = envelope_step(c.volume_env, VOLUME_ENVELOPE_OFF, c.key_on);
  int16_t ep = envelope_step(c.panning_env, PANNING_ENVELOPE_OFF, c.key_on);
  // The global volume (64 is full, and leaves the mix as it is), then the master volume in
  // 16-bit signed arithmetic; the voice keeps the low 8 bits.
  uint16_t mixed = mix_volume(c.fade_volume, ev, c.volume);
  const uint8_t global = fasttracker_global_volume(n);
  if (global < GLOBAL_VOLUME_MAX) {
    mixed = static_cast<uint16_t>(static_cast<uint32_t>(mixed) * global / GLOBAL_VOLUME_MAX);
  }
  // A channel that Scream Tracker 3's rules have silenced is heard at volume 0.
  if (c.silence != 0) mixed = 0;
  int16_t scaled = wrap16(static_cast<int32_t>(mixed) * player_volume);
  voice_set_volume(n, static_cast<uint8_t>(scaled / PLAYER_VOLUME_DIVISOR));
  if (c.sample && (c.sample->flags & SAMPLE_OWN_PANNING)) {
    voice_set_panning(n, mix_panning(ep, c.panning));
  } else {
    voice_set_panning(n, c.panning);
  }
  // The auto-vibrato moves the pitch sent out, not the channel's period.
  const int16_t vibrato = auto_vibrato_step(c);
  int32_t period = static_cast<int32_t>(c.period) + vibrato;
  if (vibrato != 0 && period < PERIOD_MIN) period = PERIOD_MIN;
  if (vibrato != 0 && period > PERIOD_MAX) period = PERIOD_MAX;
  voice_set_frequency(n, period_frequency(static_cast<uint16_t>(period)));
  if (c.key_on == 0 && c.instrument) {
    // Computed wider so that a fadeout above 32767 still ends at 0 instead of wrapping.
    int32_t fade = static_cast<int32_t>(c.fade_volume) - c.instrument->fadeout;
    c.fade_volume = static_cast<int16_t>(fade < 0 ? 0 : fade);
  }
}

}  // namespace tavrel
