#include "host/sequence.h"

#include "driver/driver.h"
#include "player/player.h"

namespace tavrel::host {

namespace {

uint64_t packed(const PlayerRowVisit& v) {
  uint64_t key = static_cast<uint64_t>(static_cast<uint16_t>(v.position)) |
                 static_cast<uint64_t>(v.row) << 16 | static_cast<uint64_t>(v.loop_row) << 32 |
                 static_cast<uint64_t>(v.loop_count) << 48;
  // Loops kept per channel are folded in, spread over every bit.
  return key ^ (v.channel_loops * 0x9E3779B97F4A7C15ull);
}

}  // namespace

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
  record.wraps = player_next_tick_passes_end() != 0;
  player_tick();
  // A song without positions has ended before its first row.
  record.ended = player_startup_ticks == 0 && player_song_ended();
  record.boundary = player_row_visit(record.visit) != 0;
  return record.boundary || record.ended;
}

bool PassFinder::completes_pass(const TickRecord& record) {
  uint64_t key = packed(record.visit);
  if (record.wraps || !seen_.insert(key).second) {
    // The row that begins the new pass is the first one seen in it.
    seen_.clear();
    seen_.insert(key);
    return true;
  }
  return false;
}

}  // namespace tavrel::host
