#include "timer/timer.h"

#include "platform/port_io.h"

namespace tavrel {

TimerSlot timer_slots[TIMER_SLOTS] = {};

int16_t timer_installed = 0;
uint8_t timer_mode = TIMER_BIOS_CHAIN;
FarProcedure timer_old_vector = nullptr;
int32_t chain_period = 65536;
int32_t chain_countdown = 65536;
int32_t retrace_period = 0;
int32_t retrace_countdown = 0;
FarProcedure pre_retrace_callback = &timer_null_callback;
FarProcedure retrace_callback = &timer_null_callback;
int32_t timer_last_count = 65536;

namespace {

constexpr uint16_t PIT_CHANNEL0 = 0x40;
constexpr uint16_t PIT_CHANNEL2 = 0x42;
constexpr uint16_t PIT_CONTROL = 0x43;
constexpr uint16_t SYSTEM_CONTROL = 0x61;  // bit 0: channel 2's gate, bit 1: speaker
constexpr uint16_t PIC_COMMAND = 0x20;
constexpr uint16_t DISPLAY_STATUS = 0x3DA;
constexpr uint8_t STATUS_BLANK = 0x01;
constexpr uint8_t STATUS_RETRACE = 0x08;

// Reads of the status port one wait may take before it gives up. At about one PIT tick a
// read that is over two frames at 70 Hz and one and a half at 50 Hz, and less than the
// 65536 ticks that the counters measuring the wait can hold.
constexpr uint32_t RETRACE_WAIT_READS = 40000;

// The display status port answered when the service was installed. Without it the retrace
// event never runs: every wait would end at its bound and the event's period would walk
// off towards zero.
bool retrace_available = false;

// Clock ticks from the latch of channel 0's count to the moment a count written right after
// it starts: the two reads of the latched count and the three writes of pit_set_one_shot
// (one bus cycle each, about one PIT tick on the ISA bus), and the clock on which the
// counter loads the new count.
constexpr int32_t REARM_TICKS = 6;

// Ticks a retimed one-shot must still have to run before it can be armed afresh: the
// accesses of the re-arm with room to spare.
constexpr int32_t RETIME_MARGIN = 4 * REARM_TICKS;

// The reading of pit_elapsed up to which the countdowns stand charged: 0 at the terminal
// count that raised the interrupt, more after a retrace event charged its wait.
uint16_t charged_reading = 0;

// The remainder each slot carries (timer_set_bpm); a divisor of 0 for a slot set in ticks.
TimerCarry slot_carry[TIMER_SLOTS] = {};

// A slot's callback is running; a firing that comes meanwhile (from a nested interrupt) is
// dropped rather than entering the callback again.
bool slot_running[TIMER_SLOTS] = {};

bool valid_slot(int16_t slot) {
  return slot >= 0 && slot < TIMER_SLOTS;
}

// Signed 32-bit sums wrap, as the countdowns' arithmetic is defined to.
int32_t add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// A countdown that is still 0 or below after its period was added once names no future
// time: it has missed firings (it was enabled while a longer interval ran, or charged with
// a retrace wait). It fired at this interrupt; its next firing is one period from now, so
// the delay programmed next is a real one and the time of every later interval is charged.
void bring_into_step(int32_t& countdown, int32_t period) {
  if (countdown <= 0) countdown = period > 0 ? period : 1;
}

uint16_t read_count(uint16_t port) {
  uint8_t low = port_in8(port);
  uint8_t high = port_in8(port);
  return static_cast<uint16_t>(low | (high << 8));
}

// wait_retrace; false when it gave up.
bool wait_retrace_bounded() {
  // Out of a retrace under way, then to the start of the next; the bound counts the reads
  // of both waits that saw no change.
  uint32_t reads = port_in8_while(DISPLAY_STATUS, STATUS_RETRACE, STATUS_RETRACE,
                                  static_cast<uint16_t>(RETRACE_WAIT_READS));
  if (reads >= RETRACE_WAIT_READS) return false;
  reads += port_in8_while(DISPLAY_STATUS, STATUS_RETRACE, 0,
                          static_cast<uint16_t>(RETRACE_WAIT_READS - reads));
  return reads < RETRACE_WAIT_READS;
}

// measure_frame; `answered` tells whether both waits saw a retrace begin.
uint16_t measure_frame_checked(bool& answered) {
  interrupts_disable();
  answered = wait_retrace_bounded();
  port_out8(SYSTEM_CONTROL, static_cast<uint8_t>(port_in8(SYSTEM_CONTROL) | 0x01));
  port_out8(PIT_CONTROL, 0xB4);  // channel 2, low then high byte, mode 2
  port_out8(PIT_CHANNEL2, 0x00);
  port_out8(PIT_CHANNEL2, 0x00);
  answered = wait_retrace_bounded() && answered;
  // Channel 2 in mode 0 without a count: the counter stops, and holds what it counted.
  port_out8(PIT_CONTROL, 0xB0);
  uint16_t count = read_count(PIT_CHANNEL2);
  interrupts_enable();
  return static_cast<uint16_t>(0u - count);
}

// Ticks that have passed since the countdowns were last charged, up to the start of a
// count written right after this call. In mode 0 channel 0 counts on past its terminal
// count, so the count read back tells how late the interrupt came and how long its work
// took; a delay of 65536 ticks or more past the terminal count is not seen.
int32_t ticks_since_charged() {
  return static_cast<uint16_t>(pit_elapsed() - charged_reading) + REARM_TICKS;
}

// Programs the next interval so that it ends `next` ticks after the point the countdowns
// stand charged to, whatever passed since then: the schedule never shifts. An event that is
// already due gets the shortest delay. Records the interval's whole length.
void arm_next(int32_t next) {
  int32_t late = ticks_since_charged();
  int32_t count = next - late;
  if (count < 1) count = 1;
  if (count > 65536) count = 65536;
  timer_last_count = late + count;
  pit_set_one_shot(static_cast<uint16_t>(count));
}

// The retrace event, inside the interrupt with interrupts still disabled.
void run_retrace_event() {
  // Channel 0 counts down from 65536 meanwhile and so measures the wait. The slots are
  // charged with the ticks up to that restart as well.
  int32_t before = ticks_since_charged();
  pit_set_one_shot(0);
  retrace_countdown = add32(retrace_countdown, retrace_period);
  bring_into_step(retrace_countdown, retrace_period);
  pre_retrace_callback();
  uint16_t changes = wait_retrace_counted();
  retrace_callback();
  // Five changes before the retrace put the event a few scan lines before it.
  if (changes > 5) retrace_period = add32(retrace_period, 10);
  if (changes < 5) retrace_period = sub32(retrace_period, 10);
  // The slots are charged with the wait as well; the BIOS tick and the retrace event are
  // not: the next event is timed from the start of this retrace.
  charged_reading = pit_elapsed();
  timer_last_count = add32(timer_last_count, before + charged_reading);
}

}  // namespace

void timer_null_callback() {}

void pit_set_one_shot(uint16_t count) {
  port_out8(PIT_CONTROL, 0x30);  // channel 0, low then high byte, mode 0
  port_out8(PIT_CHANNEL0, static_cast<uint8_t>(count));
  port_out8(PIT_CHANNEL0, static_cast<uint8_t>(count >> 8));
}

uint16_t pit_elapsed() {
  port_out8(PIT_CONTROL, 0x00);  // latch channel 0
  return static_cast<uint16_t>(0u - read_count(PIT_CHANNEL0));
}

void timer_install() {
  if (timer_installed) return;
  for (int16_t i = 0; i < TIMER_SLOTS; ++i) {
    timer_slots[i].enabled = 0;
    timer_slots[i].callback = nullptr;
    slot_running[i] = false;
    slot_carry[i] = TimerCarry{};
  }
  timer_old_vector = vector_get(8);
  pre_retrace_callback = &timer_null_callback;
  retrace_callback = &timer_null_callback;
  timer_mode = TIMER_BIOS_CHAIN;
  chain_period = 65536;
  chain_countdown = 65536;
  bool answered = false;
  retrace_period =
      static_cast<int32_t>(static_cast<uint16_t>(measure_frame_checked(answered) - 1024));
  retrace_countdown = retrace_period;
  retrace_available = answered;
  timer_last_count = 65536;
  vector_set(8, &timer_interrupt);
  pit_set_one_shot(static_cast<uint16_t>(timer_last_count));
  timer_installed = 1;
}

void timer_remove() {
  if (!timer_installed) return;
  // The vector goes back before the rate does, so no one-shot interrupt reaches a handler
  // that would arm the next one; with interrupts off the pair changes at once.
  interrupts_disable();
  vector_set(8, timer_old_vector);
  port_out8(PIT_CONTROL, 0x34);   // channel 0, low then high byte, mode 2
  port_out8(PIT_CHANNEL0, 0x00);  // 65536: 18.2 interrupts a second
  port_out8(PIT_CHANNEL0, 0x00);
  timer_installed = 0;
  interrupts_enable();
}

int16_t timer_alloc_slot() {
  for (int16_t i = 0; i < TIMER_SLOTS; ++i) {
    if (timer_slots[i].callback == nullptr) {
      timer_slots[i].enabled = 0;
      timer_slots[i].period = 65536;
      timer_slots[i].callback = &timer_null_callback;
      return i;
    }
  }
  return -1;
}

void timer_free_slot(int16_t slot) {
  if (!valid_slot(slot)) return;
  timer_slots[slot].enabled = 0;
  timer_slots[slot].callback = nullptr;
  timer_slots[slot].period = 0;
}

void timer_set_callback(int16_t slot, FarProcedure callback) {
  if (!valid_slot(slot)) return;
  timer_slots[slot].callback = callback;
}

void timer_set_period(int16_t slot, int32_t period) {
  if (!valid_slot(slot)) return;
  slot_carry[slot] = TimerCarry{};
  if (!timer_slots[slot].enabled) timer_slots[slot].countdown = period;
  timer_slots[slot].period = period;
}

int32_t timer_bpm_period(uint8_t bpm) {
  // 149147625 is 1193181 x 125: at 125 bpm the slot fires 50 times a second.
  if (bpm == 0) return 0;
  return 149147625 / (static_cast<int32_t>(bpm) * 50);
}

void timer_carry_set(TimerCarry& carry, uint8_t bpm) {
  const uint32_t divisor = static_cast<uint32_t>(bpm) * 50;
  if (divisor == carry.divisor) return;
  carry.divisor = divisor;
  carry.remainder = divisor == 0 ? 0 : 149147625u % divisor;
  carry.carried = 0;
}

int32_t timer_carry_step(TimerCarry& carry) {
  if (carry.divisor == 0) return 0;
  carry.carried += carry.remainder;
  if (carry.carried < carry.divisor) return 0;
  carry.carried -= carry.divisor;
  return 1;
}

void timer_set_bpm(int16_t slot, uint8_t bpm) {
  if (!valid_slot(slot) || bpm == 0) return;
  // A disabled slot starts a new run: its remainder starts afresh with it.
  TimerCarry carry = timer_slots[slot].enabled ? slot_carry[slot] : TimerCarry{};
  timer_set_period(slot, timer_bpm_period(bpm));
  timer_carry_set(carry, bpm);
  slot_carry[slot] = carry;
}

void timer_retime_bpm(int16_t slot, uint8_t bpm) {
  if (!valid_slot(slot) || bpm == 0) return;
  TimerSlot& s = timer_slots[slot];
  const int32_t period = timer_bpm_period(bpm);
  if (!s.enabled || period == s.period) {
    if (!s.enabled) timer_set_bpm(slot, bpm);
    timer_carry_set(slot_carry[slot], bpm);
    return;
  }
  // The interrupt must not come between the count read here and the one written. Slot
  // callbacks run with interrupts enabled, and so they are left.
  interrupts_disable();
  s.countdown = add32(s.countdown, sub32(period, s.period));
  if (s.countdown < 1) s.countdown = 1;
  s.period = period;
  timer_carry_set(slot_carry[slot], bpm);
  // Ticks since the point the countdowns stand charged to: the running interval ends
  // timer_last_count after it, and its counter has that much less the count still to run.
  port_out8(PIT_CONTROL, 0x00);  // latch channel 0
  const auto since = static_cast<uint16_t>(timer_last_count - read_count(PIT_CHANNEL0));
  // Armed afresh only while the running one-shot is well short of its terminal count, which
  // would otherwise raise an interrupt for an interval that has not passed.
  if (s.countdown < timer_last_count && since + RETIME_MARGIN < timer_last_count) {
    charged_reading = static_cast<uint16_t>(0 - static_cast<uint32_t>(timer_last_count));
    arm_next(s.countdown);
  }
  interrupts_enable();
}

void timer_enable(int16_t slot) {
  if (!valid_slot(slot) || timer_slots[slot].callback == nullptr) return;
  timer_slots[slot].enabled = 1;
}

void timer_disable(int16_t slot) {
  if (!valid_slot(slot)) return;
  timer_slots[slot].enabled = 0;
}

void timer_set_mode(uint8_t mode) {
  timer_mode = mode;
}

void timer_set_pre_retrace_callback(FarProcedure callback) {
  pre_retrace_callback = callback;
}

void timer_set_retrace_callback(FarProcedure callback) {
  retrace_callback = callback;
}

void wait_retrace() {
  wait_retrace_bounded();
}

uint16_t measure_frame() {
  bool answered = false;
  return measure_frame_checked(answered);
}

uint16_t wait_retrace_counted() {
  uint16_t count = 0;
  uint32_t reads = 0;
  while (!(port_in8(DISPLAY_STATUS) & STATUS_RETRACE)) {
    uint8_t seen = port_in8(DISPLAY_STATUS) & (STATUS_BLANK | STATUS_RETRACE);
    reads += 2;
    while ((port_in8(DISPLAY_STATUS) & (STATUS_BLANK | STATUS_RETRACE)) == seen) {
      if (++reads >= RETRACE_WAIT_READS) return count;
    }
    count = static_cast<uint16_t>(count + 1);
    if (reads >= RETRACE_WAIT_READS) break;
  }
  return count;
}

void timer_interrupt() {
  int32_t next = 65536;
  bool chain_due = false;
  bool fired[TIMER_SLOTS] = {};
  // The countdowns are charged up to the terminal count that raised this interrupt.
  charged_reading = 0;

  if (timer_mode & TIMER_BIOS_CHAIN) {
    chain_countdown = sub32(chain_countdown, timer_last_count);
    if (chain_countdown <= 0) {
      chain_countdown = add32(chain_countdown, chain_period);
      bring_into_step(chain_countdown, chain_period);
      chain_due = true;
    }
    next = chain_countdown;
  }

  if ((timer_mode & TIMER_RETRACE) && retrace_available) {
    retrace_countdown = sub32(retrace_countdown, timer_last_count);
    if (retrace_countdown <= 0) run_retrace_event();
    if (retrace_countdown < next) next = retrace_countdown;
  }

  for (int16_t i = 0; i < TIMER_SLOTS; ++i) {
    TimerSlot& slot = timer_slots[i];
    if (!slot.enabled) continue;
    slot.countdown = sub32(slot.countdown, timer_last_count);
    if (slot.countdown <= 0) {
      const int32_t step = add32(slot.period, timer_carry_step(slot_carry[i]));
      slot.countdown = add32(slot.countdown, step);
      bring_into_step(slot.countdown, step);
      fired[i] = true;
    }
    if (slot.countdown < next) next = slot.countdown;
  }

  // Every countdown is at least 1 here; a chain period set above 65536 must still fit the
  // counter.
  if (next > 65536) next = 65536;
  // The next interval is armed before any callback runs, so the callbacks' time does not
  // shift the schedule, and it ends `next` ticks after this interrupt's terminal count, so
  // neither does the time the interrupt took to come and to get here.
  arm_next(next);

  interrupts_enable();
  if (chain_due) {
    // As an interrupt: the BIOS handler sends the end of interrupt itself, and its iret
    // restores the flags pushed here, interrupts enabled.
    timer_old_vector();
    interrupts_enable();
  } else {
    port_out8(PIC_COMMAND, 0x20);  // non-specific end of interrupt
  }

  for (int16_t i = 0; i < TIMER_SLOTS; ++i) {
    if (!fired[i] || slot_running[i]) continue;
    FarProcedure callback = timer_slots[i].callback;
    // A callback that freed a slot earlier in this interrupt leaves nothing to call.
    if (callback == nullptr) continue;
    slot_running[i] = true;
    callback();
    slot_running[i] = false;
  }
}

}  // namespace tavrel
