#include "machine/gus_card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine/audio_sink.h"
#include "machine/gus_dram.h"
#include "machine/machine.h"

namespace tavrel::machine {
namespace {

// The GF1 as a driver reaches it: register select and data ports, DRAM by address.
class Gf1 {
 public:
  explicit Gf1(Machine& machine) : Gf1(machine, *machine.gus) {}
  Gf1(Machine& machine, GusCard& card) : m_(machine), card_(card), base_(card.base_port()) {}

  GusCard& card() { return card_; }
  Machine& machine() { return m_; }

  void out(uint16_t offset, uint8_t value) {
    m_.out8(static_cast<uint16_t>(base_ + offset), value);
  }
  uint8_t in(uint16_t offset) { return m_.in8(static_cast<uint16_t>(base_ + offset)); }

  void w8(uint8_t reg, uint8_t value) {
    out(0x103, reg);
    out(0x105, value);
  }
  void w16(uint8_t reg, uint16_t value) {
    out(0x103, reg);
    m_.out16(static_cast<uint16_t>(base_ + 0x104), value);
  }
  uint8_t r8(uint8_t reg) {
    out(0x103, reg);
    return in(0x105);
  }
  uint16_t r16(uint8_t reg) {
    out(0x103, reg);
    return m_.in16(static_cast<uint16_t>(base_ + 0x104));
  }
  void select(uint8_t voice) { out(0x102, voice); }

  void set_dram_address(uint32_t address) {
    w16(0x43, static_cast<uint16_t>(address));
    w8(0x44, static_cast<uint8_t>(address >> 16));
  }
  void poke(uint32_t address, uint8_t value) {
    set_dram_address(address);
    out(0x107, value);
  }
  uint8_t peek(uint32_t address) {
    set_dram_address(address);
    return in(0x107);
  }
  bool probe(uint32_t address) {
    uint8_t saved = peek(address);
    poke(address, 0xAA);
    bool answered = peek(address) == 0xAA;
    poke(address, saved);
    return answered;
  }
  void poke16(uint32_t address, int16_t value) {
    poke(address, static_cast<uint8_t>(value & 0xFF));
    poke(address + 1, static_cast<uint8_t>((value >> 8) & 0xFF));
  }

  // An address in the register pair's form: 20-bit address, 9-bit fraction.
  void set_address(uint8_t high_reg, uint32_t address, uint32_t fraction = 0) {
    w16(high_reg, static_cast<uint16_t>((address >> 7) & 0x1FFF));
    w16(static_cast<uint8_t>(high_reg + 1),
        static_cast<uint16_t>(((address & 0x7F) << 9) | (fraction & 0x1FF)));
  }
  uint32_t position() {
    uint32_t high = r16(0x8A);
    uint32_t low = r16(0x8B);
    return (high << 7) | ((low >> 9) & 0x7F);
  }

  // Runs the chip with `voices` voices and its output on.
  void start_chip(int voices = 14) {
    w8(0x4C, 0);
    w8(0x4C, 1);
    w8(0x0E, static_cast<uint8_t>((voices - 1) | 0xC0));
    out(0x000, 0x08);  // output and line in enabled, latches on
    w8(0x4C, 3);
  }

  // Voice `n`, stopped, at volume `volume` (12-bit) and pan `pan`, its ramp stopped.
  void prepare_voice(uint8_t n, uint8_t mode, uint32_t begin, uint32_t loop_start, uint32_t end,
                     uint16_t frequency = 0x0400, uint16_t volume = 0xF00, uint8_t pan = 0) {
    select(n);
    w8(0x00, 0x03);
    w8(0x0D, 0x03);
    w16(0x01, frequency);
    set_address(0x0A, begin);
    set_address(0x02, loop_start);
    set_address(0x04, end);
    w16(0x09, static_cast<uint16_t>(volume << 4));
    w8(0x0C, pan);
    mode_[n] = mode;
  }
  // Starts voice `n`; the frame index at which it plays its first frame.
  uint64_t start_voice(uint8_t n) {
    select(n);
    w8(0x00, mode_[n]);
    return card_.frames_rendered();
  }

  // Brings the card to exactly `frames` rendered frames (one frame at a time at most).
  void run_to_frame(uint64_t frames) {
    while (card_.frames_rendered() < frames) {
      m_.run_for(16);
      card_.render_to_now();
    }
  }

 private:
  Machine& m_;
  GusCard& card_;
  uint16_t base_;
  uint8_t mode_[32] = {};
};

Config card_config(uint32_t ram_kb = 1024) {
  Config config;
  config.gus_ram_kb = ram_kb;
  return config;
}

// With volume 0xF00 (half of full scale) and pan 0, an 8-bit frame b comes out on the left
// as b × 256 / 2 / 4: b × 32.
constexpr int EIGHT_BIT_UNIT = 32;

constexpr uint32_t SAMPLES = 0x1000;  // where the fixtures put their sample data

// DRAM bytes SAMPLES + i hold i: the output shows which address a voice played.
void write_ramp_bytes(Gf1& gf1, int count) {
  for (int i = 0; i < count; ++i)
    gf1.poke(SAMPLES + static_cast<uint32_t>(i), static_cast<uint8_t>(i));
}

std::vector<int> left_channel(const std::vector<int16_t>& capture, uint64_t first, int count,
                              int unit = 1) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i)
    values.push_back(capture.at(2 * (first + static_cast<uint64_t>(i))) / unit);
  return values;
}

// --- Detection, sizing, registers ---------------------------------------------------------

