#include "gus/gus_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/sample_flags.h"
#include "driver/silent.h"
#include "driver/voice.h"
#include "gus/gf1.h"
#include "gus/gf1_voice.h"
#include "gus/gus_memory.h"
#include "machine/gus_card.h"
#include "machine/machine.h"
#include "platform/error.h"
#include "tests/gus/gus_test_support.h"

namespace tavrel {
namespace {

using machine::Machine;
using test::Bytes;
using test::DataFile;
using test::gus_config;
using test::writes_to;

constexpr uint64_t TEN_MS = machine::PIT_INPUT_HZ / 100;
const char NOT_DETECTED[] = "Couldn't detect gus, please check env. string";

TEST(GusDriverInfo, NamesAndOperations) {
  EXPECT_STREQ(gus_driver_info.name, "Gravis Ultrasound");
  EXPECT_EQ(std::string(gus_driver_info.version).rfind("Tavrel GUS Driver v1.0", 0), 0u);
  EXPECT_EQ(gus_driver_info.is_present, &gus_is_present);
  EXPECT_EQ(gus_driver_info.sample_load, &gus_sample_load);
  EXPECT_EQ(gus_driver_info.sample_unload, &gus_sample_unload);
  EXPECT_EQ(gus_driver_info.init, &gus_init);
  EXPECT_EQ(gus_driver_info.exit, &gus_exit);
  EXPECT_EQ(gus_driver_info.play_start, &gus_play_start);
  EXPECT_EQ(gus_driver_info.play_stop, &gus_play_stop);
  EXPECT_EQ(gus_driver_info.update, &gus_update);
}

TEST(GusPresence, WithoutUltrasndTheSilentDriverIsChosen) {
  machine::Config config = gus_config();
  config.environment = {"PATH=C:\\DOS", "ULTRASNDX=220,1,1,5,5"};
  Machine machine(config);
  EXPECT_EQ(gus_is_present(), 0);
  register_driver(&silent_driver_info);
  register_driver(&gus_driver_info);
  EXPECT_EQ(driver_init(), 1);
  EXPECT_EQ(driver_device, 2);
  EXPECT_EQ(active_driver, &silent_driver_info);
}

TEST(GusPresence, ABadSettingOrNoCardFailsInit) {
  struct Case {
    const char* value;
    bool fitted;
  };
  for (Case c :
       {Case{"220,0,1,5,5", true}, Case{"220,1,1,5", true}, Case{"220,9,1,5,5", true},
        Case{"220,1,1,5,16", true}, Case{"260,1,1,5,5", true}, Case{"220,1,1,5,5", false}}) {
    machine::Config config = gus_config(c.value);
    config.gus_fitted = c.fitted;
    Machine machine(config);
    EXPECT_EQ(gus_is_present(), 1) << c.value;
    error_message = nullptr;
    EXPECT_EQ(gus_init(), 0) << c.value;
    EXPECT_STREQ(error_message, NOT_DETECTED) << c.value;
  }
}

TEST(GusPresence, APresentButBrokenCardStopsAutodetection) {
  Machine machine(gus_config("220,0,1,5,5"));
  register_driver(&silent_driver_info);
  register_driver(&gus_driver_info);
  EXPECT_EQ(driver_init(), 0);
  EXPECT_EQ(driver_device, 1);
  EXPECT_STREQ(error_message, NOT_DETECTED);
}

class GusDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(machine.gus, nullptr);
    card = machine.gus;
    ASSERT_EQ(gus_init(), 1);
  }
  // Loads a 1000-frame sample, which lands at DRAM 32 on a fresh card.
  int16_t load(uint16_t flags, uint32_t length = 1000, uint32_t loop_start = 0,
               uint32_t loop_end = 0) {
    DataFile file(test::pattern(2 * length));
    return gus_sample_load(file.handle(), length, loop_start, loop_end, flags);
  }
  void play(uint8_t voices) {
    voice_count = voices;
    for (uint8_t v = 0; v < voices && v < MAX_VOICES; ++v) voice_reset(v);
    gus_play_start();
  }
  void kick(uint8_t v, int16_t handle, uint16_t flags, uint32_t start, uint32_t size,
            uint32_t loop_start = 0, uint32_t loop_end = 0) {
    VoiceState& voice = voice_table[v];
    voice = VoiceState{1,  flags, handle, start, size, loop_start, loop_end, 8363,
                       64, 128,   0,      0,     0,    0,          0,        0};
  }
  void update_logged() {
    log.clear();
    machine.set_port_log(&log);
    gus_update();
    machine.set_port_log(nullptr);
  }
  // Voice 0 was started by the logged update at these chip addresses, and runs.
  void expect_started(const char* what, uint32_t begin, uint32_t loop_begin, uint32_t end,
                      uint8_t mode) {
    EXPECT_EQ(test::written_position(log, 0), begin) << what;
    EXPECT_EQ(test::card_address(*card, 0, 0x02), loop_begin) << what;
    EXPECT_EQ(test::card_address(*card, 0, 0x04), end) << what;
    auto control = writes_to(log, 0, 0x00);
    ASSERT_FALSE(control.empty()) << what;
    EXPECT_EQ(control.back(), mode) << what;
    EXPECT_EQ(card->voice_register(0, 0x00) & 3, 0) << what << ": running";
  }
  std::vector<uint8_t> voices_selected() const {
    std::vector<uint8_t> voices;
    for (const machine::PortAccess& a : log) {
      if (a.write && a.port == 0x322) voices.push_back(static_cast<uint8_t>(a.value));
    }
    return voices;
  }

