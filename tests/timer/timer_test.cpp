#include "timer/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "machine/display.h"
#include "machine/machine.h"
#include "machine/pic.h"
#include "machine/pit.h"
#include "platform/dos.h"

namespace tavrel {
namespace {

using machine::Machine;

// What the timer did, on the machine's clock from the moment the first count of
// timer_install started ("elapsed"): a shim ahead of timer_interrupt notes each interrupt as
// the CPU takes it, a shim in front of the BIOS handler and the slot callbacks note when
// they ran.
struct Trace {
  uint64_t start = 0;
  uint64_t elapsed = 0;
  std::vector<uint64_t> interrupts;
  std::vector<uint64_t> bios;
  std::vector<uint64_t> fired[TIMER_SLOTS];
};
Trace trace;

void interrupt_shim() {
  trace.elapsed = machine::current().now() - trace.start;
  trace.interrupts.push_back(trace.elapsed);
  timer_interrupt();
}

void bios_shim() {
  trace.bios.push_back(trace.elapsed);
  Machine::bios_timer_handler();
}

template <int I>
void record_slot() {
  trace.fired[I].push_back(trace.elapsed);
}
constexpr FarProcedure record[TIMER_SLOTS] = {record_slot<0>, record_slot<1>, record_slot<2>,
                                              record_slot<3>};

// Installs the service over the BIOS shim and puts the interrupt shim in front of it.
void install_traced() {
  vector_set(8, bios_shim);
  timer_install();
  ASSERT_EQ(vector_get(8), &timer_interrupt);
  vector_set(8, interrupt_shim);
  trace = Trace{};
  // The count written last by timer_install starts on the next clock.
  trace.start = machine::current().now() + 1;
}

// A slot that records its firings, running at `bpm`.
int16_t recorded_slot_at(uint8_t bpm) {
  int16_t slot = timer_alloc_slot();
  timer_set_callback(slot, record[slot]);
  timer_set_bpm(slot, bpm);
  timer_enable(slot);
  return slot;
}

// Lets emulated time pass until the elapsed count reaches `until`.
void run_until_elapsed(Machine& machine, uint64_t until) {
  while (trace.elapsed < until) machine.idle();
}

std::vector<uint64_t> grid(uint64_t first, uint64_t period, uint64_t until) {
  std::vector<uint64_t> times;
  for (uint64_t t = first; t <= until; t += period) times.push_back(t);
  return times;
}

// Firings of a slot armed at `bpm` from `first` on: 149147625 / (bpm x 50) ticks apart with
// the remainder carried, so firing k comes k x 149147625 / (bpm x 50) ticks after the first,
// the fraction dropped only once.
uint64_t beat(uint64_t first, uint32_t bpm, uint64_t k) {
  return first + k * 149147625u / (bpm * 50);
}
std::vector<uint64_t> beats(uint64_t first, uint32_t bpm, uint64_t until) {
  std::vector<uint64_t> times;
  for (uint64_t k = 0; beat(first, bpm, k) <= until; ++k) times.push_back(beat(first, bpm, k));
  return times;
}

std::vector<uint64_t> up_to(const std::vector<uint64_t>& times, uint64_t until) {
  std::vector<uint64_t> result;
  for (uint64_t t : times) {
    if (t <= until) result.push_back(t);
  }
  return result;
}

struct SlotCase {
  int32_t period;
  // Elapsed count of its first two firings; then one every `step`.
  uint64_t first;
  uint64_t second;
  uint64_t step;
};

struct ScheduleCase {
  const char* name;
  bool bios_chain;
  std::vector<SlotCase> slots;
};

// Slots enabled right after timer_install, while its first 65536-tick interval runs.
TEST(TimerSchedule, InterruptsComeExactlyAtTheDueEventsAndNowhereElse) {
  const std::vector<ScheduleCase> cases = {
      // 125 bpm: charged with the whole first interval it is overdue (-17810), fires at
      // that first interrupt and runs every 23863 from there.
      {"125 bpm", true, {{23863, 65536, 65536 + 23863, 23863}}},
      // 32 bpm: above 65536, reached through the BIOS tick's interrupt in between.
      {"32 bpm", true, {{93217, 93217, 2 * 93217, 93217}}},
      // Left at exactly 0 after one period: overdue as well. From then on every second
      // firing falls on a BIOS tick, in the same interrupt.
      {"half the BIOS rate", true, {{32768, 65536, 65536 + 32768, 32768}}},
      // Not overdue (-25536 + 40000 > 0): it keeps its own grid.
      {"40000 on its grid", true, {{40000, 65536, 80000, 40000}}},
      // Two slots due at the same time share every interrupt.
      {"two equal slots",
       true,
       {{20000, 65536, 65536 + 20000, 20000}, {20000, 65536, 65536 + 20000, 20000}}},
      {"four slots",
       true,
       {{23863, 65536, 65536 + 23863, 23863},
        {11697, 65536, 65536 + 11697, 11697},
        {93217, 93217, 2 * 93217, 93217},
        {65536, 65536, 2 * 65536, 65536}}},
      // Without the BIOS tick the longest delay is still 65536, counted from the last
      // interrupt: 65536, then the slot at 93217, then 65536 later, then the slot.
      {"32 bpm without the BIOS tick", false, {{93217, 93217, 2 * 93217, 93217}}},
  };
  const uint64_t until = 40 * 65536;
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    install_traced();
    if (!c.bios_chain) timer_set_mode(0);
    for (const SlotCase& s : c.slots) {
      int16_t slot = timer_alloc_slot();
      ASSERT_GE(slot, 0);
      timer_set_callback(slot, record[slot]);
      timer_set_period(slot, s.period);
      timer_enable(slot);
    }
    run_until_elapsed(machine, until);

    std::set<uint64_t> expected;
    for (size_t i = 0; i < c.slots.size(); ++i) {
      const SlotCase& s = c.slots[i];
      std::vector<uint64_t> times = {s.first};
      for (uint64_t t = s.second; t <= until; t += s.step) times.push_back(t);
      EXPECT_EQ(up_to(trace.fired[i], until), times) << "slot " << i;
      expected.insert(times.begin(), times.end());
    }
    if (c.bios_chain) {
      EXPECT_EQ(up_to(trace.bios, until), grid(65536, 65536, until));
      for (uint64_t t : grid(65536, 65536, until)) expected.insert(t);
    } else {
      EXPECT_TRUE(trace.bios.empty());
      std::vector<uint64_t> firings(expected.begin(), expected.end());
      firings.push_back(until);
      uint64_t last = 0;
      for (uint64_t t : firings) {
        for (; last + 65536 < t; last += 65536) expected.insert(last + 65536);
        last = t;
      }
    }
    // On the machine's clock: the time each interrupt takes to write the next count is
    // taken off that count, so nothing shifts.
    EXPECT_EQ(up_to(trace.interrupts, until),
              std::vector<uint64_t>(expected.begin(), expected.end()));
    timer_remove();
  }
}

TEST(TimerSchedule, BiosTickKeepsOnePer65536OverAnHour) {
  Machine machine;
  install_traced();
  recorded_slot_at(125);
  const uint64_t hour = 3600ull * machine::PIT_INPUT_HZ;
  uint64_t bios_before = machine.bios_ticks();
  run_until_elapsed(machine, hour);
  // Exactly one BIOS tick per 65536 ticks of the machine's clock, each at its boundary: the
  // time of day neither gains nor loses. An event due within the 7 ticks that an interrupt
  // takes to arm the next count comes that much late, once: the one after is on its
  // boundary again.
  constexpr uint64_t ARMING_TICKS = 7;
  size_t late = 0;
  auto on_boundary = [&](uint64_t time, uint64_t boundary) {
    late += time != boundary;
    return time >= boundary && time <= boundary + ARMING_TICKS;
  };
  ASSERT_EQ(trace.bios.size(), trace.elapsed / 65536);
  for (size_t k = 0; k < trace.bios.size(); ++k) {
    ASSERT_TRUE(on_boundary(trace.bios[k], (k + 1) * 65536)) << k << ": " << trace.bios[k];
  }
  EXPECT_EQ(machine.bios_ticks() - bios_before, trace.bios.size());
  // And the slot never slipped: 50 a second, on its grid.
  const std::vector<uint64_t> slot_grid = beats(65536, 125, trace.elapsed);
  ASSERT_EQ(trace.fired[0].size(), slot_grid.size());
  for (size_t k = 0; k < trace.fired[0].size(); ++k) {
    ASSERT_TRUE(on_boundary(trace.fired[0][k], slot_grid[k])) << k;
  }
  // Only the events that fall so close together: a few in an hour.
  EXPECT_LT(late, trace.bios.size() / 100);
  timer_remove();
}

TEST(TimerSchedule, EachInterruptArmsTheNextDelayThenAcknowledgesThenCalls) {
  // Port traffic of an interrupt with the BIOS tick off and no slot: the count latched and
  // read back (1 tick past the terminal count, at the first access), 65536 less the 7 ticks
  // that will have passed when the new count starts, and a direct end of interrupt; with a
  // slot due: its delay, then the callback after the acknowledge.
  Machine machine;
  std::vector<machine::PortAccess> log;
  uint64_t bios_before = machine.bios_ticks();
  timer_install();
  timer_set_mode(0);
  machine.set_port_log(&log);
  for (int i = 0; i < 5; ++i) machine.idle();
  EXPECT_EQ(machine.bios_ticks(), bios_before);
  struct Access {
    uint16_t port;
    uint16_t value;
    bool write;
  };
  const Access expected[] = {{0x43, 0x00, true}, {0x40, 0xFF, false}, {0x40, 0xFF, false},
                             {0x43, 0x30, true}, {0x40, 0xF9, true},  {0x40, 0xFF, true},
                             {0x20, 0x20, true}};
  const size_t per_interrupt = std::size(expected);
  ASSERT_EQ(log.size(), 5u * per_interrupt);
  for (size_t i = 0; i < log.size(); ++i) {
    const Access& e = expected[i % per_interrupt];
    EXPECT_EQ(log[i].port, e.port) << i;
    EXPECT_EQ(log[i].value, e.value) << i;
    EXPECT_EQ(log[i].write, e.write) << i;
  }
  // Each interrupt is taken exactly 65536 ticks after the one before.
  for (size_t i = per_interrupt; i < log.size(); i += per_interrupt) {
    EXPECT_EQ(log[i].time - log[i - per_interrupt].time, 65536u);
  }
  EXPECT_EQ(machine.pit->mode(0), 0);

  static bool acknowledged_before_callback = false;
  static bool enabled_in_callback = false;
  static int calls = 0;
  int16_t slot = timer_alloc_slot();
  timer_set_callback(slot, [] {
    ++calls;
    acknowledged_before_callback = !machine::current().pic().in_service(0);
    enabled_in_callback = machine::current().interrupts_enabled();
  });
  timer_set_period(slot, 1000);
  timer_enable(slot);
  log.clear();
  while (calls == 0) machine.idle();
  ASSERT_EQ(log.size(), 7u);
  // The slot was charged with 65536 and so is overdue: its next firing is one period away.
  EXPECT_EQ(log[4].value | (log[5].value << 8), 1000 - 7);
  EXPECT_TRUE(acknowledged_before_callback);
  EXPECT_TRUE(enabled_in_callback);
  machine.set_port_log(nullptr);
  timer_remove();
}

// An interrupt that comes late (the foreground had interrupts off) or takes long does not
// move the schedule: the time since the terminal count is read back from the counter and
// taken off the next interval. Only an event that fell due meanwhile comes late, once.
TEST(TimerSchedule, LateInterruptsAreChargedToTheNextInterval) {
  struct Case {
    const char* name;
    uint64_t held_from;  // elapsed time at which the foreground disables interrupts
    uint64_t held_for;   // ticks it keeps them off
  };
  // The slot (125 bpm) fires at 65536 and about every 23863.6 from there; the BIOS tick
  // every 65536.
  const Case cases[] = {
      {"a short hold over a firing", 65536 + 23863 - 10, 40},
      {"a hold far into the next interval", 65536 + 2 * 23863 - 100, 5000},
      {"a hold over a BIOS tick", 3 * 65536 - 20, 1000},
  };
  const uint64_t until = 40 * 65536;
  // An event due while interrupts are off comes when they are on again; every other one
  // keeps its place.
  auto held = [](const Case& c, std::vector<uint64_t> times) {
    for (uint64_t& t : times) {
      if (t > c.held_from && t <= c.held_from + c.held_for) t = c.held_from + c.held_for;
    }
    return times;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    install_traced();
    recorded_slot_at(125);
    machine.run_for(trace.start + c.held_from - machine.now());
    machine.disable_interrupts();
    machine.run_for(c.held_for);
    machine.enable_interrupts();
    run_until_elapsed(machine, until);
    EXPECT_EQ(up_to(trace.fired[0], until), held(c, beats(65536, 125, until)));
    EXPECT_EQ(up_to(trace.bios, until), held(c, grid(65536, 65536, until)));
    timer_remove();
  }
}

// The slot's new rate comes in after the interval already running.
TEST(TimerSchedule, SetBpmOnAnEnabledSlotChangesTheNextIntervalOnly) {
  Machine machine;
  install_traced();
  static int16_t slot;
  slot = timer_alloc_slot();
  timer_set_callback(slot, [] {
    record_slot<0>();
    if (trace.fired[0].size() == 3) timer_set_bpm(slot, 250);
  });
  timer_set_bpm(slot, 125);
  timer_enable(slot);
  run_until_elapsed(machine, 200000);
  // 125 bpm (23863.62 ticks) up to the fourth firing, whose interval was armed before the
  // third callback changed the rate; then 250 bpm (11931.81), its remainder carried afresh.
  std::vector<uint64_t> expected = {beat(65536, 125, 0), beat(65536, 125, 1), beat(65536, 125, 2),
                                    beat(65536, 125, 3)};
  EXPECT_EQ(expected, (std::vector<uint64_t>{65536, 89399, 113263, 137126}));
  for (uint64_t k = 1; beat(137126, 250, k) <= 200000; ++k)
    expected.push_back(beat(137126, 250, k));
  EXPECT_EQ(up_to(trace.fired[0], 200000), expected);
  timer_remove();
}

// timer_enable leaves the countdown alone, so a slot disabled and enabled again goes on
// from where it stopped: here 28928 ticks were left when it was disabled after the BIOS
// interrupt at 131072, and it is enabled again while the interval to 196608 runs, which it
// is charged with in whole at that interrupt.
TEST(TimerSchedule, ASlotEnabledAgainGoesOnWithTheCountdownItHad) {
  Machine machine;
  install_traced();
  int16_t slot = timer_alloc_slot();
  timer_set_callback(slot, record[0]);
  timer_set_period(slot, 40000);
  timer_enable(slot);
  // 65536: charged with the first interval, -25536 + 40000 = 14464 left. Then 80000,
  // 120000; the BIOS interrupt at 131072 leaves 28928.
  run_until_elapsed(machine, 131072);
  timer_disable(slot);
  EXPECT_EQ(timer_slots[slot].countdown, 28928);
  run_until_elapsed(machine, 160000);  // the interval to the BIOS tick at 196608 runs
  timer_enable(slot);
  EXPECT_EQ(timer_slots[slot].countdown, 28928);
  // 196608: 28928 - 36608 = -7680, fires with 32320 left; then every 40000 from 228928.
  run_until_elapsed(machine, 400000);
  EXPECT_EQ(up_to(trace.fired[0], 400000),
            (std::vector<uint64_t>{65536, 80000, 120000, 196608, 228928, 268928, 308928, 348928,
                                   388928}));
  timer_remove();
}

// timer_retime_bpm from the slot's callback retimes the interval its firing began: the next
// firing moves by the difference, at once, whether the tempo rises (the running one-shot is
// cut short and armed afresh) or falls (the countdown simply runs longer).
TEST(TimerSchedule, RetimeBpmChangesTheIntervalThatIsRunning) {
  for (uint8_t bpm : {uint8_t{250}, uint8_t{64}, uint8_t{255}, uint8_t{32}}) {
    SCOPED_TRACE(static_cast<int>(bpm));
    Machine machine;
    install_traced();
    static int16_t slot;
    static uint8_t new_bpm;
    new_bpm = bpm;
    slot = timer_alloc_slot();
    timer_set_callback(slot, [] {
      record_slot<0>();
      if (trace.fired[0].size() == 3) timer_retime_bpm(slot, new_bpm);
    });
    timer_set_bpm(slot, 125);
    timer_enable(slot);
    const uint64_t until = 2000000;
    run_until_elapsed(machine, until);
    // The third firing, then the new tempo from it on: the retimed interval is the new
    // period, and the remainder is carried afresh from the firing that ends it.
    const uint64_t fourth = beat(65536, 125, 2) + static_cast<uint64_t>(timer_bpm_period(bpm));
    std::vector<uint64_t> expected = {beat(65536, 125, 0), beat(65536, 125, 1),
                                      beat(65536, 125, 2)};
    for (uint64_t k = 0; beat(fourth, bpm, k) <= until; ++k) {
      expected.push_back(beat(fourth, bpm, k));
    }
    EXPECT_EQ(up_to(trace.fired[0], until), expected);
    // The BIOS tick keeps its boundaries meanwhile.
    EXPECT_EQ(up_to(trace.bios, until), grid(65536, 65536, until));
    timer_remove();
  }
}

// A callback slower than its period is not entered again; that firing is dropped and the
// slot stays on its grid. Other slots and the BIOS tick go on meanwhile.
TEST(TimerSchedule, SlowCallbackIsNotReentered) {
  Machine machine;
  install_traced();
  static int depth = 0;
  static int deepest = 0;
  int16_t slow = timer_alloc_slot();
  timer_set_callback(slow, [] {
    ++depth;
    deepest = std::max(deepest, depth);
    record_slot<0>();
    if (trace.fired[0].size() == 1) {
      // 30000 ticks of port reads: past the next firing at 65536 + 23863.
      for (int i = 0; i < 30000; ++i) machine::current().in8(0x80);
    }
    --depth;
  });
  timer_set_bpm(slow, 125);
  int16_t fast = timer_alloc_slot();
  timer_set_callback(fast, record[1]);
  timer_set_period(fast, 5000);
  timer_enable(slow);
  timer_enable(fast);
  run_until_elapsed(machine, 200000);
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(up_to(trace.fired[0], 200000),
            (std::vector<uint64_t>{beat(65536, 125, 0), beat(65536, 125, 2), beat(65536, 125, 3),
                                   beat(65536, 125, 4), beat(65536, 125, 5)}));
  // The fast slot fired six times inside the slow callback (every 5000 of its 30000).
  size_t inside = 0;
  for (uint64_t t : trace.fired[1]) inside += t > 65536 && t < 65536 + 30000;
  EXPECT_GE(inside, 5u);
  timer_remove();
}

TEST(TimerSlots, AllocTakesTheFirstFreeSlotAndFreeGivesItBack) {
  Machine machine;
  timer_install();
  for (int16_t i = 0; i < TIMER_SLOTS; ++i) timer_slots[i].countdown = 100 + i;
  for (int16_t i = 0; i < TIMER_SLOTS; ++i) {
    EXPECT_EQ(timer_alloc_slot(), i);
    EXPECT_EQ(timer_slots[i].enabled, 0);
    EXPECT_EQ(timer_slots[i].period, 65536);
    EXPECT_EQ(timer_slots[i].callback, &timer_null_callback);
    EXPECT_EQ(timer_slots[i].countdown, 100 + i);  // kept
  }
  EXPECT_EQ(timer_alloc_slot(), -1);
  timer_enable(2);
  timer_free_slot(2);
  EXPECT_EQ(timer_slots[2].enabled, 0);
  EXPECT_EQ(timer_slots[2].callback, nullptr);
  EXPECT_EQ(timer_slots[2].period, 0);
  EXPECT_EQ(timer_alloc_slot(), 2);
  timer_remove();
}

TEST(TimerSlots, PeriodAndBpm) {
  Machine machine;
  timer_install();
  int16_t slot = timer_alloc_slot();
  struct Case {
    uint8_t bpm;
    int32_t period;
  };
  for (Case c : {Case{125, 23863}, Case{32, 93217}, Case{255, 11697}, Case{1, 2982952}}) {
    timer_set_bpm(slot, c.bpm);
    EXPECT_EQ(timer_slots[slot].period, c.period) << int{c.bpm};
    EXPECT_EQ(timer_slots[slot].countdown, c.period) << int{c.bpm};  // disabled: both
  }
  // 0 bpm has no period: the slot keeps the one it had.
  timer_set_bpm(slot, 0);
  EXPECT_EQ(timer_slots[slot].period, 2982952);
  EXPECT_EQ(timer_slots[slot].countdown, 2982952);
  // Enabled, only the period changes; the running countdown stays.
  timer_enable(slot);
  timer_set_period(slot, 777);
  EXPECT_EQ(timer_slots[slot].period, 777);
  EXPECT_EQ(timer_slots[slot].countdown, 2982952);
  timer_disable(slot);
  EXPECT_EQ(timer_slots[slot].enabled, 0);
  timer_remove();
}

// The remainder that timer_bpm_period drops is carried: n intervals at a tempo add up to
// n x 149147625 / (bpm x 50) with the fraction dropped once, at every tempo; the same tempo
// set again keeps what was gathered, another starts afresh.
TEST(TimerSlots, CarriedRemainderKeepsTheTempoExactOnAverage) {
  for (uint32_t bpm : {32u, 99u, 125u, 128u, 150u, 255u}) {
    SCOPED_TRACE(bpm);
    TimerCarry carry{};
    timer_carry_set(carry, static_cast<uint8_t>(bpm));
    uint64_t total = 0;
    for (uint64_t n = 1; n <= 100000; ++n) {
      if (n == 500) timer_carry_set(carry, static_cast<uint8_t>(bpm));  // kept
      total += static_cast<uint64_t>(timer_bpm_period(static_cast<uint8_t>(bpm)) +
                                     timer_carry_step(carry));
      ASSERT_EQ(total, n * 149147625u / (bpm * 50)) << n;
    }
  }
  TimerCarry carry{};
  timer_carry_set(carry, 125);
  for (int i = 0; i < 3; ++i) timer_carry_step(carry);
  EXPECT_NE(carry.carried, 0u);
  timer_carry_set(carry, 126);
  EXPECT_EQ(carry.carried, 0u);
  timer_carry_set(carry, 0);
  EXPECT_EQ(timer_carry_step(carry), 0);
}

TEST(TimerSlots, FreeSlotCannotBeEnabled) {
  Machine machine;
  timer_install();
  timer_enable(0);
  EXPECT_EQ(timer_slots[0].enabled, 0);
  // Time passes without a call through its nil callback.
  machine.run_for(10 * 65536);
  EXPECT_EQ(timer_slots[0].enabled, 0);
  timer_remove();
}

TEST(TimerSlots, NumbersOutsideZeroToThreeChangeNothing) {
  Machine machine;
  timer_install();
  for (int16_t i = 0; i < TIMER_SLOTS; ++i) {
    timer_alloc_slot();
    timer_set_period(i, 1000 * (i + 1));
  }
  timer_enable(1);
  TimerSlot before[TIMER_SLOTS];
  std::memcpy(before, timer_slots, sizeof before);
  for (int16_t bad : {int16_t{-1}, int16_t{4}, int16_t{5}, int16_t{1000}, int16_t{INT16_MIN},
                      int16_t{INT16_MAX}}) {
    timer_enable(bad);
    timer_disable(bad);
    timer_set_period(bad, 5);
    timer_set_bpm(bad, 200);
    timer_set_callback(bad, nullptr);
    timer_free_slot(bad);
    EXPECT_EQ(std::memcmp(before, timer_slots, sizeof before), 0) << bad;
  }
  timer_remove();
}

TEST(TimerInstall, InstallHooksAndRemoveRestoresBothOnlyOnce) {
  Machine machine;
  std::vector<machine::PortAccess> log;
  FarProcedure bios = vector_get(8);
  timer_install();
  EXPECT_EQ(timer_installed, 1);
  EXPECT_EQ(vector_get(8), &timer_interrupt);
  EXPECT_EQ(timer_old_vector, bios);
  EXPECT_EQ(timer_mode, TIMER_BIOS_CHAIN);
  EXPECT_EQ(timer_last_count, 65536);
  EXPECT_EQ(machine.pit->mode(0), 0);
  EXPECT_EQ(machine.pit->reload_count(0), 65536u);
  int16_t slot = timer_alloc_slot();

  // A second install changes nothing: no port traffic, the slot stays taken, and the
  // vector it would save is not its own handler.
  machine.set_port_log(&log);
  timer_install();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(timer_old_vector, bios);
  EXPECT_EQ(timer_slots[slot].callback, &timer_null_callback);

  timer_remove();
  EXPECT_EQ(timer_installed, 0);
  EXPECT_EQ(vector_get(8), bios);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].port, 0x43);
  EXPECT_EQ(log[0].value, 0x34);
  EXPECT_EQ(log[1].port, 0x40);
  EXPECT_EQ(log[1].value, 0x00);
  EXPECT_EQ(log[2].port, 0x40);
  EXPECT_EQ(log[2].value, 0x00);
  EXPECT_EQ(machine.pit->mode(0), 2);
  EXPECT_EQ(machine.pit->reload_count(0), 65536u);
  // Slots, mode and callbacks stay as they were.
  EXPECT_EQ(timer_slots[slot].callback, &timer_null_callback);

  log.clear();
  timer_remove();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(vector_get(8), bios);

  // The BIOS tick runs at 18.2 Hz again.
  uint64_t ticks = machine.bios_ticks();
  machine.set_port_log(nullptr);
  machine.run_for(10 * 65536 + 1);  // the count reaches the counter a tick after its write
  EXPECT_EQ(machine.bios_ticks() - ticks, 10u);

  // Installing again frees every slot.
  timer_install();
  EXPECT_EQ(timer_slots[slot].callback, nullptr);
  timer_remove();
}

