#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "machine/machine.h"
#include "machine/pic.h"

namespace tavrel::machine {
namespace {

// A device that raises its interrupt line at a set time and remembers what it was told.
class Alarm : public Device {
 public:
  explicit Alarm(InterruptLine irq) : irq_(irq) {}
  uint64_t next_event() const override { return due; }
  void advance(uint64_t now) override {
    if (now >= due) {
      fired_at.push_back(now);
      due = NO_EVENT;
      irq_.raise();
    }
  }
  void out8(uint16_t, uint8_t value) override { last = value; }
  uint8_t in8(uint16_t) override { return 0x42; }
  uint64_t due = NO_EVENT;
  uint8_t last = 0;
  std::vector<uint64_t> fired_at;

 private:
  InterruptLine irq_;
};

Alarm& add_alarm(Machine& machine) {
  return *static_cast<Alarm*>(
      machine.add_device(std::make_unique<Alarm>(InterruptLine(machine.pic(), 0))));
}

std::vector<uint64_t> handler_times;
void recording_handler() {
  handler_times.push_back(current().now());
  current().out8(0x20, 0x20);
}

TEST(Machine, EveryPortAccessCostsOneTick) {
  Machine machine;
  Alarm& alarm = add_alarm(machine);
  machine.attach(&alarm, 0x300, 0x301);
  std::vector<PortAccess> log;
  machine.set_port_log(&log);
  machine.out8(0x300, 7);
  EXPECT_EQ(machine.in8(0x301), 0x42);
  EXPECT_EQ(machine.in8(0x3FF), 0xFF);  // nothing answers: the bus floats high
  machine.out16(0x300, 0x1234);         // split into two byte writes by default
  EXPECT_EQ(machine.now(), 4u);
  EXPECT_EQ(alarm.last, 0x12);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].value, 7);
  EXPECT_EQ(log[1].time, 2u);
  EXPECT_EQ(log[3].width, 16);
}

// A register whose value is the tick it is read at; it records every read it sees, and
// says, as told, that a row of its reads collapses into the last.
class Clocked : public Device {
 public:
  Clocked(Machine& machine, bool collapse) : machine_(machine), collapse_(collapse) {}
  uint8_t in8(uint16_t) override {
    reads.push_back(machine_.now());
    return static_cast<uint8_t>(machine_.now());
  }
  bool repeated_reads_collapse(uint16_t) const override { return collapse_; }
  std::vector<uint64_t> reads;

 private:
  Machine& machine_;
  bool collapse_;
};

// A machine with the alarm on line 0, the handler that records its times, a device of
// type D at ports 0x300..0x302, and the port log when asked for.
template <typename D>
struct Rig {
  template <typename... Arguments>
  explicit Rig(bool log, Arguments... arguments)
      : alarm(add_alarm(machine)),
        device(*static_cast<D*>(machine.add_device(std::make_unique<D>(machine, arguments...)))) {
    machine.attach(&device, 0x300, 0x302);
    machine.set_vector(8, recording_handler);
    handler_times.clear();
    if (log) machine.set_port_log(&port_log);
  }
  Machine machine;
  Alarm& alarm;
  D& device;
  std::vector<PortAccess> port_log;
};

struct RepeatedReads {
  uint8_t value = 0;
  uint64_t now = 0;
  std::vector<uint64_t> reads;
  std::vector<uint64_t> handled;
  size_t logged = 0;
};

// Seven reads of one port, by in8_repeated or by a loop of in8, with an interrupt due
// `due` ticks after the first read's tick (0 for none).
RepeatedReads seven_reads(bool repeated, bool collapse, uint64_t due, bool interrupts, bool log) {
  Rig<Clocked> rig(log, collapse);
  Machine& machine = rig.machine;
  machine.out8(0x20, 0x0B);  // a tick on the way: the reads start at tick 2
  if (!interrupts) machine.disable_interrupts();
  if (due) {
    rig.alarm.due = 1 + due;
    machine.reschedule();
  }
  RepeatedReads result;
  if (repeated) {
    result.value = machine.in8_repeated(0x300, 7);
  } else {
    for (int i = 0; i < 7; ++i) result.value = machine.in8(0x300);
  }
  if (!interrupts) machine.enable_interrupts();
  result.now = machine.now();
  result.reads = rig.device.reads;
  result.handled = handler_times;
  result.logged = rig.port_log.size();
  return result;
}

