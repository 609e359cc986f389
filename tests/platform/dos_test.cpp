#include "platform/dos.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "machine/machine.h"

namespace tavrel {
namespace {

using machine::Machine;

// A console that keeps what the program writes, in the order it comes.
class TextConsole : public machine::Console {
 public:
  explicit TextConsole(std::string& text) : text_(text) {}
  void write(const char* bytes, size_t count) override { text_.append(bytes, count); }

 private:
  std::string& text_;
};

machine::HostSide typing_into(std::string& text) {
  return {std::make_unique<TextConsole>(text), nullptr};
}

TEST(MemAlloc, RoundsUpToParagraphs) {
  struct Case {
    uint16_t size;
    uint32_t paragraphs;
  };
  for (Case c : {Case{1, 1}, Case{16, 1}, Case{17, 2}, Case{65520, 4095}, Case{0, 0}}) {
    Machine machine;
    void* block = mem_alloc(c.size);
    ASSERT_NE(block, nullptr) << c.size;
    EXPECT_EQ(machine.memory().paragraphs_in_use(), c.paragraphs) << c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    mem_free(block);
    EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
  }
}

TEST(MemAlloc, SizesPastOneSegmentFailRatherThanShrink) {
  Machine machine;
  for (uint32_t size = 65521; size <= 65535; ++size) {
    EXPECT_EQ(mem_alloc(static_cast<uint16_t>(size)), nullptr) << size;
  }
  // 256 × 256 is 65536 bytes: it does not fit 16 bits, so no block at all.
  EXPECT_EQ(mem_alloc_zeroed(256, 256), nullptr);
  EXPECT_EQ(mem_alloc_zeroed(4096, 16), nullptr);
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

TEST(MemAlloc, ZeroedGivesZeroBytes) {
  Machine machine;
  // Dirty the memory first so that the zeroing is seen.
  auto* dirty = static_cast<uint8_t*>(mem_alloc(300));
  std::memset(dirty, 0xAB, 300);
  mem_free(dirty);
  auto* block = static_cast<uint8_t*>(mem_alloc_zeroed(3, 100));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_EQ(machine.memory().paragraphs_in_use(), 19u);
}

TEST(MemAlloc, FirstFitReusesTheFirstHoleAndCountsUse) {
  Machine machine;
  void* a = mem_alloc(100);
  void* b = mem_alloc(100);
  void* c = mem_alloc(100);
  EXPECT_EQ(machine.memory().blocks_in_use(), 3u);
  EXPECT_EQ(machine.memory().paragraphs_in_use(), 21u);
  mem_free(b);
  void* d = mem_alloc(50);
  EXPECT_EQ(d, b);  // the hole left by b is the first that fits
  mem_free(a);
  mem_free(c);
  mem_free(d);
  mem_free(d);  // a second release of the same block is ignored
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
  EXPECT_EQ(machine.memory().paragraphs_in_use(), 0u);
}

TEST(MemAlloc, FailureInjectionHitsTheNthAllocation) {
  Machine machine;
  machine.memory().fail_allocation(3);
  void* a = mem_alloc(10);
  void* b = mem_alloc(10);
  void* c = mem_alloc(10);
  void* d = mem_alloc(10);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(machine.memory().allocations(), 4u);
}

TEST(MemAlloc, ExhaustedArenaFails) {
  machine::Config config;
  config.memory_kb = 64;
  Machine machine{config};
  // 64 KB is 4096 paragraphs: one 4095-paragraph block and its control block fill it.
  void* whole = mem_alloc(65520);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(mem_alloc(0), nullptr);
  mem_free(whole);
  EXPECT_NE(mem_alloc(60000), nullptr);
  EXPECT_EQ(mem_alloc(60000), nullptr);
}

TEST(MemResize, InPlaceOrFailing) {
  std::string said;
  Machine machine{machine::Config{}, typing_into(said)};
  void* a = mem_alloc(32);
  void* b = mem_alloc(32);
  EXPECT_EQ(mem_resize(a, 16), a);        // shrinking always fits
  EXPECT_EQ(mem_resize(a, 32), a);        // back into its own room
  EXPECT_EQ(mem_resize(a, 64), nullptr);  // b stands right after it
  EXPECT_EQ(mem_resize(b, 6000), b);      // nothing after b
  EXPECT_EQ(machine.memory().paragraphs_in_use(), 2u + 375u);
  EXPECT_EQ(mem_resize_or_report(a, 64), nullptr);
  EXPECT_EQ(said, "setblock failed");
}

TEST(MemCopy, OverlappingDestinationRepeatsTheFirstBytes) {
  Machine machine;
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  mem_copy(bytes + 2, bytes, 6);
  const uint8_t expected[8] = {1, 2, 1, 2, 1, 2, 1, 2};
  EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
  mem_fill(bytes, 0x5A, 3);
  EXPECT_EQ(bytes[0], 0x5A);
  EXPECT_EQ(bytes[2], 0x5A);
  EXPECT_EQ(bytes[3], 2);
}

TEST(MemCompare, SignedBytesInAscendingOrder) {
  Machine machine;
  EXPECT_EQ(mem_compare("UN04", "UN04", 4), 0);
  EXPECT_EQ(mem_compare("UN04", "UN05", 4), -1);
  EXPECT_EQ(mem_compare("UN05", "UN04", 4), 1);
  EXPECT_EQ(mem_compare("a", "b", 0), 0);
  const uint8_t high[] = {0x80};
  const uint8_t low[] = {0x7F};
  EXPECT_EQ(mem_compare(high, low, 1), -1);  // 0x80 is -128 as a signed byte
}

TEST(EnvLookup, MatchesExactCaseSensitiveNames) {
  machine::Config config;
  config.environment = {"ULTRASNDX=1", "ULTRASNX=2",           "ultrasnd=3",
                        "PATH=/bin",   "ULTRASND=220,1,1,5,5", "ULTRASND=999"};
  Machine machine{config};
  ASSERT_NE(env_lookup("ULTRASND"), nullptr);
  EXPECT_STREQ(env_lookup("ULTRASND"), "220,1,1,5,5");  // the first match wins
  EXPECT_STREQ(env_lookup("PATH"), "/bin");
  EXPECT_EQ(env_lookup("ULTRA"), nullptr);
  EXPECT_EQ(env_lookup("HOME"), nullptr);
}

TEST(EnvLookup, EmptyEnvironment) {
  Machine machine;
  EXPECT_EQ(env_block()[0], '\0');
  EXPECT_EQ(env_lookup("ULTRASND"), nullptr);
}

TEST(TextScanning, SkipBlanks) {
  Machine machine;
  EXPECT_EQ(skip_blanks(nullptr), nullptr);
  EXPECT_EQ(skip_blanks(" \t \t"), nullptr);
  EXPECT_EQ(skip_blanks(""), nullptr);
  const char* text = " \t x";
  EXPECT_EQ(skip_blanks(text), text + 3);
}

TEST(TextScanning, DigitValue) {
  struct Case {
    char character;
    int16_t base;
    uint8_t value;
  };
  const Case cases[] = {{'8', 8, 8},   {'7', 8, 7},   {'Z', 36, 35}, {'z', 36, 35}, {'g', 16, 16},
                        {'F', 16, 15}, {'a', 10, 10}, {'/', 10, 10}, {' ', 16, 16}, {'9', 16, 9}};
  for (const Case& c : cases) {
    EXPECT_EQ(digit_value(static_cast<uint8_t>(c.character), c.base), c.value)
        << c.character << " base " << c.base;
  }
}

TEST(TextScanning, ParseNumber) {
  Machine machine;
  const char* end = nullptr;
  const char* text = "  220,1";
  EXPECT_EQ(parse_number(text, &end, 16), 544u);
  EXPECT_EQ(end, text + 5);
  EXPECT_EQ(parse_number("2A0", &end, 16), 672u);
  const char* comma = ",5";
  EXPECT_EQ(parse_number(comma, &end, 10), 0u);
  EXPECT_EQ(end, comma);
  const char* untouched = "sentinel";
  end = untouched;
  EXPECT_EQ(parse_number("", &end, 10), 0u);
  EXPECT_EQ(end, untouched);
  EXPECT_EQ(parse_number("  \t", &end, 10), 0u);
  EXPECT_EQ(end, untouched);
  EXPECT_EQ(parse_number("-5", &end, 10), 0u);
  EXPECT_EQ(parse_number("0x10", &end, 16), 0u);
  // 32-bit arithmetic wraps.
  EXPECT_EQ(parse_number("4294967297", &end, 10), 1u);
}

TEST(Files, OpenReadSeekClose) {
  Machine machine;
  char path[] = "/tmp/tavrel-dos-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  close(fd);

  int16_t handle = file_open(path, 0);
  ASSERT_GE(handle, 0);
  char buffer[16] = {};
  EXPECT_EQ(file_read(handle, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(file_seek(handle, 2, SEEK_FROM_CURRENT), 6);
  EXPECT_EQ(file_read(handle, buffer, 16), 4);  // fewer only at the end of the file
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(file_read(handle, buffer, 16), 0);
  EXPECT_EQ(file_seek(handle, -3, SEEK_FROM_END), 7);
  EXPECT_EQ(file_seek(handle, 1, SEEK_FROM_START), 1);
  file_close(handle);
  EXPECT_EQ(file_read(handle, buffer, 1), 0);  // a closed handle reads nothing
  unlink(path);
  EXPECT_EQ(file_open(path, 0), -1);
}

// Read-ahead serves reads in pieces from blocks of 32 KB: the bytes are the file's, the
// reads past the stretch go on from its end, and the file stands where plain reads would
// have left it once the stretch is read, ended early, or left by a seek.
TEST(Files, ReadAheadGivesTheFileItsBytesAndItsPosition) {
  Machine machine;
  char path[] = "/tmp/tavrel-dos-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  const int16_t handle = file_open(path, 0);
  ASSERT_GE(handle, 0);
  auto where = [&] { return ::lseek(handle, 0, SEEK_CUR); };
  std::string got(2000, '\0');

  // A stretch of 70,000 bytes from 1,000 on, read in pieces of 1,500: three blocks.
  file_seek(handle, 1000, SEEK_FROM_START);
  file_read_ahead(handle, 70000);
  for (uint32_t at = 1000; at < 71000; at += 1500) {
    const uint16_t want = static_cast<uint16_t>(at + 1500 <= 71000 ? 1500 : 71000 - at);
    ASSERT_EQ(file_read(handle, got.data(), want), want) << at;
    ASSERT_EQ(got.substr(0, want), data.substr(at, want)) << at;
  }
  EXPECT_EQ(where(), 71000);
  // Past the stretch, plain reads.
  EXPECT_EQ(file_read(handle, got.data(), 10), 10);
  EXPECT_EQ(got.substr(0, 10), data.substr(71000, 10));
  file_read_ahead_end();
  EXPECT_EQ(where(), 71010);

  // Ended after part of a block: the file stands after the bytes read.
  file_seek(handle, 0, SEEK_FROM_START);
  file_read_ahead(handle, 50000);
  ASSERT_EQ(file_read(handle, got.data(), 700), 700);
  file_read_ahead_end();
  EXPECT_EQ(where(), 700);
  EXPECT_EQ(file_read(handle, got.data(), 5), 5);
  EXPECT_EQ(got.substr(0, 5), data.substr(700, 5));

  // A seek from the current place counts from the bytes read.
  file_read_ahead(handle, 50000);
  ASSERT_EQ(file_read(handle, got.data(), 95), 95);
  EXPECT_EQ(file_seek(handle, 100, SEEK_FROM_CURRENT), 900);
  EXPECT_EQ(file_read(handle, got.data(), 4), 4);
  EXPECT_EQ(got.substr(0, 4), data.substr(900, 4));

  // A stretch past the end of the file: the reads end with the file.
  file_seek(handle, 99000, SEEK_FROM_START);
  file_read_ahead(handle, 5000);
  EXPECT_EQ(file_read(handle, got.data(), 2000), 1000);
  EXPECT_EQ(got.substr(0, 1000), data.substr(99000, 1000));
  EXPECT_EQ(file_read(handle, got.data(), 2000), 0);
  file_read_ahead_end();
  EXPECT_EQ(where(), 100000);

  // Closing the file drops what was fetched for it.
  file_seek(handle, 0, SEEK_FROM_START);
  file_read_ahead(handle, 50000);
  ASSERT_EQ(file_read(handle, got.data(), 10), 10);
  file_close(handle);
  file_read_ahead_end();
  EXPECT_EQ(file_read(handle, got.data(), 1), 0);
  unlink(path);
}

TEST(Vectors, GetAndSetTheMachineTable) {
  Machine machine;
  FarProcedure bios = vector_get(8);
  EXPECT_NE(bios, nullptr);
  static int calls = 0;
  FarProcedure mine = [] { ++calls; };
  vector_set(8, mine);
  EXPECT_EQ(vector_get(8), mine);
  EXPECT_EQ(machine.vector(8), mine);
  vector_set(8, bios);
  EXPECT_EQ(vector_get(8), bios);
}

TEST(Console, PutTextWritesBytesWithoutLineEnd) {
  std::string said;
  Machine machine{machine::Config{}, typing_into(said)};
  put_text("Tavrel");
  put_char('!');
  put_text(nullptr);
  EXPECT_EQ(said, "Tavrel!");
}

}  // namespace
}  // namespace tavrel