  Machine machine{gus_config()};
  machine::GusCard* card = nullptr;
  std::vector<machine::PortAccess> log;
};

TEST_F(GusDriver, InitPreparesACleanCardWithOutputOff) {
  EXPECT_EQ(driver_mode & 3, 3);
  EXPECT_EQ(card->active_voices(), 14);
  EXPECT_EQ(card->mix_control(), 0x0B);
  EXPECT_EQ(card->dma_latch(), 0x41);
  EXPECT_EQ(card->irq_latch(), 0x42);
  ASSERT_EQ(load(SAMPLE_SIGNED), 0);
  // A second init forgets the samples and starts the free list afresh.
  driver_mode = 0x10;
  ASSERT_EQ(gus_init(), 1);
  EXPECT_EQ(driver_mode, 0x13);
  EXPECT_EQ(gus_sample_address[0], 0u);
  EXPECT_EQ(gus_sample_size[0], 0u);
  EXPECT_EQ(gus_mem_free_total(), 1024u * 1024u - 32u);
}

TEST_F(GusDriver, PlayStartResetsForTheVoiceCountAndKeepsTheSamples) {
  ASSERT_EQ(load(SAMPLE_SIGNED), 0);
  const Bytes uploaded(card->dram() + 32, card->dram() + 1040);
  struct Case {
    uint8_t voices;
    int active;
    double rate;
  };
  for (Case c : {Case{4, 14, 44100}, Case{20, 20, 30870}, Case{32, 32, 19293.75},
                 Case{40, 32, 19293.75}, Case{0, 14, 44100}}) {
    play(c.voices);
    EXPECT_EQ(card->active_voices(), c.active) << int(c.voices);
    EXPECT_EQ(card->output_rate(), c.rate) << int(c.voices);
    EXPECT_EQ(card->mix_control() & 0x02, 0) << "output on";
    EXPECT_EQ(card->dma_latch(), 0x41);
    EXPECT_EQ(Bytes(card->dram() + 32, card->dram() + 1040), uploaded) << int(c.voices);
    gus_play_stop();
    EXPECT_EQ(card->mix_control() & 0x02, 0x02) << "output off";
  }
}

TEST_F(GusDriver, PlayStopLeavesTheVoicesRunningAndExitResets) {
  ASSERT_EQ(load(SAMPLE_SIGNED | SAMPLE_LOOP, 1000, 0, 1000), 0);
  play(1);
  kick(0, 0, SAMPLE_SIGNED | SAMPLE_LOOP, 0, 1000, 0, 1000);
  gus_update();
  gus_play_stop();
  EXPECT_EQ(card->voice_register(0, 0x00) & 3, 0);
  gus_exit();
  EXPECT_EQ(card->active_voices(), 14);
  EXPECT_EQ(card->voice_register(0, 0x00) & 3, 3);
  EXPECT_EQ(card->mix_control() & 0x07, 0x03);  // output and line in off, no microphone
}

