// The player: turns a loaded Module into voice settings, one tick at a time. The program's
// tick handler calls player_tick from the timer interrupt, re-arms its slot from
// player_tempo and then lets the driver apply the voice table.
//
// Within one tick every channel gets its row step before any channel runs its effects, and
// every channel runs its effects before any output is written. Nothing here allocates,
// touches a file or uses floating point.
#pragma once

#include <cstdint>

#include "driver/driver.h"
#include "loader/module.h"
#include "loader/track.h"
#include "player/rules.h"

namespace tavrel {

// --- Records ------------------------------------------------------------------------------

// A running envelope: a copy of the instrument Envelope's header, taken when a sample starts
// on the voice, and the position within its points.
struct EnvelopeState {
  uint8_t flags;  // ENVELOPE_*
  uint8_t num_points;
  uint8_t sustain_point;
  uint8_t loop_start;
  uint8_t loop_end;
  uint16_t position;  // ticks
  uint16_t point_a;   // the position lies between points[point_a] and points[point_b]
  uint16_t point_b;
  const EnvelopePoint* points;  // the instrument Envelope's 12 points
};

struct ChannelControl {
  const Instrument* instrument;  // nil until an instrument command selects one
  const Sample* sample;          // nil while no sample is selected
  int16_t fade_volume;           // 32767 at a start, lowered by fadeout after key off
  EnvelopeState volume_env;
  EnvelopeState panning_env;
  uint8_t key_on;
  uint8_t kick;  // start the sample in this tick's output pass
  int16_t handle;
  uint32_t start;  // frame at which the next start plays the sample
  uint8_t panning;
  uint8_t pan_slide_memory;
  int8_t volume;    // sent to the output this tick, 0..64
  uint16_t period;  // sent to the output this tick
  int8_t transpose;
  uint8_t note;
  uint16_t own_period;     // an effect set `period` itself this tick
  uint16_t own_volume;     // an effect set `volume` itself this tick
  const TrackStream* row;  // nil: no data for this channel on this row
  uint8_t retrigger_counter;
  uint16_t rate;  // Hz of note 48, or a finetune value
  int8_t base_volume;
  uint16_t base_period;
  uint16_t target_period;
  uint16_t slide_speed;
  uint16_t porta_speed;
  uint8_t tremor_counter;
  uint8_t volume_slide_memory;
  uint8_t retrigger_speed;
  uint8_t retrigger_volume_code;
  // Bits 0-1 vibrato waveform, bit 3 keep the vibrato phase on new notes; bits 4-5 tremolo
  // waveform, bit 7 keep the tremolo phase.
  uint8_t wave_control;
  int8_t vibrato_position;
  uint8_t vibrato_speed;
  uint8_t vibrato_depth;
  int8_t tremolo_position;
  uint8_t tremolo_speed;
  uint8_t tremolo_depth;
  uint16_t sample_offset;  // frames
  // --- For the opcodes of the extended UNI file ------------------------------------------
  uint8_t global_slide_memory;  // last non-zero operand of the global volume slide
  // The instrument's auto-vibrato: its phase (256 to a cycle), its depth now in 1/256
  // steps of the instrument's depth, and what the sweep adds each tick (0: at full depth).
  uint8_t auto_vibrato_position;
  uint16_t auto_vibrato_amplitude;
  uint16_t auto_vibrato_sweep;
  // --- For Scream Tracker 3's rules (player/screamtracker.cpp) ---------------------------
  uint8_t effect_memory;     // the last non-zero effect parameter of the channel's cells
  uint8_t silence;           // ST3_* reasons the channel is heard at volume 0
  uint32_t note_offset;      // frames a note without an instrument starts at
  uint16_t arpeggio_period;  // the last period this row's arpeggio set; 0 when none
  uint16_t arpeggio_before;  // the same of the row before, for a portamento after it
  uint16_t arpeggio_note;    // the period the arpeggio of the row before played around
  // --- What compatibility rules keep ----------------------------------------------------
  uint8_t row_note;            // a note started in this row (its period in note_period)
  uint16_t note_period;        // the period of the row's note, before any tone portamento
  uint8_t swap;                // instrument_swap: the sample takes over at the loop end
  const Sample* voice_sample;  // instrument_swap: what the voice plays or has queued
  uint16_t loop_row;           // pattern_loop_per_channel: start row minus one
  uint16_t loop_count;         // pattern_loop_per_channel: repetitions left
  uint32_t start_carry;        // sample_offset_adds_up: where the next note starts, frames
};

// Why a channel is silent under Scream Tracker 3's rules.
constexpr uint8_t ST3_CUT = 1;      // a note cut: no retrigger, until the next note starts
constexpr uint8_t ST3_STOPPED = 2;  // the voice stopped: until the next start

// The channel that the row step and the effect step act on.
struct CurrentChannel {
  uint8_t number;
  ChannelControl* control;
};

// --- Player state ---------------------------------------------------------------------------

extern const Module* player_module;
// channel_count is a library setting (driver/driver.h); player_start sets it.
extern int16_t player_position;
extern uint16_t player_row;
extern uint16_t player_speed;       // ticks per row
extern uint16_t player_tick_count;  // tick within the row; 0 is the row's first tick
extern uint8_t player_tempo;        // beats per minute; never 0
// A tempo set on this tick that the next tick takes up (0: none), where the song's tracker
// times a tempo change from the row's second tick.
extern uint8_t player_pending_tempo;
// 0 none; otherwise a position step of value - 2 at the next row boundary.
extern uint16_t player_pending_jump;
extern uint16_t player_break_row;
extern uint16_t player_pattern_rows;
extern uint8_t player_delay_request;  // rows to repeat + 1, taken at the next row boundary
extern uint8_t player_delay_count;    // while non-zero no new rows are fetched
extern uint16_t player_extra_ticks;   // ticks this row lasts beyond the speed
extern uint16_t player_loop_row;      // start row of the pattern loop minus one
extern uint16_t player_loop_count;
extern uint16_t player_startup_ticks;
// Set by the foreground around its stores in player_next_position and player_prev_position;
// the tick does nothing while it is set.
extern volatile uint16_t player_hold;
// Set while the host measures a song: a tick moves the song on (its rows, positions and
// tempo, and the channels' effects) and writes no channel's output. The song's course comes
// from the rows and the effects alone, so it is the same either way.
extern uint16_t player_course_only;
// State of the noise that vibrato and tremolo waveform 3 draw from; player_start seeds it,
// so a song renders the same every time.
extern uint16_t player_random;
// Scales every channel's volume, 0..64; 64 (full) unless a song in a compatibility mode
// starts lower or an effect changes it.
extern uint8_t player_global_volume;
// Set while a pattern delay plays its row again (the row was not fetched anew).
extern uint16_t player_row_repeated;
extern CurrentChannel current_channel;
extern ChannelControl channel_table[MAX_CHANNELS];

// Jump codes of player_pending_jump.
constexpr uint16_t PLAYER_JUMP_PREVIOUS = 1;
constexpr uint16_t PLAYER_JUMP_SAME = 2;
constexpr uint16_t PLAYER_JUMP_NEXT = 3;

// Tempo used when the Module's initial tempo is 0, which the timer cannot run at.
constexpr uint8_t PLAYER_DEFAULT_TEMPO = 125;

// --- Sequencing -------------------------------------------------------------------------------

void player_start(const Module* module);
void player_tick();
uint16_t player_song_ended();
void player_next_position();
void player_prev_position();
// Where a pass through the song ends, as the trackers have it: when play reaches a row it
// has already played in this pass (the same position and row, whatever the speed or the
// tempo). A row that a pattern delay plays again is not reached again. While a pattern loop
// has repetitions left it plays its rows again by design, so the loop's state is part of
// the row then; a loop that never ends comes round to the same state and so still ends a
// pass.
struct PlayerRowVisit {
  int16_t position;
  uint16_t row;
  uint16_t loop_row;    // player_loop_row while a loop has repetitions left, else 0
  uint16_t loop_count;  // player_loop_count, 0 when no loop runs
  // The loops of a tracker that keeps one per channel, as one number (0 for none).
  uint64_t channel_loops;
};
// True when the last tick reached a row, which `visit` then names; read between ticks.
uint16_t player_row_visit(PlayerRowVisit& visit);

// True when the next tick is a row boundary that takes play past the last position: with
// player_loop off it ends the song, with it on play wraps to position 0. Asks the same
// rule the boundary follows, without changing anything; a host calls it between ticks.
uint16_t player_next_tick_passes_end();

// The positions that exist: num_positions, at most the 256 entries of `positions`.
int16_t player_song_length();

// --- Row and effect steps (on current_channel) -------------------------------------------------

void channel_start_row();
void channel_run_effects();
// Whether this tick is the row's first: tick 0, as the song's rules count it.
bool player_first_tick();
void tone_portamento_step();
void vibrato_step();
// Vibrato at a quarter of vibrato_step's depth.
void fine_vibrato_step();

// --- Scream Tracker 3's rules (player/screamtracker.cpp), hooks of the shared steps --------

// The operand an opcode acts with: under st3_shared_effect_memory a 0 for an effect that
// reads the channel's memory becomes the memory, and a non-zero one is remembered.
uint8_t st3_effect_operand(ChannelControl& c, uint8_t opcode, uint8_t p);
// Moves the period by `delta`, the slides' way under st3_period_limits.
void st3_slide_period(ChannelControl& c, int32_t delta);
// The output pass's period limits under st3_period_limits.
void st3_output_period(ChannelControl& c);
// Whether a plain volume slide (D0y, Dx0) acts on this tick.
bool st3_plain_volume_slide_acts();
// A portamento up or down begins: after an arpeggio row it starts from the arpeggio's note.
void st3_portamento(ChannelControl& c);
// A tone portamento's first tick after an arpeggio row: true when it starts from the note
// the arpeggio played around, not from the arpeggio's last pitch (which it then silences).
bool st3_tone_portamento_from_note(ChannelControl& c);
// A song starts: the channel's state for these rules afresh, at the song's panning.
void st3_channel_start(ChannelControl& c, uint8_t panning);
// A new row's fetch, a note, an instrument, a sample offset, a retrigger (true: it fires,
// from the sample's start) and a note cut.
void st3_row_start(ChannelControl& c);
void st3_note(ChannelControl& c);
void st3_instrument(ChannelControl& c);
void st3_sample_offset(ChannelControl& c);
bool st3_retrigger(ChannelControl& c, uint8_t speed);
void st3_note_cut(ChannelControl& c);
void tremolo_step();
void volume_slide_step(uint8_t p);
void extended_effect(uint8_t p);

// --- Pitch
// ----------------------------------------------------------------------------------------

extern const uint16_t period_table[12];
extern const uint8_t sine_table[32];
extern const uint16_t linear_frequency_table[768];
// 13 semitones of 8 finetune steps from B below C of octave 0, and C of octave 1 at
// finetune 0 as entry 104, which B with the highest finetunes interpolates towards.
extern const uint16_t finetune_period_table[105];

uint16_t get_period(uint8_t note, uint16_t rate);
uint16_t rate_period(uint8_t note, uint16_t rate);
uint16_t finetune_period(uint8_t note, uint16_t rate);
uint16_t linear_period(uint8_t note, uint16_t rate);
int16_t interpolate(int16_t x, int16_t x1, int16_t x2, int16_t y1, int16_t y2);
uint32_t period_frequency(uint16_t period);
uint32_t linear_frequency(uint16_t period);

// --- ProTracker (compatibility mode 1) --------------------------------------------------------

extern const uint16_t protracker_period_table[16][36];
// Four times ProTracker's period of a note (36 is C-1) for a finetune value.
uint16_t protracker_period(uint8_t note, uint16_t rate);
// The PAL Amiga's frequency of a period four times ProTracker's.
uint32_t protracker_frequency(uint16_t period);
// Whether the song holds its periods to ProTracker's range (rule and song switch).
bool protracker_limits_periods();
// A period (four times ProTracker's, any sign) held to the range of the finetune.
uint16_t protracker_limit_period(int32_t period, uint16_t rate);
// instrument_swap: in the output pass, the channel's sample queued for the voice's loop end
// when an instrument number asked for it and no start came.
void protracker_queue_swap(uint8_t n, ChannelControl& c);
// portamento_target_kept: ProTracker's tone portamento on the current channel.
void protracker_tone_portamento(ChannelControl& c);

// --- Envelopes and output -----------------------------------------------------------------------

constexpr uint16_t PERIOD_MIN = 40;
constexpr uint16_t PERIOD_MAX = 8000;
constexpr int16_t FADE_START = 32767;
constexpr uint16_t VOLUME_ENVELOPE_OFF = 256;
constexpr uint16_t PANNING_ENVELOPE_OFF = 128;

void channel_output(uint8_t n);
void envelope_start(EnvelopeState& state, const Envelope& envelope);
int16_t envelope_step(EnvelopeState& state, uint16_t off_value, uint8_t key_on);
// Moves a running envelope to `position` ticks, between the points that surround it.
void envelope_set_position(EnvelopeState& state, uint16_t position);
uint16_t mix_volume(int32_t fade, int16_t envelope_value, int16_t volume);
// The auto-vibrato of a note starting on the channel, and its period offset this tick.
void auto_vibrato_start(ChannelControl& c);
int16_t auto_vibrato_step(ChannelControl& c);
int16_t mix_panning(int16_t envelope_value, uint16_t panning);

}  // namespace tavrel
