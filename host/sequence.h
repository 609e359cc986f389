// How the host follows a song's sequence from outside the player: what one tick did (a row
// boundary, the pass over the last position, the end), the sequencing state at a row, and
// the finder that tells when a pass is complete. Used while measuring a song and while it
// plays; nothing here reaches a driver or the timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "timer/timer.h"

namespace tavrel::host {

// Everything that decides where a song goes from a row on: the player's sequencing
// globals after the row's first tick (its effects have run, so a jump or a speed change on
// the row is in here), and a fingerprint of the row data every channel reads. Two rows with
// the same key lead to the same sequence of rows for ever after.
struct SequenceKey {
  int16_t position = 0;
  uint16_t row = 0;
  uint16_t speed = 0;
  uint16_t pending_jump = 0;
  uint16_t break_row = 0;
  uint16_t loop_row = 0;
  uint16_t loop_count = 0;
  uint8_t tempo = 0;
  uint8_t delay_request = 0;
  uint8_t delay_count = 0;
  uint64_t rows = 0;  // the channels' row pointers, hashed

  bool operator==(const SequenceKey& other) const;
};

struct SequenceKeyHash {
  size_t operator()(const SequenceKey& key) const;
};

// What one call of player_tick did.
struct TickRecord {
  SequenceKey key;        // valid when `boundary`
  uint64_t when = 0;      // where the tick began: timer ticks since the song's first tick
  bool boundary = false;  // a row began
  bool wraps = false;     // the boundary carried the song past its last position
  bool ended = false;     // the song has ended (player_loop was off)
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

// Tells when a pass is complete: at the pass over the last position, or when a row comes
// round again in a sequencing state seen since the pass began.
class PassFinder {
 public:
  // True when `record`, a row boundary, begins a new pass.
  bool completes_pass(const TickRecord& record);
  void reset() { seen_.clear(); }
  size_t rows_seen() const { return seen_.size(); }

 private:
  std::unordered_set<SequenceKey, SequenceKeyHash> seen_;
};

}  // namespace tavrel::host