// A row of reads is one bus operation of as many ticks only when nothing can come between
// them; otherwise it is the reads one by one. Either way the clock, the value, the
// interrupts and the log come out as from the reads one by one.
TEST(Machine, RepeatedReadsAreOneOperationOnlyWhenNothingComesBetween) {
  struct Case {
    bool collapse;
    uint64_t due;
    bool interrupts;
    bool log;
    bool one_operation;
  };
  const Case cases[] = {
      {true, 0, true, false, true},    // nothing in the way
      {true, 8, true, false, true},    // due just after the last read
      {true, 3, true, false, false},   // due in the middle: taken after the third read
      {true, 7, true, false, false},   // due at the last read
      {true, 1, true, false, false},   // due at the first read
      {true, 3, false, false, false},  // due in the middle, masked until the reads end
      {true, 0, true, true, false},    // the log records each read
      {false, 0, true, false, false},  // a device whose reads do not collapse
      {false, 3, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "collapse " << c.collapse << " due " << c.due
                                      << " interrupts " << c.interrupts << " log " << c.log);
    RepeatedReads one = seven_reads(true, c.collapse, c.due, c.interrupts, c.log);
    RepeatedReads each = seven_reads(false, c.collapse, c.due, c.interrupts, c.log);
    EXPECT_EQ(one.value, each.value);
    EXPECT_EQ(one.now, each.now);
    EXPECT_EQ(one.handled, each.handled);
    EXPECT_EQ(one.logged, each.logged);
    ASSERT_EQ(each.reads.size(), 7u);
    EXPECT_EQ(each.reads.front(), 2u);
    if (c.one_operation) {
      EXPECT_EQ(one.reads, std::vector<uint64_t>{8});
    } else {
      EXPECT_EQ(one.reads, each.reads);
    }
    EXPECT_EQ(each.handled.size(), c.due >= 1 && c.due <= 7 ? 1u : 0u);
  }
  EXPECT_EQ(seven_reads(true, true, 0, true, false).value, 8);
  // None at all: no tick, nothing read.
  Machine machine;
  auto& clocked =
      *static_cast<Clocked*>(machine.add_device(std::make_unique<Clocked>(machine, true)));
  machine.attach(&clocked, 0x300, 0x300);
  EXPECT_EQ(machine.in8_repeated(0x300, 0), 0xFF);
  EXPECT_EQ(machine.now(), 0u);
  EXPECT_TRUE(clocked.reads.empty());
}

// Two registers, a word and a byte, that record each write with its tick, and that take a
// row of pairs together when told so.
class Pairs : public Device {
 public:
  Pairs(Machine& machine, bool together) : machine_(machine), together_(together) {}
  void out8(uint16_t port, uint8_t value) override { record(port, value, machine_.now()); }
  void out16(uint16_t port, uint16_t value) override { record(port, value, machine_.now()); }
  bool write_pairs(uint16_t word_port, const uint16_t* words, uint16_t byte_port,
                   const uint8_t* bytes, size_t count) override {
    if (!together_) return false;
    ++rows;
    const uint64_t first = machine_.now() - 2 * count + 1;
    for (size_t i = 0; i < count; ++i) {
      record(word_port, words[i], first + 2 * i);
      record(byte_port, bytes[i], first + 2 * i + 1);
    }
    return true;
  }
  struct Write {
    uint16_t port;
    uint16_t value;
    uint64_t time;
    bool operator==(const Write& o) const {
      return port == o.port && value == o.value && time == o.time;
    }
  };
  std::vector<Write> writes;
  int rows = 0;

 private:
  void record(uint16_t port, uint16_t value, uint64_t time) {
    writes.push_back(Write{port, value, time});
  }
  Machine& machine_;
  bool together_;
};

