#include "driver/sample_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/sample_flags.h"
#include "machine/machine.h"
#include "platform/dos.h"
#include "tests/support/data_file.h"

namespace tavrel {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::DataFile;

// Reads `length` target bytes in pieces of the given sizes (the last piece repeats).
Bytes read_sample(const DataFile& file, uint16_t source, uint16_t target, uint32_t length,
                  const std::vector<uint32_t>& pieces = {}) {
  // A guard byte past the end shows that nothing is stored beyond the length.
  Bytes out(length + 1, 0xEE);
  sample_reader_setup(file.handle(), source, target);
  uint32_t done = 0;
  size_t piece = 0;
  while (done < length) {
    uint32_t n =
        pieces.empty() ? length : pieces[piece < pieces.size() ? piece++ : pieces.size() - 1];
    if (n > length - done) n = length - done;
    sample_reader_read(out.data() + done, n);
    done += n;
  }
  EXPECT_EQ(out[length], 0xEE) << "stored past the length";
  out.resize(length);
  return out;
}

class SampleReader : public ::testing::Test {
 protected:
  machine::Machine machine;
};

TEST_F(SampleReader, ConvertsBetweenFormats) {
  const uint16_t S8 = SAMPLE_SIGNED;
  const uint16_t U8 = 0;
  const uint16_t S16 = SAMPLE_16BIT | SAMPLE_SIGNED;
  const uint16_t U16 = SAMPLE_16BIT;
  const uint16_t DELTA = SAMPLE_DELTA;
  struct Case {
    const char* what;
    uint16_t source;
    uint16_t target;
    Bytes file;
    uint32_t length;  // target bytes
    Bytes expected;
    int32_t consumed;  // source bytes
  };
  const Case cases[] = {
      {"8-bit unsigned to signed", U8, S8, {0x80, 0x00, 0xFF}, 3, {0x00, 0x80, 0x7F}, 3},
      {"8-bit signed to unsigned", S8, U8, {0x00, 0x7F, 0x80}, 3, {0x80, 0xFF, 0x00}, 3},
      {"8-bit signed stays", S8, S8, {0x00, 0x7F, 0x80}, 3, {0x00, 0x7F, 0x80}, 3},
      {"8-bit signed delta", S8 | DELTA, S8, {0x0A, 0x05, 0xFD}, 3, {0x0A, 0x0F, 0x0C}, 3},
      // The sum runs in the file's unsigned form, and only then is the sign changed:
      // 0x80, 0x81, 0x80 become 0x00, 0x01, 0x00.
      {"8-bit unsigned delta to signed",
       U8 | DELTA,
       S8,
       {0x80, 0x01, 0xFF},
       3,
       {0x00, 0x01, 0x00},
       3},
      {"8-bit delta wraps", S8 | DELTA, S8, {0x7F, 0x02}, 2, {0x7F, 0x81}, 2},
      {"16-bit to 8-bit keeps the high byte",
       S16,
       S8,
       {0x34, 0x12, 0xCD, 0xAB},
       2,
       {0x12, 0xAB},
       4},
      {"8-bit to 16-bit", S8, S16, {0x7F}, 2, {0x00, 0x7F}, 1},
      {"8-bit unsigned to 16-bit signed", U8, S16, {0x80, 0xFF}, 4, {0x00, 0x00, 0x00, 0x7F}, 2},
      {"16-bit unsigned to signed",
       U16,
       S16,
       {0x00, 0x80, 0xFF, 0xFF},
       4,
       {0x00, 0x00, 0xFF, 0x7F},
       4},
      {"16-bit unsigned delta to signed",
       U16 | DELTA,
       S16,
       {0x00, 0x80, 0x01, 0x00, 0xFF, 0xFF},
       6,
       {0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
       6},
      {"16-bit target drops an odd last byte", S8, S16, {0x11, 0x22}, 3, {0x00, 0x11, 0xEE}, 1},
      {"16-bit target of length 1 reads nothing", S16, S16, {0x11, 0x22}, 1, {0xEE}, 0},
      {"length 0 reads nothing", S8, S8, {0x11}, 0, {}, 0},
  };
  for (const Case& c : cases) {
    DataFile file(c.file);
    Bytes out(c.expected.size(), 0xEE);
    sample_reader_setup(file.handle(), c.source, c.target);
    sample_reader_read(out.data(), c.length);
    EXPECT_EQ(out, c.expected) << c.what;
    EXPECT_EQ(file.position(), c.consumed) << c.what;
    EXPECT_EQ(sample_reader_short, 0) << c.what;
  }
}

// 2500 frames of varied deltas: more than two chunks, with a part chunk at the end.
Bytes delta_data(size_t frames, uint32_t seed) {
  Bytes data(frames);
  for (size_t i = 0; i < frames; ++i) {
    seed = seed * 1103515245u + 12345u;
    data[i] = static_cast<uint8_t>(seed >> 16);
  }
  return data;
}

TEST_F(SampleReader, DeltaSumCarriesOverReadsAndChunks) {
  const Bytes data = delta_data(2500, 7);
  // The decoded values, summed here independently of the reader, and with the sign
  // changed after the sum, for each way an 8-bit source reaches an 8-bit target.
  struct Way {
    uint16_t source, target;
    bool summed;
    uint8_t flip;
  };
  const Way ways[] = {{SAMPLE_SIGNED | SAMPLE_DELTA, SAMPLE_SIGNED, true, 0},
                      {SAMPLE_DELTA, SAMPLE_SIGNED, true, 0x80},
                      {SAMPLE_SIGNED | SAMPLE_DELTA, 0, true, 0x80},
                      {0, SAMPLE_SIGNED, false, 0x80},
                      {SAMPLE_SIGNED, SAMPLE_SIGNED, false, 0}};
  const std::vector<std::vector<uint32_t>> splits = {{}, {1, 1023, 1000}, {700}, {1024, 1, 1}};
  for (const Way& way : ways) {
    Bytes expected8(data.size());
    uint8_t sum = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      sum = way.summed ? static_cast<uint8_t>(sum + data[i]) : data[i];
      expected8[i] = static_cast<uint8_t>(sum ^ way.flip);
    }
    for (const auto& pieces : splits) {
      DataFile file(data);
      EXPECT_EQ(read_sample(file, way.source, way.target, 2500, pieces), expected8)
          << way.source << " to " << way.target << ", " << pieces.size() << " pieces";
      EXPECT_EQ(file.position(), 2500);
    }
  }

  // 1250 16-bit frames in 2500 bytes, read for an 8-bit target in chunks of 1024 frames.
  Bytes expected16(1250);
  uint16_t sum16 = 0;
  for (size_t i = 0; i < 1250; ++i) {
    sum16 = static_cast<uint16_t>(sum16 + (data[2 * i] | (data[2 * i + 1] << 8)));
    expected16[i] = static_cast<uint8_t>(sum16 >> 8);
  }
  for (const auto& pieces : splits) {
    DataFile file(data);
    EXPECT_EQ(
        read_sample(file, SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_DELTA, SAMPLE_SIGNED, 1250, pieces),
        expected16);
    EXPECT_EQ(file.position(), 2500);
  }
}

// ADPCM: a step table, then two frames a byte, low nibble first. The expected frames are
// summed here from the table; odd pieces split a byte between two reads.
TEST_F(SampleReader, AdpcmFramesSumTheStepsTheirNibblesPick) {
  const Bytes steps = {0, 1, 2, 4, 8, 16, 32, 64, 0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x81};
  const Bytes nibbles = delta_data(1251, 3);  // 2501 frames: the last byte's high nibble unused
  Bytes data(steps.size() + nibbles.size());
  std::copy(steps.begin(), steps.end(), data.begin());
  std::copy(nibbles.begin(), nibbles.end(), data.begin() + static_cast<long>(steps.size()));
  Bytes expected(2501);
  uint8_t sum = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    uint8_t nibble = (nibbles[i / 2] >> (4 * (i % 2))) & 0x0F;
    expected[i] = sum = static_cast<uint8_t>(sum + steps[nibble]);
  }
  const std::vector<std::vector<uint32_t>> splits = {{}, {1, 1023, 3}, {1025}, {7}};
  for (const auto& pieces : splits) {
    DataFile file(data);
    EXPECT_EQ(read_sample(file, SAMPLE_ADPCM | SAMPLE_SIGNED, SAMPLE_SIGNED, 2501, pieces),
              expected)
        << pieces.size() << " pieces";
    EXPECT_EQ(file.position(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(sample_reader_short, 0);
  }
  // For an unsigned target the decoded frames change their sign bit; SAMPLE_DELTA beside
  // ADPCM changes nothing.
  Bytes unsigned_frames = expected;
  for (uint8_t& frame : unsigned_frames) frame ^= 0x80;
  DataFile file(data);
  EXPECT_EQ(read_sample(file, SAMPLE_ADPCM | SAMPLE_DELTA | SAMPLE_SIGNED, 0, 2501),
            unsigned_frames);
  EXPECT_EQ(sample_data_bytes(2501, SAMPLE_ADPCM), data.size());
  // With SAMPLE_16BIT the bit means nothing: plain 16-bit frames.
  EXPECT_EQ(sample_data_bytes(10, SAMPLE_ADPCM | SAMPLE_16BIT), 20u);
  DataFile plain(Bytes{0x34, 0x12});
  EXPECT_EQ(read_sample(plain, SAMPLE_ADPCM | SAMPLE_16BIT | SAMPLE_SIGNED,
                        SAMPLE_16BIT | SAMPLE_SIGNED, 2),
            (Bytes{0x34, 0x12}));
}

TEST_F(SampleReader, AdpcmCutShortIsSilenceAfterWhatArrived) {
  // Half a table: the missing steps are 0, so every frame stays at the first step's sum.
  DataFile table_only(Bytes{5, 5, 5, 5, 5, 5, 5, 5});
  EXPECT_EQ(read_sample(table_only, SAMPLE_ADPCM | SAMPLE_SIGNED, SAMPLE_SIGNED, 4), Bytes(4, 0));
  EXPECT_EQ(sample_reader_short, 1);
  Bytes data(17, 0);
  data[1] = 3;
  data[16] = 0x11;  // two frames of step 1, then nothing
  DataFile cut(data);
  EXPECT_EQ(read_sample(cut, SAMPLE_ADPCM | SAMPLE_SIGNED, SAMPLE_SIGNED, 5),
            (Bytes{3, 6, 0, 0, 0}));
  EXPECT_EQ(sample_reader_short, 1);
}

TEST_F(SampleReader, SetupStartsTheDeltaSumAfresh) {
  const Bytes data = {0x10, 0x10};
  DataFile first(data);
  read_sample(first, SAMPLE_SIGNED | SAMPLE_DELTA, SAMPLE_SIGNED, 2);
  DataFile second(data);
  EXPECT_EQ(read_sample(second, SAMPLE_SIGNED | SAMPLE_DELTA, SAMPLE_SIGNED, 2),
            (Bytes{0x10, 0x20}));
}

TEST_F(SampleReader, WhatATruncatedFileLacksIsSilence) {
  // A whole chunk of loud data first, so that stale buffer contents would show.
  Bytes loud(1500, 0xC0);
  struct Case {
    const char* what;
    uint16_t source;
    uint16_t target;
    uint32_t length;  // target bytes for 2500 frames
    Bytes data;       // one frame of the target made from a byte 0xC0 of the file
    Bytes silence;    // one silent frame of the target
  };
  const Case cases[] = {
      {"8-bit unsigned to signed", 0, SAMPLE_SIGNED, 2500, {0x40}, {0x00}},
      {"8-bit signed to unsigned", SAMPLE_SIGNED, 0, 2500, {0x40}, {0x80}},
      {"8-bit to 16-bit signed",
       SAMPLE_SIGNED,
       SAMPLE_16BIT | SAMPLE_SIGNED,
       5000,
       {0x00, 0xC0},
       {0x00, 0x00}},
      {"8-bit to 16-bit unsigned", SAMPLE_SIGNED, SAMPLE_16BIT, 5000, {0x00, 0x40}, {0x00, 0x80}},
  };
  for (const Case& c : cases) {
    DataFile file(loud);
    Bytes out = read_sample(file, c.source, c.target, c.length);
    const size_t frame = c.silence.size();
    for (size_t i = 0; i < 2500; ++i) {
      Bytes got(out.begin() + i * frame, out.begin() + (i + 1) * frame);
      if (got != (i < 1500 ? c.data : c.silence)) {
        ADD_FAILURE() << c.what << ": frame " << i
                      << (i < 1500 ? " is not the data" : " is not silent");
        break;
      }
    }
    EXPECT_EQ(sample_reader_short, 1) << c.what;
  }
}

TEST_F(SampleReader, NothingOfThePreviousSampleLeaksIntoAnEmptyOne) {
  DataFile loud(Bytes(1024, 0x55));
  read_sample(loud, SAMPLE_SIGNED, SAMPLE_SIGNED, 1024);
  ASSERT_EQ(sample_reader_short, 0);

  DataFile empty(Bytes{});
  EXPECT_EQ(read_sample(empty, SAMPLE_SIGNED, SAMPLE_SIGNED, 1024), Bytes(1024, 0x00));
  EXPECT_EQ(sample_reader_short, 1);

  // A 16-bit frame the file delivers only half of counts as missing.
  DataFile half(Bytes{0x34, 0x12, 0x78});
  EXPECT_EQ(read_sample(half, SAMPLE_16BIT | SAMPLE_SIGNED, SAMPLE_16BIT | SAMPLE_SIGNED, 4),
            (Bytes{0x34, 0x12, 0x00, 0x00}));
  EXPECT_EQ(sample_reader_short, 1);

  // A read that fails outright (a closed handle) stores silence too.
  sample_reader_setup(-1, SAMPLE_DELTA, SAMPLE_SIGNED);
  Bytes out(3, 0xEE);
  sample_reader_read(out.data(), 3);
  EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace tavrel
