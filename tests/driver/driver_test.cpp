/*
 * Exercises driver registration and selection, the forwarding of calls to the active driver, and
 * the shared voice table. A fake driver logs its callbacks into a common list, so tests can
 * compare which calls arrived and in what order, while the silent driver serves as the fallback
 * that is present. Most tests choose a driver through driver_device and driver_init(), then drive
 * playback or samples through the driver layer and check both the log and the global state. The
 * last tests go straight to the silent driver's callbacks and to the voice functions.
 */
#include "driver/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/sample_flags.h"
#include "driver/silent.h"
#include "driver/voice.h"
#include "machine/machine.h"
#include "platform/error.h"

namespace tavrel {
namespace {

// A driver that records every call and whose presence the test sets.
std::vector<std::string> calls;
uint16_t fake_present = 0;
uint16_t fake_init_result = 1;

void note(const char* what) {
  calls.emplace_back(what);
}

// The initializers are positional, so the callbacks must keep the order of DriverInfo's fields.
// The lambdas capture nothing, which lets them convert to plain function pointers; they reach the
// log and the settings above as globals.
DriverInfo fake_driver = {
    nullptr,
    "Fake",
    "Fake driver",
    [] {
      note("is_present");
      return fake_present;
    },
    [](int16_t, uint32_t, uint32_t, uint32_t, uint16_t) -> int16_t {
      note("sample_load");
      return 7;
    },
    [](int16_t) { note("sample_unload"); },
    [] {
      note("init");
      return fake_init_result;
    },
    [] { note("exit"); },
    [] {
      // The flag is set only after the driver's own start returned.
      note(driver_playing ? "play_start while flagged" : "play_start");
    },
    [] { note(driver_playing ? "play_stop while flagged" : "play_stop"); },
    [] { note("update"); },
};

class DriverLayer : public testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    // As the program does it: the silent driver first, the other second, so the other is
    // device 1 and the silent driver device 2.
    register_driver(&silent_driver_info);
    register_driver(&fake_driver);
  }
  // Being a member, it is constructed before SetUp registers the drivers and outlives the test
  // body.
  machine::Machine machine;
};

TEST_F(DriverLayer, DefaultsHoldBeforeTheFirstStatement) {
  EXPECT_EQ(driver_device, 0);
  EXPECT_EQ(mix_frequency, 44100);
  EXPECT_EQ(driver_mode, 0);
  EXPECT_EQ(buffer_size, 8192);
  EXPECT_EQ(voice_count, 0);
  EXPECT_EQ(player_tempo_effects, 1);
  EXPECT_EQ(player_panning_effects, 1);
  EXPECT_EQ(player_loop, 0);
  EXPECT_EQ(player_volume, 100);
  EXPECT_EQ(channel_count, 0);
  EXPECT_EQ(driver_playing, 0);
}

TEST_F(DriverLayer, AutodetectionPassesAnAbsentDriverAndPicksTheSilentOne) {
  // Registration puts the newest driver at the head of the list, and device numbers count from the
  // head starting at 1.
  ASSERT_EQ(driver_list, &fake_driver);
  ASSERT_EQ(fake_driver.next, &silent_driver_info);
  EXPECT_EQ(driver_init(), 1);
  EXPECT_EQ(active_driver, &silent_driver_info);
  EXPECT_EQ(driver_device, 2);
  EXPECT_EQ(error_message, nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"is_present"});

  // A second init goes straight to the same driver without asking again.
  calls.clear();
  // driver_device still holds 2 from the first init, so this one selects by number. A repeated
  // autodetection would now stop at the fake driver and be noticed.
  fake_present = 1;
  EXPECT_EQ(driver_init(), 1);
  EXPECT_EQ(active_driver, &silent_driver_info);
  EXPECT_TRUE(calls.empty());
}

TEST_F(DriverLayer, AutodetectionTakesThePresentDriverAndForwardsItsInitResult) {
  fake_present = 1;
  fake_init_result = 0;
  EXPECT_EQ(driver_init(), 0);
  // A failed init result does not undo the selection: the driver and its number stay set.
  EXPECT_EQ(active_driver, &fake_driver);
  EXPECT_EQ(driver_device, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"is_present", "init"}));
}