struct PairRun {
  std::vector<Pairs::Write> writes;
  std::vector<uint64_t> handled;
  uint64_t now = 0;
  size_t logged = 0;
  int rows = 0;
};

// Ten pairs, by write_pairs or by out16 and out8 one after another, with an interrupt due
// `due` ticks after the first write's tick (0 for none).
PairRun ten_pairs(bool together_call, bool device_together, uint64_t due, bool interrupts,
                  bool log) {
  Rig<Pairs> rig(log, device_together);
  Machine& machine = rig.machine;
  if (!interrupts) machine.disable_interrupts();
  if (due) {
    rig.alarm.due = due;
    machine.reschedule();
  }
  uint16_t words[10];
  uint8_t bytes[10];
  for (int i = 0; i < 10; ++i) {
    words[i] = static_cast<uint16_t>(0x1000 + i);
    bytes[i] = static_cast<uint8_t>(0x80 + i);
  }
  if (together_call) {
    machine.write_pairs(0x300, words, 0x302, bytes, 10);
  } else {
    for (int i = 0; i < 10; ++i) {
      machine.out16(0x300, words[i]);
      machine.out8(0x302, bytes[i]);
    }
  }
  if (!interrupts) machine.enable_interrupts();
  return PairRun{rig.device.writes, handler_times, machine.now(), rig.port_log.size(),
                 rig.device.rows};
}

// A row of pairs of writes goes to the device in one call for the pairs up to the next
// event; the pair that meets the event is two accesses, and the rest go on together. The
// writes, their ticks and the interrupts come out as from the writes one by one.
TEST(Machine, PairsOfWritesGoTogetherUpToTheNextEvent) {
  struct Case {
    bool device_together;
    uint64_t due;
    bool interrupts;
    bool log;
    int rows;  // calls that took pairs together
  };
  const Case cases[] = {
      {true, 0, true, false, 1},   // nothing in the way
      {true, 21, true, false, 1},  // due just after the last write
      {true, 7, true, false, 2},   // the fourth pair meets it, the rest go on together
      {true, 1, true, false, 1},   // due at the first write
      {true, 20, true, false, 1},  // due at the last write
      {true, 7, false, false, 2},  // masked until the end: taken together around it
      {true, 0, true, true, 0},    // the log records each write
      {false, 7, true, false, 0},  // a device that takes them one by one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "together " << c.device_together << " due " << c.due
                                      << " interrupts " << c.interrupts << " log " << c.log);
    PairRun together = ten_pairs(true, c.device_together, c.due, c.interrupts, c.log);
    PairRun each = ten_pairs(false, c.device_together, c.due, c.interrupts, c.log);
    EXPECT_TRUE(together.writes == each.writes);
    ASSERT_EQ(each.writes.size(), 20u);
    EXPECT_EQ(each.writes.front().time, 1u);
    EXPECT_EQ(together.now, each.now);
    EXPECT_EQ(together.handled, each.handled);
    EXPECT_EQ(together.logged, each.logged);
    EXPECT_EQ(together.rows, c.rows);
    EXPECT_EQ(each.handled.size(), c.due >= 1 && c.due <= 20 ? 1u : 0u);
  }
}

struct WaitResult {
  uint32_t matched = 0;
  uint64_t now = 0;
  std::vector<uint64_t> handled;
  size_t logged = 0;
};

// The display's status read while it shows the retrace (or while it does not), by
// in8_while or by a loop of in8, at most `most` times, with an interrupt due `due` ticks
// on (0 for none).
WaitResult wait_on_display(bool one_call, uint8_t value, uint32_t most, uint64_t due,
                           bool interrupts, bool log) {
  Machine machine;
  Alarm& alarm = add_alarm(machine);
  machine.set_vector(8, recording_handler);
  handler_times.clear();
  std::vector<PortAccess> port_log;
  if (log) machine.set_port_log(&port_log);
  if (!interrupts) machine.disable_interrupts();
  // Into the retrace of the first frame, past its start.
  machine.run_for(15700);
  if (due) {
    alarm.due = machine.now() + due;
    machine.reschedule();
  }
  WaitResult result;
  if (one_call) {
    result.matched = machine.in8_while(0x3DA, 0x08, value, most);
  } else {
    while (result.matched < most && (machine.in8(0x3DA) & 0x08) == value) ++result.matched;
  }
  if (!interrupts) machine.enable_interrupts();
  result.now = machine.now();
  result.handled = handler_times;
  result.logged = port_log.size();
  return result;
}