// A run of bytes written at once leaves DRAM, both views of it, as the bytes written one by
// one do: odd and even starts and ends, runs across a 256 KB bank, at DRAM's last bytes. The
// word view is the same whether it was there to be updated by the writes or made after them.
TEST(GusCardDram, RunsWriteAsTheBytesOneByOne) {
  struct Case {
    uint32_t address;
    uint32_t count;
  };
  const Case cases[] = {{0x1000, 64},  {0x1001, 64},       {0x1000, 63},   {0x1001, 1},
                        {0x3FFF0, 40}, {0x3FFF1, 0x40010}, {0xFFF00, 256}, {0xFFFFF, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    SCOPED_TRACE(c.count);
    gf1::Dram run;
    gf1::Dram each;
    gf1::Dram viewed;  // its word view made before the writes, and updated by them
    viewed.words();
    // Something there before, so that the bytes beside the run count.
    for (uint32_t a = 0; a < gf1::DRAM_SPACE; a += 7) {
      for (gf1::Dram* d : {&run, &each, &viewed}) d->write(a, static_cast<uint8_t>(a * 13));
    }
    std::vector<uint8_t> bytes(c.count);
    for (uint32_t i = 0; i < c.count; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 5);
    run.write_run(c.address, bytes.data(), c.count);
    viewed.write_run(c.address, bytes.data(), c.count);
    for (uint32_t i = 0; i < c.count; ++i) each.write(c.address + i, bytes[i]);
    EXPECT_EQ(std::memcmp(run.bytes.data(), each.bytes.data(), gf1::DRAM_SPACE + 16), 0);
    EXPECT_EQ(std::memcmp(viewed.bytes.data(), each.bytes.data(), gf1::DRAM_SPACE + 16), 0);
    EXPECT_EQ(std::memcmp(run.words(), each.words(), 2 * gf1::DRAM_SPACE), 0);
    EXPECT_EQ(std::memcmp(viewed.words(), each.words(), 2 * gf1::DRAM_SPACE), 0);
    // The word a 16-bit voice fetches at a word address of the run, in both of its places.
    const uint32_t even = (c.address + 1) & ~1u;
    if (even + 1 < c.address + c.count) {
      const uint32_t w = (even & 0xC0000u) | ((even & 0x3FFFFu) >> 1);
      const int16_t word = static_cast<int16_t>(each.bytes[even] | each.bytes[even + 1] << 8);
      EXPECT_EQ(viewed.words()[w], word);
      EXPECT_EQ(viewed.words()[w | 0x20000u], word);
    }
  }
}

TEST(GusCardDram, DetectionAndSizingByProbe) {
  for (uint32_t kb : {256u, 512u, 768u, 1024u}) {
    SCOPED_TRACE(kb);
    Machine machine{card_config(kb)};
    Gf1 gf1(machine);
    EXPECT_EQ(machine.gus->dram_size(), kb * 1024);
    gf1.poke(0, 0xAA);
    gf1.poke(1, 0x55);
    EXPECT_EQ(gf1.peek(0), 0xAA);
    EXPECT_EQ(gf1.peek(1), 0x55);
    EXPECT_EQ(machine.gus->dram()[1], 0x55);
    const uint32_t banks[] = {0, 0x40000, 0x80000, 0xC0000};
    for (uint32_t bank : banks) {
      EXPECT_EQ(gf1.probe(bank), bank < kb * 1024) << std::hex << bank;
      // The last byte of each bank answers exactly when the bank is there.
      EXPECT_EQ(gf1.probe(bank + 0x3FFFF), bank < kb * 1024) << std::hex << bank;
    }
    // Beyond the DRAM a write goes nowhere and a read gives what unwritten DRAM holds.
    gf1.poke(kb * 1024, 0x77);
    EXPECT_EQ(gf1.peek(kb * 1024), 0x00);
    EXPECT_EQ(gf1.peek(0xFFFFFF), 0x00);
  }
}

TEST(GusCardRegisters, VoiceRegistersReadBackUnderTheirReadNumbers) {
  struct Case {
    uint8_t reg;
    bool wide;
    uint16_t written;
    uint16_t read_back;
  };
  const Case cases[] = {
      {0x00, false, 0x4B, 0x4B},    {0x01, true, 0x1234, 0x1234}, {0x02, true, 0xFFFF, 0x1FFF},
      {0x03, true, 0xFE01, 0xFE01}, {0x04, true, 0x0ABC, 0x0ABC}, {0x05, true, 0x8200, 0x8200},
      {0x06, false, 0x3F, 0x3F},    {0x07, false, 0x10, 0x10},    {0x08, false, 0xE0, 0xE0},
      {0x09, true, 0xABCD, 0xABC0}, {0x0A, true, 0x2345, 0x0345}, {0x0B, true, 0x1FF, 0x1FF},
      {0x0C, false, 0x1F, 0x0F},    {0x0D, false, 0x7B, 0x7B},
  };
  Machine machine;
  Gf1 gf1(machine);  // held in reset: nothing moves
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reg));
    gf1.select(5);
    if (c.wide) {
      gf1.w16(c.reg, c.written);
      EXPECT_EQ(gf1.r16(static_cast<uint8_t>(c.reg + 0x80)), c.read_back);
    } else {
      gf1.w8(c.reg, static_cast<uint8_t>(c.written));
      EXPECT_EQ(gf1.r8(static_cast<uint8_t>(c.reg + 0x80)), c.read_back);
    }
    EXPECT_EQ(machine.gus->voice_register(5, c.reg), c.read_back);
    EXPECT_NE(machine.gus->voice_register(4, c.reg), c.read_back) << "another voice changed";
  }
  // A 16-bit register written a byte at a time takes the word when its high byte comes.
  gf1.select(2);
  gf1.out(0x103, 0x01);
  gf1.out(0x104, 0x78);
  EXPECT_EQ(machine.gus->voice_register(2, 0x01), 0);
  gf1.out(0x105, 0x56);
  EXPECT_EQ(machine.gus->voice_register(2, 0x01), 0x5678);
  gf1.out(0x103, 0x81);
  EXPECT_EQ(gf1.in(0x104), 0x78);
  EXPECT_EQ(gf1.in(0x105), 0x56);
  // Voice numbers wrap at 32.
  gf1.select(34);
  gf1.w16(0x01, 0x0400);
  EXPECT_EQ(machine.gus->voice_register(2, 0x01), 0x0400);
}