TEST_F(GusDriver, AKickedVoiceStartsAtTheSamplesAddresses) {
  const uint16_t S = SAMPLE_SIGNED, W = SAMPLE_16BIT, L = SAMPLE_LOOP, P = SAMPLE_PINGPONG;
  struct Case {
    const char* what;
    uint16_t flags;
    uint32_t start, loop_start, loop_end;  // frames
    uint32_t begin, loop_begin, end;       // as the chip holds them
    uint8_t mode;
  };
  const Case cases[] = {
      {"8-bit", S, 0, 0, 0, 32, 32, 1034, 0x00},
      {"8-bit from frame 500", S, 500, 0, 0, 532, 532, 1034, 0x00},
      {"16-bit", S | W, 0, 0, 0, 16, 16, 1017, 0x04},
      {"16-bit from frame 500", S | W, 500, 0, 0, 516, 516, 1017, 0x04},
      {"forward loop", S | L, 0, 100, 900, 32, 132, 932, 0x08},
      {"16-bit forward loop", S | W | L, 0, 100, 900, 16, 116, 916, 0x0C},
      {"ping-pong", S | L | P, 0, 100, 900, 32, 132, 932, 0x18},
      {"16-bit ping-pong", S | W | L | P, 0, 100, 900, 16, 116, 916, 0x1C},
      {"loop given backwards", S | L, 0, 900, 100, 32, 132, 932, 0x48},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(gus_init(), 1);
    ASSERT_EQ(load(c.flags, 1000, c.loop_start, c.loop_end), 0) << c.what;
    play(1);
    kick(0, 0, c.flags, c.start, 1000, c.loop_start, c.loop_end);
    update_logged();
    EXPECT_EQ(voice_table[0].kick, 0) << c.what;
    expect_started(c.what, c.begin, c.loop_begin, c.end, c.mode);
  }
}

// A sample stored reduced plays from the frames the card holds: 8-bit where it was 16-bit,
// its positions and its frequency halved for each halving of its rate.
TEST_F(GusDriver, AReducedSampleStartsAtItsStoredFramesAndPlaysAtItsStoredRate) {
  const uint16_t S = SAMPLE_SIGNED, W = SAMPLE_16BIT, L = SAMPLE_LOOP;
  struct Case {
    const char* what;
    uint16_t flags;
    uint8_t reduction;
    uint32_t begin, loop_begin, end;  // as the chip holds them
    uint8_t mode;
    uint16_t frequency;  // register 0x01 for 44100 Hz
  };
  const Case cases[] = {
      {"16-bit as 8-bit", S | W | L, REDUCTION_8BIT, 32 + 500, 32 + 100, 32 + 900, 0x08, 0x0400},
      {"half rate", S | L, 1, 32 + 250, 32 + 50, 32 + 450, 0x08, 0x0200},
      {"16-bit as 8-bit at a quarter", S | W | L, REDUCTION_8BIT | 2, 32 + 125, 32 + 25, 32 + 225,
       0x08, 0x0100},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(gus_init(), 1);
    driver_sample_reduction = c.reduction;
    ASSERT_EQ(load(c.flags, 1000, 100, 900), 0) << c.what;
    driver_sample_reduction = 0;
    play(1);
    kick(0, 0, c.flags, 500, 1000, 100, 900);
    voice_table[0].frequency = 44100;
    update_logged();
    expect_started(c.what, c.begin, c.loop_begin, c.end, c.mode);
    EXPECT_EQ(card->voice_register(0, 0x01), c.frequency) << c.what;
    // Later updates keep the stored rate.
    gus_update();
    EXPECT_EQ(card->voice_register(0, 0x01), c.frequency) << c.what;
  }
}

