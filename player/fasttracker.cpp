#include "player/fasttracker.h"

#include <initializer_list>

#include "player/steps.h"

namespace tavrel {

namespace {

// FastTracker 2 plays notes C-0 to B-9, once the sample's transpose is added.
constexpr int HIGHEST_REAL_NOTE = 119;
// The arpeggio goes no higher than C-8 without finetune (note 96).
constexpr uint8_t ARPEGGIO_TOP_NOTE = 96;
constexpr uint8_t ARPEGGIO_TOP_RATE = 128;
constexpr uint8_t TREMOR_ON = 0x80;
constexpr uint8_t TREMOR_TICKS = 0x7F;

// Opcodes of the effects these rules read.
constexpr uint8_t OP_ARPEGGIO = TRACK_EFFECT_BASE + 0x0;
constexpr uint8_t OP_PORTA_UP = TRACK_EFFECT_BASE + 0x1;
constexpr uint8_t OP_PORTA_DOWN = TRACK_EFFECT_BASE + 0x2;
constexpr uint8_t OP_TONE_PORTA = TRACK_EFFECT_BASE + 0x3;
constexpr uint8_t OP_VIBRATO = TRACK_EFFECT_BASE + 0x4;
constexpr uint8_t OP_PORTA_VOLUME = TRACK_EFFECT_BASE + 0x5;
constexpr uint8_t OP_VIBRATO_VOLUME = TRACK_EFFECT_BASE + 0x6;
constexpr uint8_t OP_SET_PANNING = TRACK_EFFECT_BASE + 0x8;
constexpr uint8_t OP_OFFSET = TRACK_EFFECT_BASE + 0x9;
constexpr uint8_t OP_POSITION_JUMP = TRACK_EFFECT_BASE + 0xB;
constexpr uint8_t OP_SET_VOLUME = TRACK_EFFECT_BASE + 0xC;
constexpr uint8_t OP_PATTERN_BREAK = TRACK_EFFECT_BASE + 0xD;
constexpr uint8_t OP_EXTENDED = TRACK_EFFECT_BASE + 0xE;

// What FastTracker 2 keeps of a channel beyond the player's own record.
struct FastTrackerChannel {
  // The row, as read before its note and instrument act.
  uint8_t note;        // the note operand + 1; 0 none
  uint8_t instrument;  // the instrument operand + 1; 0 none
  bool porta;          // a tone portamento in either column
  uint8_t delay;       // the tick of a note delay; 0 none
  bool key_off_now;    // K00
  bool set_volume;     // a set volume in either column
  uint8_t volume;      // the last one's value
  bool held;           // the cell waits for its note delay
  // The output pass restarts the envelopes without restarting the sample.
  bool restart_envelopes;
  // A retrigger restarted the sample: the key and the fadeout stay as they were.
  bool retriggered;
  uint8_t key_on;
  int16_t fade_volume;
  // The sample was stopped by an offset past its end.
  bool stopped;
  // Parameters remembered apart.
  uint8_t porta_up, porta_down, fine_up, fine_down, extra_fine_up, extra_fine_down;
  uint8_t fine_volume_up, fine_volume_down;
  uint8_t tremor_memory;
  uint8_t tremor_position;  // TREMOR_ON and the ticks left in the phase
  // Tremor ran on this tick; it left the channel silent, at this base volume.
  bool tremor_now;
  bool tremor_muted;
  int8_t muted_volume;
  uint8_t retrigger_count;  // ticks since the last retrigger
  uint16_t loop_row;        // the channel's pattern loop: its first row and repeats left
  uint8_t loop_count;
  uint8_t global_volume;  // as this channel's effects left it
};

FastTrackerChannel channels[MAX_CHANNELS];

FastTrackerChannel& own(const ChannelControl& c) {
  return channels[&c - channel_table];
}

// A retrigger: the sample starts again, keeping the key and the fadeout as they are.
void retrigger(ChannelControl& c, FastTrackerChannel& f) {
  // On the tick of a note the note's own start is the retrigger.
  if (c.kick) return;
  c.kick = 1;
  if (!player_rules.retrigger_keeps_fadeout) return;
  f.retriggered = true;
  f.key_on = c.key_on;
  f.fade_volume = c.fade_volume;
}

bool instrument_valid(uint8_t instrument) {
  return instrument != 0 && instrument - 1 < player_module->num_instruments &&
         player_module->instruments;
}

// Reads the row before the player acts on it.
void scan_row(ChannelControl& c, FastTrackerChannel& f) {
  f.note = f.instrument = f.delay = 0;
  f.porta = f.key_off_now = f.set_volume = false;
  track_set_row(c.row);
  for (uint8_t opcode = track_get_byte(); opcode != TRACK_END; opcode = track_get_byte()) {
    if (opcode > TRACK_LAST_OPCODE) {
      track_skip_opcode(opcode);
      continue;
    }
    uint8_t p = track_get_byte();
    switch (opcode) {
      case TRACK_NOTE:
        f.note = static_cast<uint8_t>(p + 1);
        break;
      case TRACK_INSTRUMENT:
        f.instrument = static_cast<uint8_t>(p + 1);
        break;
      case OP_TONE_PORTA:
      case OP_PORTA_VOLUME:
        f.porta = true;
        break;
      case OP_SET_VOLUME:
        f.set_volume = true;
        f.volume = p > VOLUME_MAX ? VOLUME_MAX : p;
        break;
      case OP_EXTENDED:
        if ((p >> 4) == 0xD && (p & 15) != 0) f.delay = p & 15;
        break;
      case TRACK_KEY_OFF:
        if (p == 0) f.key_off_now = true;
        break;
      default:
        break;
    }
  }
}

void restart_envelopes(ChannelControl& c) {
  if (!player_rules.instrument_restarts_envelopes) return;
  own(c).restart_envelopes = true;
  c.retrigger_counter = 0;
  c.tremor_counter = 0;
  own(c).tremor_position = 0;
}

// An instrument number that does not start a note: the playing sample's volume and panning
// come back, and its envelopes restart.
void instrument_defaults(ChannelControl& c, uint8_t instrument) {
  if (!player_rules.lone_instrument_keeps_pitch) {
    instrument_command(c, static_cast<uint8_t>(instrument - 1));
    restart_envelopes(c);
    return;
  }
  c.instrument = &player_module->instruments[instrument - 1];
  // The sample the instrument gives the last note, for the notes to come.
  const Sample* sample = instrument_sample(*c.instrument, c.note);
  select_sample(c, sample, true);
  restart_envelopes(c);
}

// One cell: its note (operand + 1, 0 none) and instrument (operand + 1, 0 none), as
// FastTracker 2 takes them on their tick.
void play_cell(ChannelControl& c, uint8_t note, uint8_t instrument, bool delayed) {
  FastTrackerChannel& f = own(c);
  const bool has_instrument = instrument_valid(instrument);
  if (note == NOTE_KEY_OFF + 1) {
    if (delayed && player_rules.delayed_key_off_restarts_envelopes) {
      // The envelopes start again where a key off would have let them go.
      if (c.instrument && (c.instrument->volume_envelope.flags & ENVELOPE_ON)) {
        f.restart_envelopes = true;
      } else {
        c.base_volume = 0;
      }
      return;
    }
    key_off(c);
    // The volume and panning come back beside an instrument number; the key stays off.
    if (has_instrument && c.sample) select_sample(c, c.sample, true);
    return;
  }
  if (note == 0 || note > NOTE_KEY_OFF) {
    if (has_instrument) instrument_defaults(c, instrument);
    return;
  }
  const uint8_t n = static_cast<uint8_t>(note - 1);
  // A held note starts whatever portamento is beside it, and the glide keeps its target.
  if (f.porta && !delayed && player_rules.porta_keeps_playing_sample) {
    // A glide to the note on the sample playing; an instrument number is that sample's.
    if (has_instrument && c.sample) {
      select_sample(c, c.sample, true);
      restart_envelopes(c);
    }
    if (player_rules.offset_past_end_stops && f.stopped) return;
    c.note = n;
    c.target_period = get_period(static_cast<uint8_t>(n + c.transpose), c.rate);
    return;
  }
  if (has_instrument) {
    c.instrument = &player_module->instruments[instrument - 1];
    c.retrigger_counter = 0;
    c.tremor_counter = 0;
    f.tremor_position = 0;
  }
  if (!c.instrument) return;
  const Sample* sample = c.sample;
  if (player_rules.note_picks_sample || has_instrument)
    sample = instrument_sample(*c.instrument, n);
  if (player_rules.note_range_checked && sample) {
    int real = n + sample->transpose;
    if (real < 0 || real > HIGHEST_REAL_NOTE) return;
  }
  select_sample(c, sample, has_instrument);
  f.stopped = false;
  const uint16_t target = c.target_period;
  note_command(c, n);
  if (delayed && f.porta) c.target_period = target;
}

// The tick of a note delay: the held cell plays; without a note the last note plays again.
void play_held_cell(ChannelControl& c) {
  FastTrackerChannel& f = own(c);
  uint8_t note = f.note;
  if (note == 0 && c.sample) note = static_cast<uint8_t>(c.note + 1);
  play_cell(c, note, f.instrument, true);
  // The set volume and set panning of the row belong to the held cell.
  track_set_row(c.row);
  for (uint8_t opcode = track_get_byte(); opcode != TRACK_END; opcode = track_get_byte()) {
    if (opcode > TRACK_LAST_OPCODE) {
      track_skip_opcode(opcode);
      continue;
    }
    uint8_t p = track_get_byte();
    if (opcode == OP_SET_VOLUME) c.base_volume = clamp_volume(p > VOLUME_MAX ? VOLUME_MAX : p);
    if (opcode == OP_SET_PANNING && player_panning_effects != 0) c.panning = p;
  }
}

// The arpeggio's step for this tick: 0 the note, 1 + x, 2 + y. FastTracker 2 counts the
// ticks down from the speed and reads a table of 16 steps (0, 1, 2, 0, 1, 2, ...) there;
// past it lies the vibrato's table, whose first entry is 0 and whose others are all 2 or
// more.
uint8_t arpeggio_step() {
  if (player_first_tick()) return 0;
  int k = static_cast<int>(player_speed) - static_cast<int>(player_tick_count);
  if (k < 0) k = 0;
  if (k < 16) return static_cast<uint8_t>(k % 3);
  return k == 16 ? 0 : 2;
}

void arpeggio(ChannelControl& c, uint8_t p) {
  uint8_t step = arpeggio_step();
  uint8_t n = c.note;
  if (step == 1) n = static_cast<uint8_t>(n + (p >> 4));
  if (step == 2) n = static_cast<uint8_t>(n + (p & 15));
  int real = n + c.transpose;
  if (step != 0 && real > ARPEGGIO_TOP_NOTE) {
    c.period = get_period(ARPEGGIO_TOP_NOTE, ARPEGGIO_TOP_RATE);
  } else {
    c.period = get_period(static_cast<uint8_t>(real), c.rate);
  }
  c.own_period = 1;
}

// A parameter with its own memory: 0 takes the last one.
uint8_t remembered(uint8_t& memory, uint8_t p) {
  if (p != 0) memory = p;
  return memory;
}

void tremor(ChannelControl& c, FastTrackerChannel& f, uint8_t p) {
  p = remembered(f.tremor_memory, p);
  if (later_tick()) {
    uint8_t left = f.tremor_position & TREMOR_TICKS;
    bool on = (f.tremor_position & TREMOR_ON) != 0;
    if (left == 0) {
      // A phase ends: the other one takes its length from the parameter as it is now.
      on = !on;
      left = static_cast<uint8_t>((on ? (p >> 4) : (p & 15)) + 1);
    }
    --left;
    f.tremor_position = static_cast<uint8_t>((on ? TREMOR_ON : 0) | left);
  }
  c.volume = (f.tremor_position & TREMOR_ON) ? c.base_volume : 0;
  // The first tick plays the volume that the row's note, instrument or volume sets.
  if (!later_tick() && (f.note != 0 || f.instrument != 0 || f.set_volume)) c.volume = c.base_volume;
  c.own_volume = 1;
  f.tremor_now = true;
  f.tremor_muted = c.volume == 0;
  f.muted_volume = c.base_volume;
}

void multi_retrigger(ChannelControl& c, FastTrackerChannel& f, uint8_t p) {
  uint8_t x = p >> 4;
  uint8_t y = p & 15;
  if (x != 0) c.retrigger_volume_code = x;
  if (y != 0) c.retrigger_speed = y;
  if (player_first_tick()) {
    // The row's note starts the count afresh; a set volume beside it holds the first tick
    // back.
    if (f.note != 0 || f.instrument != 0) f.retrigger_count = 0;
    if (f.set_volume) return;
  }
  if (c.retrigger_speed == 0) return;
  if (++f.retrigger_count < c.retrigger_speed) return;
  f.retrigger_count = 0;
  retrigger_volume(c);
  retrigger(c, f);
}

void pattern_loop(ChannelControl& c, uint8_t y) {
  if (later_tick()) return;
  FastTrackerChannel& f = own(c);
  if (y == 0) {
    f.loop_row = player_row;
    return;
  }
  if (f.loop_count > 0) {
    --f.loop_count;
  } else {
    f.loop_count = y;
  }
  if (f.loop_count == 0) return;
  // The loop goes back through the break row, which a pattern break or position jump in a
  // later channel sets again: the last to set it wins, and a jump to another position
  // takes the loop's row there.
  player_break_row = f.loop_row;
  if (player_pending_jump == 0) player_pending_jump = PLAYER_JUMP_SAME;
}

bool extended(ChannelControl& c, FastTrackerChannel& f, uint8_t p) {
  uint8_t x = p >> 4;
  uint8_t y = p & 15;
  switch (x) {
    case 0x1:
      if (!player_rules.slide_memories_apart) return false;
      y = remembered(f.fine_up, y);
      if (!later_tick()) c.base_period = period_add(c.base_period, -4 * y);
      return true;
    case 0x2:
      if (!player_rules.slide_memories_apart) return false;
      y = remembered(f.fine_down, y);
      if (!later_tick()) c.base_period = period_add(c.base_period, 4 * y);
      return true;
    case 0x6:
      if (!player_rules.pattern_loop_through_break_row) return false;
      pattern_loop(c, y);
      return true;
    case 0x9:
      if (!player_rules.note_retrigger_by_tick) return false;
      if (y == 0 ? player_first_tick() : player_tick_count % y == 0) retrigger(c, f);
      return true;
    case 0xA:
      if (!player_rules.fine_volume_memories) return false;
      y = remembered(f.fine_volume_up, y);
      if (!later_tick()) c.base_volume = clamp_volume(c.base_volume + y);
      return true;
    case 0xB:
      if (!player_rules.fine_volume_memories) return false;
      y = remembered(f.fine_volume_down, y);
      if (!later_tick()) c.base_volume = clamp_volume(c.base_volume - y);
      return true;
    case 0xD:
      if (!player_rules.note_delay_holds_cell) return false;
      if (f.held && player_tick_count == y) play_held_cell(c);
      return true;
    default:
      return false;
  }
}

// The extra fine slides X1y and X2y (operand 0xEy), with memories of their own.
bool extra_fine(ChannelControl& c, FastTrackerChannel& f, uint8_t p, int direction) {
  if (!player_rules.slide_memories_apart || (p >> 4) != 0xE) return false;
  uint8_t& memory = direction < 0 ? f.extra_fine_up : f.extra_fine_down;
  uint8_t y = remembered(memory, p & 15);
  if (!later_tick()) c.base_period = period_add(c.base_period, direction * y);
  return true;
}

}  // namespace

void fasttracker_start() {
  for (FastTrackerChannel& f : channels) f = FastTrackerChannel{};
  for (FastTrackerChannel& f : channels) f.global_volume = player_global_volume;
}

bool fasttracker_start_row(ChannelControl& c) {
  if (!player_rules.note_picks_sample && !player_rules.note_delay_holds_cell &&
      !player_rules.key_off_now_drops_note && !player_rules.porta_keeps_playing_sample) {
    return false;
  }
  FastTrackerChannel& f = own(c);
  scan_row(c, f);
  f.held = false;
  // K00 releases the key on this tick (in the effect step); the cell's note is dropped.
  if (player_rules.key_off_now_drops_note && f.key_off_now) return true;
  if (player_rules.note_delay_holds_cell && f.delay != 0) {
    // A delay past the row's last tick (by the speed, whatever a pattern delay adds) drops
    // the cell.
    f.held = f.delay < player_speed;
    return true;
  }
  play_cell(c, f.note, f.instrument, false);
  return true;
}

bool fasttracker_effect(ChannelControl& c, uint8_t opcode, uint8_t& p) {
  FastTrackerChannel& f = own(c);
  switch (opcode) {
    case OP_ARPEGGIO:
      if (!player_rules.arpeggio_counts_down || p == 0) return false;
      arpeggio(c, p);
      return true;
    case OP_PORTA_UP:
    case OP_PORTA_DOWN: {
      if (!player_rules.slide_memories_apart) return false;
      const bool up = opcode == OP_PORTA_UP;
      uint8_t speed = remembered(up ? f.porta_up : f.porta_down, p);
      if (later_tick()) c.base_period = period_add(c.base_period, (up ? -4 : 4) * speed);
      return true;
    }
    case OP_TONE_PORTA:
    case OP_PORTA_VOLUME:
      if (player_rules.note_delay_holds_cell && f.delay != 0) {
        // Beside a note delay the glide runs at its old speed, on neither the first tick
        // nor the delay's.
        if (later_tick() && player_tick_count != f.delay) {
          tone_portamento_step();
          c.own_period = 1;
          if (opcode == OP_PORTA_VOLUME) volume_slide_step(p);
        }
        return true;
      }
      // A stopped note is not picked up: nothing glides, and the row's note stays silent.
      if (player_rules.offset_past_end_stops && f.stopped) {
        c.kick = 0;
        return opcode == OP_TONE_PORTA;
      }
      if (opcode == OP_PORTA_VOLUME && player_rules.volume_slides_as_a) {
        p = remembered(c.volume_slide_memory, p);
        if ((p >> 4) != 0) p = static_cast<uint8_t>(p & 0xF0);
      }
      return false;
    case OP_VIBRATO_VOLUME:
      if (player_rules.volume_slides_as_a) {
        p = remembered(c.volume_slide_memory, p);
        if ((p >> 4) != 0) p = static_cast<uint8_t>(p & 0xF0);
      }
      return false;
    case OP_OFFSET:
      if (player_rules.offset_ignored_with_porta && f.porta) return true;
      if (player_rules.offset_past_end_stops && c.sample && !later_tick()) {
        uint32_t start = static_cast<uint32_t>(p != 0 ? p : c.sample_offset >> 8) << 8;
        if (p != 0) c.sample_offset = static_cast<uint16_t>(start);
        if (start >= c.sample->length) {
          // The voice stops: a start with no sample on the card leaves it silent.
          f.stopped = true;
          c.handle = -1;
          return true;
        }
      }
      return false;
    case OP_EXTENDED:
      return extended(c, f, p);
    case OP_POSITION_JUMP:
    case OP_PATTERN_BREAK:
      return player_rules.jumps_on_first_tick && later_tick();
    case OP_SET_VOLUME:
    case OP_SET_PANNING:
      // They belong to the cell that a note delay holds.
      return f.held && player_rules.note_delay_holds_cell;
    case TRACK_SLIDE_UP_FINE:
      return extra_fine(c, f, p, -1);
    case TRACK_SLIDE_DOWN_FINE:
      return extra_fine(c, f, p, +1);
    case TRACK_TREMOR:
      if (!player_rules.tremor_phases) return false;
      tremor(c, f, p);
      return true;
    case TRACK_RETRIGGER_VOLUME:
      if (!player_rules.multi_retrigger_counts_up) return false;
      multi_retrigger(c, f, p);
      return true;
    case TRACK_KEY_OFF:
      if (!player_rules.key_off_now_drops_note || p != 0) return false;
      if (!later_tick()) {
        // The key goes; an instrument number's volume and a set volume come back after it,
        // so that a note without a volume envelope fades out instead of stopping.
        key_off(c);
        if (instrument_valid(f.instrument) && c.sample) select_sample(c, c.sample, true);
        if (f.set_volume) c.base_volume = static_cast<int8_t>(f.volume);
      }
      return true;
    case TRACK_PANNING_SLIDE_PLAIN:
      if (!player_rules.pan_slide_left_zero_hard_left || p != 0) return false;
      if (later_tick()) c.panning = 0;
      return true;
    case OP_VIBRATO:
      return false;
    default:
      return false;
  }
}

void fasttracker_after_effects(uint8_t n) {
  if (n >= MAX_CHANNELS) return;
  FastTrackerChannel& f = channels[n];
  f.global_volume = player_global_volume;
  if (f.tremor_muted && !f.tremor_now) {
    // Tremor's silence stays until something sets the volume again.
    ChannelControl& c = channel_table[n];
    const bool volume_set = player_first_tick() && (f.instrument != 0 || f.set_volume);
    if (volume_set || c.kick || c.base_volume != f.muted_volume) {
      f.tremor_muted = false;
    } else {
      c.volume = 0;
    }
  }
  f.tremor_now = false;
  // A stopped voice would hold its last frame as a constant level: it is kept at silence
  // until a note starts again.
  if (f.stopped) channel_table[n].volume = 0;
}

void fasttracker_output(uint8_t n) {
  if (n >= MAX_CHANNELS) return;
  FastTrackerChannel& f = channels[n];
  ChannelControl& c = channel_table[n];
  if (f.retriggered) {
    f.retriggered = false;
    c.key_on = f.key_on;
    c.fade_volume = f.fade_volume;
  }
  if (!f.restart_envelopes) return;
  f.restart_envelopes = false;
  if (!c.instrument) return;
  c.key_on = 1;
  c.fade_volume = FADE_START;
  envelope_start(c.volume_env, c.instrument->volume_envelope);
  envelope_start(c.panning_env, c.instrument->panning_envelope);
  auto_vibrato_start(c);
}

uint64_t fasttracker_sequence_state(uint8_t count) {
  if (!player_rules.pattern_loop_through_break_row) return 0;
  // FNV-1a over the channels' pattern loops.
  uint64_t hash = 14695981039346656037ull;
  for (uint8_t n = 0; n < count && n < MAX_CHANNELS; ++n) {
    const FastTrackerChannel& f = channels[n];
    for (uint32_t value : {uint32_t{f.loop_row}, uint32_t{f.loop_count}}) {
      for (int i = 0; i < 2; ++i) {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= 1099511628211ull;
      }
    }
  }
  return hash;
}

uint8_t fasttracker_global_volume(uint8_t n) {
  if (!player_rules.global_volume_per_channel || n >= MAX_CHANNELS) return player_global_volume;
  return channels[n].global_volume;
}

}  // namespace tavrel
