#include "gus/gf1_voice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "gus/gf1.h"
#include "machine/gus_card.h"
#include "machine/machine.h"
#include "tests/gus/gus_test_support.h"

namespace tavrel {
namespace {

using machine::Machine;
using test::gus_config;
using test::writes_to;

// 10 ms of emulated time: 441 output frames at 14 voices, more than any ramp here needs.
constexpr uint64_t TEN_MS = machine::PIT_INPUT_HZ / 100;

class Gf1Voice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(machine.gus, nullptr);
    card = machine.gus;
    gus_port = 0x220;
    gf1_reset(14);
  }
  void record() {
    log.clear();
    machine.set_port_log(&log);
  }
  void stop_recording() { machine.set_port_log(nullptr); }

  Machine machine{gus_config()};
  machine::GusCard* card = nullptr;
  std::vector<machine::PortAccess> log;
};

TEST(Gf1Tables, RatesPeriodsAndVolumes) {
  struct Rate {
    int voices;
    uint16_t hz, us;
  };
  for (Rate r : {Rate{14, 44100, 23}, Rate{19, 32494, 31}, Rate{23, 26843, 37}, Rate{30, 20580, 49},
                 Rate{32, 19293, 52}}) {
    EXPECT_EQ(gus_rate_table[r.voices], r.hz) << r.voices;
    EXPECT_EQ(gus_period_table[r.voices], r.us) << r.voices;
  }
  struct Volume {
    uint16_t index, volume;
  };
  for (Volume v : {Volume{0, 0}, Volume{1, 1792}, Volume{2, 2047}, Volume{3, 2176}, Volume{4, 2303},
                   Volume{5, 2368}, Volume{256, 3839}, Volume{257, 3841}, Volume{384, 3968},
                   Volume{448, 4032}, Volume{511, 4095}}) {
    EXPECT_EQ(gus_volume_table[v.index], v.volume) << v.index;
  }
  // Louder never maps to quieter.
  for (int i = 1; i < 512; ++i) ASSERT_GT(gus_volume_table[i], gus_volume_table[i - 1]) << i;
}

TEST_F(Gf1Voice, FrequencyInUnitsOfTheOutputRate) {
  struct Case {
    int16_t voices;
    uint32_t hz;
    uint16_t written;
  };
  const Case cases[] = {
      {14, 8363, 0x00C2},
      {14, 44100, 0x0400},
      {32, 8363, 0x01BC},
      {32, 19293, 0x0400},
      {14, 0, 0x0000},
      {14, 22050, 0x0200},
      // At and past 64 times the output rate the highest pitch the register holds.
      {14, 64u * 44100u - 1, 0xFFFE},
      {14, 64u * 44100u, 0xFFFE},
      {14, 0xFFFFFFFFu, 0xFFFE},
  };
  for (const Case& c : cases) {
    gf1_reset(c.voices);
    gf1_select_voice(3);
    gf1_set_frequency(c.hz);
    EXPECT_EQ(card->voice_register(3, 0x01), c.written) << c.voices << " voices, " << c.hz << " Hz";
  }
}

TEST_F(Gf1Voice, RampDownFromHalfWayEndsAtTheFloor) {
  gf1_select_voice(0);
  gf1_set_volume(0x800);
  record();
  gf1_ramp_to(0, 0x3F, 0);
  stop_recording();
  EXPECT_EQ(card->voice_register(0, 0x06), 0x3F);
  EXPECT_EQ(card->voice_register(0, 0x07), 0x04);
  EXPECT_EQ(card->voice_register(0, 0x08), 0x80);
  // The ramp stop, then the decreasing ramp, each written twice.
  auto control = writes_to(log, 0, 0x0D);
  ASSERT_EQ(control.size(), 4u);
  EXPECT_EQ(control[2], 0x40);
  EXPECT_EQ(control[3], 0x40);
  // The ramp starts from the volume it was given.
  EXPECT_EQ(writes_to(log, 0, 0x09), std::vector<uint16_t>{0x8000});
  machine.run_for(TEN_MS);
  EXPECT_EQ(gf1_read_volume(), 0x40);
  EXPECT_NE(gf1_ramp_running(), 0);
}