TEST_F(GusDriver, VolumeRampsToTheTableAndPanKeepsFourBits) {
  struct Case {
    uint8_t volume;
    uint16_t ends_at;
    uint8_t panning, pan;
  };
  // The voice starts silent, rises to each volume in turn and falls again.
  const Case cases[] = {
      {64, 3968, 255, 15}, {32, 3712, 128, 8},   {0, 0x40, 0, 0},
      {1, 2432, 17, 1},    {200, 3968, 240, 15},  // above full counts as full
  };
  play(1);
  for (const Case& c : cases) {
    voice_table[0].volume = c.volume;
    voice_table[0].panning = c.panning;
    voice_table[0].frequency = 44100;
    gus_update();
    EXPECT_EQ(card->voice_register(0, 0x0C), c.pan) << int(c.panning);
    EXPECT_EQ(card->voice_register(0, 0x01), 0x0400);
    EXPECT_EQ(card->voice_register(0, 0x06), 0x3F);
    machine.run_for(TEN_MS);
    gf1_select_voice(0);
    EXPECT_EQ(gf1_read_volume(), c.ends_at) << int(c.volume);
  }
  // At its target the voice gets no new ramp, only the ramp stop.
  update_logged();
  for (const test::RegisterAccess& a : test::register_accesses(log)) {
    if (a.write) {
      EXPECT_NE(a.reg, 0x09) << "volume rewritten";
    }
  }
}

TEST_F(GusDriver, AHandleNotOnTheCardLeavesTheKickedVoiceStopped) {
  ASSERT_EQ(load(SAMPLE_SIGNED), 0);
  ASSERT_EQ(load(SAMPLE_SIGNED), 1);
  gus_sample_unload(1);
  play(1);
  for (int16_t handle :
       {int16_t{-1}, int16_t{1}, int16_t{7}, int16_t{127}, int16_t{128}, int16_t{32767}}) {
    kick(0, 0, SAMPLE_SIGNED | SAMPLE_LOOP, 0, 1000, 0, 1000);
    gus_update();
    ASSERT_EQ(card->voice_register(0, 0x00) & 3, 0) << "the good sample runs";
    kick(0, handle, SAMPLE_SIGNED, 0, 1000);
    update_logged();
    EXPECT_EQ(voice_table[0].kick, 0) << handle;
    EXPECT_EQ(card->voice_register(0, 0x00) & 3, 3) << handle;
    EXPECT_TRUE(writes_to(log, 0, 0x0A).empty()) << handle;
    EXPECT_EQ(card->voice_register(0, 0x0C), 8) << handle;  // levels still applied
  }
}

TEST_F(GusDriver, AKickAlwaysRestartsFromTheStart) {
  ASSERT_EQ(load(SAMPLE_SIGNED | SAMPLE_LOOP, 1000, 0, 1000), 0);
  play(1);
  kick(0, 0, SAMPLE_SIGNED | SAMPLE_LOOP, 10, 1000, 0, 1000);
  gus_update();
  machine.run_for(TEN_MS / 4);
  gf1_select_voice(0);
  EXPECT_NE(gf1_read_position(), 42u);  // it has moved on
  kick(0, 0, SAMPLE_SIGNED | SAMPLE_LOOP, 10, 1000, 0, 1000);
  update_logged();
  EXPECT_EQ(test::written_position(log, 0), 42u);
  // Without a kick the position is left alone.
  update_logged();
  EXPECT_TRUE(writes_to(log, 0, 0x0A).empty());
}

