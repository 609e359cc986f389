// How the host follows a song's sequence from outside the player: what one tick did (a row
// reached, the pass over the last position, the end), song time, and the finder that tells
// when a pass is complete. Used while measuring a song and while it
// plays; nothing here reaches a driver or the timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "player/player.h"
#include "timer/timer.h"

namespace tavrel::host {

// What one call of player_tick did.
struct TickRecord {
  PlayerRowVisit visit{};  // valid when `boundary`
  uint64_t when = 0;       // where the tick began: timer ticks since the song's first tick
  bool boundary = false;   // a row was reached (not replayed by a pattern delay)
  bool wraps = false;      // the boundary carried the song past its last position
  bool ended = false;      // the song has ended (player_loop was off)
};

// Song time as the slot's timer gives it, in timer ticks from the song's first played tick
// (the start-up ticks before it take no song time). Every tick lasts the period of the
// tempo it leaves behind, with the remainder the timer carries: the tick handler retimes
// the interval its firing began to the tempo the tick set (timer_retime_bpm). Playing and
// measuring count with this one clock, so the two agree to the tick.
class SongClock {
 public:
  // Before the first firing: the slot is armed at `tempo`.
  void start(uint8_t tempo);
  // Around each firing: before the tick, whether it is a start-up tick; after it, the tempo
  // it left. now() is then where the next tick begins.
  void before_tick(bool startup);
  void after_tick(uint8_t tempo);
  uint64_t now() const { return time_; }

 private:
  TimerCarry carry_{};
  int32_t carried_tick_ = 0;  // the tick the current firing took from the carry
  bool counting_ = false;     // past the start-up ticks
  uint64_t time_ = 0;
};

// Runs player_tick once and says what it did; false when there is nothing to report
// (start-up ticks, a held player, a tick within a row).
bool observed_tick(TickRecord& record);

// Tells when a pass is complete: at the pass over the last position, or when play reaches
// a row it has already played since the pass began (PlayerRowVisit says what makes a row
// the same).
class PassFinder {
 public:
  // True when `record`, a row reached, begins a new pass.
  bool completes_pass(const TickRecord& record);
  void reset() { seen_.clear(); }
  size_t rows_seen() const { return seen_.size(); }

 private:
  std::unordered_set<uint64_t> seen_;  // PlayerRowVisit, packed
};

}  // namespace tavrel::host
