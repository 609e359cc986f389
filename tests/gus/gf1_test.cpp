#include "gus/gf1.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gus/gus_memory.h"
#include "machine/gus_card.h"
#include "machine/machine.h"
#include "platform/port_io.h"
#include "tests/gus/gus_test_support.h"

namespace tavrel {
namespace {

using machine::Machine;
using test::Bytes;
using test::gus_config;

TEST(Ultrasnd, ParsesFiveFieldsOrFails) {
  struct Case {
    const char* value;  // nullptr: the variable is not set
    bool ok;
    uint16_t port = 0, dma1 = 0, dma2 = 0, irq1 = 0, irq2 = 0;
  };
  const Case cases[] = {
      {"220,1,1,5,5", true, 0x220, 1, 1, 5, 5},
      {"220 1 1 5 5", true, 0x220, 1, 1, 5, 5},
      {" 220 , 1,\t1 ,5 ,5 ", true, 0x220, 1, 1, 5, 5},
      {"220,5,7,11,15", true, 0x220, 5, 7, 11, 15},
      {"220,1,1,5,5,99", true, 0x220, 1, 1, 5, 5},  // what follows the fifth field is not read
      {"220,0,1,5,5", false},
      {"220,1,1,5,0", false},
      {"220,1,1,5", false},
      {"220,1,1,5,", false},
      {"220,,1,5,5", false},
      {"220,1,,1,5,5", false},
      {"0,1,1,5,5", false},
      {"10000,1,1,5,5", false},  // the port's low 16 bits are 0
      {"", false},
      {"   ", false},
      {nullptr, false},
      // Channels and lines the latches have no code for.
      {"220,8,1,5,5", false},
      {"220,1,65537,5,5", false},
      {"220,1,1,16,5", false},
      {"220,1,1,5,255", false},
      // A card that does not answer at the port.
      {"240,1,1,5,5", false},
  };
  for (const Case& c : cases) {
    machine::Config config = gus_config(c.value ? c.value : "");
    if (!c.value) config.environment = {"PATH=C:\\DOS"};
    Machine machine(config);
    ASSERT_NE(machine.gus, nullptr);
    gus_port = 0x220;
    gus_dma1 = gus_dma2 = gus_irq1 = gus_irq2 = 0;
    EXPECT_EQ(gus_read_ultrasnd(), c.ok) << (c.value ? c.value : "(unset)");
    if (!c.ok) continue;
    EXPECT_EQ(gus_port, c.port) << c.value;
    EXPECT_EQ(gus_dma1, c.dma1) << c.value;
    EXPECT_EQ(gus_dma2, c.dma2) << c.value;
    EXPECT_EQ(gus_irq1, c.irq1) << c.value;
    EXPECT_EQ(gus_irq2, c.irq2) << c.value;
  }
}

TEST(Ultrasnd, FindsACardAtAnotherPort) {
  Machine machine(gus_config("240,3,3,7,7", 1024, 0x240));
  ASSERT_NE(machine.gus, nullptr);
  ASSERT_TRUE(gus_read_ultrasnd());
  EXPECT_EQ(gus_port, 0x240);
  gf1_init(14);
  EXPECT_EQ(machine.gus->active_voices(), 14);
  EXPECT_EQ(machine.gus->dma_latch(), 0x42);  // channel 3 shared: code 2 with bit 6
}

class Gf1 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(machine.gus, nullptr);
    card = machine.gus;
    gus_port = 0x220;
  }
  Machine machine{gus_config()};
  machine::GusCard* card = nullptr;
  std::vector<machine::PortAccess> log;
};

TEST_F(Gf1, DetectionWritesAndRestoresTheFirstTwoBytes) {
  gf1_poke(0, 0x12);
  gf1_poke(1, 0x34);
  EXPECT_TRUE(gf1_detect());
  EXPECT_EQ(card->dram()[0], 0x12);
  EXPECT_EQ(card->dram()[1], 0x34);
  EXPECT_EQ(card->global_register(0x4C), 1);  // left running
}

TEST(Gf1Detect, NoCardNoDetection) {
  machine::Config config = gus_config();
  config.gus_fitted = false;
  Machine machine(config);
  EXPECT_EQ(machine.gus, nullptr);
  EXPECT_FALSE(gus_read_ultrasnd());
}