// A queued sample takes the voice over where the Amiga's chip would: at the end of the loop
// (or the sample) that plays now, going on with the queued loop from its loop start.
class GusTakeover : public GusDriver {
 protected:
  void SetUp() override {
    GusDriver::SetUp();
    ASSERT_EQ(load(L, 1000, 0, 1000), 0);     // A: loops over all of it
    ASSERT_EQ(load(L, 1000, 100, 300), 1);    // B: loops over frames 100..300
    ASSERT_EQ(load(SAMPLE_SIGNED, 1000), 2);  // C: no loop
    play(1);
  }
  // One frame a frame at the card's 44100 Hz.
  void start(int16_t handle, uint16_t flags, uint32_t loop_start, uint32_t loop_end) {
    kick(0, handle, flags, 0, 1000, loop_start, loop_end);
    voice_table[0].frequency = 44100;
    gus_update();
  }
  void queue(int16_t handle, uint16_t flags, uint32_t loop_start, uint32_t loop_end) {
    voice_queue(0, handle, 1000, loop_start, loop_end, flags);
    gus_update();
    EXPECT_EQ(voice_table[0].queued, 0);
  }
  void frames(uint32_t n) { machine.run_for(n * machine::PIT_INPUT_HZ / 44100); }
  uint32_t position() {
    gf1_select_voice(0);
    return gf1_read_position();
  }
  bool stopped() {
    gf1_select_voice(0);
    return (gf1_voice_stopped() & 1) != 0;
  }
  uint32_t address(int16_t handle) const { return gus_sample_address[handle]; }

  static constexpr uint16_t L = SAMPLE_SIGNED | SAMPLE_LOOP;
};

TEST_F(GusTakeover, ALoopTakesOverAtTheEndOfTheLoopInItsPhase) {
  start(0, L, 0, 1000);
  frames(400);
  queue(1, L, 100, 300);
  frames(400);
  gus_update();
  // Not yet round: A plays on.
  EXPECT_GT(position(), address(0) + 790);
  EXPECT_LT(position(), address(0) + 1000);
  frames(250);  // A's loop ends about 200 frames before, 50 into B's loop
  gus_update();
  EXPECT_EQ(test::card_address(*card, 0, 0x02), address(1) + 100);
  EXPECT_EQ(test::card_address(*card, 0, 0x04), address(1) + 300);
  EXPECT_NEAR(static_cast<double>(position()), address(1) + 100 + 50, 8);
  // The new loop goes on looping, and nothing waits any more.
  frames(1000);
  gus_update();
  EXPECT_GE(position(), address(1) + 100);
  EXPECT_LT(position(), address(1) + 300);
  EXPECT_FALSE(stopped());
}

// A voice taken over while it runs lands in the new loop wherever in a frame the update
// comes. B lies after A in DRAM, so the new position is past A's end: were the voice still
// running when a frame is made between the writes of its position and of its new
// boundaries, it would go back into A's loop with B's boundaries around it, and play on
// through whatever lies between.
TEST_F(GusTakeover, ATakeoverAtAnyPointOfAFrameLandsInTheNewLoop) {
  const uint32_t ticks_per_frame = machine::PIT_INPUT_HZ / 44100 + 1;
  for (uint32_t offset = 0; offset <= ticks_per_frame; ++offset) {
    SCOPED_TRACE(offset);
    start(0, L, 0, 1000);
    frames(400);
    queue(1, L, 100, 300);
    frames(700);  // A's loop came round about 100 frames ago
    machine.run_for(offset);
    gus_update();
    EXPECT_EQ(test::card_address(*card, 0, 0x02), address(1) + 100);
    EXPECT_GE(position(), address(1) + 100);
    EXPECT_LT(position(), address(1) + 300);
  }
}

TEST_F(GusTakeover, ASampleWithoutALoopTakesOverAsSilence) {
  start(0, L, 0, 1000);
  frames(300);
  queue(2, SAMPLE_SIGNED, 0, 0);
  EXPECT_FALSE(stopped());
  frames(600);
  EXPECT_FALSE(stopped());  // the loop's last pass plays to its end
  frames(200);
  EXPECT_TRUE(stopped());
  EXPECT_EQ(position(), address(0) + 1000);
  // Stopped there, the voice would go on sounding the frame it rests on: the next update
  // silences it, and it stays silent whatever volume the player sends.
  gus_update();
  frames(100);
  gus_update();
  frames(100);
  gf1_select_voice(0);
  EXPECT_LT(gf1_read_volume(), 0x100);
  // A kick brings it back.
  start(0, L, 0, 1000);
  frames(100);
  gf1_select_voice(0);
  EXPECT_GT(gf1_read_volume(), 0x800);
}

