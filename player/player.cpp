// Player state and the sequencing of one tick: counting ticks against the speed, rows and
// positions, pattern delay, jumps, song end and looping, and the fetch of every channel's
// row from its track.
#include "player/player.h"

#include <atomic>

#include "player/fasttracker.h"
#include "player/rules.h"

namespace tavrel {

const Module* player_module = nullptr;
int16_t player_position = 0;
uint16_t player_row = 0;
uint16_t player_speed = 0;
uint16_t player_tick_count = 0;
uint16_t player_extra_ticks = 0;
uint8_t player_tempo = 0;
uint8_t player_pending_tempo = 0;
uint16_t player_pending_jump = 0;
uint16_t player_break_row = 0;
uint16_t player_pattern_rows = 0;
uint8_t player_delay_request = 0;
uint8_t player_delay_count = 0;
uint16_t player_loop_row = 0;
uint16_t player_loop_count = 0;
uint16_t player_startup_ticks = 0;
volatile uint16_t player_hold = 0;
uint16_t player_course_only = 0;
uint16_t player_random = 0;
uint8_t player_global_volume = GLOBAL_VOLUME_MAX;
uint16_t player_row_repeated = 0;
CurrentChannel current_channel = {0, &channel_table[0]};
ChannelControl channel_table[MAX_CHANNELS];

namespace {

// Ticks ignored after player_start before row 0 plays.
constexpr uint16_t STARTUP_TICKS = 2;
// Seed of the waveform-3 noise; any fixed value gives a reproducible render.
constexpr uint16_t RANDOM_SEED = 0x1234;

// Channels this tick may visit: never past the 32 records of channel_table and the voice
// table, nor past the channels that the pattern table has tracks for.
uint8_t active_channels() {
  uint8_t n = channel_count;
  if (n > MAX_CHANNELS) n = MAX_CHANNELS;
  if (n > player_module->num_channels) n = player_module->num_channels;
  return n;
}

// Where each channel's last row was found: its track, the entry and the first row that the
// entry covers. Rows mostly advance one at a time, so the next search starts from there
// rather than from the top of the track.
struct RowCursor {
  const TrackStream* track;
  const TrackStream* entry;
  uint16_t first_row;
};
RowCursor row_cursors[MAX_CHANNELS];

const TrackStream* find_row(uint8_t n, const TrackStream* track, uint16_t row) {
  RowCursor& cursor = row_cursors[n];
  const TrackStream* from = track;
  uint16_t first_row = 0;
  if (track && cursor.track == track && row >= cursor.first_row) {
    from = cursor.entry;
    first_row = cursor.first_row;
  }
  const TrackStream* found = track_find_row(from, static_cast<uint16_t>(row - first_row));
  if (!found) return nullptr;
  // The entries passed on the way give the first row of the one found.
  while (from != found) {
    first_row = static_cast<uint16_t>(first_row + (*from >> 5) + 1);
    from += *from & 0x1F;
  }
  cursor = {track, found, first_row};
  return found;
}

void select_channel(uint8_t n) {
  current_channel.number = n;
  current_channel.control = &channel_table[n];
}

// Gives every channel its row of the current position and runs its note and instrument
// commands. A position naming no pattern, and any row at or past the pattern's row count,
// gives every channel an empty row; the pattern then ends at the next row boundary.
void fetch_rows() {
  const Module& m = *player_module;
  bool have_pattern = false;
  uint16_t pattern = 0;
  if (player_position >= 0 && player_position < player_song_length()) {
    pattern = m.positions[player_position];
    have_pattern = pattern < m.num_patterns && m.pattern_rows && m.pattern_tracks;
  }
  player_pattern_rows = have_pattern ? m.pattern_rows[pattern] : 0;
  bool have_row = have_pattern && player_row < player_pattern_rows;
  uint8_t channels = active_channels();
  for (uint8_t n = 0; n < channels; ++n) {
    select_channel(n);
    const TrackStream* row = nullptr;
    if (have_row) {
      // The table holds num_channels tracks per pattern, whatever channel_count says.
      uint32_t entry = static_cast<uint32_t>(pattern) * m.num_channels + n;
      uint16_t track = m.pattern_tracks[entry];
      if (track < m.num_tracks && m.tracks) row = find_row(n, m.tracks[track], player_row);
    }
    channel_table[n].row = row;
    channel_start_row();
  }
}

// Where the next row boundary goes, worked out from the sequencing state without changing
// it, so that the boundary itself and a host asking ahead follow the one rule.
struct RowStep {
  uint16_t row;         // player_row after the boundary
  uint8_t delay_count;  // player_delay_count after it; non-zero: the row plays again
  bool moves;           // a jump or the pattern's end takes play to another position
  int16_t position;     // that position, before the song's end and the wrap are applied
};

RowStep next_row_step() {
  RowStep step{static_cast<uint16_t>(player_row + 1), player_delay_count, false, player_position};
  if (player_delay_request != 0) step.delay_count = player_delay_request;
  if (step.delay_count != 0) {
    --step.delay_count;
    if (step.delay_count != 0) --step.row;  // the same row plays again
  }
  // The end of the pattern is a step to the next position unless a jump already says where
  // to go (the start of the song, a host step back, a break), and it covers any row past
  // the last one.
  uint16_t jump = player_pending_jump;
  if (jump == 0 && step.row >= player_pattern_rows) jump = PLAYER_JUMP_NEXT;
  if (jump != 0) {
    step.moves = true;
    step.row = player_break_row;
    step.position = static_cast<int16_t>(player_position + jump - PLAYER_JUMP_SAME);
  }
  return step;
}

// The tick about to run does something: it is past the start-up, the host does not hold
// the player, and the song has not ended.
bool tick_plays() {
  return player_startup_ticks == 0 && player_hold == 0 && player_module && !player_song_ended();
}

// The tick about to run begins a row: its count reaches the speed and the row's tick delays.
bool tick_begins_row() {
  return static_cast<uint16_t>(player_tick_count + 1) >= player_speed + player_extra_ticks;
}

// The last tick fetched a row for the channels (a row was reached, not replayed by a
// pattern delay), and which. Taken before the row's effects run: a position jump moves
// player_position to its target less one at once.
bool row_fetched = false;
PlayerRowVisit row_visit = {};

// The first tick of a row. Returns false when the song has ended at this boundary, in
// which case the tick runs no effects and no output.
bool begin_row() {
  RowStep step = next_row_step();
  const bool loops_back = player_pending_jump == PLAYER_JUMP_SAME;
  player_row = step.row;
  player_tick_count = 0;
  player_extra_ticks = 0;
  player_delay_request = 0;
  player_delay_count = step.delay_count;
  player_row_repeated = step.delay_count != 0 ? 1 : 0;
  if (step.moves) {
    player_position = step.position;
    player_pending_jump = 0;
    player_break_row = 0;
    // A pattern loop's row stays the row that the next position starts at.
    if (player_rules.pattern_loop_row_kept && loops_back) player_break_row = player_row;
    if (player_position >= player_song_length()) {
      if (player_loop == 0) return false;
      // A looping song goes on at its restart position (0 for a UN04 song).
      player_position = player_module->restart_position < player_song_length()
                            ? player_module->restart_position
                            : 0;
    }
    if (player_position < 0) player_position = static_cast<int16_t>(player_song_length() - 1);
  }
  // A jump takes effect at the first boundary even while a delay runs: the delayed row's
  // repeats then count as the rows of the new place, so the row a break lands on is passed
  // over unless the delay is done. The repeats are no new rows.
  if (player_delay_count != 0) return true;
  row_fetched = true;
  // A loop has repetitions left while its count is non-zero; the row's own effects may
  // start or end one, so the state is the one play arrives with.
  uint16_t loop_row = player_loop_row;
  uint16_t loop_count = player_loop_count;
  if (player_rules.pattern_loop_per_channel) {
    // The loops are the channels' own: the first that has repetitions left stands for them.
    loop_count = 0;
    for (uint8_t n = 0; n < active_channels() && loop_count == 0; ++n) {
      loop_row = channel_table[n].loop_row;
      loop_count = channel_table[n].loop_count;
    }
  }
  row_visit = {player_position, player_row, loop_count != 0 ? loop_row : uint16_t{0}, loop_count,
               fasttracker_sequence_state(active_channels())};
  fetch_rows();
  return true;
}

}  // namespace

int16_t player_song_length() {
  if (!player_module) return 0;
  uint16_t n = player_module->num_positions;
  return static_cast<int16_t>(n > MAX_POSITIONS ? MAX_POSITIONS : n);
}

void player_start(const Module* module) {
  player_module = module;
  player_loop_row = 0;
  player_loop_count = 0;
  player_position = 0;
  // A new song must not reach records of a Module that may since have been freed.
  for (RowCursor& cursor : row_cursors) cursor = RowCursor{};
  for (ChannelControl& c : channel_table) {
    c.instrument = nullptr;
    c.sample = nullptr;
    c.row = nullptr;
    c.volume_env = EnvelopeState{};
    c.panning_env = EnvelopeState{};
  }
  if (!module) {
    channel_count = 0;
    player_rules = PlayerRules{};
    track_use_extended_operands(nullptr);
    return;
  }
  player_speed = module->initial_speed;
  channel_count = module->num_channels > MAX_CHANNELS ? MAX_CHANNELS : module->num_channels;
  player_tick_count = player_speed;  // the first played tick begins a row
  player_delay_request = 0;
  player_delay_count = 0;
  player_extra_ticks = 0;
  // The timer divides by the tempo, so a header tempo of 0 plays at the usual 125.
  player_tempo = module->initial_tempo ? module->initial_tempo : PLAYER_DEFAULT_TEMPO;
  player_pending_tempo = 0;
  player_hold = 0;
  player_row = 0;
  player_pending_jump = PLAYER_JUMP_SAME;  // the first boundary lands on row 0 of position 0
  player_break_row = 0;
  player_startup_ticks = STARTUP_TICKS;
  player_random = RANDOM_SEED;
  player_rules = rules_for_mode(module->compat);
  player_row_repeated = 0;
  fasttracker_start();
  player_global_volume =
      player_rules.global_volume_from_song ? module->initial_global_volume : GLOBAL_VOLUME_MAX;
  if (player_global_volume > GLOBAL_VOLUME_MAX) player_global_volume = GLOBAL_VOLUME_MAX;
  // Opcodes from 28 up are skipped by the song's own operand counts.
  track_use_extended_operands(module->extended_operands);
  for (uint8_t n = 0; n < channel_count; ++n) {
    ChannelControl& c = channel_table[n];
    c.kick = 0;
    c.base_volume = 0;
    c.retrigger_counter = 0;
    c.wave_control = 0;
    c.sample_offset = 0;
    st3_channel_start(c, module->panning[n]);
    c.loop_row = 0;
    c.loop_count = 0;
    c.swap = 0;
    c.voice_sample = nullptr;
    c.start_carry = 0;
  }
}

void player_tick() {
  row_fetched = false;
  if (player_startup_ticks != 0) {
    --player_startup_ticks;
    return;
  }
  if (player_hold != 0) return;
  if (!player_module || player_song_ended()) return;
  // The tempo the last tick set lasts from this tick on.
  if (player_pending_tempo != 0) {
    player_tempo = player_pending_tempo;
    player_pending_tempo = 0;
  }
  ++player_tick_count;
  if (player_tick_count >= player_speed + player_extra_ticks && !begin_row()) return;
  uint8_t channels = active_channels();
  for (uint8_t n = 0; n < channels; ++n) {
    select_channel(n);
    channel_run_effects();
    fasttracker_after_effects(n);
  }
  if (player_course_only) return;
  for (uint8_t n = 0; n < channels; ++n) channel_output(n);
}

uint16_t player_song_ended() {
  return player_position >= player_song_length() ? 1 : 0;
}

uint16_t player_row_visit(PlayerRowVisit& visit) {
  if (!row_fetched) return 0;
  visit = row_visit;
  return 1;
}

uint16_t player_next_tick_passes_end() {
  if (!tick_plays() || !tick_begins_row()) return 0;
  RowStep step = next_row_step();
  return step.moves && step.position >= player_song_length() ? 1 : 0;
}

namespace {

void jump_from_host(uint16_t jump) {
  player_hold = 1;
  // The timer interrupt may come between any two stores: keep them inside the bracket.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  player_pending_jump = jump;
  player_break_row = 0;
  // A pattern delay in progress would hold the jump back for its rows; the host asked for
  // the new position from the next tick on.
  player_delay_request = 0;
  player_delay_count = 0;
  player_extra_ticks = 0;
  player_tick_count = player_speed;  // the next tick begins a row and applies the jump
  std::atomic_signal_fence(std::memory_order_seq_cst);
  player_hold = 0;
}

}  // namespace

void player_next_position() {
  jump_from_host(PLAYER_JUMP_NEXT);
}

void player_prev_position() {
  jump_from_host(PLAYER_JUMP_PREVIOUS);
}

}  // namespace tavrel
