#include "machine/pit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "machine/machine.h"
#include "machine/pic.h"

namespace tavrel::machine {
namespace {

// Interrupt 8 records the tick of each delivery and acknowledges the controller.
std::vector<uint64_t> irq_times;
void recording_handler() {
  irq_times.push_back(current().now());
  current().out8(0x20, 0x20);
}

// Programs channel 0 with a control word and a low-then-high count; returns the tick of
// the high byte's write.
uint64_t program(Machine& machine, uint8_t control, uint32_t count) {
  machine.out8(0x43, control);
  machine.out8(0x40, static_cast<uint8_t>(count));
  machine.out8(0x40, static_cast<uint8_t>(count >> 8));
  return machine.now();
}

uint16_t read_latched(Machine& machine, uint8_t latch_command, uint16_t port) {
  machine.out8(0x43, latch_command);
  uint8_t low = machine.in8(port);
  uint8_t high = machine.in8(port);
  return static_cast<uint16_t>(low | (high << 8));
}

TEST(Pit, StartsAsTheBiosLeftItWithTheTickEvery65536) {
  Machine machine;
  ASSERT_NE(machine.pit, nullptr);
  EXPECT_EQ(machine.pit->mode(0), 2);
  EXPECT_EQ(machine.pit->reload_count(0), 65536u);
  irq_times.clear();
  machine.set_vector(8, recording_handler);
  machine.run_for(3 * 65536 + 10);
  EXPECT_EQ(irq_times, (std::vector<uint64_t>{65536, 2 * 65536, 3 * 65536}));
}

// The chip knows nothing of the machine's interrupts: its edge goes to the line it is
// wired to. A second chip on line 5, beside the PC's own on line 0, raises only line 5.
TEST(Pit, RaisesItsOutputOnTheLineItIsGiven) {
  Machine machine;
  machine.disable_interrupts();
  machine.add_device(std::make_unique<Pit>(machine, InterruptLine(machine.pic(), 5)));
  machine.run_for(65535);
  EXPECT_FALSE(machine.pic().requested(5));
  machine.run_for(1);
  EXPECT_TRUE(machine.pic().requested(5));
  EXPECT_TRUE(machine.pic().requested(0));  // the PC's own timer, at the same tick
  for (int line : {1, 2, 3, 4, 6, 7}) EXPECT_FALSE(machine.pic().requested(line)) << line;
}

TEST(Pit, ModeZeroRaisesOneEdgeAtTerminalCountAndKeepsCountingDown) {
  // The count reaches the counter on the clock after the write, so the output rises
  // N + 1 ticks after the high byte.
  for (uint32_t count : {1u, 2u, 1000u, 23863u, 65535u, 65536u}) {
    Machine machine;
    irq_times.clear();
    machine.set_vector(8, recording_handler);
    uint64_t written = program(machine, 0x30, count);
    EXPECT_EQ(machine.pit->mode(0), 0);
    EXPECT_EQ(machine.pit->reload_count(0), count);
    EXPECT_FALSE(machine.pit->output(0)) << count;
    uint64_t edge = written + 1 + count;
    machine.run_for(edge - 1 - machine.now());
    EXPECT_FALSE(machine.pit->output(0)) << count;
    EXPECT_TRUE(irq_times.empty()) << count;
    machine.run_for(1);
    EXPECT_EQ(irq_times, std::vector<uint64_t>{edge}) << count;
    EXPECT_TRUE(machine.pit->output(0));
    // Past terminal count the counter wraps and goes on; the output stays high and no
    // second interrupt comes, not even when the counter passes zero again.
    machine.run_for(70000);
    EXPECT_EQ(irq_times.size(), 1u) << count;
    uint16_t value = read_latched(machine, 0x00, 0x40);
    uint64_t latched_at = machine.now() - 2;
    EXPECT_EQ(value, static_cast<uint16_t>(0u - static_cast<uint32_t>(latched_at - edge))) << count;
  }
}

TEST(Pit, ModeTwoGivesAnEdgeEveryCount) {
  for (uint32_t count : {2u, 100u, 23863u, 65536u}) {
    Machine machine;
    irq_times.clear();
    machine.set_vector(8, recording_handler);
    uint64_t written = program(machine, 0x34, count);
    machine.run_for(written + 1 + 5 * static_cast<uint64_t>(count) - machine.now());
    ASSERT_EQ(irq_times.size(), 5u) << count;
    // The handler's end of interrupt costs a tick; the edges stay on the counter's grid.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(irq_times[i], written + 1 + (i + 1) * count) << count;
  }
}

TEST(Pit, ModeTwoCounterRunsFromTheCountDownToOne) {
  Machine machine;
  machine.disable_interrupts();
  uint64_t written = program(machine, 0x34, 10);
  std::vector<uint16_t> seen;
  for (int i = 0; i < 12; ++i) {
    machine.run_for(1);
    seen.push_back(machine.pit->current_count(0));
    // The output is low only while the counter holds 1.
    EXPECT_EQ(machine.pit->output(0), seen.back() != 1);
  }
  EXPECT_EQ(machine.now(), written + 12);  // loaded at written + 1 with 10
  EXPECT_EQ(seen, (std::vector<uint16_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 10, 9}));
}

TEST(Pit, LatchHoldsTheValueUntilBothBytesAreRead) {
  Machine machine;
  machine.disable_interrupts();
  uint64_t written = program(machine, 0x30, 50000);
  machine.run_for(1000);
  machine.out8(0x43, 0x00);
  uint64_t latched_at = machine.now();
  uint16_t expected = static_cast<uint16_t>(50000 - (latched_at - written - 1));
  machine.run_for(300);
  machine.out8(0x43, 0x00);  // a second latch before the read changes nothing
  uint8_t low = machine.in8(0x40);
  machine.run_for(300);
  uint8_t high = machine.in8(0x40);
  EXPECT_EQ(low | (high << 8), expected);
  // Unlatched, a read gives the live counter.
  uint8_t live_low = machine.in8(0x40);
  uint64_t live_at = machine.now();
  uint8_t live_high = machine.in8(0x40);
  uint16_t live = static_cast<uint16_t>(50000 - (live_at - written - 1));
  EXPECT_EQ(live_low, live & 0xFF);
  EXPECT_EQ(live_high, static_cast<uint16_t>(live - 1) >> 8);
}

TEST(Pit, SingleByteAccessModes) {
  struct Case {
    uint8_t control;
    uint8_t byte;
    uint32_t count;
  };
  // Access 1 writes and reads the low byte only, access 2 the high byte only.
  for (Case c : {Case{0x14, 0x40, 0x40}, Case{0x24, 0x12, 0x1200}, Case{0x24, 0x00, 65536}}) {
    Machine machine;
    machine.disable_interrupts();
    machine.out8(0x43, c.control);
    machine.out8(0x40, c.byte);
    EXPECT_EQ(machine.pit->reload_count(0), c.count);
    machine.run_for(3);
    uint16_t now_count = machine.pit->current_count(0);
    machine.out8(0x43, 0x00);
    uint8_t read = machine.in8(0x40);
    EXPECT_EQ(read, (c.control & 0x30) == 0x10 ? (now_count - 1) & 0xFF : (now_count - 1) >> 8);
    // The latch is read out by the one byte: the next read is live again.
    machine.run_for(5);
    uint16_t live = machine.pit->current_count(0);
    uint8_t next = machine.in8(0x40);
    EXPECT_EQ(next, (c.control & 0x30) == 0x10 ? (live - 1) & 0xFF : (live - 1) >> 8);
  }
}

TEST(Pit, ModeTwoTakesANewCountAtTheNextReload) {
  Machine machine;
  irq_times.clear();
  machine.set_vector(8, recording_handler);
  uint64_t written = program(machine, 0x34, 1000);
  machine.run_for(500);
  machine.out8(0x40, 0xF4);  // 500, without a control word
  machine.out8(0x40, 0x01);
  machine.run_for(written + 2001 - machine.now());
  EXPECT_EQ(irq_times, (std::vector<uint64_t>{written + 1001, written + 1501, written + 2001}));
  EXPECT_EQ(machine.pit->reload_count(0), 500u);
}

TEST(Pit, ModeZeroStopsAtTheFirstByteAndRestartsAtTheSecond) {
  Machine machine;
  irq_times.clear();
  machine.set_vector(8, recording_handler);
  program(machine, 0x30, 1000);
  machine.run_for(400);
  machine.out8(0x40, 0x00);  // low byte of a new count: the counter stops
  uint16_t held = machine.pit->current_count(0);
  machine.run_for(2000);
  EXPECT_EQ(machine.pit->current_count(0), held);
  EXPECT_TRUE(irq_times.empty());
  machine.out8(0x40, 0x02);  // 512
  uint64_t restarted = machine.now();
  machine.run_for(600);
  EXPECT_EQ(irq_times, std::vector<uint64_t>{restarted + 513});
}

TEST(Pit, ControlWordStopsTheChannelUntilACountComes) {
  Machine machine;
  irq_times.clear();
  machine.set_vector(8, recording_handler);
  program(machine, 0x34, 3000);
  machine.run_for(1000);
  machine.out8(0x43, 0x30);  // mode 0, no count yet
  uint16_t held = machine.pit->current_count(0);
  EXPECT_FALSE(machine.pit->output(0));
  machine.run_for(200000);
  EXPECT_TRUE(irq_times.empty());
  EXPECT_EQ(machine.pit->current_count(0), held);
  // A count starts it again.
  machine.out8(0x40, 0x10);
  machine.out8(0x40, 0x00);
  uint64_t written = machine.now();
  machine.run_for(20);
  EXPECT_EQ(irq_times, std::vector<uint64_t>{written + 17});
}

TEST(Pit, ChannelTwoCountsOnlyWhileItsGateIsOpen) {
  Machine machine;
  irq_times.clear();
  machine.set_vector(8, recording_handler);
  machine.out8(0x61, 0x02);  // speaker data on, gate off
  machine.out8(0x43, 0xB4);  // channel 2, mode 2
  machine.out8(0x42, 0x00);
  machine.out8(0x42, 0x00);
  machine.run_for(1000);
  EXPECT_EQ(machine.pit->current_count(2), 0);  // loaded, not counting
  machine.out8(0x61, 0x03);                     // gate on: the counter starts on the next clock
  uint64_t opened = machine.now();
  machine.run_for(1000);
  EXPECT_EQ(machine.pit->current_count(2),
            static_cast<uint16_t>(65536 - (machine.now() - opened - 1)));
  // The bits read back as written, with channel 2's output in bit 5.
  EXPECT_EQ(machine.in8(0x61), 0x23);
  machine.out8(0x61, 0x02);
  uint16_t held = machine.pit->current_count(2);
  machine.run_for(5000);
  EXPECT_EQ(machine.pit->current_count(2), held);
  // Reopening a rate generator restarts it from its count.
  machine.out8(0x61, 0x01);
  machine.run_for(11);
  EXPECT_EQ(machine.pit->current_count(2), static_cast<uint16_t>(65536 - 10));
  // Channel 2 never raises IRQ 0, and channel 0 is where the BIOS left it.
  EXPECT_EQ(machine.pic().delivered(0), irq_times.size());
  for (uint64_t t : irq_times) EXPECT_EQ(t % 65536, 0u);
}

TEST(Pit, ChannelTwoModeZeroGateSuspendsAndResumes) {
  Machine machine;
  machine.out8(0x61, 0x01);
  machine.out8(0x43, 0xB0);  // channel 2, mode 0
  machine.out8(0x42, 0xE8);  // 1000
  machine.out8(0x42, 0x03);
  machine.run_for(101);
  EXPECT_EQ(machine.pit->current_count(2), 900);
  machine.out8(0x61, 0x00);  // at 899 the gate closes
  machine.run_for(5000);
  EXPECT_EQ(machine.pit->current_count(2), 899);
  machine.out8(0x61, 0x01);
  machine.run_for(899 + 10);
  // It ran out 10 ticks ago (bit 5 of port 0x61 shows the output) and wrapped.
  EXPECT_TRUE(machine.pit->output(2));
  EXPECT_EQ(machine.pit->current_count(2), static_cast<uint16_t>(0u - 10u));
  EXPECT_EQ(machine.in8(0x61) & 0x20, 0x20);
}

TEST(Pit, ControlWordFreezesChannelTwoForReading) {
  // As a frame is measured: start from 65536 in mode 2, then a mode 0 control word stops
  // the counter, and two reads give what it counted.
  Machine machine;
  machine.out8(0x61, 0x01);
  machine.out8(0x43, 0xB4);
  machine.out8(0x42, 0x00);
  machine.out8(0x42, 0x00);
  uint64_t started = machine.now();
  machine.run_for(17000);
  machine.out8(0x43, 0xB0);
  uint64_t stopped = machine.now();
  machine.run_for(3000);
  uint8_t low = machine.in8(0x42);
  uint8_t high = machine.in8(0x42);
  uint16_t elapsed = static_cast<uint16_t>(0u - static_cast<uint32_t>(low | (high << 8)));
  EXPECT_EQ(elapsed, stopped - started - 1);
}

}  // namespace
}  // namespace tavrel::machine