TEST_F(GusTakeover, AVoiceThatRanOutTakesTheLoopAtOnce) {
  start(2, SAMPLE_SIGNED, 0, 0);
  frames(1100);
  ASSERT_TRUE(stopped());
  queue(1, L, 100, 300);
  EXPECT_FALSE(stopped());
  EXPECT_NEAR(static_cast<double>(position()), address(1) + 100, 8);
  // A sample without a loop leaves a stopped voice as it is.
  start(2, SAMPLE_SIGNED, 0, 0);
  frames(1100);
  queue(2, SAMPLE_SIGNED, 0, 0);
  EXPECT_TRUE(stopped());
}

TEST_F(GusTakeover, ASampleRunningOutThenGoesOnWithTheQueuedLoop) {
  start(2, SAMPLE_SIGNED, 0, 0);
  frames(500);
  queue(1, L, 100, 300);
  frames(300);
  gus_update();
  EXPECT_LT(position(), address(2) + 1000);  // C plays on
  frames(400);
  gus_update();
  EXPECT_FALSE(stopped());
  EXPECT_EQ(test::card_address(*card, 0, 0x02), address(1) + 100);
  EXPECT_GE(position(), address(1) + 100);
  EXPECT_LT(position(), address(1) + 300);
}

TEST_F(GusTakeover, AKickDropsWhatWasQueued) {
  start(0, L, 0, 1000);
  queue(1, L, 100, 300);
  start(0, L, 0, 1000);
  frames(1100);
  gus_update();
  // A plays its own loop again.
  EXPECT_EQ(test::card_address(*card, 0, 0x02), address(0));
  EXPECT_NEAR(static_cast<double>(position()), address(0) + 100, 12);
  // A kick in the same update as the queue wins too.
  voice_queue(0, 1, 1000, 100, 300, L);
  start(0, L, 0, 1000);
  EXPECT_EQ(voice_table[0].queued, 0);
}

TEST_F(GusDriver, UpdateFadesKickedVoicesFirstThenSetsEveryVoice) {
  ASSERT_EQ(load(SAMPLE_SIGNED | SAMPLE_LOOP, 1000, 0, 1000), 0);
  play(3);
  for (uint8_t v = 0; v < 3; ++v) {
    kick(v, 0, SAMPLE_SIGNED | SAMPLE_LOOP, 0, 1000, 0, 1000);
  }
  gus_update();
  machine.run_for(TEN_MS);  // all three loud
  kick(0, 0, SAMPLE_SIGNED, 0, 1000);
  kick(2, 0, SAMPLE_SIGNED, 0, 1000);
  update_logged();

  EXPECT_EQ(voices_selected(), (std::vector<uint8_t>{0, 1, 2, 0, 1, 2}));
  // Split the traffic at the second selection of voice 0.
  std::vector<test::RegisterAccess> first, second;
  int selections = 0;
  uint8_t reg = 0;
  for (const machine::PortAccess& a : log) {
    if (a.write && a.port == 0x322) ++selections;
    if (a.write && a.port == 0x323) reg = static_cast<uint8_t>(a.value);
    if (a.write && (a.port == 0x324 || a.port == 0x325)) {
      (selections <= 3 ? first : second).push_back({true, 0, reg, a.value});
    }
  }
  // Pass 1: only the kicked voices, and only their volume ramp, heading down.
  ASSERT_FALSE(first.empty());
  for (const test::RegisterAccess& a : first) {
    EXPECT_TRUE(a.reg == 0x06 || a.reg == 0x07 || a.reg == 0x08 || a.reg == 0x09 || a.reg == 0x0D)
        << "register " << int(a.reg) << " in the first pass";
  }
  EXPECT_EQ(writes_to(log, 1, 0x0D).size(), 2u) << "voice 1: the ramp stop of pass 2 only";
  // Pass 2: frequency and pan for every voice.
  for (uint8_t v = 0; v < 3; ++v) {
    EXPECT_EQ(writes_to(log, v, 0x01).size(), 1u) << int(v);
    EXPECT_EQ(writes_to(log, v, 0x0C).size(), 1u) << int(v);
  }
}