TEST_F(Gf1Voice, RampUpStopsAtTheTargetAndClampsAtTheTop) {
  struct Case {
    uint16_t from, to;
    uint8_t ramp_start, ramp_end;
    uint16_t ends_at;
  };
  const Case cases[] = {
      {0, 3968, 0x04, 0xF8, 3968},
      {0x100, 4095, 0x10, 0xFC, 0xFC0},
  };
  for (const Case& c : cases) {
    gf1_select_voice(1);
    gf1_set_volume(c.from);
    gf1_ramp_to(c.to, 0x3F, 0);
    EXPECT_EQ(card->voice_register(1, 0x07), c.ramp_start) << c.to;
    EXPECT_EQ(card->voice_register(1, 0x08), c.ramp_end) << c.to;
    machine.run_for(TEN_MS);
    EXPECT_EQ(gf1_read_volume(), c.ends_at) << c.to;
  }
}

TEST_F(Gf1Voice, AnIndexPastTheTableRampsToTheLoudestEntry) {
  gf1_select_voice(3);
  gf1_set_volume(0x800);
  gf1_ramp_to_index(1000, 0x3F, 0);
  EXPECT_EQ(card->voice_register(3, 0x08), 0xFC);  // 4095, clamped to the ramp's top
  gf1_set_volume(0x800);
  gf1_ramp_between(0, 60000, 10, 0);
  EXPECT_EQ(card->voice_register(3, 0x08), 0xFC);
  EXPECT_EQ(card->voice_register(3, 0x06), 0x11);  // 0 to 4095 in 10 ms
}

TEST_F(Gf1Voice, ARampToTheCurrentVolumeOnlyStopsTheRunningOne) {
  gf1_select_voice(2);
  gf1_set_volume(gus_volume_table[384]);
  record();
  gf1_ramp_to_index(384, 0x3F, 0);
  stop_recording();
  for (const test::RegisterAccess& a : test::register_accesses(log)) {
    if (!a.write) continue;
    EXPECT_EQ(a.reg, 0x0D) << "register " << int(a.reg) << " written";
    EXPECT_EQ(a.value & 3, 3);
  }
  EXPECT_EQ(card->voice_register(2, 0x0D) & 3, 3);
  EXPECT_EQ(gf1_read_volume(), 3968);
}

TEST_F(Gf1Voice, SetupWritesAddressesAndSwapsAReversedLoop) {
  gf1_select_voice(4);
  EXPECT_EQ(gf1_voice_setup(0x12345, 0x2000, 0x1000, 0x08), 0x48);
  EXPECT_EQ(test::card_address(*card, 4, 0x02), 0x1000u);
  EXPECT_EQ(test::card_address(*card, 4, 0x04), 0x2000u);
  EXPECT_EQ(test::card_address(*card, 4, 0x0A), 0x12345u);
  // The address's low 7 bits sit above the 9-bit fraction.
  EXPECT_EQ(card->voice_register(4, 0x0A), 0x0246);
  EXPECT_EQ(card->voice_register(4, 0x0B), 0x8A00);

  // In order: no swap, nothing added.
  EXPECT_EQ(gf1_voice_setup(0, 0x1000, 0x2000, 0x18), 0x18);
  EXPECT_EQ(test::card_address(*card, 4, 0x02), 0x1000u);
}

// Starting and stopping a voice, access for access. Both first clear the ramp control's
// rollover bit, which would let the voice run on past its end instead of stopping or
// looping there; a start then writes the current position low word first, then the loop
// start and the end high word first, and runs the voice; a stop sets the stop bits.
TEST_F(Gf1Voice, StartAndStopTrafficFollowsTheirSteps) {
  using test::Traffic;
  struct Case {
    const char* what;
    uint32_t begin, loop_start, end;
    uint8_t mode;
    // As written: the addresses after the swap and in 16-bit form, and the mode.
    uint32_t to_begin, to_loop_start, to_end;
    uint8_t to_mode;
  };
  const Case cases[] = {
      {"8-bit", 0x12345, 0x12345, 0x12F00, 0x00, 0x12345, 0x12345, 0x12F00, 0x00},
      {"looping", 0x1000, 0x1100, 0x8000, 0x08 | 0x03, 0x1000, 0x1100, 0x8000, 0x08},
      {"reversed loop", 0x1000, 0x8000, 0x1100, 0x18, 0x1000, 0x1100, 0x8000, 0x58},
      {"16-bit", 0x40010, 0x40100, 0x40810, 0x0C, 0x40008, 0x40080, 0x40408, 0x0C},
  };
  for (const Case& c : cases) {
    gf1_select_voice(3);
    // A ramp control with the rollover bit set, ramp stopped.
    gf1_write_twice(0x0D, 0x07);
    record();
    gf1_voice_start(c.begin, c.loop_start, c.end, c.mode);
    stop_recording();
    Traffic start;
    start.read8_giving(0x8D, 0x07).write_twice(0x0D, 0x03);
    start.write16(0x0B, Traffic::low(c.to_begin)).write16(0x0A, Traffic::high(c.to_begin));
    start.write16(0x02, Traffic::high(c.to_loop_start))
        .write16(0x03, Traffic::low(c.to_loop_start));
    start.write16(0x04, Traffic::high(c.to_end)).write16(0x05, Traffic::low(c.to_end));
    start.write_twice(0x00, c.to_mode);
    test::expect_traffic(log, start, std::string("start, ") + c.what);

    gf1_write_twice(0x0D, 0x07);
    const uint8_t control = static_cast<uint8_t>(card->voice_register(3, 0x00));
    record();
    gf1_voice_stop();
    stop_recording();
    Traffic stop;
    stop.read8_giving(0x8D, 0x07).write_twice(0x0D, 0x03);
    stop.read8(0x80).write_twice(0x00, static_cast<uint8_t>((control & ~0x20) | 0x03));
    test::expect_traffic(log, stop, std::string("stop, ") + c.what);
  }
}

