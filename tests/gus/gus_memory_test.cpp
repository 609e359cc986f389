#include "gus/gus_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "driver/sample_flags.h"
#include "gus/gf1.h"
#include "gus/gus_driver.h"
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

constexpr uint32_t MB = 1024 * 1024;

struct Block {
  uint32_t address, size;
  bool operator==(const Block& o) const { return address == o.address && size == o.size; }
};
std::ostream& operator<<(std::ostream& out, const Block& b) {
  return out << "{" << b.address << ", " << b.size << "}";
}

uint32_t dram32(const machine::GusCard& card, uint32_t address) {
  const uint8_t* d = card.dram() + address;
  return d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
}

// The free list as the headers in the card's DRAM chain it.
std::vector<Block> free_blocks(const machine::GusCard& card) {
  std::vector<Block> blocks;
  for (uint32_t block = gus_free_head; block != 0 && blocks.size() < 1000;
       block = dram32(card, block + 4)) {
    blocks.push_back({block, dram32(card, block)});
  }
  return blocks;
}

class GusMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(machine.gus, nullptr);
    card = machine.gus;
    ASSERT_EQ(gus_init(), 1);
  }
  Bytes dram(uint32_t from, uint32_t to) const {
    return Bytes(card->dram() + from, card->dram() + to);
  }
  // Marks DRAM so that bytes the load leaves alone can be told from written zeros.
  void dirty(uint32_t from, uint32_t to) {
    Bytes ff(to - from, 0xFF);
    gf1_write_dram(from, ff.data(), to - from);
  }

  Machine machine{gus_config()};
  machine::GusCard* card = nullptr;
};

TEST_F(GusMemory, AFreshCardIsOneBlockFromThirtyTwo) {
  EXPECT_EQ(free_blocks(*card), (std::vector<Block>{{32, MB - 32}}));
  EXPECT_EQ(gus_mem_alloc(0), 0u);
  // 1008 bytes take 1024.
  EXPECT_EQ(gus_mem_alloc(1008), 32u);
  EXPECT_EQ(gus_mem_alloc(1), 1056u);
  EXPECT_EQ(free_blocks(*card), (std::vector<Block>{{1088, MB - 1088}}));
  EXPECT_EQ(gus_mem_free_total(), MB - 1088);
  // Nothing fits a request larger than what is left, nor one whose rounding overflows.
  EXPECT_EQ(gus_mem_alloc(MB), 0u);
  EXPECT_EQ(gus_mem_alloc(0xFFFFFFF0u), 0u);
  EXPECT_EQ(free_blocks(*card), (std::vector<Block>{{1088, MB - 1088}}));
}

TEST(GusMemorySize, FollowsTheCardsDram) {
  for (uint32_t kb : {256u, 512u, 768u}) {
    Machine machine(gus_config("220,1,1,5,5", kb));
    ASSERT_NE(machine.gus, nullptr);
    ASSERT_EQ(gus_init(), 1);
    EXPECT_EQ(free_blocks(*machine.gus), (std::vector<Block>{{32, kb * 1024 - 32}})) << kb;
  }
}

