// The row step of a tick: the note and instrument commands of a channel's row, when the
// row starts, on current_channel.
#include "player/fasttracker.h"
#include "player/player.h"
#include "player/steps.h"

namespace tavrel {

namespace {

constexpr uint8_t HIGHEST_NOTE = NOTE_COUNT - 1;

}  // namespace

// The sample that the instrument plays for the note, or nil when there is none: a note
// past the map, a map entry past the samples, an instrument without samples.
const Sample* instrument_sample(const Instrument& instrument, uint8_t note) {
  if (note > HIGHEST_NOTE || !instrument.samples) return nullptr;
  uint8_t index = instrument.note_samples[note];
  if (index >= instrument.num_samples) return nullptr;
  return &instrument.samples[index];
}

void key_off(ChannelControl& c) {
  c.key_on = 0;
  st3_note_cut(c);
  // Without a volume envelope there is nothing to fade out: the note stops at once.
  if (!c.instrument || !(c.instrument->volume_envelope.flags & ENVELOPE_ON)) c.base_volume = 0;
}

void note_command(ChannelControl& c, uint8_t n) {
  if (n == NOTE_KEY_OFF) {
    key_off(c);
    return;
  }
  c.note = n;
  // Past key off there are no notes: an instrument command in the same row finds no sample
  // for it, and nothing is started.
  if (n > NOTE_KEY_OFF) return;
  c.base_period = c.note_period = get_period(static_cast<uint8_t>(n + c.transpose), c.rate);
  c.row_note = 1;
  // ProTracker's tone portamento takes its target from a note beside it only.
  if (!player_rules.portamento_target_kept) c.target_period = c.base_period;
  c.kick = 1;
  c.start = player_rules.sample_offset_adds_up ? c.start_carry : 0;
  st3_note(c);
  if (!(c.wave_control & WAVE_KEEP_TREMOLO)) c.tremolo_position = 0;
  if (!(c.wave_control & WAVE_KEEP_VIBRATO)) c.vibrato_position = 0;
}

void select_sample(ChannelControl& c, const Sample* sample, bool defaults) {
  c.sample = sample;
  if (!sample) {
    // Nothing can sound: silence whatever the channel was playing.
    if (defaults) c.base_volume = c.volume = 0;
    return;
  }
  const Sample& s = *sample;
  c.transpose = s.transpose;
  c.handle = s.handle;
  c.rate = s.rate;
  if (!defaults) return;
  if (!player_rules.st3_channel_panning) {
    c.panning =
        (s.flags & SAMPLE_OWN_PANNING) ? s.panning : player_module->panning[current_channel.number];
  }
  // A default volume past 64 counts as full volume.
  c.base_volume = c.volume = clamp_volume(s.volume);
}

void instrument_command(ChannelControl& c, uint8_t i) {
  const Module& m = *player_module;
  if (i >= m.num_instruments || !m.instruments) return;
  c.instrument = &m.instruments[i];
  c.retrigger_counter = 0;
  c.tremor_counter = 0;
  st3_instrument(c);
  select_sample(c, instrument_sample(*c.instrument, c.note), true);
  if (!c.sample) return;
  if (player_rules.sample_offset_adds_up) {
    // The sample starts from its beginning again.
    c.start_carry = 0;
    if (c.row_note) c.start = 0;
  }
  if (player_rules.instrument_swap) {
    // The voice plays on at its pitch and takes the new sample at its loop end; a note in
    // the row is tuned by the new sample's finetune.
    c.swap = 1;
    if (!c.row_note) return;
    c.base_period = c.note_period = get_period(static_cast<uint8_t>(c.note + c.transpose), c.rate);
    if (!player_rules.portamento_target_kept) c.target_period = c.base_period;
    return;
  }
  c.base_period = c.target_period = get_period(static_cast<uint8_t>(c.note + c.transpose), c.rate);
}

void channel_start_row() {
  ChannelControl& c = *current_channel.control;
  st3_row_start(c);
  c.row_note = 0;
  if (!c.row) return;
  if (fasttracker_start_row(c)) return;
  track_set_row(c.row);
  for (uint8_t opcode = track_get_byte(); opcode != TRACK_END; opcode = track_get_byte()) {
    if (opcode == TRACK_NOTE) {
      note_command(c, track_get_byte());
    } else if (opcode == TRACK_INSTRUMENT) {
      instrument_command(c, track_get_byte());
    } else {
      track_skip_opcode(opcode);
    }
  }
}

}  // namespace tavrel
