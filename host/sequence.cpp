#include "host/sequence.h"

#include "driver/driver.h"
#include "player/player.h"

namespace tavrel::host {

namespace {

// FNV-1a, 64-bit, over the bytes of a value.
constexpr uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr uint64_t FNV_PRIME = 1099511628211ull;

uint64_t hash_in(uint64_t hash, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    hash ^= (value >> (8 * i)) & 0xFF;
    hash *= FNV_PRIME;
  }
  return hash;
}

SequenceKey current_key() {
  SequenceKey key;
  key.position = player_position;
  key.row = player_row;
  key.speed = player_speed;
  key.pending_jump = player_pending_jump;
  key.break_row = player_break_row;
  key.loop_row = player_loop_row;
  key.loop_count = player_loop_count;
  key.tempo = player_tempo;
  key.delay_request = player_delay_request;
  key.delay_count = player_delay_count;
  // The same position and row can be reached with other row data only through a jump
  // that has already moved player_position on (it holds the target less one until the
  // boundary); the channels' row pointers tell such rows apart.
  uint64_t rows = FNV_OFFSET;
  uint8_t channels = channel_count > MAX_CHANNELS ? MAX_CHANNELS : channel_count;
  for (uint8_t n = 0; n < channels; ++n) {
    rows = hash_in(rows, reinterpret_cast<uintptr_t>(channel_table[n].row), sizeof(uintptr_t));
  }
  key.rows = rows;
  return key;
}

}  // namespace

bool SequenceKey::operator==(const SequenceKey& o) const {
  return position == o.position && row == o.row && speed == o.speed &&
         pending_jump == o.pending_jump && break_row == o.break_row && loop_row == o.loop_row &&
         loop_count == o.loop_count && tempo == o.tempo && delay_request == o.delay_request &&
         delay_count == o.delay_count && rows == o.rows;
}

size_t SequenceKeyHash::operator()(const SequenceKey& k) const {
  uint64_t h = k.rows;
  h = hash_in(h, static_cast<uint16_t>(k.position), 2);
  h = hash_in(h, k.row, 2);
  h = hash_in(h, k.speed, 2);
  h = hash_in(h, k.pending_jump, 2);
  h = hash_in(h, k.break_row, 2);
  h = hash_in(h, k.loop_row, 2);
  h = hash_in(h, k.loop_count, 2);
  h = hash_in(h, k.tempo, 1);
  h = hash_in(h, k.delay_request, 1);
  h = hash_in(h, k.delay_count, 1);
  return static_cast<size_t>(h);
}

void SongClock::start(uint8_t tempo) {
  carry_ = TimerCarry{};
  timer_carry_set(carry_, tempo);
  carried_tick_ = 0;
  counting_ = false;
  time_ = 0;
}

void SongClock::before_tick(bool startup) {
  // The firing takes its carried tick before the callback runs.
  carried_tick_ = timer_carry_step(carry_);
  counting_ = counting_ || !startup;
}

void SongClock::after_tick(uint8_t tempo) {
  if (tempo == 0) return;
  timer_carry_set(carry_, tempo);
  if (counting_) time_ += static_cast<uint64_t>(timer_bpm_period(tempo) + carried_tick_);
}

bool observed_tick(TickRecord& record) {
  // Start-up ticks, a held player and an ended song do nothing in player_tick.
  bool counts = player_startup_ticks == 0 && player_hold == 0 && !player_song_ended();
  record.wraps = player_next_tick_passes_end() != 0;
  player_tick();
  // A song without positions has ended before its first row.
  record.ended = player_startup_ticks == 0 && player_song_ended();
  // A boundary leaves the tick count at 0; so does a speed command, but only on the first
  // tick of a row, which is a boundary anyway.
  record.boundary = counts && player_tick_count == 0;
  if (record.boundary) record.key = current_key();
  return record.boundary || record.ended;
}

bool PassFinder::completes_pass(const TickRecord& record) {
  if (record.wraps || !seen_.insert(record.key).second) {
    // The row that begins the new pass is the first one seen in it.
    seen_.clear();
    seen_.insert(record.key);
    return true;
  }
  return false;
}

}  // namespace tavrel::host