TEST_F(GusDriver, VoiceAndRampControlAreAlwaysWrittenTwiceAroundADelay) {
  ASSERT_EQ(load(SAMPLE_SIGNED | SAMPLE_LOOP, 1000, 0, 1000), 0);
  play(2);
  kick(0, 0, SAMPLE_SIGNED | SAMPLE_LOOP, 0, 1000, 0, 1000);
  kick(1, 0, SAMPLE_SIGNED, 0, 1000);
  gus_update();
  machine.run_for(TEN_MS);
  kick(0, 0, SAMPLE_SIGNED | SAMPLE_LOOP | SAMPLE_PINGPONG, 0, 1000, 0, 1000);
  voice_table[1].volume = 10;
  update_logged();

  // Every data write to register 0x00 or 0x0D is one of a pair: the same value again after
  // seven reads of the DRAM port and the register's selection.
  uint8_t reg = 0xFF;
  size_t pairs = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    const machine::PortAccess& a = log[i];
    if (a.write && a.port == 0x323) reg = static_cast<uint8_t>(a.value);
    if (!(a.write && a.port == 0x325 && (reg == 0x00 || reg == 0x0D))) continue;
    ASSERT_LT(i + 9, log.size());
    for (size_t k = 1; k <= 7; ++k) {
      ASSERT_TRUE(!log[i + k].write && log[i + k].port == 0x327)
          << "delay read " << k << " at " << i;
    }
    ASSERT_TRUE(log[i + 8].write && log[i + 8].port == 0x323 && log[i + 8].value == reg) << i;
    ASSERT_TRUE(log[i + 9].write && log[i + 9].port == 0x325 && log[i + 9].value == a.value) << i;
    i += 9;
    ++pairs;
  }
  EXPECT_GE(pairs, 6u);
}

// A song whose first sample fills the first bank of DRAM up to 0x3F840: its 16-bit sample
// goes to the next bank, whose word addresses reach it, plays its own frames and stops
// after them; an 8-bit sample loaded after it takes the room left below the boundary.
TEST_F(GusDriver, ASixteenBitSampleAfterAFullBankPlaysItsOwnDataAndStops) {
  constexpr uint32_t FILLER = 0x3F840 - 32 - 8;  // frames: the block ends at 0x3F840
  DataFile filler(Bytes(FILLER, 0x11));
  ASSERT_EQ(gus_sample_load(filler.handle(), FILLER, 0, 0, SAMPLE_SIGNED), 0);
  Bytes wide;
  for (int i = 0; i < 1000; ++i) {
    wide.push_back(0x00);
    wide.push_back(0x40);  // 0x4000 in every frame
  }
  DataFile wide_file(wide);
  ASSERT_EQ(gus_sample_load(wide_file.handle(), 1000, 0, 0, SAMPLE_SIGNED | SAMPLE_16BIT), 1);
  EXPECT_EQ(gus_sample_address[1], 0x40000u);
  EXPECT_EQ(load(SAMPLE_SIGNED), 2);
  EXPECT_EQ(gus_sample_address[2], 0x3F840u);

  play(1);
  kick(0, 1, SAMPLE_SIGNED | SAMPLE_16BIT, 0, 1000);
  voice_table[0].frequency = 44100;  // one frame per output frame
  std::vector<int16_t> capture;
  card->set_capture(&capture);
  gus_update();
  machine.run_for(5 * TEN_MS);
  card->render_to_now();
  card->set_capture(nullptr);
  EXPECT_EQ(card->voice_register(0, 0x00) & 1, 1) << "still running after 50 ms";
  // 1000 frames of the sample, less the ramp up; after them silence.
  ASSERT_GT(capture.size(), 2 * 2205u);
  size_t loud = 0;
  for (size_t f = 0; f < 1000; ++f) loud += capture[2 * f] > 1000;
  EXPECT_GT(loud, 900u);
  for (size_t f = 1010; f < capture.size() / 2; ++f) {
    ASSERT_EQ(capture[2 * f], 0) << "frame " << f;
  }
}