TEST(GusCardRegisters, GlobalRegistersPortsAndLatches) {
  Machine machine;
  Gf1 gf1(machine);
  GusCard& card = *machine.gus;
  gf1.w8(0x0E, 0xDF);
  EXPECT_EQ(gf1.r8(0x8E), 0xDF);
  EXPECT_EQ(card.global_register(0x0E), 0xDF);
  gf1.w8(0x41, 0x25);
  EXPECT_EQ(gf1.r8(0x41), 0x25);
  gf1.w8(0x45, 0x0C);
  EXPECT_EQ(card.global_register(0x45), 0x0C);
  gf1.w8(0x49, 0x01);
  EXPECT_EQ(gf1.r8(0x49), 0x01);
  gf1.set_dram_address(0x0ABCDE);
  EXPECT_EQ(gf1.r16(0x43), 0xBCDE);
  EXPECT_EQ(gf1.r8(0x44), 0x0A);
  gf1.w8(0x4C, 0x03);
  EXPECT_EQ(gf1.r8(0x4C), 0x03);
  EXPECT_EQ(card.global_register(0x4C), 0x03);
  // Nothing pending: port 0x006 reads 0, register 0x8F has both "not pending" bits set.
  EXPECT_EQ(gf1.in(0x006), 0x00);
  EXPECT_EQ(gf1.r8(0x8F), 0xE0);

  // Bit 6 of the last mix control write steers the latch data port.
  gf1.out(0x00F, 5);
  gf1.out(0x000, 0x0B);
  gf1.out(0x00B, 0x41);
  gf1.out(0x000, 0x4B);
  gf1.out(0x00B, 0x42);
  gf1.out(0x000, 0x0B);
  EXPECT_EQ(card.dma_latch(), 0x41);
  EXPECT_EQ(card.irq_latch(), 0x42);
  EXPECT_EQ(card.mix_control(), 0x0B);
  // The card answers only its own ports.
  EXPECT_EQ(machine.in8(static_cast<uint16_t>(card.base_port() + 0x200)), 0xFF);
}

TEST(GusCardRegisters, InstalledAtTheConfiguredPortWithTheConfiguredDram) {
  Config config = card_config(512);
  config.gus_port = 0x240;
  Machine machine{config};
  ASSERT_NE(machine.gus, nullptr);
  EXPECT_EQ(machine.gus->base_port(), 0x240);
  // The windows every user attaches: the card's two 16-port windows at base and base + 0x100.
  const auto windows = machine.gus->port_windows();
  EXPECT_EQ(windows[0].first, 0x240);
  EXPECT_EQ(windows[0].last, 0x24F);
  EXPECT_EQ(windows[1].first, 0x340);
  EXPECT_EQ(windows[1].last, 0x34F);
  Gf1 gf1(machine);
  EXPECT_TRUE(gf1.probe(0x40000));
  EXPECT_FALSE(gf1.probe(0x80000));
  EXPECT_EQ(machine.in8(0x220 + 0x107), 0xFF);  // nothing at the default port

  Config without = card_config();
  without.gus_fitted = false;
  Machine bare{without};
  EXPECT_EQ(bare.gus, nullptr);
  EXPECT_EQ(bare.in8(0x220 + 0x105), 0xFF);
}

// --- Voices -------------------------------------------------------------------------------

struct Card {
  Machine machine;
  Gf1 gf1{machine};
  std::vector<int16_t> capture;
  Card() {
    machine.gus->set_capture(&capture);
    gf1.start_chip();
  }
  std::vector<int> play_left(uint8_t voice, int frames, int unit = EIGHT_BIT_UNIT) {
    uint64_t first = gf1.start_voice(voice);
    gf1.run_to_frame(first + static_cast<uint64_t>(frames));
    return left_channel(capture, first, frames, unit);
  }
};