TEST_F(DriverLayer, DeviceByNumber) {
  struct Case {
    int16_t device;
    bool ok;
    DriverInfo* chosen;
  };
  // Device 0 is left out because it asks for autodetection. Device 3 follows a successful 2, so
  // expecting nullptr shows that a bad number also drops the driver chosen before.
  for (Case c : {Case{1, true, &fake_driver}, Case{2, true, &silent_driver_info},
                 Case{3, false, nullptr}, Case{-1, false, nullptr}, Case{32767, false, nullptr}}) {
    calls.clear();
    error_message = nullptr;
    driver_device = c.device;
    EXPECT_EQ(driver_init(), c.ok ? 1 : 0) << c.device;
    EXPECT_EQ(active_driver, c.chosen) << c.device;
    if (!c.ok) {
      EXPECT_STREQ(error_message, "Device number out of range") << c.device;
    }
    // A driver chosen by number is never asked whether it is present.
    for (const std::string& call : calls) EXPECT_NE(call, "is_present") << c.device;
  }
}

// Without the fixture the silent driver is not registered, so the search runs off the end of the
// list. The device number stays 0, which leaves a later init autodetecting.
TEST(DriverRegistry, NoDriverPresent) {
  machine::Machine machine;
  register_driver(&fake_driver);
  fake_present = 0;
  EXPECT_EQ(driver_init(), 0);
  EXPECT_STREQ(error_message, "You don't have any of the supported sound-devices");
  EXPECT_EQ(driver_device, 0);
}

TEST_F(DriverLayer, PlayStartAndStopKeepTheFlagOrderAndResetTheVoicesOnce) {
  driver_device = 1;
  ASSERT_EQ(driver_init(), 1);
  calls.clear();
  driver_update();  // before start: nothing
  voice_count = 3;
  voice_table[0].volume = 50;
  voice_table[3].volume = 50;
  driver_play_start();
  EXPECT_EQ(voice_table[0].volume, 0);
  // The reset alternates the sides: voice 0 gets panning 255 and voice 1 gets 0.
  EXPECT_EQ(voice_table[0].panning, 255);
  EXPECT_EQ(voice_table[1].panning, 0);
  EXPECT_EQ(voice_table[2].frequency, 10000u);
  EXPECT_EQ(voice_table[3].volume, 50);  // beyond voice_count: untouched
  // A value the reset would overwrite with 0, so that a second reset would show.
  voice_table[0].volume = 40;
  driver_play_start();  // while playing: nothing is reset, nothing called
  EXPECT_EQ(voice_table[0].volume, 40);
  driver_update();
  driver_play_stop();
  driver_play_stop();
  driver_update();  // after stop: nothing
  // One entry each, although start and stop were called twice and update three times: the repeats
  // and the updates outside playback never reach the driver.
  EXPECT_EQ(calls, (std::vector<std::string>{"play_start", "update", "play_stop"}));
  EXPECT_EQ(driver_playing, 0);
}

TEST_F(DriverLayer, VoiceCountZeroStillStartsAndAboveThirtyTwoStaysInTheTable) {
  driver_device = 1;
  ASSERT_EQ(driver_init(), 1);
  calls.clear();
  voice_count = 0;
  voice_table[0].volume = 9;
  driver_play_start();
  EXPECT_EQ(voice_table[0].volume, 9);
  EXPECT_EQ(calls, std::vector<std::string>{"play_start"});
  // Needed before the next start, which would otherwise do nothing because playback is still
  // flagged.
  driver_play_stop();
  voice_count = 255;
  driver_play_start();
  EXPECT_EQ(voice_table[31].panning, 0);
}

TEST_F(DriverLayer, SampleForwardingPassesResultsUnchanged) {
  driver_device = 1;
  ASSERT_EQ(driver_init(), 1);
  EXPECT_EQ(driver_sample_load(3, 100, 0, 0, 0), 7);
  driver_sample_unload(7);
  driver_exit();
  EXPECT_EQ(calls, (std::vector<std::string>{"init", "sample_load", "sample_unload", "exit"}));
}

