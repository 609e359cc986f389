// The effect step of a tick: the row's effect commands, run on every tick on
// current_channel (the row step is player/row.cpp, the waveforms player/modulation.cpp).
#include "player/fasttracker.h"
#include "player/player.h"
#include "player/steps.h"

namespace tavrel {

namespace {

constexpr int PANNING_MAX = 255;
constexpr uint16_t BREAK_ROW_MAX = 64;
// Set-speed values from this one up are tempos.
constexpr uint8_t FIRST_TEMPO = 32;

// Whether the player acts on an opcode: those of UN04 always, and one from 28 up when it
// knows it and the song's file gives it the operand count it knows.
bool opcode_acts(uint8_t opcode) {
  if (opcode < TRACK_EFFECT_BASE || opcode > TRACK_LAST_OPCODE) return false;
  if (opcode <= TRACK_LAST_UN04_OPCODE) return true;
  return player_module->extended_operands[opcode - FIRST_EXTENDED_OPCODE] ==
         track_known_operands(opcode);
}

// The signed 4-bit finetune of a nibble: 0..7 up, 8..15 the steps -8..-1.
int8_t finetune_of(uint8_t nibble) {
  nibble &= 15;
  return static_cast<int8_t>(nibble < 8 ? nibble : nibble - 16);
}

// The rate of a sample tuned by a finetune step of 1/8 semitone, where the rate is the
// sample's speed in Hz of note 48: 8363 × 2^(finetune / 96), rounded, for -8..7.
const uint16_t FINETUNE_RATES[16] = {8363, 8424, 8485, 8546, 8608, 8670, 8733, 8797,
                                     7894, 7951, 8008, 8066, 8125, 8184, 8243, 8303};
// A finetune value of MODULE_FINETUNE_PITCH is 128 at none, 16 a step.
constexpr int FINETUNE_VALUE_CENTRE = 128;
constexpr int FINETUNE_VALUE_STEP = 16;

}  // namespace

bool player_first_tick() {
  // A row that a pattern delay plays again has no first tick of its own in FastTracker 2:
  // the delayed rows are one long row.
  if (player_rules.pattern_delay_one_first_tick && player_row_repeated) return false;
  return player_tick_count == 0;
}

int8_t clamp_volume(int volume) {
  if (volume < 0) return 0;
  if (volume > VOLUME_MAX) return VOLUME_MAX;
  return static_cast<int8_t>(volume);
}

uint8_t clamp_panning(int panning) {
  if (panning < 0) return 0;
  if (panning > PANNING_MAX) return PANNING_MAX;
  return static_cast<uint8_t>(panning);
}

uint16_t period_add(uint16_t period, int amount) {
  // Periods are 16-bit and wrap; the output pass clamps them.
  return static_cast<uint16_t>(period + amount);
}

namespace {

// A pitch slide of the period that effects act on; a song held to ProTracker's range stops
// at its ends instead of wrapping.
void slide_period(ChannelControl& c, int amount) {
  if (protracker_limits_periods()) {
    c.base_period = protracker_limit_period(static_cast<int32_t>(c.base_period) + amount, c.rate);
  } else {
    // Scream Tracker 3's limits where its rules say, else a plain 16-bit wrap.
    st3_slide_period(c, amount);
  }
}

}  // namespace

void retrigger_volume(ChannelControl& c) {
  int v = c.base_volume;
  switch (c.retrigger_volume_code) {
    case 1:
      v -= 1;
      break;
    case 2:
      v -= 2;
      break;
    case 3:
      v -= 4;
      break;
    case 4:
      v -= 8;
      break;
    case 5:
      v -= 16;
      break;
    case 6:
      v = v * 2 / 3;
      break;
    case 7:
      v /= 2;
      break;
    case 9:
      v += 1;
      break;
    case 10:
      v += 2;
      break;
    case 11:
      v += 4;
      break;
    case 12:
      v += 8;
      break;
    case 13:
      v += 16;
      break;
    case 14:
      v = v * 3 / 2;
      break;
    case 15:
      v *= 2;
      break;
    default:
      break;  // 0 and 8 leave the volume alone
  }
  c.base_volume = clamp_volume(v);
}

namespace {

void retrigger_with_volume(ChannelControl& c, uint8_t p) {
  uint8_t x = p >> 4;
  uint8_t y = p & 15;
  if (y != 0) {
    c.retrigger_volume_code = x;
    c.retrigger_speed = y;
  }
  if (x != 0) c.retrigger_volume_code = x;
  if (c.retrigger_speed == 0) return;
  if (player_rules.st3_offset_memory) {
    if (st3_retrigger(c, c.retrigger_speed)) {
      c.kick = 1;
      retrigger_volume(c);
    }
    return;
  }
  if (c.retrigger_counter == 0) {
    c.kick = 1;
    c.retrigger_counter = c.retrigger_speed;
    if (later_tick()) retrigger_volume(c);
  }
  --c.retrigger_counter;
}

// Opcodes 21 and 22: direction +1 slides the period down in pitch (up in value).
void fine_slide(ChannelControl& c, uint8_t p, int direction) {
  st3_portamento(c);
  if (p != 0) {
    c.slide_speed = p;
  } else {
    p = static_cast<uint8_t>(c.slide_speed);
  }
  uint8_t x = p >> 4;
  uint8_t y = p & 15;
  if (x == 15) {
    if (!later_tick()) slide_period(c, direction * 4 * y);
  } else if (x == 14) {
    if (!later_tick()) slide_period(c, direction * y);
  } else if (later_tick()) {
    slide_period(c, direction * 4 * p);
  }
}

void fine_volume_slide(ChannelControl& c, uint8_t p) {
  if (p != 0) c.volume_slide_memory = p;
  uint8_t x = c.volume_slide_memory >> 4;
  uint8_t y = c.volume_slide_memory & 15;
  int v = c.base_volume;
  if (x == 0) {
    if (st3_plain_volume_slide_acts()) v -= y;
  } else if (y == 0) {
    if (st3_plain_volume_slide_acts()) v += x;
  } else if (x == 15) {
    if (!later_tick()) v -= y;
  } else if (y == 15) {
    if (!later_tick()) v += x;
  }
  c.base_volume = clamp_volume(v);
}

void run_effect(ChannelControl& c, uint8_t opcode, uint8_t p) {
  // A tracker's own reading of the opcode, where its rules differ from the player's.
  if (fasttracker_effect(c, opcode, p)) return;
  uint8_t x = p >> 4;
  uint8_t y = p & 15;
  switch (opcode) {
    case TRACK_EFFECT_BASE + 0x0:  // arpeggio
      if (p != 0) {
        uint8_t n = c.note;
        uint16_t step = player_tick_count % 3;
        if (step == 1) n = static_cast<uint8_t>(n + x);
        if (step == 2) n = static_cast<uint8_t>(n + y);
        c.period = get_period(static_cast<uint8_t>(n + c.transpose), c.rate);
        c.own_period = 1;
        c.arpeggio_period = c.period;
      }
      break;
    case TRACK_EFFECT_BASE + 0x1:  // portamento up
      st3_portamento(c);
      if (p != 0) c.slide_speed = static_cast<uint16_t>(4 * p);
      if (later_tick()) slide_period(c, -c.slide_speed);
      break;
    case TRACK_EFFECT_BASE + 0x2:  // portamento down
      st3_portamento(c);
      if (p != 0) c.slide_speed = static_cast<uint16_t>(4 * p);
      if (later_tick()) slide_period(c, c.slide_speed);
      break;
    case TRACK_EFFECT_BASE + 0x3:  // tone portamento: glide, do not restart the voice
      c.kick = 0;
      if (p != 0) c.porta_speed = static_cast<uint16_t>(4 * p);
      tone_portamento_step();
      c.own_period = 1;
      break;
    case TRACK_EFFECT_BASE + 0x4:  // vibrato
      if (y != 0) c.vibrato_depth = y;
      if (x != 0) c.vibrato_speed = static_cast<uint8_t>(4 * x);
      vibrato_step();
      c.own_period = 1;
      break;
    case TRACK_EFFECT_BASE + 0x5:  // tone portamento + volume slide
      c.kick = 0;
      tone_portamento_step();
      volume_slide_step(p);
      c.own_period = 1;
      break;
    case TRACK_EFFECT_BASE + 0x6:  // vibrato + volume slide
      vibrato_step();
      volume_slide_step(p);
      c.own_period = 1;
      break;
    case TRACK_EFFECT_BASE + 0x7:  // tremolo
      if (y != 0) c.tremolo_depth = y;
      if (x != 0) c.tremolo_speed = static_cast<uint8_t>(4 * x);
      tremolo_step();
      c.own_volume = 1;
      break;
    case TRACK_EFFECT_BASE + 0x8:  // set panning
      if (player_panning_effects != 0) c.panning = p;
      break;
    case TRACK_EFFECT_BASE + 0x9:  // sample offset, in 256-frame steps
      if (p != 0) c.sample_offset = static_cast<uint16_t>(256 * p);
      if (player_rules.sample_offset_adds_up) {
        // Only a note's start moves, once, on the row's first tick; the channel keeps it.
        if (later_tick() || !c.row_note || player_delay_count != 0) break;
        c.start = c.start_carry + c.sample_offset;
        c.start_carry = c.start;
      } else {
        c.start = c.sample_offset;
      }
      if (player_rules.st3_offset_memory || player_rules.st3_offset_past_end) {
        st3_sample_offset(c);
      } else if (c.sample && c.start > c.sample->length) {
        c.start = c.sample->length;
      }
      break;
    case TRACK_EFFECT_BASE + 0xA:  // volume slide
      volume_slide_step(p);
      break;
    case TRACK_EFFECT_BASE + 0xB:  // position jump
      if (player_delay_count == 0) {
        // A target past the last position ends the song at the boundary, as the natural
        // end does (or loops), instead of leaving the song ended in the middle of a row.
        int16_t target = p;
        if (target > player_song_length()) target = player_song_length();
        player_break_row = 0;
        player_position = static_cast<int16_t>(target - 1);
        player_pending_jump = PLAYER_JUMP_NEXT;
      }
      break;
    case TRACK_EFFECT_BASE + 0xC:  // set volume
      if (!later_tick()) c.base_volume = clamp_volume(p);
      break;
    case TRACK_EFFECT_BASE + 0xD:  // pattern break: decimal digits
      if (player_delay_count == 0) {
        uint16_t row = static_cast<uint16_t>(10 * x + y);
        player_break_row = row > BREAK_ROW_MAX ? BREAK_ROW_MAX : row;
        player_pending_jump = PLAYER_JUMP_NEXT;
      }
      break;
    case TRACK_EFFECT_BASE + 0xE:
      extended_effect(p);
      break;
    case TRACK_EFFECT_BASE + 0xF:  // set speed, or tempo from 32 up
      if (!later_tick() && player_delay_count == 0) {
        if (player_tempo_effects != 0 && p >= FIRST_TEMPO) {
          if (player_rules.tempo_after_first_tick) {
            player_pending_tempo = p;
          } else {
            player_tempo = p;
          }
        } else if (p != 0) {
          player_speed = p;
          player_tick_count = 0;
        }
      }
      break;
    case TRACK_SPEED:
      if (!later_tick() && player_delay_count == 0 && p != 0) {
        player_speed = p;
        player_tick_count = 0;
      }
      break;
    case TRACK_VOLUME_SLIDE_FINE:
      fine_volume_slide(c, p);
      break;
    case TRACK_SLIDE_DOWN_FINE:
      fine_slide(c, p, +1);
      break;
    case TRACK_SLIDE_UP_FINE:
      fine_slide(c, p, -1);
      break;
    case TRACK_TREMOR: {
      uint16_t on = static_cast<uint16_t>(x + 1);
      uint16_t off = static_cast<uint16_t>(y + 1);
      c.tremor_counter = static_cast<uint8_t>(c.tremor_counter % (on + off));
      c.volume = c.tremor_counter < on ? c.base_volume : 0;
      ++c.tremor_counter;
      c.own_volume = 1;
      break;
    }
    case TRACK_RETRIGGER_VOLUME:
      retrigger_with_volume(c, p);
      break;
    case TRACK_TEMPO:
      // A tempo of 0 cannot arm the timer: the command is ignored.
      if (!later_tick() && player_delay_count == 0 && p != 0) player_tempo = p;
      break;
    case TRACK_VOLUME_SLIDE_MEMORY:
      if (p != 0) c.volume_slide_memory = p;
      if (later_tick()) {
        uint8_t mx = c.volume_slide_memory >> 4;
        uint8_t my = c.volume_slide_memory & 15;
        c.base_volume = clamp_volume(mx == 0 ? c.base_volume - my : c.base_volume + mx);
      }
      break;
    case TRACK_GLOBAL_VOLUME:
      if (!later_tick()) player_global_volume = p > GLOBAL_VOLUME_MAX ? GLOBAL_VOLUME_MAX : p;
      break;
    case TRACK_GLOBAL_VOLUME_SLIDE:
      if (p != 0) {
        c.global_slide_memory = p;
      } else {
        p = c.global_slide_memory;
      }
      if (later_tick()) {
        int v = player_global_volume;
        v = (p >> 4) != 0 ? v + (p >> 4) : v - (p & 15);
        player_global_volume = static_cast<uint8_t>(v < 0                   ? 0
                                                    : v > GLOBAL_VOLUME_MAX ? GLOBAL_VOLUME_MAX
                                                                            : v);
      }
      break;
    case TRACK_KEY_OFF:
      if (player_tick_count == p) key_off(c);
      break;
    case TRACK_ENVELOPE_POSITION:
      if (!later_tick()) {
        envelope_set_position(c.volume_env, p);
        envelope_set_position(c.panning_env, p);
      }
      break;
    case TRACK_FINE_VIBRATO:
      if (y != 0) c.vibrato_depth = y;
      if (x != 0) c.vibrato_speed = static_cast<uint8_t>(4 * x);
      fine_vibrato_step();
      c.own_period = 1;
      break;
    case TRACK_TICK_DELAY:
      // Each one in the row adds its ticks, again on each repeat of a delayed row.
      if (!later_tick()) player_extra_ticks = static_cast<uint16_t>(player_extra_ticks + p);
      break;
    case TRACK_EFFECT_MEMORY:
      // Read by the effects that take their parameter from it, as the mode says.
      if (p != 0) c.effect_memory = p;
      break;
    case TRACK_SET_FINETUNE:
      if (!later_tick()) {
        int8_t finetune = finetune_of(p);
        if (player_module->flags & MODULE_FINETUNE_PITCH) {
          c.rate = static_cast<uint16_t>(FINETUNE_VALUE_CENTRE + FINETUNE_VALUE_STEP * finetune);
        } else {
          c.rate = FINETUNE_RATES[p & 15];
        }
        c.base_period = c.target_period =
            get_period(static_cast<uint8_t>(c.note + c.transpose), c.rate);
      }
      break;
    case TRACK_VIBRATO_SPEED:
      c.vibrato_speed = static_cast<uint8_t>(4 * (p & 15));
      break;
    case TRACK_PANNING_SLIDE_PLAIN:
      if (later_tick()) {
        c.panning = clamp_panning(x != 0 ? c.panning + x : c.panning - y);
      }
      break;
    case TRACK_PANNING_SLIDE:
      // Obeys no setting: only the panning effects proper are switched by it.
      if (p != 0) {
        c.pan_slide_memory = p;
      } else {
        p = c.pan_slide_memory;
      }
      if (later_tick()) {
        uint8_t px = p >> 4;
        uint8_t py = p & 15;
        c.panning = clamp_panning(px != 0 ? c.panning + px : c.panning - py);
      }
      break;
    default:
      break;
  }
}

}  // namespace

void channel_run_effects() {
  ChannelControl& c = *current_channel.control;
  if (!c.row) return;
  track_set_row(c.row);
  c.own_period = 0;
  c.own_volume = 0;
  for (uint8_t opcode = track_get_byte(); opcode != TRACK_END; opcode = track_get_byte()) {
    if (opcode_acts(opcode)) {
      run_effect(c, opcode, st3_effect_operand(c, opcode, track_get_byte()));
    } else {
      track_skip_opcode(opcode);
    }
  }
  if (c.own_period == 0) c.period = c.base_period;
  if (c.own_volume == 0) c.volume = c.base_volume;
}

void extended_effect(uint8_t p) {
  ChannelControl& c = *current_channel.control;
  uint8_t x = p >> 4;
  uint8_t y = p & 15;
  switch (x) {
    case 0x1:  // fine portamento up
      if (!later_tick()) slide_period(c, -4 * y);
      break;
    case 0x2:  // fine portamento down
      if (!later_tick()) slide_period(c, 4 * y);
      break;
    case 0x4:  // vibrato waveform
      c.wave_control = static_cast<uint8_t>((c.wave_control & 0xF0) | y);
      break;
    case 0x6:  // pattern loop
      if (!later_tick()) {
        const bool own = player_rules.pattern_loop_per_channel;
        uint16_t& loop_row = own ? c.loop_row : player_loop_row;
        uint16_t& loop_count = own ? c.loop_count : player_loop_count;
        if (y == 0) {
          loop_row = static_cast<uint16_t>(player_row - 1);
        } else {
          if (loop_count > 0) {
            --loop_count;
          } else {
            loop_count = y;
          }
          // The row boundary steps on to the loop's first row.
          if (loop_count != 0) player_row = loop_row;
        }
      }
      break;
    case 0x7:  // tremolo waveform
      c.wave_control = static_cast<uint8_t>((c.wave_control & 0x0F) | (y << 4));
      break;
    case 0x8:  // set panning, 16 steps
      if (player_panning_effects != 0) c.panning = static_cast<uint8_t>(16 * y);
      break;
    case 0x9:  // retrigger every y ticks
      if (player_rules.retrigger_by_tick) {
        if (y != 0 && player_tick_count % y == 0 && (later_tick() || !c.row_note)) c.kick = 1;
        break;
      }
      if (y != 0) {
        if (c.retrigger_counter == 0) {
          c.kick = 1;
          c.retrigger_counter = y;
        }
        --c.retrigger_counter;
      }
      break;
    case 0xA:  // fine volume slide up
      if (!later_tick()) c.base_volume = clamp_volume(c.base_volume + y);
      break;
    case 0xB:  // fine volume slide down
      if (!later_tick()) c.base_volume = clamp_volume(c.base_volume - y);
      break;
    case 0xC:  // note cut
      if (player_tick_count >= y) {
        c.base_volume = 0;
        st3_note_cut(c);
      }
      break;
    case 0xD:  // note delay
      c.kick = player_tick_count == y ? 1 : 0;
      // Until the note starts the voice plays on at the pitch it had.
      if (player_rules.note_delay_holds_pitch && player_tick_count < y) c.own_period = 1;
      break;
    case 0xE:  // pattern delay
      if (!later_tick() && player_delay_count == 0) {
        if (!player_rules.st3_first_pattern_delay) {
          player_delay_request = static_cast<uint8_t>(y + 1);
        } else if (y != 0 && player_delay_request == 0) {
          player_delay_request = static_cast<uint8_t>(y + 1);
        }
      }
      break;
    default:  // 0, 3, 5 and F do nothing
      break;
  }
}

}  // namespace tavrel