TEST(TimerInstall, InstallMeasuresTheFrameThenArmsTheFirstInterval) {
  Machine machine;
  std::vector<machine::PortAccess> log;
  machine.set_port_log(&log);
  timer_install();
  machine.set_port_log(nullptr);
  std::vector<machine::PortAccess> writes;
  for (const auto& access : log) {
    if (access.write) writes.push_back(access);
  }
  struct Write {
    uint16_t port;
    uint16_t value;
  };
  // Port 0x61 gets what it read with the gate bit set; the speaker bit was clear.
  const Write expected[] = {{0x61, 0x21}, {0x43, 0xB4}, {0x42, 0x00}, {0x42, 0x00},
                            {0x43, 0xB0}, {0x43, 0x30}, {0x40, 0x00}, {0x40, 0x00}};
  ASSERT_EQ(writes.size(), std::size(expected));
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].port, expected[i].port) << i;
    EXPECT_EQ(writes[i].value, expected[i].value) << i;
  }
  // The measured frame is the display's 17045 ticks, less the few the reads cost.
  int32_t frame = retrace_period + 1024;
  EXPECT_GE(frame, 17035);
  EXPECT_LE(frame, 17046);
  EXPECT_EQ(retrace_countdown, retrace_period);
  // Channel 2's gate stays open; the speaker bit is kept.
  EXPECT_EQ(machine.in8(0x61) & 0x03, 0x01);
  timer_remove();
}