// A ping-pong loop that ends with the sample's data turns there: the chip interpolates the
// last frame with what follows it in DRAM, which must be the frames before it, so a
// constant sample stays constant through every turn.
TEST_F(GusDriver, APingPongLoopTurnsAtTheDataEndWithoutAClick) {
  const uint16_t S = SAMPLE_SIGNED, W = SAMPLE_16BIT, L = SAMPLE_LOOP, P = SAMPLE_PINGPONG;
  for (uint16_t flags : {uint16_t(S | L | P), uint16_t(S | W | L | P), uint16_t(S | L)}) {
    ASSERT_EQ(gus_init(), 1);
    const bool wide = flags & W;
    Bytes data;
    for (int i = 0; i < 1000; ++i) {
      if (wide) data.push_back(0x00);
      data.push_back(0x40);
    }
    DataFile file(data);
    ASSERT_EQ(gus_sample_load(file.handle(), 1000, 0, 1000, flags), 0);
    play(1);
    kick(0, 0, flags, 0, 1000, 0, 1000);
    voice_table[0].frequency = 3 * 44100 + 1234;  // turns between frames, many times
    std::vector<int16_t> capture;
    gus_update();
    machine.run_for(TEN_MS);  // past the ramp up
    card->render_to_now();
    card->set_capture(&capture);
    machine.run_for(10 * TEN_MS);
    card->render_to_now();
    card->set_capture(nullptr);
    ASSERT_GT(capture.size(), 2 * 4000u);
    const int16_t level = capture[0];
    EXPECT_GT(level, 1000) << flags;
    size_t off = 0;
    for (size_t f = 0; f < capture.size() / 2; ++f) off += capture[2 * f] != level;
    EXPECT_EQ(off, 0u) << "frames off the sample's level, flags " << flags;
  }
}

TEST_F(GusDriver, MoreVoicesThanTheTableAreClampedTo32) {
  play(40);
  for (uint8_t v = 0; v < MAX_VOICES; ++v) voice_table[v].frequency = 8363;
  update_logged();
  const std::vector<uint8_t> selected = voices_selected();
  ASSERT_EQ(selected.size(), 64u);
  EXPECT_EQ(selected[31], 31);
  EXPECT_EQ(selected[63], 31);
  EXPECT_EQ(card->voice_register(31, 0x01), 0x01BC);
}

TEST_F(GusDriver, FourVoicesTouchOnlyTheirOwn) {
  play(4);
  update_logged();
  for (uint8_t v : voices_selected()) EXPECT_LT(v, 4);
  EXPECT_EQ(card->active_voices(), 14);
}

TEST(GusThroughTheDriverLayer, LoadPlayUpdateStopFree) {
  Machine machine(gus_config());
  ASSERT_NE(machine.gus, nullptr);
  register_driver(&silent_driver_info);
  register_driver(&gus_driver_info);
  ASSERT_EQ(driver_init(), 1);
  EXPECT_EQ(active_driver, &gus_driver_info);
  DataFile file(test::pattern(1000));
  const int16_t handle = driver_sample_load(file.handle(), 1000, 0, 0, SAMPLE_SIGNED);
  ASSERT_EQ(handle, 0);
  voice_count = 2;
  driver_play_start();
  voice_play(0, handle, 0, 1000, 0, 0, SAMPLE_SIGNED);
  voice_set_volume(0, 64);
  voice_set_frequency(0, 44100);
  driver_update();
  EXPECT_EQ(voice_table[0].kick, 0);
  EXPECT_EQ(machine.gus->voice_register(0, 0x01), 0x0400);
  EXPECT_EQ(machine.gus->voice_register(0, 0x0C), 15);  // voice 0 starts on the right
  EXPECT_EQ(machine.gus->voice_register(1, 0x0C), 0);
  EXPECT_EQ(machine.gus->voice_register(0, 0x00) & 3, 0);
  driver_play_stop();
  driver_sample_unload(handle);
  driver_exit();
  EXPECT_EQ(gus_mem_free_total(), 1024u * 1024u - 32u);
  EXPECT_EQ(machine.gus->mix_control() & 0x02, 0x02);
}

}  // namespace
}  // namespace tavrel
