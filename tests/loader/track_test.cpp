#include "loader/track.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel {
namespace {

using machine::Machine;
using Bytes = std::vector<uint8_t>;

Bytes finished_bytes(TrackStream* track) {
  EXPECT_NE(track, nullptr);
  if (!track) return {};
  Bytes bytes(track, track + track_length(track));
  mem_free(track);
  return bytes;
}

void note_rows(int count, uint8_t note) {
  for (int i = 0; i < count; ++i) {
    track_write_note(note);
    track_end_row();
  }
}

void empty_rows(int count) {
  for (int i = 0; i < count; ++i) track_end_row();
}

TEST(TrackWriter, EncodesRowsAsTheReaderExpectsThem) {
  struct Case {
    const char* name;
    std::function<void()> write;
    Bytes expected;
  };
  const Case cases[] = {
      {"three notes then an empty row fold into one entry",
       [] {
         note_rows(3, 48);
         empty_rows(1);
       },
       {0x43, 0x01, 0x30, 0x01, 0x00}},
      {"64 empty rows are eight entries of eight",
       [] { empty_rows(64); },
       {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x00}},
      {"equal rows with another between are not folded",
       [] {
         note_rows(1, 48);
         note_rows(1, 49);
         note_rows(1, 48);
       },
       {0x03, 0x01, 0x30, 0x03, 0x01, 0x31, 0x03, 0x01, 0x30, 0x00}},
      {"a ninth equal row starts a new entry",
       [] { note_rows(9, 48); },
       {0xE3, 0x01, 0x30, 0x03, 0x01, 0x30, 0x00}},
      {"finishing before any row gives the lone terminator", [] {}, {0x00}},
      {"effect 0 with parameter 0 writes nothing",
       [] {
         track_write_effect(0, 0);
         track_end_row();
       },
       {0x01, 0x00}},
      {"effect 0 with a parameter is opcode 3",
       [] {
         track_write_effect(0, 0x37);
         track_end_row();
       },
       {0x03, 0x03, 0x37, 0x00}},
      {"note, instrument and effect in one row",
       [] {
         track_write_note(95);
         track_write_instrument(7);
         track_write_effect(15, 0x80);
         track_end_row();
       },
       {0x07, 0x01, 0x5F, 0x02, 0x07, 0x12, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    Machine machine;
    ASSERT_TRUE(track_writer_init());
    track_writer_reset();
    c.write();
    EXPECT_EQ(finished_bytes(track_finish()), c.expected) << c.name;
    track_writer_cleanup();
    EXPECT_EQ(machine.memory().blocks_in_use(), 0u) << c.name;
  }
}

Bytes notes(int count) {
  Bytes bytes;
  for (int i = 0; i < count; ++i) bytes.insert(bytes.end(), {TRACK_NOTE, static_cast<uint8_t>(i)});
  return bytes;
}

TEST(TrackWriter, ARowKeepsAtMostThirtyBytesAndWholeCommands) {
  struct Case {
    const char* name;
    std::function<void()> write;
    Bytes row;  // what the full row keeps
  };
  Bytes fourteen_and_one = notes(14);
  fourteen_and_one.push_back(0x1C);
  const Case cases[] = {
      {"sixteen notes keep fifteen",
       [] {
         for (int i = 0; i < 16; ++i) track_write_note(static_cast<uint8_t>(i));
       },
       notes(15)},
      {"single bytes stop at thirty",
       [] {
         for (int i = 0; i < 40; ++i) track_write_byte(0x1C);
       },
       Bytes(30, 0x1C)},
      {"a command that would end at byte 31 is dropped whole",
       [] {
         for (int i = 0; i < 14; ++i) track_write_note(static_cast<uint8_t>(i));
         track_write_byte(0x1C);
         track_write_note(60);
       },
       fourteen_and_one},
  };
  for (const Case& c : cases) {
    Machine machine;
    ASSERT_TRUE(track_writer_init());
    track_writer_reset();
    c.write();
    track_end_row();
    track_write_note(1);  // the next row is unharmed
    track_end_row();
    Bytes expected = c.row;
    expected.insert(expected.begin(), static_cast<uint8_t>(c.row.size() + 1));
    for (uint8_t next_row : {0x03, 0x01, 0x01, 0x00}) expected.push_back(next_row);
    EXPECT_EQ(finished_bytes(track_finish()), expected) << c.name;
    track_writer_cleanup();
  }
}

TEST(TrackWriter, GrowsForLongTracksAndReadsBackEveryRow) {
  Machine machine;
  ASSERT_TRUE(track_writer_init());
  track_writer_reset();
  // Five bytes a row, no two neighbours alike: 1000 bytes, four growths of the buffer.
  for (int row = 0; row < 200; ++row) {
    track_write_note(static_cast<uint8_t>(row % 96));
    track_write_instrument(static_cast<uint8_t>(row / 96));
    track_end_row();
  }
  TrackStream* track = track_finish();
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track_length(track), 1001);
  for (uint16_t row = 0; row < 200; ++row) {
    const TrackStream* entry = track_find_row(track, row);
    ASSERT_NE(entry, nullptr) << row;
    track_set_row(entry);
    EXPECT_EQ(track_get_byte(), TRACK_NOTE);
    EXPECT_EQ(track_get_byte(), row % 96) << row;
    EXPECT_EQ(track_get_byte(), TRACK_INSTRUMENT);
    EXPECT_EQ(track_get_byte(), row / 96) << row;
    EXPECT_EQ(track_get_byte(), TRACK_END);
  }
  EXPECT_EQ(track_find_row(track, 200), nullptr);
  mem_free(track);
  track_writer_cleanup();
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

// Rows without bytes add one header every eight rows and never pass through
// track_write_byte: the buffer must grow for them too.
TEST(TrackWriter, LongRunsOfEmptyRowsStayInsideTheBuffer) {
  Machine machine;
  ASSERT_TRUE(track_writer_init());
  // First fit puts this block right after the 256-byte work buffer.
  auto* neighbour = static_cast<uint8_t*>(mem_alloc(64));
  mem_fill(neighbour, 0xAA, 64);
  track_writer_reset();
  empty_rows(8 * 300);
  Bytes bytes = finished_bytes(track_finish());
  ASSERT_EQ(bytes.size(), 301u);
  EXPECT_EQ(bytes.back(), 0x00);
  for (size_t i = 0; i + 1 < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0xE1) << i;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(neighbour[i], 0xAA) << i;
  mem_free(neighbour);
  track_writer_cleanup();
}

// With memory full the writer drops bytes and rows but never writes past its buffer, and
// what it kept is a well-formed track.
TEST(TrackWriter, WithNoRoomToGrowStaysInsideTheBufferAndReportsTheLoss) {
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"rows with bytes",
       [] {
         for (int row = 0; row < 300; ++row) {
           track_write_note(static_cast<uint8_t>(row % 96));
           track_end_row();
         }
       }},
      {"empty rows", [] { empty_rows(8 * 400); }},
      {"empty rows after a nearly full buffer",
       [] {
         for (int row = 0; row < 79; ++row) {
           track_write_note(static_cast<uint8_t>(row % 96));
           track_end_row();
         }
         empty_rows(8 * 400);
       }},
  };
  for (const Case& c : cases) {
    machine::Config config;
    config.memory_kb = 1;  // 64 paragraphs
    Machine machine(config);
    ASSERT_TRUE(track_writer_init());  // 16 paragraphs and its control block
    auto* neighbour = static_cast<uint8_t*>(mem_alloc(64));
    mem_fill(neighbour, 0xAA, 64);
    // Everything else, less the filler's own control block.
    uint32_t used = (16 + 1) + (4 + 1) + 1;
    void* filler =
        mem_alloc(static_cast<uint16_t>((machine.memory().size_paragraphs() - used) * 16));
    ASSERT_NE(filler, nullptr);
    ASSERT_EQ(mem_alloc(1), nullptr);
    track_writer_reset();
    c.write();
    for (int i = 0; i < 64; ++i) ASSERT_EQ(neighbour[i], 0xAA) << c.name << " " << i;
    mem_free(filler);
    // The track lost rows: it is reported, not handed out as if whole.
    error_message = nullptr;
    EXPECT_EQ(track_finish(), nullptr) << c.name;
    EXPECT_STREQ(error_message, "error allocating track") << c.name;
    // The buffer is whole for the next track.
    track_writer_reset();
    note_rows(2, 10);
    TrackStream* track = track_finish();
    ASSERT_NE(track, nullptr) << c.name;
    uint16_t length = track_length(track);
    EXPECT_EQ(length, 4) << c.name;
    EXPECT_EQ(track[length - 1], 0x00) << c.name;
    mem_free(track);
    mem_free(neighbour);
    track_writer_cleanup();
    EXPECT_EQ(machine.memory().blocks_in_use(), 0u) << c.name;
  }
}

TEST(TrackWriter, ReportsFailedAllocations) {
  {
    Machine machine;
    machine.memory().fail_allocation(1);
    EXPECT_FALSE(track_writer_init());
    EXPECT_STREQ(error_message, "error allocating track");
    track_writer_cleanup();
    EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
  }
  {
    error_message = nullptr;
    Machine machine;
    ASSERT_TRUE(track_writer_init());
    track_writer_reset();
    note_rows(2, 10);
    machine.memory().fail_allocation(1);
    EXPECT_EQ(track_finish(), nullptr);
    EXPECT_STREQ(error_message, "error allocating track");
    // The work buffer is still there for another try.
    EXPECT_EQ(finished_bytes(track_finish()), (Bytes{0x23, 0x01, 0x0A, 0x00}));
    track_writer_cleanup();
    EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
  }
  {
    // A growth that fails loses the track even when a later one succeeds; the next track
    // starts clean.
    error_message = nullptr;
    Machine machine;
    ASSERT_TRUE(track_writer_init());
    track_writer_reset();
    machine.memory().fail_allocation(1);
    for (int row = 0; row < 64; ++row) {
      track_write_note(static_cast<uint8_t>(row));
      track_write_effect(0xC, static_cast<uint8_t>(row));
      track_end_row();
    }
    EXPECT_EQ(track_finish(), nullptr);
    EXPECT_STREQ(error_message, "error allocating track");
    track_writer_reset();
    note_rows(2, 10);
    EXPECT_EQ(finished_bytes(track_finish()), (Bytes{0x23, 0x01, 0x0A, 0x00}));
    track_writer_cleanup();
    EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
  }
}

TEST(TrackReader, FindsRowsAndMeasuresTracks) {
  struct Case {
    const char* name;
    Bytes track;
    uint16_t length;
    std::vector<std::pair<uint16_t, int>> rows;  // row, offset of its entry or -1 for nil
  };
  const Case cases[] = {
      {"folded rows", {0x43, 0x01, 0x30, 0x01, 0x00}, 5, {{0, 0}, {1, 0}, {2, 0}, {3, 3}, {4, -1}}},
      {"64 empty rows",
       {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x00},
       9,
       {{0, 0}, {7, 0}, {8, 1}, {56, 7}, {63, 7}, {64, -1}, {65535, -1}}},
      {"no rows", {0x00}, 1, {{0, -1}, {1, -1}}},
      // A header with repeat bits but no length bits would never move on: it ends the track.
      {"a header without length bits",
       {0x03, 0x01, 0x30, 0x20, 0x01, 0x00},
       4,
       {{0, 0}, {1, -1}, {5, -1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(track_length(c.track.data()), c.length) << c.name;
    for (auto [row, offset] : c.rows) {
      const TrackStream* entry = track_find_row(c.track.data(), row);
      if (offset < 0) {
        EXPECT_EQ(entry, nullptr) << c.name << " row " << row;
      } else {
        EXPECT_EQ(entry, c.track.data() + offset) << c.name << " row " << row;
      }
    }
  }
}

// Walks a row as the player does: every opcode, with its operands skipped.
std::vector<uint8_t> walk_row(const TrackStream* entry) {
  std::vector<uint8_t> opcodes;
  track_set_row(entry);
  for (uint8_t opcode = track_get_byte(); opcode != TRACK_END; opcode = track_get_byte()) {
    opcodes.push_back(opcode);
    track_skip_opcode(opcode);
  }
  return opcodes;
}

TEST(TrackReader, ReadsARowUpToItsEndAndNoFurther) {
  const Bytes empty_row = {0x01, 0x05, 0x01, 0x30, 0x00};
  track_set_row(empty_row.data());
  EXPECT_EQ(track_get_byte(), 0);
  EXPECT_EQ(track_get_byte(), 0);

  // Opcodes 28 and up carry no operand: the byte after one is the next opcode.
  const Bytes unknown = {0x05, 0x1C, 0x01, 0x30, 0xFF, 0x00};
  EXPECT_EQ(walk_row(unknown.data()), (std::vector<uint8_t>{0x1C, 0x01, 0xFF}));

  // An operand that would lie past the row's end reads as 0; the next entry is not touched.
  const Bytes cut = {0x02, 0x13, 0x03, 0x01, 0x40, 0x00};
  track_set_row(cut.data());
  EXPECT_EQ(track_get_byte(), TRACK_SPEED);
  track_skip_opcode(TRACK_SPEED);
  EXPECT_EQ(track_get_byte(), 0);
  EXPECT_EQ(walk_row(cut.data() + 2), (std::vector<uint8_t>{0x01}));
}

}  // namespace
}  // namespace tavrel
