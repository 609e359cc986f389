// The timer service: owns interrupt 8 and channel 0 of the interval timer, which it runs as
// a one-shot counter that always stops at the next due event. Four periodic slots, the
// chained BIOS tick every 65536 ticks, and an optional event locked to the display's
// vertical retrace share the one channel. All times count ticks of the timer's 1193181 Hz
// input clock.
#pragma once

#include <cstdint>

#include "platform/dos.h"

namespace tavrel {

struct TimerSlot {
  int16_t enabled;        // 1: counts down and fires; 0: ignored
  int32_t period;         // ticks between two firings
  int32_t countdown;      // ticks left until the slot fires
  FarProcedure callback;  // called at each firing; nil marks a free slot
};

constexpr int16_t TIMER_SLOTS = 4;
extern TimerSlot timer_slots[TIMER_SLOTS];

// timer_mode bits.
constexpr uint8_t TIMER_RETRACE = 0x01;     // the retrace event is on
constexpr uint8_t TIMER_BIOS_CHAIN = 0x02;  // the BIOS tick runs

extern int16_t timer_installed;
extern uint8_t timer_mode;
extern FarProcedure timer_old_vector;      // the interrupt 8 handler found at install
extern int32_t chain_period;               // ticks between BIOS ticks
extern int32_t chain_countdown;            // ticks left until the next BIOS tick
extern int32_t retrace_period;             // ticks from one retrace event to the next
extern int32_t retrace_countdown;          // ticks left until the next retrace event
extern FarProcedure pre_retrace_callback;  // called when the retrace event fires
extern FarProcedure retrace_callback;      // called as soon as the retrace has begun
// The length of the interval that runs now, from the point the countdowns stand charged to
// (the terminal count that raised the last interrupt) to its own terminal count: at the
// next interrupt, the time that has passed.
extern int32_t timer_last_count;

// Does nothing; stands in for callbacks that were not set.
void timer_null_callback();

// Hooks interrupt 8 and starts the one-shot schedule; nothing when already installed.
void timer_install();
// Restores interrupt 8 and channel 0 in mode 2 at 65536; nothing when not installed.
void timer_remove();

// Slot numbers outside 0..3 leave every slot as it is.
// The first free slot (0 to 3), disabled with period 65536; -1 when all four are taken.
int16_t timer_alloc_slot();
void timer_free_slot(int16_t slot);
// Change a callback only while its slot is disabled.
void timer_set_callback(int16_t slot, FarProcedure callback);
// A disabled slot starts its next run with the new period; an enabled one finishes the
// interval it is in and uses the new period from the next.
void timer_set_period(int16_t slot, int32_t period);
// The period of a slot at `bpm` beats per minute: 149147625 / (bpm x 50) ticks, so that
// it fires bpm x 2 / 5 times a second; 0 for 0 beats per minute, which names no period.
int32_t timer_bpm_period(uint8_t bpm);

// The part of a tick that timer_bpm_period drops, carried from one interval to the next:
// every interval of a slot armed by beats per minute is its period or one tick more, so
// that the firings keep bpm x 2 / 5 a second exactly on average (dropping the remainder
// alone runs 26 ppm fast at 125 bpm, 5 ms over a three-minute song).
struct TimerCarry {
  uint32_t remainder;  // of 149147625 / divisor
  uint32_t divisor;    // bpm x 50; 0 for a period given in ticks, which carries nothing
  uint32_t carried;    // remainder gathered so far, below divisor
};
// Carries for `bpm` from now on. The same tempo keeps what was gathered; another, or 0
// (which names no period), starts afresh.
void timer_carry_set(TimerCarry& carry, uint8_t bpm);
// The tick, 0 or 1, that the next interval takes on top of its period.
int32_t timer_carry_step(TimerCarry& carry);

// timer_set_period with timer_bpm_period(bpm), and the remainder carried from the next
// interval on (afresh when the slot is disabled). 0 leaves the period alone.
void timer_set_bpm(int16_t slot, uint8_t bpm);
// For a tempo that takes effect at once, as trackers time a tick by the tempo it sets: from
// the slot's own callback, the interval its firing began takes the period of `bpm` in place
// of the old one (the next firing moves by the difference, and the one-shot is armed afresh
// when it would end too late), and the intervals after it too. A disabled slot is set as
// timer_set_bpm sets it. 0 changes nothing.
void timer_retime_bpm(int16_t slot, uint8_t bpm);
// Does nothing on a free slot. The countdown is not touched.
void timer_enable(int16_t slot);
void timer_disable(int16_t slot);
void timer_set_mode(uint8_t mode);
void timer_set_pre_retrace_callback(FarProcedure callback);
void timer_set_retrace_callback(FarProcedure callback);

// Returns at the start of a vertical retrace (bit 3 of port 0x3DA rising). Gives up after
// 40000 reads of the port (over two frames at 70 Hz, one and a half at 50 Hz) when no
// display answers.
void wait_retrace();
// The ticks of one display frame, measured with PIT channel 2.
uint16_t measure_frame();
// Waits for the vertical retrace and returns the number of changes of the blanking and
// retrace bits seen on the way, the change into the retrace included. Bounded as
// wait_retrace.
uint16_t wait_retrace_counted();

// Channel 0 in mode 0 with `count` (0 meaning 65536): one interrupt when it runs out.
void pit_set_one_shot(uint16_t count);
// The ticks since channel 0 was last started from 65536 (16-bit).
uint16_t pit_elapsed();

// The interrupt 8 handler while the service is installed.
void timer_interrupt();

}  // namespace tavrel
