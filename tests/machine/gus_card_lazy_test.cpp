// The card renders each voice only when that voice's registers are reached, or everything
// when something all voices share is, and mixes long runs in vector registers where the host
// has them. These tests play the same busy port traffic twice: once as it comes, once with
// the whole card brought up to date after every single access and plain integer mixing.
// Every frame, every value read back and every register must come out the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "machine/gus_card.h"
#include "machine/machine.h"

namespace tavrel::machine {
namespace {

constexpr uint16_t BASE = 0x220;

// A small deterministic generator, so that both runs see the same traffic.
struct Lcg {
  uint32_t state;
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

struct Run {
  std::vector<int16_t> capture;
  std::vector<uint32_t> reads;
  std::vector<uint16_t> registers;
  uint64_t frames = 0;
  bool units_present = true;
};

class Traffic {
 public:
  Traffic(Machine& machine, bool eager) : m_(machine), eager_(eager) {}

  void out8(uint16_t offset, uint8_t value) {
    m_.out8(static_cast<uint16_t>(BASE + offset), value);
    settle();
  }
  void out16(uint16_t offset, uint16_t value) {
    m_.out16(static_cast<uint16_t>(BASE + offset), value);
    settle();
  }
  uint8_t in8(uint16_t offset) {
    uint8_t value = m_.in8(static_cast<uint16_t>(BASE + offset));
    settle();
    return value;
  }
  uint16_t in16(uint16_t offset) {
    uint16_t value = m_.in16(static_cast<uint16_t>(BASE + offset));
    settle();
    return value;
  }
  void w8(uint8_t reg, uint8_t value) {
    out8(0x103, reg);
    out8(0x105, value);
  }
  void w16(uint8_t reg, uint16_t value) {
    out8(0x103, reg);
    out16(0x104, value);
  }
  uint16_t r16(uint8_t reg) {
    out8(0x103, reg);
    return in16(0x104);
  }
  uint8_t r8(uint8_t reg) {
    out8(0x103, reg);
    return in8(0x105);
  }
  void poke(uint32_t address, uint8_t value) {
    w16(0x43, static_cast<uint16_t>(address));
    w8(0x44, static_cast<uint8_t>(address >> 16));
    out8(0x107, value);
  }
  void address(uint8_t high_reg, uint32_t address, uint32_t fraction) {
    w16(high_reg, static_cast<uint16_t>((address >> 7) & 0x1FFF));
    w16(static_cast<uint8_t>(high_reg + 1),
        static_cast<uint16_t>(((address & 0x7F) << 9) | (fraction & 0x1FF)));
  }
  void wait(uint64_t ticks) {
    m_.run_for(ticks);
    settle();
  }