TEST(TimerRetrace, MeasureFrameKeepsInterruptsOffAndTheSpeakerBit) {
  Machine machine;
  static std::vector<uint64_t> delivered;
  machine.out8(0x61, 0x02);  // speaker data on
  // A rate of 1000 ticks on channel 0: several edges fall inside the measurement.
  machine.out8(0x43, 0x34);
  machine.out8(0x40, 0xE8);
  machine.out8(0x40, 0x03);
  machine.set_vector(8, [] {
    delivered.push_back(machine::current().now());
    machine::current().out8(0x20, 0x20);
  });
  uint64_t start = machine.now();
  uint16_t frame = measure_frame();
  EXPECT_GE(frame, 17035);
  EXPECT_LE(frame, 17046);
  // The edges that came meanwhile were held back to a single request, taken at the end.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_GE(delivered[0], start + frame);
  EXPECT_EQ(machine.in8(0x61) & 0x03, 0x03);
  EXPECT_TRUE(machine.interrupts_enabled());
}

TEST(TimerRetrace, WaitsEndAtTheStartOfTheRetrace) {
  Machine machine;
  for (int i = 0; i < 3; ++i) {
    wait_retrace();
    uint64_t t = machine.now();
    EXPECT_TRUE(machine::Display::status_at(t) & 0x08);
    EXPECT_FALSE(machine::Display::status_at(t - 1) & 0x08);
  }
  // Started in the picture, the counted wait sees two changes a scan line. From the top
  // of line 380: 20 lines, the last one's blank running into the vertical blank (39
  // changes), then the retrace.
  machine.run_for(17045 - machine.now() % 17045 + (380 * 17045 + 448) / 449 - 1);
  EXPECT_EQ(wait_retrace_counted(), 40);
  EXPECT_TRUE(machine::Display::status_at(machine.now()) & 0x08);
  // Inside the retrace: nothing to wait for.
  EXPECT_EQ(wait_retrace_counted(), 0);
}