TEST_F(Gf1Voice, SixteenBitDataUsesWordAddressesInsideItsBank) {
  struct Case {
    uint32_t byte, word;
  };
  for (Case c : {Case{0x40010, 0x40008}, Case{0x3FFFE, 0x1FFFF}, Case{32, 16}, Case{2034, 1017},
                 Case{0xC0000, 0xC0000}, Case{0xFFFFE, 0xDFFFF}}) {
    EXPECT_EQ(gf1_addr16(c.byte), c.word) << std::hex << c.byte;
    EXPECT_EQ(gf1_addr_from16(c.word), c.byte) << std::hex << c.word;
  }
  gf1_select_voice(5);
  gf1_voice_setup(0x40010, 0x40100, 0x40810, 0x04);
  EXPECT_EQ(test::card_address(*card, 5, 0x0A), 0x40008u);
  EXPECT_EQ(test::card_address(*card, 5, 0x02), 0x40080u);
  EXPECT_EQ(test::card_address(*card, 5, 0x04), 0x40408u);
}

TEST_F(Gf1Voice, StartRunsTheVoiceAndStopLeavesItsRampAlone) {
  gf1_select_voice(6);
  gf1_set_volume(0x800);
  gf1_ramp_to(0, 0x01, 0);  // slow: still running after the stop
  gf1_voice_start(0x1000, 0x1000, 0x8000, 0x08 | 0x03);
  EXPECT_EQ(card->voice_register(6, 0x00) & 0x1B, 0x08);  // looping, not stopped
  EXPECT_EQ(gf1_voice_stopped(), 0);
  gf1_voice_stop();
  EXPECT_EQ(gf1_voice_stopped(), 3);
  EXPECT_EQ(card->voice_register(6, 0x00) & 0x20, 0);
  EXPECT_EQ(gf1_ramp_running(), 0);
}

TEST_F(Gf1Voice, PositionEndAndLoopModeFollowTheDataWidth) {
  for (uint8_t mode : {uint8_t{0x00}, uint8_t{0x04}}) {
    gf1_select_voice(7);
    gf1_voice_setup(0x40000, 0x40000, 0x48000, mode);
    gf1_write_twice(0x00, static_cast<uint8_t>(mode | 0x03));  // stopped, so the position stays
    gf1_set_position(0x40010);
    EXPECT_EQ(gf1_read_position(), 0x40010u) << int(mode);
    EXPECT_EQ(test::card_address(*card, 7, 0x0A), mode ? 0x40008u : 0x40010u) << int(mode);
    gf1_set_loop_mode(0x18);
    EXPECT_EQ(card->voice_register(7, 0x00) & 0x1F, mode | 0x18 | 0x03) << int(mode);
    gf1_set_end(0x44000);
    EXPECT_EQ(test::card_address(*card, 7, 0x04), mode ? 0x42000u : 0x44000u) << int(mode);
    EXPECT_EQ(gf1_voice_stopped(), 0) << int(mode);  // a new end lets the voice run
  }
}