// Loading must report failure through a negative result and a message, since its caller expects a
// handle. The other calls only have to return.
TEST(DriverForwarding, WithoutAnActiveDriverNothingIsCalled) {
  machine::Machine machine;
  EXPECT_LT(driver_sample_load(3, 100, 0, 0, 0), 0);
  EXPECT_NE(error_message, nullptr);
  driver_sample_unload(1);
  driver_exit();
  driver_play_start();
  driver_update();
  driver_play_stop();
}

TEST(SilentDriver, AcceptsEverything) {
  EXPECT_STREQ(silent_driver_info.name, "No Sound");
  // With position 0, rfind can match only at the start, so this tests a prefix and leaves the rest
  // of the version text free.
  EXPECT_EQ(std::string(silent_driver_info.version).rfind("Tavrel Nosound Driver v1.0", 0), 0u);
  EXPECT_EQ(silent_driver_info.is_present(), 1);
  EXPECT_EQ(silent_driver_info.init(), 1);
  EXPECT_EQ(silent_driver_info.sample_load(-1, 1000, 0, 10, 0xFF), 1);
  EXPECT_EQ(error_message, nullptr);
  voice_table[0].kick = 1;
  silent_driver_info.update();
  EXPECT_EQ(voice_table[0].kick, 1);  // left as the player wrote it
}

TEST(VoiceTable, Setters) {
  // Panning keeps the low 8 bits: 256 becomes 0 and -1 becomes 255.
  voice_set_panning(0, 256);
  EXPECT_EQ(voice_table[0].panning, 0);
  voice_set_panning(0, -1);
  EXPECT_EQ(voice_table[0].panning, 255);
  voice_set_volume(1, 64);
  voice_set_frequency(1, 123456);
  EXPECT_EQ(voice_table[1].volume, 64);
  EXPECT_EQ(voice_table[1].frequency, 123456u);
  // Voice numbers past the table change nothing (and reach no memory beyond it).
  voice_set_volume(32, 1);
  voice_set_frequency(200, 1);
  voice_set_panning(255, 1);
  voice_play(32, 1, 0, 10, 0, 0, 0);
}

TEST(VoiceTable, Play) {
  struct Case {
    uint32_t start, size, loop_end;
    uint16_t flags;
    bool kicked;
    uint32_t stored_loop_end;
  };
  // A start at or past the size is refused, so 3999 of 4000 is the last one accepted and an empty
  // sample never plays. The loop end is cut to the size only with SAMPLE_LOOP: 5000 becomes 4000
  // with the flag and stays 5000 without it.
  const Case cases[] = {
      {0, 4000, 5000, SAMPLE_LOOP, true, 4000},
      {0, 4000, 5000, 0, true, 5000},
      {4000, 4000, 100, 0, false, 0},
      {0, 0, 0, 0, false, 0},
      {3999, 4000, 4000, SAMPLE_LOOP, true, 4000},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a kick left by the previous one cannot pass for a new start.
    voice_table[2] = VoiceState{};
    voice_play(2, 5, c.start, c.size, 10, c.loop_end, c.flags);
    EXPECT_EQ(voice_table[2].kick, c.kicked ? 1 : 0) << c.start << "/" << c.size;
    if (c.kicked) {
      EXPECT_EQ(voice_table[2].loop_end, c.stored_loop_end);
      EXPECT_EQ(voice_table[2].handle, 5);
      EXPECT_EQ(voice_table[2].start, c.start);
    }
  }
  // A second start in the same tick keeps only the second sample.
  voice_play(3, 1, 0, 100, 0, 0, 0);
  voice_play(3, 2, 5, 200, 0, 0, 0);
  EXPECT_EQ(voice_table[3].handle, 2);
  EXPECT_EQ(voice_table[3].size, 200u);
  EXPECT_EQ(voice_table[3].kick, 1);
}

}  // namespace
}  // namespace tavrel