// A port that nothing answers reads 0xFF (bit 3 always set); a stuck one reads 0x00.
class FixedStatus : public machine::Device {
 public:
  explicit FixedStatus(uint8_t value) : value_(value) {}
  uint8_t in8(uint16_t) override { return value_; }

 private:
  uint8_t value_;
};

TEST(TimerRetrace, WaitsGiveUpWithoutADisplay) {
  for (uint8_t status : {uint8_t{0xFF}, uint8_t{0x00}, uint8_t{0x01}}) {
    Machine machine;
    machine.attach(machine.add_device(std::make_unique<FixedStatus>(status)), 0x3DA, 0x3DA);
    uint64_t start = machine.now();
    wait_retrace();
    wait_retrace_counted();
    measure_frame();
    // Each wait is bounded by its reads: well below a second of emulated time.
    EXPECT_LT(machine.now() - start, 200000u) << int{status};
  }
}

TEST(TimerRetrace, WithoutADisplayTheRetraceEventStaysOffAndSlotsRunOn) {
  Machine machine;
  machine.attach(machine.add_device(std::make_unique<FixedStatus>(0xFF)), 0x3DA, 0x3DA);
  static int retraces = 0;
  install_traced();
  timer_set_retrace_callback([] { ++retraces; });
  timer_set_pre_retrace_callback([] { ++retraces; });
  timer_set_mode(TIMER_BIOS_CHAIN | TIMER_RETRACE);
  int16_t slot = timer_alloc_slot();
  timer_set_callback(slot, record[slot]);
  timer_set_bpm(slot, 125);
  timer_enable(slot);
  run_until_elapsed(machine, 20 * 65536);
  EXPECT_EQ(retraces, 0);
  EXPECT_EQ(up_to(trace.fired[0], 20 * 65536), beats(65536, 125, 20 * 65536));
  timer_remove();
}