TEST(Gf1Latches, CodesFromChannelsAndLines) {
  struct Case {
    uint16_t dma1, dma2, irq1, irq2;
    uint8_t dma_code, irq_code;
  };
  const Case cases[] = {
      {1, 1, 5, 5, 0x41, 0x42},
      {1, 5, 11, 7, 0x19, 0x25},
      {7, 7, 15, 15, 0x45, 0x47},
      {3, 6, 12, 2, 0x22, 0x0E},
      {0, 0, 0, 0, 0x00, 0x00},
      // Past the tables: no code for that channel or line, and nothing read beyond them.
      {9, 1, 200, 5, 0x08, 0x10},
  };
  for (const Case& c : cases) {
    Machine machine(gus_config());
    ASSERT_NE(machine.gus, nullptr);
    gus_mix_shadow = 0x0B;
    gf1_set_latches(c.dma1, c.dma2, c.irq1, c.irq2);
    EXPECT_EQ(machine.gus->dma_latch(), c.dma_code) << c.dma1 << "," << c.dma2;
    EXPECT_EQ(machine.gus->irq_latch(), c.irq_code) << c.irq1 << "," << c.irq2;
    // Line in off and latches on, the selection bit clear again.
    EXPECT_EQ(machine.gus->mix_control(), 0x0B);
    EXPECT_EQ(gus_mix_shadow, 0x0B);
  }
}

TEST_F(Gf1, InitProgramsTheLatchesFromUltrasnd) {
  ASSERT_TRUE(gus_read_ultrasnd());
  gf1_init(14);
  EXPECT_EQ(card->dma_latch(), 0x41);
  EXPECT_EQ(card->irq_latch(), 0x42);
  // Line in and output off, latches on: nothing is heard until the driver turns it on.
  EXPECT_EQ(card->mix_control(), 0x0B);
  EXPECT_EQ(gus_free_head, 32u);
}

TEST(Gf1Reset, ClampsTheVoiceCount) {
  struct Case {
    int16_t asked;
    int voices;
    uint8_t register_0e;
    double rate;
  };
  const Case cases[] = {
      {4, 14, 0xCD, 44100},  {40, 32, 0xDF, 19293.75}, {-3, 14, 0xCD, 44100},
      {14, 14, 0xCD, 44100}, {20, 20, 0xD3, 30870},    {32, 32, 0xDF, 19293.75},
  };
  for (const Case& c : cases) {
    Machine machine(gus_config());
    ASSERT_NE(machine.gus, nullptr);
    gf1_reset(c.asked);
    EXPECT_EQ(gus_active_voices, c.voices) << c.asked;
    EXPECT_EQ(machine.gus->global_register(0x0E), c.register_0e) << c.asked;
    EXPECT_EQ(machine.gus->active_voices(), c.voices) << c.asked;
    EXPECT_EQ(machine.gus->output_rate(), c.rate) << c.asked;
    EXPECT_EQ(machine.gus->global_register(0x4C), 3) << c.asked;  // running, DAC on
  }
}

// The reset, access for access: DRAM 0..3 cleared; the chip held in reset and let run; the
// MIDI port reset; DMA control, then timer control, then sampling control cleared before the
// voice count is set; the status read clear; every voice stopped and zeroed; the status read
// clear again; the chip run with its DAC on.
TEST_F(Gf1, ResetTrafficFollowsItsSteps) {
  for (int16_t asked : {int16_t{4}, int16_t{20}, int16_t{40}}) {
    const int voices = asked < 14 ? 14 : asked > 32 ? 32 : asked;
    test::Traffic t;
    t.poke_run(0, {0, 0, 0, 0});
    t.write8(0x4C, 0).delay(10).write8(0x4C, 1).delay(10);
    t.out8(0x100, 3).delay(10).out8(0x100, 0);
    t.write8(0x41, 0).write8(0x45, 0).write8(0x49, 0);
    t.write8(0x0E, static_cast<uint8_t>((voices - 1) | 0xC0));
    auto clear_status = [&t] { t.in8(0x006).read8(0x41).read8(0x49).read8(0x8F); };
    clear_status();
    for (int v = 0; v < voices; ++v) {
      t.out8(0x102, static_cast<uint8_t>(v));
      t.write8(0x00, 3).write8(0x0D, 3).delay();
      t.write16(0x01, 0x0400);
      for (uint8_t reg : {0x02, 0x03, 0x04, 0x05}) t.write16(reg, 0);
      t.write8(0x06, 1).write8(0x07, 0x10).write8(0x08, 0xE0);
      for (uint8_t reg : {0x09, 0x0A, 0x0B}) t.write16(reg, 0);
      t.write8(0x0C, 7);
    }
    clear_status();
    t.write8(0x4C, 3);

    log.clear();
    machine.set_port_log(&log);
    gf1_reset(asked);
    machine.set_port_log(nullptr);
    test::expect_traffic(log, t, "reset for " + std::to_string(asked));
  }
}