TEST_F(GusMemory, FreeingCoalescesWithBothNeighboursInAnyOrder) {
  std::vector<int> order = {0, 1, 2};
  do {
    ASSERT_EQ(gus_init(), 1);
    const uint32_t a = gus_mem_alloc(64), b = gus_mem_alloc(96), c = gus_mem_alloc(32);
    const uint32_t d = gus_mem_alloc(32);  // keeps the three apart from the rest
    const uint32_t blocks[3] = {a, b, c};
    const uint32_t sizes[3] = {64, 96, 32};
    for (int i : order) gus_mem_free(sizes[i], blocks[i]);
    EXPECT_EQ(free_blocks(*card), (std::vector<Block>{{a, 192}, {d + 32, MB - d - 32}}))
        << order[0] << order[1] << order[2];
    gus_mem_free(32, d);
    EXPECT_EQ(free_blocks(*card), (std::vector<Block>{{32, MB - 32}}));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(GusMemory, FreeingBetweenUsedBlocksKeepsAddressOrder) {
  const uint32_t a = gus_mem_alloc(32), b = gus_mem_alloc(32), c = gus_mem_alloc(32);
  gus_mem_alloc(32);
  gus_mem_free(32, c);
  gus_mem_free(32, a);
  EXPECT_EQ(free_blocks(*card), (std::vector<Block>{{a, 32}, {c, 32}, {160, MB - 160}}));
  // Sizes are raised as when allocated; address 0 is never a block.
  gus_mem_free(1, b);
  gus_mem_free(64, 0);
  gus_mem_free(0, 1000);
  EXPECT_EQ(free_blocks(*card), (std::vector<Block>{{a, 96}, {160, MB - 160}}));
}

TEST_F(GusMemory, FirstFitTakesTheSecondBlockAndKeepsTheFirst) {
  const uint32_t a = gus_mem_alloc(32);
  gus_mem_alloc(64);
  gus_mem_free(32, a);
  // Too large for the first block: the second is split.
  EXPECT_EQ(gus_mem_alloc(100), 128u);
  EXPECT_EQ(free_blocks(*card), (std::vector<Block>{{32, 32}, {256, MB - 256}}));
  // An exact fit leaves the list without that block.
  EXPECT_EQ(gus_mem_alloc(20), 32u);
  EXPECT_EQ(free_blocks(*card), (std::vector<Block>{{256, MB - 256}}));
}

constexpr uint32_t BANK = 0x40000;

// A 16-bit voice counts word addresses within a 256 KB bank, so a 16-bit block never
// crosses a bank boundary: a free block that would have it cross is used from the boundary
// on, and its part below the boundary stays free in its place.
TEST_F(GusMemory, InBankAllocationStartsAtTheBoundaryItWouldCross) {
  struct Case {
    const char* what;
    std::function<void()> before;  // builds the free list
    uint32_t request;
    uint32_t address;  // 0: nothing fits
    std::vector<Block> left;
  };
  const Case cases[] = {
      {"inside a bank", [] {}, 2016, 32, {{2048, MB - 2048}}},
      {"up to the bank's last byte",
       [] { gus_mem_alloc(BANK - 32 - 2016); },
       2016,
       BANK - 2016,
       {{BANK, MB - BANK}}},
      {"across the boundary",
       [] { gus_mem_alloc(BANK - 32 - 1024); },
       2000,
       BANK,
       {{BANK - 1024, 1024}, {BANK + 2016, MB - BANK - 2016}}},
      {"across the third boundary",
       [] { gus_mem_alloc(3 * BANK - 32 - 512); },
       2016,
       3 * BANK,
       {{3 * BANK - 512, 512}, {3 * BANK + 2016, MB - 3 * BANK - 2016}}},
      {"across the boundary, the rest used up",
       [] {
         gus_mem_alloc(BANK - 32 - 1024);
         const uint32_t b = gus_mem_alloc(1024 + 2016);
         gus_mem_alloc(32);
         gus_mem_free(1024 + 2016, b);
       },
       2016,
       BANK,
       {{BANK - 1024, 1024}, {BANK + 2048, MB - BANK - 2048}}},
      {"across the boundary in the second free block",
       [] {
         const uint32_t x = gus_mem_alloc(32);
         gus_mem_alloc(BANK - 64 - 1024);
         gus_mem_free(32, x);
       },
       2016,
       BANK,
       {{32, 32}, {BANK - 1024, 1024}, {BANK + 2016, MB - BANK - 2016}}},
      {"too little room past the boundary: the next block",
       [] {
         gus_mem_alloc(BANK - 32 - 1024);
         const uint32_t b = gus_mem_alloc(2048);
         gus_mem_alloc(32);
         const uint32_t d = gus_mem_alloc(4096);
         gus_mem_alloc(32);
         gus_mem_free(2048, b);
         gus_mem_free(4096, d);
       },
       2016,
       BANK + 1056,
       {{BANK - 1024, 2048}, {BANK + 1056 + 2016, 4096 - 2016}, {BANK + 5184, MB - BANK - 5184}}},
      {"a whole bank", [] {}, BANK, BANK, {{32, BANK - 32}, {2 * BANK, MB - 2 * BANK}}},
      {"more than a bank", [] {}, BANK + 1, 0, {{32, MB - 32}}},
      {"each free block crosses a boundary with too little room past it",
       [] {
         gus_mem_alloc(BANK - 32 - 1024);
         std::vector<uint32_t> crossing;
         for (int b = 1; b < 4; ++b) {
           crossing.push_back(gus_mem_alloc(2048));
           gus_mem_alloc(b < 3 ? BANK - 2048 : MB - 3 * BANK - 1024);
         }
         for (uint32_t block : crossing) gus_mem_free(2048, block);
       },
       2016,
       0,
       {{BANK - 1024, 2048}, {2 * BANK - 1024, 2048}, {3 * BANK - 1024, 2048}}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(gus_init(), 1);
    c.before();
    EXPECT_EQ(gus_mem_alloc_in_bank(c.request), c.address) << c.what;
    EXPECT_EQ(free_blocks(*card), c.left) << c.what;
  }
}

// The tail bytes: where each comes from in the converted data (-1 for a zero).
using Tail = std::vector<int32_t>;
Tail copied_from(int32_t offset) {
  Tail tail;
  for (int32_t k = 0; k < 8; ++k) tail.push_back(offset + k);
  return tail;
}
const Tail ZEROS(8, -1);
// Whole frames of `width` bytes, in the order given.
Tail frames(int32_t width, std::initializer_list<int32_t> numbers) {
  Tail tail;
  for (int32_t f : numbers) {
    for (int32_t b = 0; b < width; ++b) tail.push_back(f * width + b);
  }
  return tail;
}

TEST_F(GusMemory, LoadsSignedDataWithItsTail) {
  const Bytes data = test::pattern(2000);
  struct Case {
    const char* what;
    uint16_t flags;
    uint32_t length, loop_start, loop_end;  // frames
    uint32_t reserved;                      // bytes
    Bytes flip;                             // what the conversion does to a byte
    uint32_t tail_at;                       // offset in the block where the tail goes
    Tail tail;
  };
  const uint16_t S = SAMPLE_SIGNED, W = SAMPLE_16BIT, L = SAMPLE_LOOP, P = SAMPLE_PINGPONG;
  const Case cases[] = {
      {"8-bit", S, 1000, 0, 0, 1008, {}, 1000, ZEROS},
      {"8-bit unsigned", 0, 1000, 0, 0, 1008, {0x80}, 1000, ZEROS},
      {"16-bit", S | W, 1000, 0, 0, 2008, {}, 2000, ZEROS},
      {"16-bit unsigned", W, 1000, 0, 0, 2008, {0x00, 0x80}, 2000, ZEROS},
      {"forward loop", S | L, 1000, 100, 900, 1008, {}, 900, copied_from(100)},
      {"forward loop to the end", S | L, 1000, 100, 1000, 1008, {}, 1000, copied_from(100)},
      {"forward loop past the end", S | L, 1000, 100, 5000, 1008, {}, 1000, copied_from(100)},
      {"16-bit forward loop", S | W | L, 1000, 10, 500, 2008, {}, 1000, copied_from(20)},
      // The chip runs it backwards from 900 down to 100, where it wraps to 900 again.
      {"loop given backwards", S | L, 1000, 900, 100, 1008, {}, 900, copied_from(100)},
      {"loop starting past the end", S | L, 1000, 5000, 100, 1008, {}, 1000, copied_from(100)},
      {"loop without frames", S | L, 1000, 500, 500, 1008, {}, 1000, ZEROS},
      {"ping-pong loop", S | L | P, 1000, 100, 900, 1008, {}, 1000, ZEROS},
      // A ping-pong loop turns at the data's end: the frames before it follow it, in
      // reverse, and in a short loop turned again at its start.
      {"ping-pong loop to the end",
       S | L | P,
       1000,
       0,
       1000,
       1008,
       {},
       1000,
       frames(1, {999, 998, 997, 996, 995, 994, 993, 992})},
      {"16-bit ping-pong loop to the end",
       S | W | L | P,
       1000,
       0,
       1000,
       2008,
       {},
       2000,
       frames(2, {999, 998, 997, 996})},
      {"short ping-pong loop to the end",
       S | L | P,
       1000,
       997,
       1000,
       1008,
       {},
       1000,
       frames(1, {999, 998, 997, 997, 998, 999, 999, 998})},
      {"ping-pong loop given backwards",
       S | L | P,
       1000,
       1000,
       990,
       1008,
       {},
       1000,
       frames(1, {999, 998, 997, 996, 995, 994, 993, 992})},
      {"ping-pong without loop bit", S | P, 1000, 100, 1000, 1008, {}, 1000, ZEROS},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(gus_init(), 1);
    dirty(40, 8192);
    DataFile file(data);
    error_message = nullptr;
    const int16_t handle =
        gus_sample_load(file.handle(), c.length, c.loop_start, c.loop_end, c.flags);
    ASSERT_EQ(handle, 0) << c.what;
    EXPECT_EQ(error_message, nullptr) << c.what;
    EXPECT_EQ(gus_sample_address[0], 32u) << c.what;
    EXPECT_EQ(gus_sample_size[0], c.reserved) << c.what;
    const uint32_t bytes = c.reserved - 8;
    EXPECT_EQ(file.position(), static_cast<int32_t>(bytes)) << c.what;

    // The converted data, then the 8 bytes after it as dirtied; the tail goes over them
    // or, after a loop's end inside the sample, over the data there.
    Bytes expected(data.begin(), data.begin() + bytes);
    for (size_t i = 0; !c.flip.empty() && i < bytes; ++i) expected[i] ^= c.flip[i % c.flip.size()];
    const Bytes converted = expected;
    expected.resize(bytes + 8, 0xFF);
    ASSERT_EQ(c.tail.size(), 8u) << c.what;
    for (uint32_t k = 0; k < 8; ++k) {
      expected[c.tail_at + k] = c.tail[k] < 0 ? 0x00 : converted[c.tail[k]];
    }
    EXPECT_EQ(dram(32, 32 + bytes + 8), expected) << c.what;
    // Nothing else is written: neither the block's rounding nor the free block after it,
    // apart from that block's header.
    const uint32_t block_end = 32 + ((c.reserved + 31) & ~31u);
    EXPECT_EQ(dram(32 + bytes + 8, block_end), Bytes(block_end - 32 - bytes - 8, 0xFF)) << c.what;
    EXPECT_EQ(dram(block_end + 8, 8192), Bytes(8192 - block_end - 8, 0xFF)) << c.what;
    EXPECT_EQ(gus_mem_alloc(1), block_end) << c.what;
  }
}

TEST_F(GusMemory, HandlesRunOutAfter128) {
  DataFile file(Bytes(200, 0x11));
  for (int16_t h = 0; h < 128; ++h)
    ASSERT_EQ(gus_sample_load(file.handle(), 1, 0, 0, SAMPLE_SIGNED), h);
  const uint32_t free_before = gus_mem_free_total();
  EXPECT_EQ(gus_sample_load(file.handle(), 1, 0, 0, SAMPLE_SIGNED), -1);
  EXPECT_STREQ(error_message, "out of sample-handles");
  EXPECT_EQ(file.position(), 128);  // nothing read
  EXPECT_EQ(gus_mem_free_total(), free_before);

  // A released handle is the lowest free one again.
  const uint32_t address5 = gus_sample_address[5];
  gus_sample_unload(5);
  EXPECT_EQ(gus_sample_address[5], 0u);
  EXPECT_EQ(gus_sample_load(file.handle(), 1, 0, 0, SAMPLE_SIGNED), 5);
  EXPECT_EQ(gus_sample_address[5], address5);
}

TEST(GusMemoryFull, ASampleTooBigForTheCardFails) {
  Machine machine(gus_config("220,1,1,5,5", 256));
  ASSERT_NE(machine.gus, nullptr);
  ASSERT_EQ(gus_init(), 1);
  constexpr uint32_t fits = 256 * 1024 - 32 - 8;  // all of the card, less the tail
  DataFile file(Bytes(fits, 0x22));
  struct Case {
    uint32_t length;
    uint16_t flags;
  };
  for (Case c : {Case{fits + 1, SAMPLE_SIGNED}, Case{fits / 2 + 1, SAMPLE_16BIT},
                 Case{0x80000000u, SAMPLE_16BIT}, Case{0xFFFFFFFFu, 0}}) {
    error_message = nullptr;
    EXPECT_EQ(gus_sample_load(file.handle(), c.length, 0, 0, c.flags), -1) << c.length;
    EXPECT_STREQ(error_message, "sample too big") << c.length;
    EXPECT_EQ(gus_sample_address[0], 0u);  // the handle stays free
    EXPECT_EQ(file.position(), 0);
  }
  EXPECT_EQ(gus_sample_load(file.handle(), fits, 0, 0, SAMPLE_SIGNED), 0);
  EXPECT_EQ(gus_free_head, 0u);  // the card is full
  file.rewind();
  EXPECT_EQ(gus_sample_load(file.handle(), 1, 0, 0, SAMPLE_SIGNED), -1);
  EXPECT_STREQ(error_message, "sample too big");
  gus_sample_unload(0);
  EXPECT_EQ(free_blocks(*machine.gus), (std::vector<Block>{{32, 256 * 1024 - 32}}));
}

// No 16-bit voice reaches more than one bank, so a 16-bit sample longer than a bank does not
// fit, with room on the card or without; the longest that does fills a bank.
TEST_F(GusMemory, ASixteenBitSampleLongerThanABankIsTooBig) {
  constexpr uint32_t longest = (BANK - 8) / 2;  // frames: data and tail fill the bank
  DataFile file(Bytes(2 * (longest + 1), 0x33));
  error_message = nullptr;
  EXPECT_EQ(gus_sample_load(file.handle(), longest + 1, 0, 0, SAMPLE_16BIT), -1);
  EXPECT_STREQ(error_message, "sample too big");
  EXPECT_EQ(file.position(), 0);
  EXPECT_EQ(gus_sample_load(file.handle(), longest, 0, 0, SAMPLE_16BIT), 0);
  EXPECT_EQ(gus_sample_address[0], BANK);
  EXPECT_EQ(free_blocks(*card), (std::vector<Block>{{32, BANK - 32}, {2 * BANK, MB - 2 * BANK}}));
}

TEST_F(GusMemory, UnloadReturnsTheBlockAndIgnoresHandlesNotLoaded) {
  DataFile file(test::pattern(3000));
  const int16_t a = gus_sample_load(file.handle(), 1000, 0, 0, SAMPLE_SIGNED);
  const int16_t b = gus_sample_load(file.handle(), 1000, 0, 0, SAMPLE_SIGNED | SAMPLE_16BIT);
  ASSERT_EQ(a, 0);
  ASSERT_EQ(b, 1);
  gus_sample_unload(a);
  EXPECT_EQ(gus_sample_size[a], 1008u);  // kept after the unload
  const std::vector<Block> after_one = free_blocks(*card);
  for (int16_t h : {a, int16_t{-1}, int16_t{2}, int16_t{127}, int16_t{128}, int16_t{32767}}) {
    gus_sample_unload(h);
    EXPECT_EQ(free_blocks(*card), after_one) << h;
  }
  gus_sample_unload(b);
  EXPECT_EQ(free_blocks(*card), (std::vector<Block>{{32, MB - 32}}));
}

TEST_F(GusMemory, ATruncatedSampleLoadsWithSilenceForWhatIsMissing) {
  const Bytes data = test::pattern(600);
  DataFile file(data);
  dirty(40, 2048);
  ASSERT_EQ(gus_sample_load(file.handle(), 1000, 0, 0, SAMPLE_SIGNED), 0);
  EXPECT_EQ(dram(32, 632), data);
  EXPECT_EQ(dram(632, 1040), Bytes(408, 0x00));
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// A song the card cannot hold as it is: 16-bit frames kept as their high bytes, and runs of
// 2^n frames kept as their mean, with the loop points and the tail where the stored frames
// put them.
TEST_F(GusMemory, ReducedSamplesKeepTheirHighBytesAndTheMeanOfEachRun) {
  // Signed 16-bit frames 0x1034, 0x2034, ... 0x9034 as two bytes each (the last two
  // negative), and signed 8-bit frames.
  Bytes wide;
  for (int i = 0; i < 9; ++i) {
    wide.push_back(0x34);
    wide.push_back(static_cast<uint8_t>(0x10 * (i + 1)));
  }
  const Bytes narrow = {10, 20, 0xF6 /* -10 */, 0xEC /* -20 */, 7, 9, 100};
  // Odd negative sums, whose halves round towards zero, not down.
  const Bytes odd = {0xFD /* -3 */, 0xFE /* -2 */, 5, 0xF8 /* -8 */, 0xF9 /* -7 */};
  struct Case {
    const char* what;
    const Bytes& data;
    uint32_t frames;
    uint16_t flags;
    uint8_t reduction;
    Bytes stored;
  };
  const uint16_t S = SAMPLE_SIGNED, W = SAMPLE_16BIT;
  const Case cases[] = {
      {"16-bit as 8-bit",
       wide,
       9,
       S | W,
       REDUCTION_8BIT,
       {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90}},
      {"half rate", narrow, 7, S, 1, {15, 0xF1 /* -15 */, 8, 100}},
      {"quarter rate", narrow, 7, S, 2, {0, 38}},
      {"half rate, towards zero", odd, 5, S, 1, {0xFE /* -2 */, 0xFF /* -1 */, 0xF9}},
      {"eighth rate, towards zero", odd, 5, S, 3, {0xFD /* -15 / 5 */}},
      {"16-bit at half rate",
       wide,
       9,
       S | W,
       1,
       {0x34, 0x18, 0x34, 0x38, 0x34, 0x58, 0x34, 0xF8 /* 0x7034 with -0x7FCC */, 0x34, 0x90}},
      {"16-bit as 8-bit at half rate",
       wide,
       9,
       S | W,
       REDUCTION_8BIT | 1,
       {0x18, 0x38, 0x58, 0xF8, 0x90}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(gus_init(), 1);
    dirty(32, 1024);
    DataFile file(c.data);
    driver_sample_reduction = c.reduction;
    ASSERT_EQ(gus_sample_load(file.handle(), c.frames, 0, 0, c.flags), 0) << c.what;
    driver_sample_reduction = 0;
    EXPECT_EQ(gus_sample_reduction[0], c.reduction) << c.what;
    EXPECT_EQ(gus_sample_size[0], c.stored.size() + 8) << c.what;
    EXPECT_EQ(file.position(), static_cast<int32_t>(c.data.size())) << c.what;
    Bytes expected = c.stored;
    expected.resize(c.stored.size() + 8, 0);  // the tail of silence
    EXPECT_EQ(dram(32, 32 + static_cast<uint32_t>(expected.size())), expected) << c.what;
  }

  // A forward loop from 2 to 6 at half rate runs from stored frame 1 to 3; its first bytes
  // follow its end.
  ASSERT_EQ(gus_init(), 1);
  DataFile file(narrow);
  driver_sample_reduction = 1;
  ASSERT_EQ(gus_sample_load(file.handle(), 7, 2, 6, SAMPLE_SIGNED | SAMPLE_LOOP), 0);
  driver_sample_reduction = 0;
  EXPECT_EQ(dram(32, 32 + 3 + 2), (Bytes{15, 0xF1, 8, 0xF1, 8}));
  EXPECT_EQ(gus_reduced_frames(7, 1), 4u);
  EXPECT_EQ(gus_reduced_frames(8, 3), 1u);
  EXPECT_EQ(gus_reduced_frames(0, 2), 0u);
}

}  // namespace
}  // namespace tavrel