 private:
  void settle() {
    if (eager_) m_.gus->render_to_now();
  }
  Machine& m_;
  bool eager_;
};

constexpr uint32_t SAMPLES = 0x1000;

// The host's vector units each lazy run is tried with, widest first.
constexpr MixUnits VECTOR_UNITS[] = {MixUnits::AVX512, MixUnits::AVX2};

const char* name(MixUnits units) {
  return units == MixUnits::AVX512 ? "AVX-512" : units == MixUnits::AVX2 ? "AVX2" : "plain";
}

// A machine whose card mixes with the host's vector units up to `units`, or with plain
// integer code.
struct CardMachine {
  explicit CardMachine(MixUnits units) : machine(config()) {
    GusCardOptions options;
    options.widest_units = units;
    fit_gus_card(machine, std::make_unique<GusCard>(machine, BASE, 1024, nullptr, options));
  }
  // The host has the units asked for; where it does not, it says so on the way.
  bool has(MixUnits units) const {
    if (machine.gus->mix_units() == units) return true;
    std::printf("the host has no %s: not tried\n", name(units));
    return false;
  }
  static Config config() {
    Config c;
    c.gus_fitted = false;
    return c;
  }
  Machine machine;
};

// Eager: frame by frame, with plain integer code, so that the vector mixing never comes
// into it. Lazy: mixing with `units`.
Run play(bool eager, uint32_t seed, int voices, MixUnits units = MixUnits::PLAIN) {
  CardMachine card_machine(eager ? MixUnits::PLAIN : units);
  Machine& machine = card_machine.machine;
  Run run;
  run.units_present = card_machine.has(eager ? MixUnits::PLAIN : units);
  machine.gus->set_capture(&run.capture);
  Traffic t(machine, eager);
  Lcg rng{seed};
  t.w8(0x4C, 0);
  t.w8(0x4C, 1);
  t.w8(0x0E, static_cast<uint8_t>((voices - 1) | 0xC0));
  t.out8(0x000, 0x08);
  t.w8(0x4C, 3);
  for (uint32_t i = 0; i < 3000; ++i) t.poke(SAMPLES + i, static_cast<uint8_t>(rng.next()));
  for (int step = 0; step < 20000; ++step) {
    const uint8_t v = static_cast<uint8_t>(rng.below(static_cast<uint32_t>(voices) + 2));
    t.out8(0x102, v);  // now and then a voice beyond the active ones
    switch (rng.below(16)) {
      case 0: {
        // A fresh start somewhere in the data: 8- or 16-bit, looping one way or both, or not.
        uint32_t begin = SAMPLES + rng.below(2000);
        // Looping one way or both or not, 16-bit now and then, backwards now and then, and
        // an interrupt at the boundary half the time.
        uint8_t mode = static_cast<uint8_t>(rng.below(8) << 3 | (rng.below(3) == 0 ? 0x04 : 0) |
                                            (rng.below(4) == 0 ? 0x40 : 0));
        if (mode & 0x04) begin = (begin >> 1) & ~1u;
        t.address(0x0A, begin, rng.below(512));
        t.address(0x02, begin + rng.below(40), rng.below(512));
        t.address(0x04, begin + 40 + rng.below(600), rng.below(512));
        t.w8(0x00, mode);
        break;
      }
      case 1:
      case 2:
        t.w16(0x01, static_cast<uint16_t>(rng.below(0x10000)));
        break;
      case 3:
      case 4:
        t.w16(0x09, static_cast<uint16_t>(rng.below(4096) << 4));
        break;
      case 5:
        t.w8(0x0C, static_cast<uint8_t>(rng.below(16)));
        break;
      case 6:
        // A ramp: every frame, every 8, 64 or 512 frames, any step, any direction and loop;
        // now and then up from silence, and now and then with the voice rolling over.
        if (rng.below(4) == 0) t.w16(0x09, 0);
        t.w8(0x06, static_cast<uint8_t>(rng.below(256)));
        t.w8(0x07, static_cast<uint8_t>(rng.below(256)));
        t.w8(0x08, static_cast<uint8_t>(rng.below(256)));
        t.w8(0x0D, static_cast<uint8_t>(rng.below(128) & (rng.below(8) == 0 ? 0x7F : 0x7B)));
        break;
      case 7:
        t.w8(0x00, static_cast<uint8_t>(t.r8(0x80) | 0x03));  // stop
        break;
      case 8:
        run.reads.push_back(t.r16(0x8A));
        run.reads.push_back(t.r16(0x8B));
        run.reads.push_back(t.r16(0x89));
        break;
      case 9:
        run.reads.push_back(t.r8(0x80));
        run.reads.push_back(t.r8(0x8D));
        run.reads.push_back(t.in8(0x006));
        break;
      case 10:
        run.reads.push_back(t.r8(0x8F));  // takes the lowest pending interrupt
        break;
      case 11:
        t.poke(SAMPLES + rng.below(3000), static_cast<uint8_t>(rng.next()));
        break;
      case 12:
        t.wait(rng.below(3000));
        break;
      case 13:
        // The output on or off now and then; the chip held in reset, or running with its DAC
        // off, for a while now and then, the traffic going on.
        if (rng.below(8) == 0) t.out8(0x000, rng.below(2) ? 0x08 : 0x0A);
        if (rng.below(4) == 0) {
          static constexpr uint8_t RESETS[] = {0, 1, 3, 3};  // held, running silent, running
          t.w8(0x4C, RESETS[rng.below(4)]);
        }
        break;
      case 14:
        if (rng.below(32) == 0) t.w8(0x0E, static_cast<uint8_t>(13 + rng.below(19)) | 0xC0);
        break;
      default:
        t.w8(0x0D, static_cast<uint8_t>(t.r8(0x8D) & ~0x03));  // the ramp runs on
        break;
    }
  }
  t.wait(20000);
  machine.gus->render_to_now();
  run.frames = machine.gus->frames_rendered();
  for (int v = 0; v < 32; ++v) {
    for (uint8_t reg = 0; reg <= 0x0D; ++reg)
      run.registers.push_back(machine.gus->voice_register(v, reg));
  }
  return run;
}

void expect_same(const Run& lazy, const Run& eager) {
  ASSERT_GT(lazy.frames, 20000u);
  EXPECT_EQ(lazy.frames, eager.frames);
  EXPECT_EQ(lazy.reads, eager.reads);
  EXPECT_EQ(lazy.registers, eager.registers);
  ASSERT_EQ(lazy.capture.size(), eager.capture.size());
  size_t differ = 0;
  while (differ < lazy.capture.size() && lazy.capture[differ] == eager.capture[differ]) ++differ;
  EXPECT_EQ(differ, lazy.capture.size()) << "first difference at frame " << differ / 2;
  // The traffic was heard: the comparison is not one of two silences.
  size_t loud = 0;
  for (int16_t s : lazy.capture) loud += s != 0;
  EXPECT_GT(loud, lazy.capture.size() / 16);
}

void expect_same(uint32_t seed, int voices) {
  Run eager = play(true, seed, voices);
  for (MixUnits units : VECTOR_UNITS) {
    SCOPED_TRACE(name(units));
    Run lazy = play(false, seed, voices, units);
    if (lazy.units_present) expect_same(lazy, eager);
  }
}

TEST(GusCardLazyRendering, FourteenVoicesMatchRenderingEverythingAtEveryAccess) {
  expect_same(1, 14);
}

TEST(GusCardLazyRendering, ThirtyTwoVoicesMatchRenderingEverythingAtEveryAccess) {
  expect_same(2, 32);
}

TEST(GusCardLazyRendering, OtherTrafficMatches) {
  for (uint32_t seed = 3; seed < 7; ++seed) {
    SCOPED_TRACE(seed);
    expect_same(seed, 14 + static_cast<int>(seed) * 3);
  }
}

// An upload as a driver makes it, the low address word and then the byte for every byte,
// (to consecutive addresses, or scattered over them), given to the bus as one row of pairs
// or as the writes one after another, while voice 0
// plays from the bytes being written (or stands at a volume, or is silent) and the output
// is taken or not. The frames, DRAM and the registers must come out the same; the row
// crosses the card's slice events on the way.
struct Upload {
  std::vector<int16_t> capture;
  std::vector<uint8_t> dram;
  std::vector<uint16_t> registers;
  uint64_t frames = 0;
};

// How the upload's addresses lie: one after another, scattered all over, or one after
// another but for two bytes in the middle that trade places.
enum class Addresses { run, scattered, two_swapped };

Upload upload(bool together, bool taken, int voice, Addresses addresses) {
  CardMachine card_machine(MixUnits::AVX512);
  Machine& machine = card_machine.machine;
  Upload run;
  if (taken) machine.gus->set_capture(&run.capture);
  Traffic t(machine, false);
  t.w8(0x4C, 0);
  t.w8(0x4C, 1);
  t.out8(0x000, 0x08);
  t.w8(0x4C, 3);
  Lcg rng{7};
  for (uint32_t i = 0; i < 600; ++i) t.poke(SAMPLES + i, static_cast<uint8_t>(rng.next()));
  t.out8(0x102, 0);
  if (voice > 0) {
    t.address(0x0A, SAMPLES, 0);
    t.address(0x02, SAMPLES, 0);
    t.address(0x04, SAMPLES + 20000, 0);
    t.w16(0x01, voice == 1 ? 0x0700 : 0);  // playing through the upload, or standing
    t.w16(0x09, 0xC000);
    t.w8(0x00, voice == 1 ? 0x08 : 0x03);  // looping, running; or stopped
  }
  t.wait(5000);
  constexpr uint32_t BYTES = 20000;
  std::vector<uint16_t> words(BYTES);
  std::vector<uint8_t> bytes(BYTES);
  for (uint32_t i = 0; i < BYTES; ++i) {
    const uint32_t at = addresses == Addresses::scattered ? (i * 7919) % BYTES : i;
    words[i] = static_cast<uint16_t>(SAMPLES + 300 + at);
    bytes[i] = static_cast<uint8_t>(rng.next());
  }
  if (addresses == Addresses::two_swapped) std::swap(words[BYTES / 2 + 3], words[BYTES / 2 + 4]);
  t.w8(0x44, 0);
  t.out8(0x103, 0x43);
  if (together) {
    machine.write_pairs(BASE + 0x104, words.data(), BASE + 0x107, bytes.data(), BYTES);
  } else {
    for (uint32_t i = 0; i < BYTES; ++i) {
      machine.out16(BASE + 0x104, words[i]);
      machine.out8(BASE + 0x107, bytes[i]);
    }
  }
  t.wait(3000);
  machine.gus->render_to_now();
  run.frames = machine.gus->frames_rendered();
  const uint8_t* dram = machine.gus->dram();
  run.dram.assign(dram + SAMPLES, dram + SAMPLES + 300 + BYTES + 16);
  for (uint8_t reg = 0; reg <= 0x0D; ++reg)
    run.registers.push_back(machine.gus->voice_register(0, reg));
  run.registers.push_back(machine.gus->global_register(0x43));
  return run;
}

TEST(GusCardLazyRendering, UploadsTakenAsOneRowMatchTheWritesOneByOne) {
  for (bool taken : {true, false}) {
    for (int voice : {0, 1, 2}) {  // silent, playing from the upload, standing at a volume
      for (Addresses addresses : {Addresses::run, Addresses::scattered, Addresses::two_swapped}) {
        SCOPED_TRACE(::testing::Message() << "output taken " << taken << ", voice " << voice
                                          << ", addresses " << static_cast<int>(addresses));
        Upload row = upload(true, taken, voice, addresses);
        Upload each = upload(false, taken, voice, addresses);
        EXPECT_EQ(row.frames, each.frames);
        EXPECT_GT(row.frames, 1024u);  // past the first slice's event
        EXPECT_TRUE(row.capture == each.capture);
        EXPECT_TRUE(row.dram == each.dram);
        EXPECT_EQ(row.registers, each.registers);
        if (taken && voice > 0) {
          size_t loud = 0;
          for (int16_t v : row.capture) loud += v != 0;
          EXPECT_GT(loud, row.capture.size() / 4);
        }
      }
    }
  }
}

// Long stretches are mixed down many frames at a time, in each of the host's vector units:
// they must round and clip exactly as the single frames that the other card tests look at
// do.
TEST(GusCardLazyRendering, LongStretchesClipLikeSingleFrames) {
  struct Case {
    int16_t sample;
    int voices;
    int expected;
  };
  const Case cases[] = {{32767, 1, 8176},     {32767, 4, 32703},   {32767, 5, 32767},
                        {32767, 32, 32767},   {-32768, 4, -32704}, {-32768, 6, -32768},
                        {-32768, 32, -32768}, {1, 1, 0},           {-1, 32, -8}};
  for (MixUnits units : VECTOR_UNITS)
    for (const Case& c : cases) {
      SCOPED_TRACE(name(units));
      SCOPED_TRACE(c.voices);
      SCOPED_TRACE(c.sample);
      CardMachine card_machine(units);
      if (!card_machine.has(units)) break;
      Machine& machine = card_machine.machine;
      std::vector<int16_t> capture;
      Traffic t(machine, false);
      t.w8(0x4C, 0);
      t.w8(0x4C, 1);
      t.w8(0x0E, 31 | 0xC0);
      t.out8(0x000, 0x08);
      t.w8(0x4C, 3);
      // A 16-bit loop of one value repeated, played by each voice at full volume hard left.
      for (uint32_t i = 0; i < 64; ++i) {
        t.poke(SAMPLES + 2 * i, static_cast<uint8_t>(static_cast<uint16_t>(c.sample) & 0xFF));
        t.poke(SAMPLES + 2 * i + 1, static_cast<uint8_t>(static_cast<uint16_t>(c.sample) >> 8));
      }
      for (uint8_t v = 0; v < c.voices; ++v) {
        t.out8(0x102, v);
        t.address(0x0A, SAMPLES >> 1, 0);
        t.address(0x02, SAMPLES >> 1, 0);
        t.address(0x04, (SAMPLES >> 1) + 40, 0);
        t.w16(0x01, static_cast<uint16_t>(0x0400 + 0x30 * v));
        t.w16(0x09, 0xFFF0);
        t.w8(0x0C, 0);
        t.w8(0x00, 0x0C);  // 16-bit, looping, running
      }
      machine.gus->render_to_now();
      machine.gus->set_capture(&capture);
      t.wait(PIT_INPUT_HZ / 10);
      machine.gus->render_to_now();
      ASSERT_GT(capture.size(), 2u * 1900);
      size_t wrong = 0;
      for (size_t i = 0; i < capture.size(); i += 2) {
        wrong += capture[i] != c.expected || capture[i + 1] != 0;
      }
      EXPECT_EQ(wrong, 0u) << "first frame " << capture[0] << ", " << capture[1];
    }
}

// 32 full-scale voices hard left whose volume ramps climb from 0 a step every frame, all
// released from reset together: the frames at volume 0 add nothing (at gain 256 they would
// sum to 4 units), and the long ramped runs, mixed many frames at a time, come out as the
// plain-integer mix frame by frame has them.
std::vector<int16_t> ramps_from_silence(MixUnits units) {
  CardMachine card_machine(units);
  Machine& machine = card_machine.machine;
  std::vector<int16_t> capture;
  Traffic t(machine, units == MixUnits::PLAIN);
  t.w8(0x4C, 0);
  t.w8(0x4C, 1);
  t.w8(0x0E, 31 | 0xC0);
  t.out8(0x000, 0x08);
  for (uint32_t i = 0; i < 64; ++i) {
    t.poke(SAMPLES + 2 * i, 0xFF);
    t.poke(SAMPLES + 2 * i + 1, 0x7F);
  }
  t.w8(0x4C, 0);  // held: nothing moves until the release
  for (uint8_t v = 0; v < 32; ++v) {
    t.out8(0x102, v);
    t.address(0x0A, SAMPLES >> 1, 0);
    t.address(0x02, SAMPLES >> 1, 0);
    t.address(0x04, (SAMPLES >> 1) + 40, 0);
    t.w16(0x01, 0x0400);
    t.w16(0x09, 0);
    t.w8(0x0C, 0);
    t.w8(0x06, static_cast<uint8_t>(1 + v));  // every frame, steps of 1 to 32
    t.w8(0x07, 0x00);
    t.w8(0x08, 0xFF);
    t.w8(0x0D, 0x00);  // up, running
    t.w8(0x00, 0x0C);  // 16-bit, looping, running
  }
  machine.gus->render_to_now();
  machine.gus->set_capture(&capture);
  t.w8(0x4C, 3);
  t.wait(PIT_INPUT_HZ / 50);
  machine.gus->render_to_now();
  return capture;
}

TEST(GusCardLazyRendering, RampsUpFromSilenceMixLikePlainIntegers) {
  const std::vector<int16_t> plain = ramps_from_silence(MixUnits::PLAIN);
  for (MixUnits units : VECTOR_UNITS) {
    SCOPED_TRACE(name(units));
    if (!CardMachine(units).has(units)) continue;
    std::vector<int16_t> vector = ramps_from_silence(units);
    ASSERT_GT(vector.size(), 2u * 300);
    // The release's own frame and the one before are silent; then the first at volume 0.
    size_t first = 0;
    while (first < vector.size() && vector[first] == 0) first += 2;
    ASSERT_LT(first, vector.size());
    EXPECT_GT(vector[first], 0);
    EXPECT_TRUE(vector == plain);
  }
}

}  // namespace
}  // namespace tavrel::machine