// A ramp control left with rollover set (by another program, or a driver that forgot it)
// lets a voice run on past its end through whatever memory follows, its loop ignored. Every
// way the driver starts, stops or loops a voice clears the bit first, so the voice stops or
// loops where its addresses say, and nothing from past its end is heard.
TEST_F(Gf1Voice, RolloverLeftOnTheRampIsClearedSoTheVoiceEndsWhereItsAddressesSay) {
  struct Case {
    const char* name;
    void (*play)();      // on voice 0, set up stopped at 0x1000 to 0x1100, rollover left on
    uint32_t low, high;  // where its address is 20 ms later
    bool stopped;
  };
  const Case cases[] = {
      {"started without a loop, it stops at its end",
       [] { gf1_voice_start(0x1000, 0x1000, 0x1100, 0); }, 0x1100, 0x1100, true},
      {"started looping, it stays in its loop",
       [] { gf1_voice_start(0x1000, 0x1080, 0x1100, GF1_MODE_LOOP); }, 0x1080, 0x10FF, false},
      {"stopped and given a new end, it stops there",
       [] {
         gf1_voice_stop();
         gf1_set_end(0x1100);
       },
       0x1100, 0x1100, true},
      {"running and given a loop, it loops",
       [] {
         gf1_voice_run(0);
         gf1_set_loop_mode(GF1_MODE_LOOP);
       },
       0x1000, 0x10FF, false},
  };
  // The sample is quiet, its tail 0 as the driver leaves it, and what follows is loud.
  std::vector<uint8_t> dram(0x1000, 0x7F);
  std::fill(dram.begin(), dram.begin() + 0x100, 0x10);
  dram[0x100] = 0;
  gf1_write_dram(0x1000, dram.data(), static_cast<uint32_t>(dram.size()));
  gf1_output_on();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gf1_reset(14);
    gf1_select_voice(0);
    gf1_set_frequency(44100);  // one frame a frame
    gf1_set_volume(0xF00);
    gf1_set_pan(0);
    gf1_voice_setup(0x1000, 0x1000, 0x1100, 0);
    gf1_write_twice(GF1_RAMP_CONTROL, 0x03 | GF1_RAMP_ROLLOVER);
    std::vector<int16_t> capture;
    card->set_capture(&capture);
    c.play();
    machine.run_for(2 * TEN_MS);
    card->render_to_now();
    card->set_capture(nullptr);
    EXPECT_EQ(card->voice_register(0, 0x0D) & GF1_RAMP_ROLLOVER, 0);
    const uint32_t position = gf1_read_position();
    EXPECT_GE(position, c.low) << std::hex << position;
    EXPECT_LE(position, c.high) << std::hex << position;
    EXPECT_EQ(gf1_voice_stopped() & GF1_MODE_STOPPED, c.stopped ? GF1_MODE_STOPPED : 0);
    ASSERT_GT(capture.size(), 2u * 800);
    // 0x10 at volume 0xF00 hard left is 0x10 × 32; the loud bytes would be 0x7F × 32.
    int loudest = 0;
    for (int16_t s : capture) loudest = std::max(loudest, std::abs(int{s}));
    EXPECT_LE(loudest, 0x10 * 32);
  }
}

TEST_F(Gf1Voice, PanKeepsFourBits) {
  gf1_select_voice(8);
  for (uint8_t pan : {uint8_t{0}, uint8_t{8}, uint8_t{15}, uint8_t{0x1F}}) {
    gf1_set_pan(pan);
    EXPECT_EQ(card->voice_register(8, 0x0C), pan & 0x0F);
  }
}

TEST(Gf1RampRate, FromADuration) {
  Machine machine(gus_config());
  gf1_reset(14);
  struct Case {
    uint16_t from, to;
    uint32_t ms;
    uint8_t rate;
  };
  for (Case c : {Case{0, 4095, 10, 0x11}, Case{0, 4095, 100, 0x4B}, Case{0, 4095, 1000, 0x89},
                 Case{4095, 0, 5000, 0x81}, Case{0, 4095, 50000, 0xC1},
                 // Too short to divide, or nothing to ramp: as fast as the chip goes.
                 Case{0, 4095, 0, 0x3F}, Case{100, 100, 10, 0x3F}}) {
    EXPECT_EQ(gf1_ramp_rate(c.from, c.to, c.ms), c.rate) << c.from << "->" << c.to << " " << c.ms;
  }
  // 32 voices: a frame lasts 52 µs, so the same ramp needs larger steps.
  gf1_reset(32);
  EXPECT_EQ(gf1_ramp_rate(0, 4095, 10), 0x27);
}

}  // namespace
}  // namespace tavrel