// A wait on a port is one bus operation for the reads the device says give the same,
// up to the next event: the count of reads, the clock, the interrupts and the log come out
// as from the reads one by one.
TEST(Machine, WaitingOnAPortTakesTheReadsThatGiveTheSameTogether) {
  struct Case {
    uint8_t value;
    uint32_t most;
    uint64_t due;
    bool interrupts;
    bool log;
  };
  const Case cases[] = {
      {0x08, 40000, 0, true, false},   // out of the retrace under way
      {0x00, 40000, 0, true, false},   // the retrace is there: the first read ends it
      {0x08, 10, 0, true, false},      // the bound comes first
      {0x08, 40000, 5, true, false},   // an interrupt on the way
      {0x08, 40000, 5, false, false},  // masked until the end
      {0x08, 40000, 0, true, true},    // the log records each read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "value " << int{c.value} << " most " << c.most << " due " << c.due
                 << " interrupts " << c.interrupts << " log " << c.log);
    WaitResult one = wait_on_display(true, c.value, c.most, c.due, c.interrupts, c.log);
    WaitResult each = wait_on_display(false, c.value, c.most, c.due, c.interrupts, c.log);
    EXPECT_EQ(one.matched, each.matched);
    EXPECT_EQ(one.now, each.now);
    EXPECT_EQ(one.handled, each.handled);
    EXPECT_EQ(one.logged, each.logged);
  }
  EXPECT_GT(wait_on_display(false, 0x08, 40000, 0, true, false).matched, 10u);
  EXPECT_EQ(wait_on_display(false, 0x00, 40000, 0, true, false).matched, 0u);
}

TEST(Machine, IdleJumpsToTheNextEventAndDeliversTheInterrupt) {
  Machine machine;
  Alarm& alarm = add_alarm(machine);
  machine.attach(&alarm, 0x300, 0x300);
  machine.set_vector(8, recording_handler);
  handler_times.clear();
  alarm.due = 1000;
  machine.reschedule();
  machine.idle();
  EXPECT_EQ(alarm.fired_at, std::vector<uint64_t>{1000});
  ASSERT_EQ(handler_times.size(), 1u);
  EXPECT_EQ(handler_times[0], 1000u);
  EXPECT_EQ(machine.now(), 1001u);  // the handler's end of interrupt took a tick
  EXPECT_FALSE(machine.pic().in_service(0));
  EXPECT_TRUE(machine.interrupts_enabled());  // restored as by iret
}

TEST(Machine, MaskedInterruptWaitsForTheFlag) {
  Machine machine;
  Alarm& alarm = add_alarm(machine);
  machine.attach(&alarm, 0x300, 0x300);
  machine.set_vector(8, recording_handler);
  handler_times.clear();
  machine.disable_interrupts();
  alarm.due = 3;
  machine.reschedule();
  for (int i = 0; i < 5; ++i) machine.in8(0x300);
  EXPECT_TRUE(handler_times.empty());
  EXPECT_TRUE(machine.pic().requested(0));
  machine.enable_interrupts();  // sti is a delivery point
  EXPECT_EQ(handler_times, std::vector<uint64_t>{5});
}