// The retrace event walks its period by 10 a frame until it fires just early enough for
// five changes of the status bits before the retrace, then stays near that point. The
// period it uses is the one from before the previous event's adjustment, so it overshoots
// by a step each way; the other interrupts in a frame shift it by the few ticks each takes
// to write its next count, which no countdown sees.
TEST(TimerRetrace, PeriodConvergesOnFiveChangesAndStaysThere) {
  struct Case {
    const char* name;
    uint8_t mode;
    bool slot;
    int32_t spread;  // how far the period strays either way from the middle of its band
  };
  for (Case c :
       {Case{"retrace only", TIMER_RETRACE, false, 10},
        Case{"with the BIOS tick and a slot", TIMER_RETRACE | TIMER_BIOS_CHAIN, true, 15}}) {
    SCOPED_TRACE(c.name);
    Machine machine;
    static std::vector<int32_t> periods;
    static std::vector<uint64_t> pre_times;
    static std::vector<uint64_t> retrace_times;
    static std::vector<uint64_t> slot_times;
    periods.clear();
    pre_times.clear();
    retrace_times.clear();
    slot_times.clear();
    timer_install();
    timer_set_pre_retrace_callback([] {
      periods.push_back(retrace_period);
      pre_times.push_back(machine::current().now());
    });
    timer_set_retrace_callback([] { retrace_times.push_back(machine::current().now()); });
    if (c.slot) {
      int16_t slot = timer_alloc_slot();
      timer_set_callback(slot, [] { slot_times.push_back(machine::current().now()); });
      timer_set_bpm(slot, 125);
      timer_enable(slot);
    }
    timer_set_mode(c.mode);
    machine.run_for(10 * machine::PIT_INPUT_HZ);

    // 70 events a second.
    ASSERT_GE(periods.size(), 695u);
    ASSERT_EQ(retrace_times.size(), periods.size());
    // From the second event on (the first one was not timed from a retrace) the period
    // climbs by 10 an event until the wait first counts 5 or fewer changes.
    size_t settled = 0;
    for (size_t i = 2; i < periods.size(); ++i) {
      int32_t step = periods[i] - periods[i - 1];
      ASSERT_TRUE(step == 10 || step == 0 || step == -10) << i << ": " << step;
      if (settled == 0 && step != 10) settled = i - 1;
    }
    ASSERT_GT(settled, 10u);
    EXPECT_LT(settled, 100u);
    size_t five = settled;
    while (five + 1 < periods.size() && periods[five + 1] != periods[five]) ++five;
    ASSERT_LT(five + 1, periods.size()) << "never five changes";
    auto [low, high] =
        std::minmax_element(periods.begin() + static_cast<long>(five), periods.end());
    EXPECT_LE(*high - *low, 2 * c.spread);
    for (size_t i = settled + 2; i < periods.size(); ++i) {
      // Four to six changes: the event comes in line 397 or 398, of the 400 shown.
      uint64_t line = (pre_times[i] % machine::Display::FRAME_TICKS) * machine::Display::LINES /
                      machine::Display::FRAME_TICKS;
      EXPECT_TRUE(line == 397 || line == 398) << i << ": line " << line;
      // The retrace callback runs as soon as the retrace has begun.
      uint64_t t = retrace_times[i];
      EXPECT_TRUE(machine::Display::status_at(t) & 0x08) << i;
      EXPECT_FALSE(machine::Display::status_at(t - 3) & 0x08) << i;
    }
    if (c.slot) {
      // The slots are charged with the waits: the 125 bpm slot keeps its rate on the
      // machine's clock (each interrupt costs a few ticks on top of its count). Without
      // that, each frame's wait of some 540 ticks would slow it by about 3%.
      ASSERT_GT(slot_times.size(), 400u);
      double mean = static_cast<double>(slot_times.back() - slot_times[1]) /
                    static_cast<double>(slot_times.size() - 2);
      EXPECT_NEAR(mean, 23863.0, 23863.0 * 0.002);
    }
    timer_remove();
  }
}

}  // namespace
}  // namespace tavrel