TEST(GusCardVoice, OneFramePerOutputFrameReproducesDram) {
  Card card;
  const int8_t bytes[] = {0, 17, -128, 127, -1, 64, -64, 5};
  for (int i = 0; i < 8; ++i)
    card.gf1.poke(SAMPLES + static_cast<uint32_t>(i), static_cast<uint8_t>(bytes[i]));
  card.gf1.prepare_voice(0, 0x08, SAMPLES, SAMPLES, SAMPLES + 8);
  std::vector<int> played = card.play_left(0, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(played[i], bytes[i % 8]) << i;
  // Pan 0: nothing on the right.
  EXPECT_EQ(card.capture[card.capture.size() - 1], 0);
}

TEST(GusCardVoice, HalfStepInterpolatesHalfway) {
  Card card;
  const int8_t bytes[] = {10, 20, -20, 100, 100};
  for (int i = 0; i < 5; ++i)
    card.gf1.poke(SAMPLES + static_cast<uint32_t>(i), static_cast<uint8_t>(bytes[i]));
  card.gf1.prepare_voice(0, 0x00, SAMPLES, SAMPLES, SAMPLES + 4, 0x0200);
  // Halfway between b0 and b1 is (b0 + b1) × 128, which comes out as (b0 + b1) × 16.
  std::vector<int> played = card.play_left(0, 8, 16);
  EXPECT_EQ(played, (std::vector<int>{20, 30, 40, 0, -40, 80, 200, 200}));
}

TEST(GusCardVoice, FractionInTheStartAddressIsInterpolated) {
  Card card;
  card.gf1.poke(SAMPLES, 0);
  card.gf1.poke(SAMPLES + 1, 64);
  card.gf1.prepare_voice(0, 0x00, SAMPLES, SAMPLES, SAMPLES + 1, 0);
  card.gf1.select(0);
  card.gf1.set_address(0x0A, SAMPLES, 128);  // a quarter of the way to the next frame
  std::vector<int> played = card.play_left(0, 2);
  EXPECT_EQ(played, (std::vector<int>{16, 16}));
}

TEST(GusCardVoice, BoundariesLandOnTheRightFrames) {
  struct Case {
    const char* name;
    uint8_t mode;
    uint16_t frequency;
    uint32_t begin, loop_start, end;  // offsets into the ramp bytes
    std::vector<int> frames;
  };
  const Case cases[] = {
      {"forward loop",
       0x08,
       0x0400,
       5,
       10,
       14,
       {5, 6, 7, 8, 9, 10, 11, 12, 13, 10, 11, 12, 13, 10}},
      {"forward stop holds the end", 0x00, 0x0400, 5, 5, 9, {5, 6, 7, 8, 9, 9, 9, 9}},
      {"backward loop", 0x48, 0x0400, 14, 10, 14, {14, 13, 12, 11, 14, 13, 12, 11, 14}},
      {"backward stop holds the loop start", 0x40, 0x0400, 9, 5, 20, {9, 8, 7, 6, 5, 5, 5}},
      {"bidirectional", 0x18, 0x0400, 10, 10, 13, {10, 11, 12, 13, 12, 11, 10, 11, 12, 13, 12}},
      {"bidirectional starting backward",
       0x58,
       0x0400,
       12,
       10,
       13,
       {12, 11, 10, 11, 12, 13, 12, 11, 10}},
      {"two frames a step wrap past the end",
       0x08,
       0x0800,
       10,
       10,
       17,
       {10, 12, 14, 16, 11, 13, 15, 10, 12}},
      {"two frames a step reflect", 0x18, 0x0800, 10, 10, 15, {10, 12, 14, 14, 12, 10, 12, 14, 14}},
      {"begin before the loop plays into it", 0x08, 0x0400, 0, 3, 5, {0, 1, 2, 3, 4, 3, 4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Card card;
    write_ramp_bytes(card.gf1, 32);
    card.gf1.prepare_voice(3, c.mode, SAMPLES + c.begin, SAMPLES + c.loop_start, SAMPLES + c.end,
                           c.frequency);
    EXPECT_EQ(card.play_left(3, static_cast<int>(c.frames.size())), c.frames);
  }
}

TEST(GusCardVoice, NonLoopingVoiceStopsAtItsEnd) {
  Card card;
  write_ramp_bytes(card.gf1, 32);
  card.gf1.prepare_voice(1, 0x00, SAMPLES, SAMPLES, SAMPLES + 6);
  uint64_t first = card.gf1.start_voice(1);
  card.gf1.run_to_frame(first + 5);
  EXPECT_EQ(card.machine.gus->voice_register(1, 0x00) & 0x01, 0);
  card.gf1.run_to_frame(first + 6);  // the sixth step reaches the end
  EXPECT_EQ(card.machine.gus->voice_register(1, 0x00) & 0x03, 0x01);
  card.gf1.select(1);
  EXPECT_EQ(card.gf1.r8(0x80) & 0x01, 0x01);
  EXPECT_EQ(card.gf1.position(), SAMPLES + 6);
  uint64_t now = card.machine.gus->frames_rendered();
  card.gf1.run_to_frame(now + 50);
  EXPECT_EQ(card.gf1.position(), SAMPLES + 6);  // a stopped voice stays where it stopped
  // and goes on sounding the frame there, as the chip does (hence the driver's zeroed tail).
  EXPECT_EQ(card.capture[2 * (now + 49)], 6 * EIGHT_BIT_UNIT);
}

// Rollover (bit 2 of the ramp control) overrides the voice control's stop and loop: at its
// boundary the address goes on through memory in the direction it had, and the voice keeps
// running. The bytes past the sample show where it went.
TEST(GusCardVoice, RolloverRunsOnThroughMemoryInTheSameDirection) {
  struct Case {
    const char* name;
    uint8_t mode;
    uint32_t begin, loop_start, end;  // offsets into the ramp bytes
    std::vector<int> frames;
  };
  const Case cases[] = {
      {"forward past the end", 0x00, 5, 5, 9, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"forward loop not taken", 0x08, 5, 5, 9, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"bidirectional loop, no turn", 0x18, 10, 10, 13, {10, 11, 12, 13, 14, 15, 16, 17}},
      {"backward past the loop start", 0x40, 12, 8, 20, {12, 11, 10, 9, 8, 7, 6, 5, 4}},
      {"backward loop not taken", 0x48, 12, 8, 20, {12, 11, 10, 9, 8, 7, 6, 5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Card card;
    write_ramp_bytes(card.gf1, 32);
    card.gf1.prepare_voice(3, c.mode, SAMPLES + c.begin, SAMPLES + c.loop_start, SAMPLES + c.end);
    card.gf1.w8(0x0D, 0x07);  // rollover, the ramp stopped
    EXPECT_EQ(card.play_left(3, static_cast<int>(c.frames.size())), c.frames);
    EXPECT_EQ(card.machine.gus->voice_register(3, 0x00) & 0x43, c.mode & 0x40);  // running
  }
}

// The boundary is met where the address crosses it: the interrupt comes once there, and
// again only after the address has gone round the whole of memory (20 bits), wrapping from
// the top to address 0.
TEST(GusCardVoice, RolloverRaisesTheInterruptAtEachCrossingAndWrapsRoundMemory) {
  Card card;
  card.gf1.poke(0xFFFFE, 50);
  card.gf1.poke(0xFFFFF, 60);
  card.gf1.poke(0x00000, 70);
  card.gf1.poke(0x00001, 80);
  card.gf1.prepare_voice(2, 0x20, 0xFFFFE, 0xFFFFE, 0xFFFFF);  // IRQ enable, no loop
  card.gf1.w8(0x0D, 0x07);
  std::vector<int> played = card.play_left(2, 4);
  EXPECT_EQ(played, (std::vector<int>{50, 60, 70, 80}));
  card.gf1.select(2);
  EXPECT_EQ(card.gf1.position(), 2u);
  EXPECT_EQ(card.machine.gus->voice_register(2, 0x00), 0xA0);  // pending, still running
  EXPECT_EQ(card.gf1.r8(0x8F), 0x20 | 0x40 | 2);
  // At the highest pitch, 32767/512 frames a step, a round of 2^29 takes 16384.5 steps.
  card.gf1.w16(0x01, 0xFFFE);
  uint64_t now = card.machine.gus->frames_rendered();
  card.gf1.run_to_frame(now + 16000);
  EXPECT_EQ(card.machine.gus->voice_register(2, 0x00) & 0x80, 0);
  card.gf1.run_to_frame(now + 16400);
  EXPECT_EQ(card.machine.gus->voice_register(2, 0x00), 0xA0);
}

TEST(GusCardVoice, LivePositionAndDirectionReadBack) {
  Card card;
  write_ramp_bytes(card.gf1, 32);
  card.gf1.prepare_voice(0, 0x18, SAMPLES + 2, SAMPLES + 2, SAMPLES + 6);
  uint64_t first = card.gf1.start_voice(0);
  card.gf1.run_to_frame(first + 3);
  EXPECT_EQ(card.machine.gus->voice_register(0, 0x0B) >> 9, (SAMPLES + 5) & 0x7F);
  card.gf1.run_to_frame(first + 4);  // reached the end: now going backwards
  EXPECT_EQ(card.machine.gus->voice_register(0, 0x00), 0x58);
  card.gf1.run_to_frame(first + 8);  // back at the loop start: forwards again
  EXPECT_EQ(card.machine.gus->voice_register(0, 0x00), 0x18);
}

TEST(GusCardVoice, SixteenBitWordsWithinTheirBank) {
  Card card;
  // Bank 1: words at 0x40000 + 2i; the voice counts words, W = 0x40000 | i.
  for (int i = 0; i < 4; ++i)
    card.gf1.poke16(0x40000 + 2u * static_cast<uint32_t>(i), static_cast<int16_t>(800 * i - 1600));
  // The last two words of bank 1, and a word at bank 2's start that must not be reached.
  card.gf1.poke16(0x7FFFC, 4000);
  card.gf1.poke16(0x7FFFE, 8000);
  card.gf1.poke16(0x80000, 16000);
  EXPECT_EQ(card.machine.gus->dram()[0x7FFFC], 4000 & 0xFF);  // least significant byte first

  // A 16-bit frame s comes out as s / 8 at volume 0xF00, pan 0.
  card.gf1.prepare_voice(0, 0x04, 0x40000, 0x40000, 0x40003);
  EXPECT_EQ(card.play_left(0, 4, 1), (std::vector<int>{-200, -100, 0, 100}));

  card.gf1.select(0);
  card.gf1.w16(0x09, 0);  // voice 0 has stopped at its end but still sounds its last frame
  // Across the bank's last word the next word is the bank's first (0x40000), at word
  // addresses 0x5FFFE, 0x5FFFF, 0x60000.
  card.gf1.prepare_voice(1, 0x04, 0x5FFFE, 0x5FFFE, 0x60001, 0x0200);
  EXPECT_EQ(card.play_left(1, 6, 1), (std::vector<int>{500, 750, 1000, 400, -200, -150}));
}

// --- Volume, ramps, pan, mix --------------------------------------------------------------

// The left output of a constant 16-bit frame 0x4000 at pan 0 and 12-bit volume V =
// E × 256 + M: 2^14 × 2^(E-15) × (256 + M) / 512 / 4, rounded half up.
int expected_level(int volume) {
  if (volume == 0) return 0;
  double exact = 16384.0 * std::ldexp(1.0, (volume >> 8) - 15) * (256 + (volume & 0xFF)) / 512 / 4;
  return static_cast<int>(std::floor(exact + 0.5));
}

TEST(GusCardRamp, FullRampAtTheFastestRateTakesTheFramesItsStepImplies) {
  Card card;
  GusCard& gus = *card.machine.gus;
  // Voice 0 holds a constant frame, so its output shows the volume frame by frame.
  card.gf1.poke16(SAMPLES, 0x4000);
  card.gf1.poke16(SAMPLES + 2, 0x4000);
  card.gf1.prepare_voice(0, 0x04, SAMPLES >> 1, SAMPLES >> 1, (SAMPLES >> 1) + 1, 0, 0x40, 0);
  card.gf1.start_voice(0);
  card.gf1.w8(0x06, 0x3F);
  card.gf1.w8(0x07, 0x04);
  card.gf1.w8(0x08, 0xFC);
  card.gf1.w8(0x0D, 0x00);
  uint64_t first = gus.frames_rendered();
  // 3968 volume units at 63 a frame: 62 steps stay below the top, the 63rd reaches it.
  for (int k = 1; k <= 62; ++k) {
    card.gf1.run_to_frame(first + static_cast<uint64_t>(k));
    ASSERT_EQ(gus.voice_register(0, 0x09) >> 4, 0x40 + 63 * k) << k;
    ASSERT_EQ(gus.voice_register(0, 0x0D) & 0x01, 0) << k;
  }
  card.gf1.run_to_frame(first + 63);
  EXPECT_EQ(gus.voice_register(0, 0x09) >> 4, 0xFC0);
  EXPECT_EQ(gus.voice_register(0, 0x0D) & 0x01, 0x01);
  // Each frame sounds the volume it had before that frame's step.
  for (int k = 0; k < 63; ++k) {
    ASSERT_EQ(card.capture[2 * (first + static_cast<uint64_t>(k))], expected_level(0x40 + 63 * k))
        << k;
  }
  card.gf1.run_to_frame(first + 100);
  EXPECT_EQ(card.gf1.r16(0x89), 0xFC0 << 4);
  EXPECT_EQ(card.gf1.r8(0x8D) & 0x03, 0x01);
}

TEST(GusCardRamp, RatesDirectionsAndBoundaries) {
  struct Case {
    const char* name;
    uint8_t rate, start, end, control;
    uint16_t volume;  // 12-bit, before the ramp
    int frames;
    uint16_t expected_volume;
    uint8_t expected_control;
  };
  const Case cases[] = {
      {"down to the ramp start", 0x3F, 0x04, 0x80, 0x40, 0x800, 32, 0x040, 0x41},
      {"one frame short of the bottom", 0x3F, 0x04, 0x80, 0x40, 0x800, 31, 0x800 - 31 * 63, 0x40},
      {"every 8 frames, not yet", 0x41, 0x00, 0xFF, 0x00, 0x100, 7, 0x100, 0x00},
      {"every 8 frames", 0x45, 0x00, 0xFF, 0x00, 0x100, 16, 0x10A, 0x00},
      {"every 64 frames", 0x82, 0x00, 0xFF, 0x00, 0x100, 128, 0x104, 0x00},
      {"every 512 frames", 0xC3, 0x00, 0xFF, 0x00, 0x100, 1024, 0x106, 0x00},
      {"loop jumps back to the bottom", 0x3F, 0x04, 0x10, 0x08, 0x040, 4, 0x040, 0x08},
      {"bidirectional turns at the top", 0x3F, 0x04, 0x10, 0x18, 0x040, 5, 0x100 - 63, 0x58},
      {"landing exactly on the top stops there", 0x20, 0x04, 0x10, 0x00, 0x040, 6, 0x100, 0x01},
      {"step 0 never moves", 0x00, 0x04, 0x10, 0x00, 0x050, 50, 0x050, 0x00},
      {"stopped ramp stays", 0x3F, 0x04, 0xFC, 0x03, 0x050, 50, 0x050, 0x03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Card card;
    card.gf1.select(7);
    card.gf1.w16(0x09, static_cast<uint16_t>(c.volume << 4));
    card.gf1.w8(0x06, c.rate);
    card.gf1.w8(0x07, c.start);
    card.gf1.w8(0x08, c.end);
    card.gf1.w8(0x0D, c.control);
    uint64_t first = card.machine.gus->frames_rendered();
    card.gf1.run_to_frame(first + static_cast<uint64_t>(c.frames));
    EXPECT_EQ(card.machine.gus->voice_register(7, 0x09) >> 4, c.expected_volume);
    EXPECT_EQ(card.machine.gus->voice_register(7, 0x0D), c.expected_control);
  }
}

// Voice 0 holding one constant frame (it does not move): its output on both sides.
struct Level {
  int left, right;
};
Level steady_level(Card& card, int16_t sample, uint16_t volume, uint8_t pan, int voices = 1) {
  for (int i = 0; i < 2; ++i) card.gf1.poke16(SAMPLES + 2u * static_cast<uint32_t>(i), sample);
  uint64_t first = 0;
  for (uint8_t v = 0; v < voices; ++v) {
    card.gf1.prepare_voice(v, 0x04, SAMPLES >> 1, SAMPLES >> 1, (SAMPLES >> 1) + 1, 0, volume, pan);
  }
  for (uint8_t v = 0; v < voices; ++v) first = card.gf1.start_voice(v);
  card.gf1.run_to_frame(first + 1);
  return Level{card.capture[2 * first], card.capture[2 * first + 1]};
}

TEST(GusCardVolume, EachExponentStepDoublesTheAmplitude) {
  Card card;
  // 0x7F00 × 2^(E-15) / 2 / 4 = 127 × 2^(E-10): exact from E = 10 up.
  for (int e = 10; e <= 15; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(steady_level(card, 0x7F00, static_cast<uint16_t>(e * 256), 0).left, 127 << (e - 10));
  }
  // The mantissa adds linearly within the octave: M = 128 is half as much again.
  for (int e = 11; e <= 15; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(steady_level(card, 0x7F00, static_cast<uint16_t>(e * 256 + 128), 0).left,
              127 * 3 << (e - 11));
  }
  EXPECT_EQ(steady_level(card, 0x7F00, 0, 0).left, 0);  // volume 0 is silence
}

TEST(GusCardVolume, CurveAgreesWithTheDriversLinearTable) {
  Card card;
  // The driver's table: linear amplitude i (of 511) to (7 + e) × 256 + m, e the position of
  // i's top bit and m the next 8 bits.
  for (int i : {1, 3, 7, 30, 64, 100, 200, 256, 300, 384, 448, 511}) {
    SCOPED_TRACE(i);
    int e = 0;
    while ((i >> (e + 1)) != 0) ++e;
    int m = ((i - (1 << e)) << 8) >> e;
    uint16_t volume = static_cast<uint16_t>((7 + e) * 256 + m);
    double expected = 32767.0 / 4 * i / 512;
    EXPECT_NEAR(steady_level(card, 32767, volume, 0).left, expected, expected * 0.01 + 1);
  }
}

TEST(GusCardPan, EqualPowerOneSidedAtTheEnds) {
  Card card;
  std::vector<Level> levels;
  for (uint8_t pan = 0; pan < 16; ++pan) levels.push_back(steady_level(card, 0x4000, 0xF00, pan));
  const double full = 0x4000 / 2.0 / 4;  // 2048
  EXPECT_EQ(levels[0].left, 2048);
  EXPECT_EQ(levels[0].right, 0);
  EXPECT_EQ(levels[15].left, 0);
  EXPECT_EQ(levels[15].right, 2048);
  // 7 and 8 straddle the centre, mirror images of each other.
  EXPECT_EQ(levels[7].left, levels[8].right);
  EXPECT_EQ(levels[7].right, levels[8].left);
  EXPECT_NEAR(levels[7].left, levels[7].right, full * 0.1);
  for (int pan = 0; pan < 16; ++pan) {
    SCOPED_TRACE(pan);
    double power = std::pow(levels[pan].left, 2) + std::pow(levels[pan].right, 2);
    EXPECT_NEAR(power / (full * full), 1.0, 0.005);
    if (pan > 0) {
      EXPECT_LT(levels[pan].left, levels[pan - 1].left);
    }
  }
}

TEST(GusCardMix, FourFullScaleVoicesFitAndMoreClipWithoutWrapping) {
  struct Case {
    int16_t sample;
    int voices;
    int expected;
  };
  // One full-scale voice at full volume, hard left: 32767 × 511/512 / 4 = 8176.
  const Case cases[] = {{32767, 1, 8176},   {32767, 4, 32703},   {32767, 5, 32767},
                        {32767, 32, 32767}, {-32768, 4, -32704}, {-32768, 6, -32768}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voices);
    Card card;
    card.gf1.start_chip(32);
    EXPECT_EQ(steady_level(card, c.sample, 0xFFF, 0, c.voices).left, c.expected);
  }
}

// --- Output and timing --------------------------------------------------------------------

TEST(GusCardOutput, HeardOnlyWhileRunningWithTheDacAndTheOutputOn) {
  struct Case {
    const char* name;
    uint8_t reset, mix;
    bool heard, moves;
  };
  const Case cases[] = {
      {"running, DAC on, output on", 0x03, 0x08, true, true},
      {"output disabled in the mix control", 0x03, 0x0A, false, true},
      {"DAC off", 0x01, 0x08, false, true},
      {"held in reset", 0x00, 0x08, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Card card;
    write_ramp_bytes(card.gf1, 64);
    card.gf1.prepare_voice(0, 0x08, SAMPLES + 1, SAMPLES + 1, SAMPLES + 60);
    card.gf1.start_voice(0);
    card.gf1.w8(0x4C, c.reset);
    card.gf1.out(0x000, c.mix);
    uint64_t first = card.machine.gus->frames_rendered();
    uint32_t before = card.machine.gus->voice_register(0, 0x0B);
    card.gf1.run_to_frame(first + 20);
    std::vector<int> left = left_channel(card.capture, first, 20);
    bool heard = false;
    for (int value : left) heard |= value != 0;
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(card.machine.gus->voice_register(0, 0x0B) != before, c.moves);
    EXPECT_EQ(card.machine.gus->frames_rendered(), first + 20);  // time goes on regardless
  }
}

TEST(GusCardOutput, RateFollowsTheActiveVoices) {
  struct Case {
    uint8_t value;
    int voices;
    double rate;
  };
  const Case cases[] = {{0xCD, 14, 44100},
                        {0xC0, 14, 44100},
                        {0xD3, 20, 30870},
                        {0xDF, 32, 19293.75},
                        {0xFF, 32, 19293.75}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voices);
    Machine machine;
    Gf1 gf1(machine);
    gf1.w8(0x0E, c.value);
    EXPECT_EQ(machine.gus->active_voices(), c.voices);
    EXPECT_EQ(machine.gus->output_rate(), c.rate);
    // A second of virtual time from the write holds 617400 / N frames, rounded down.
    machine.gus->render_to_now();
    uint64_t before = machine.gus->frames_rendered();
    machine.run_for(PIT_INPUT_HZ);
    machine.gus->render_to_now();
    uint64_t frames = machine.gus->frames_rendered() - before;
    EXPECT_EQ(frames, 617400u / static_cast<uint32_t>(c.voices));
  }
}

TEST(GusCardOutput, FrameKHappensAtTheCeilingOfItsTick) {
  // 14 voices from tick 0: frame k at ceil(k × 1193181 / 44100), 27.06 ticks apart.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {1, 1}, {27, 1}, {28, 2}, {54, 2}, {55, 3}, {1193180, 44100}, {1193181, 44101}};
  for (auto [tick, frames] : cases) {
    SCOPED_TRACE(tick);
    Machine machine;
    machine.run_for(tick);
    ASSERT_EQ(machine.now(), tick);
    machine.gus->render_to_now();
    EXPECT_EQ(machine.gus->frames_rendered(), frames);
  }
}

TEST(GusCardOutput, RegisterChangeLandsOnTheFrameAfterItsTick) {
  Card card;
  card.gf1.poke(SAMPLES, 40);
  card.gf1.poke(SAMPLES + 1, 40);
  card.gf1.prepare_voice(0, 0x00, SAMPLES, SAMPLES, SAMPLES + 1, 0);
  card.gf1.start_voice(0);
  card.machine.run_for(1000);
  card.gf1.select(0);
  card.gf1.w8(0x0C, 15);  // hard right, written at the tick now() reports
  uint64_t tick = card.machine.now();
  uint64_t changed = tick * 44100 / PIT_INPUT_HZ + 1;  // frames at or before the tick
  card.gf1.run_to_frame(changed + 2);
  EXPECT_EQ(card.capture[2 * (changed - 1)], 40 * EIGHT_BIT_UNIT);
  EXPECT_EQ(card.capture[2 * changed], 0);
  EXPECT_EQ(card.capture[2 * changed + 1], 40 * EIGHT_BIT_UNIT);
}

// A busy piece of port traffic: 32 voices, 8- and 16-bit, loops, ramps and pans.
std::vector<int16_t> scripted_render() {
  Card card;
  card.gf1.start_chip(32);
  for (uint32_t i = 0; i < 4096; ++i)
    card.gf1.poke(SAMPLES + i, static_cast<uint8_t>((i * 37) ^ (i >> 3)));
  for (uint8_t v = 0; v < 32; ++v) {
    uint8_t mode = static_cast<uint8_t>((v & 1 ? 0x08 : 0x18) | (v & 2 ? 0x04 : 0));
    uint32_t begin = SAMPLES + 64u * v;
    uint32_t start = mode & 0x04 ? (SAMPLES >> 1) + 32u * v : begin;
    card.gf1.prepare_voice(v, mode, start, start + 3, start + 200 + v,
                           static_cast<uint16_t>(0x0100 + 97 * v),
                           static_cast<uint16_t>(0x800 + 60 * v), static_cast<uint8_t>(v & 15));
    card.gf1.w8(0x06, static_cast<uint8_t>(0x41 + v));
    card.gf1.w8(0x07, 0x20);
    card.gf1.w8(0x08, 0xF0);
    card.gf1.w8(0x0D, v & 4 ? 0x18 : 0x48);
    card.gf1.start_voice(v);
  }
  card.machine.run_for(PIT_INPUT_HZ / 4);
  card.gf1.select(3);
  card.gf1.w16(0x01, 0x0777);
  card.machine.run_for(PIT_INPUT_HZ / 4);
  card.machine.gus->render_to_now();
  return card.capture;
}

TEST(GusCardOutput, SamePortTrafficGivesBitIdenticalAudio) {
  std::vector<int16_t> first = scripted_render();
  std::vector<int16_t> second = scripted_render();
  ASSERT_GT(first.size(), 2u * 9000);
  EXPECT_EQ(first, second);
  int nonzero = 0;
  for (int16_t s : first) nonzero += s != 0;
  EXPECT_GT(nonzero, static_cast<int>(first.size()) / 2);
}

TEST(GusCardOutput, VoiceInterruptIsFlaggedAndTakenByTheSourceRead) {
  Card card;
  write_ramp_bytes(card.gf1, 16);
  card.gf1.prepare_voice(9, 0x20, SAMPLES, SAMPLES, SAMPLES + 3);  // IRQ enable, no loop
  uint64_t first = card.gf1.start_voice(9);
  card.gf1.run_to_frame(first + 4);
  EXPECT_EQ(card.machine.gus->voice_register(9, 0x00), 0xA1);
  EXPECT_EQ(card.gf1.in(0x006) & 0x20, 0x20);
  EXPECT_EQ(card.gf1.r8(0x8F), 0x20 | 0x40 | 9);  // voice 9, wave (bit 7 clear)
  EXPECT_EQ(card.gf1.r8(0x8F), 0xE0);
  EXPECT_EQ(card.gf1.in(0x006), 0x00);
}

// --- Sinks ----------------------------------------------------------------------------------

class RecordingSink : public AudioSink {
 public:
  explicit RecordingSink(std::vector<int16_t>& frames, bool* closed,
                         std::vector<double>* rates = nullptr)
      : frames_(frames), closed_(closed), rates_(rates) {}
  void set_rate(double hz) override {
    // Each rate with the frames written before it came.
    if (rates_) rates_->insert(rates_->end(), {hz, static_cast<double>(frames_.size() / 2)});
  }
  void write(const int16_t* frames, size_t count) override {
    frames_.insert(frames_.end(), frames, frames + 2 * count);
  }
  void close() override { *closed_ = true; }

 private:
  std::vector<int16_t>& frames_;
  bool* closed_;
  std::vector<double>* rates_;
};

constexpr double PI = 3.14159265358979323846;

// A looping tone on voice 0: a 32-frame sine period, played one frame per frame.
void play_tone(Gf1& gf1, int voices) {
  gf1.start_chip(voices);
  for (int i = 0; i < 32; ++i) {
    gf1.poke(SAMPLES + static_cast<uint32_t>(i),
             static_cast<uint8_t>(static_cast<int8_t>(std::lround(100 * std::sin(i * PI / 16)))));
  }
  gf1.prepare_voice(0, 0x08, SAMPLES, SAMPLES, SAMPLES + 32, 0x0400, 0xFFF, 7);
  gf1.start_voice(0);
}

// The sink hears the card's frames as they are, each stretch after the rate it comes at:
// converting them is the host's part.
TEST(GusCardSink, TheSinkIsToldTheCardsRateBeforeItsFrames) {
  Config config = card_config();
  config.gus_fitted = false;
  Machine machine{config};
  std::vector<int16_t> out;
  bool closed = false;
  std::vector<double> rates;
  std::vector<int16_t> capture;
  {
    GusCard card(machine, 0x220, 1024, std::make_unique<RecordingSink>(out, &closed, &rates));
    machine.attach(&card, card.port_windows());
    card.set_capture(&capture);
    Gf1 gf1(machine, card);
    machine.run_for(PIT_INPUT_HZ / 10);
    play_tone(gf1, 32);
    machine.run_for(PIT_INPUT_HZ / 2);
    card.shutdown();
    EXPECT_TRUE(closed);
    EXPECT_EQ(card.output_rate(), 19293.75);
  }
  // 14 voices from power-up, then 32 from the frame at which 0x0E was written.
  ASSERT_EQ(rates.size(), 4u);
  EXPECT_EQ(rates[0], 44100.0);
  EXPECT_EQ(rates[1], 0.0);
  EXPECT_EQ(rates[2], 617400.0 / 32);
  EXPECT_NEAR(rates[3], 4410, 2);  // a tenth of a second at 44100 Hz
  EXPECT_EQ(out, capture);
}

TEST(GusCardSink, SlicesGoToTheSinkWhenTheirLastFrameIsDue) {
  Config config = card_config();
  config.gus_fitted = false;
  Machine machine{config};
  std::vector<int16_t> out;
  bool closed = false;
  std::vector<int16_t> capture;
  GusCard card(machine, 0x220, 1024, std::make_unique<RecordingSink>(out, &closed));
  machine.attach(&card, card.port_windows());
  card.set_capture(&capture);
  // Frame 1023, the slice's last, is due at ceil(1023 × 1193181 / 44100) = 27679.
  EXPECT_EQ(card.next_event(), 27679u);
  machine.run_for(27678);
  card.render_to_now();
  EXPECT_EQ(card.frames_rendered(), 1023u);
  EXPECT_TRUE(out.empty());
  machine.run_for(1);
  EXPECT_EQ(out.size(), 2u * 1024);
  EXPECT_EQ(out, capture);  // at 44100 Hz the sink gets the card's frames unchanged
  EXPECT_EQ(card.next_event(), (2047u * 1193181 + 44099) / 44100);
  card.shutdown();
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tavrel::machine