TEST(Machine, InServiceLineHoldsBackANewRequestUntilTheEndOfInterrupt) {
  Machine machine;
  static std::vector<int> depth_seen;
  static int depth = 0;
  depth_seen.clear();
  machine.set_vector(8, [] {
    ++depth;
    depth_seen.push_back(depth);
    if (depth == 1) {
      current().pic().raise(0);
      current().enable_interrupts();  // still in service: no nesting yet
      EXPECT_EQ(depth_seen.size(), 1u);
      current().out8(0x20, 0x20);  // acknowledged: the second one nests here
    }
    --depth;
  });
  machine.pic().raise(0);
  machine.enable_interrupts();
  EXPECT_EQ(depth_seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(machine.pic().delivered(0), 2u);
}

TEST(Machine, BiosHandlerCountsTicksAndAcknowledges) {
  Machine machine;
  machine.pic().raise(0);
  machine.enable_interrupts();
  EXPECT_EQ(machine.bios_ticks(), 1u);
  EXPECT_EQ(machine.pic().end_of_interrupt_count(), 1u);
  EXPECT_FALSE(machine.pic().in_service(0));
}

// The controller on its own: fixed priority, line 0 the highest; a line in service holds
// back requests on itself and below it, not above it; a non-specific end of interrupt
// clears the highest-priority line in service, and no other command does.
TEST(Pic, AcknowledgesByPriorityAndEndsTheHighestInService) {
  Pic pic;
  EXPECT_EQ(pic.acknowledge(), -1);
  pic.raise(3);
  pic.raise(1);
  EXPECT_EQ(pic.acknowledge(), 1);
  EXPECT_EQ(pic.acknowledge(), -1);  // line 3 waits behind line 1
  EXPECT_TRUE(pic.requested(3));
  pic.raise(0);
  EXPECT_EQ(pic.acknowledge(), 0);  // above line 1: it nests
  EXPECT_EQ(pic.in8(0x20), 0x03);
  pic.raise(0);
  EXPECT_EQ(pic.acknowledge(), -1);  // a line in service holds back its own next request
  pic.out8(0x20, 0x0B);              // not an end of interrupt
  EXPECT_EQ(pic.end_of_interrupt_count(), 0u);
  pic.out8(0x20, 0x20);
  EXPECT_FALSE(pic.in_service(0));
  EXPECT_TRUE(pic.in_service(1));
  EXPECT_EQ(pic.acknowledge(), 0);  // line 0's second request, still above line 1
  pic.out8(0x20, 0x20);
  pic.out8(0x20, 0x20);
  EXPECT_EQ(pic.in8(0x20), 0x00);
  EXPECT_EQ(pic.acknowledge(), 3);
  EXPECT_EQ(pic.delivered(0), 2u);
  EXPECT_EQ(pic.delivered(1), 1u);
  EXPECT_EQ(pic.delivered(3), 1u);
  EXPECT_EQ(pic.end_of_interrupt_count(), 3u);
}

TEST(Machine, ScriptedKeyArrivesAtItsTimeAndCanBeRead) {
  Config config;
  config.quit_after_seconds = 2;
  Machine machine{config};
  int tests = 0;
  while (!machine.key_waiting()) ++tests;
  EXPECT_EQ(machine.now(), 2u * PIT_INPUT_HZ);
  // Idle jumps from event to event: the BIOS tick (37 in 2 s at 18.2 Hz), then the key.
  EXPECT_LE(tests, 38);
  EXPECT_TRUE(machine.key_waiting());  // the key stays until read
  EXPECT_EQ(machine.read_key(), 0x1B);
  EXPECT_EQ(machine.read_key(), -1);
}

TEST(Machine, RunForBringsDevicesAlong) {
  Machine machine;
  Alarm& alarm = add_alarm(machine);
  machine.attach(&alarm, 0x300, 0x300);
  alarm.due = 500;
  machine.reschedule();
  machine.run_for(1000);
  EXPECT_EQ(alarm.fired_at, std::vector<uint64_t>{500});
  EXPECT_EQ(machine.bios_ticks(), 1u);
  EXPECT_GE(machine.now(), 1000u);
}

TEST(Machine, EnvironmentBlockHoldsEntriesThenAnEmptyOne) {
  Config config;
  config.environment = {"A=1", "", "BB=22"};
  Machine machine{config};
  const char* block = machine.environment_block();
  EXPECT_STREQ(block, "A=1");
  EXPECT_STREQ(block + 4, "BB=22");
  EXPECT_EQ(block[10], '\0');
}

}  // namespace
}  // namespace tavrel::machine