TEST_F(Gf1, ResetLeavesEveryVoiceStoppedAndSilentAndKeepsDram) {
  const Bytes data = test::pattern(64);
  gf1_write_dram(0, data.data(), 64);
  // Dirty a voice as a song would leave it.
  port_out8(0x322, 5);
  gf1_write16(0x09, 0xFFF0);
  gf1_write16(0x0A, 0x1234);
  gf1_write8(0x0C, 2);
  gf1_reset(32);
  for (int v = 0; v < 32; ++v) {
    EXPECT_EQ(card->voice_register(v, 0x00) & 3, 3) << v;
    EXPECT_EQ(card->voice_register(v, 0x0D) & 3, 3) << v;
    EXPECT_EQ(card->voice_register(v, 0x01), 0x0400) << v;
    EXPECT_EQ(card->voice_register(v, 0x09), 0) << v;
    EXPECT_EQ(card->voice_register(v, 0x0A), 0) << v;
    EXPECT_EQ(card->voice_register(v, 0x0B), 0) << v;
    EXPECT_EQ(card->voice_register(v, 0x0C), 7) << v;
  }
  // Bytes 0..3 cleared, the rest kept.
  EXPECT_EQ(Bytes(card->dram(), card->dram() + 4), Bytes(4, 0));
  EXPECT_EQ(Bytes(card->dram() + 4, card->dram() + 64), Bytes(data.begin() + 4, data.end()));
}

TEST_F(Gf1, DramWritesSplitAtPageBoundaries) {
  struct Case {
    uint32_t address;
    uint32_t count;
    std::vector<uint16_t> pages;  // the high address bytes written, one per run
  };
  const Case cases[] = {
      {0x1FFF0, 0x30, {0x01, 0x02}},
      {0x20000, 0x10000, {0x02}},
      {0x08000, 0x20000, {0x00, 0x01, 0x02}},
      {0xFFFFF, 1, {0x0F}},
      {0x00100, 0, {}},
  };
  for (const Case& c : cases) {
    const Bytes data = test::pattern(c.count, static_cast<uint8_t>(c.address));
    log.clear();
    machine.set_port_log(&log);
    gf1_write_dram(c.address, data.data(), c.count);
    machine.set_port_log(nullptr);
    std::vector<uint16_t> pages;
    for (const test::RegisterAccess& a : test::register_accesses(log)) {
      if (a.write && a.reg == 0x44) pages.push_back(a.value);
    }
    EXPECT_EQ(pages, c.pages) << std::hex << c.address;
    EXPECT_EQ(Bytes(card->dram() + c.address, card->dram() + c.address + c.count), data)
        << std::hex << c.address;
    if (c.count == 0) {
      EXPECT_TRUE(log.empty());
    }
  }
}

TEST_F(Gf1, PeekAndPokeOfBytesAndWords) {
  gf1_poke32(0x12345, 0x89ABCDEF);
  EXPECT_EQ(Bytes(card->dram() + 0x12345, card->dram() + 0x12349), (Bytes{0xEF, 0xCD, 0xAB, 0x89}));
  EXPECT_EQ(gf1_peek32(0x12345), 0x89ABCDEFu);
  EXPECT_EQ(gf1_peek(0x12347), 0xAB);
  // A word across a page boundary.
  gf1_poke32(0x2FFFE, 0x04030201);
  EXPECT_EQ(gf1_peek32(0x2FFFE), 0x04030201u);
  EXPECT_EQ(card->dram()[0x30001], 0x04);
}

TEST(Gf1Memory, SizedByProbingEachBank) {
  for (uint32_t kb : {256u, 512u, 768u, 1024u}) {
    Machine machine(gus_config("220,1,1,5,5", kb));
    ASSERT_NE(machine.gus, nullptr);
    // The probes put back what they found.
    gf1_poke(0, 0x5A);
    if (kb > 256) gf1_poke(0x40000, 0xA5);
    EXPECT_EQ(gf1_memory_kb(), kb);
    EXPECT_EQ(gf1_probe(0x40000), kb > 256) << kb;
    EXPECT_EQ(gf1_probe(0x80000), kb > 512) << kb;
    EXPECT_EQ(gf1_peek(0), 0x5A) << kb;
    if (kb > 256) {
      EXPECT_EQ(gf1_peek(0x40000), 0xA5) << kb;
    }
  }
}

TEST_F(Gf1, MixerBitsEditTheShadowAndWriteItWhole) {
  struct Step {
    void (*operation)();
    uint8_t mix;
  };
  gus_mix_shadow = 0x0B;
  const Step steps[] = {
      {gf1_output_on, 0x09},   {gf1_mic_on, 0x0D},  {gf1_line_in_on, 0x0C},
      {gf1_line_in_off, 0x0D}, {gf1_mic_off, 0x09}, {gf1_output_off, 0x0B},
  };
  for (const Step& s : steps) {
    s.operation();
    EXPECT_EQ(gus_mix_shadow, s.mix);
    EXPECT_EQ(card->mix_control(), s.mix);
  }
}

TEST_F(Gf1, CloseTurnsEverythingOffAndResetsForFourteen) {
  ASSERT_TRUE(gus_read_ultrasnd());
  gf1_init(14);
  gf1_reset(32);
  gf1_output_on();
  gf1_mic_on();
  gf1_close();
  EXPECT_EQ(card->mix_control() & 0x07, 0x03);  // output and line in off, microphone off
  EXPECT_EQ(card->active_voices(), 14);
}

}  // namespace
}  // namespace tavrel
