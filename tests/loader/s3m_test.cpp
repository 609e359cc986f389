/*
 * Checks the S3M loader from the outside: most tests describe a song in an S3mFile, turn it into
 * bytes with build_s3m, load them through load_module and compare the resulting Module with
 * expected values. Tracks are compared as the commands decoded from a row, and sample data as the
 * bytes the recording driver received. The fixture notes the arena use after its setup, and many
 * tests compare against that figure once the module is freed, so a leak in the loader fails them.
 * The last test loads real songs from a corpus and is skipped when none are found.
 */
#include "loader/s3m.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/sample_flags.h"
#include "loader/loader.h"
#include "loader/track.h"
#include "platform/error.h"
#include "tests/loader/loader_fixture.h"
#include "tests/support/corpus.h"
#include "tests/support/row_commands.h"
#include "tests/support/s3m_fixture.h"

namespace tavrel {
namespace {

using testing_s3m::build_s3m;
using testing_s3m::S3mCell;
using testing_s3m::S3mFile;
using testing_s3m::S3mInstrument;
using Bytes = std::vector<uint8_t>;
// The commands of a row, as the player reads them.
using track_rows::Command;
using track_rows::row_commands;

// Turns a null error_message into an empty string, because building a std::string from a null
// pointer is undefined.
std::string error_text() {
  return error_message ? error_message : "";
}

// Shared setup for the load tests. A test calls load() as often as it likes, and frees each module
// before comparing arena_use() with the baseline.
class S3mLoad : public ::testing::Test {
 protected:
  // The baseline is taken last, so whatever installing the driver and registering the loader
  // allocate belongs to it and is not mistaken for a leak.
  void SetUp() override {
    testing::use_recording_driver();
    register_loader(s3m_loader_info());
    before = testing::arena_use();
  }

  // Clears the recorded sample loads first, so that recorded_loads holds just what this load
  // handed to the driver. The caller owns the returned module and must pass it to free_module.
  Module* load(const Bytes& bytes) {
    testing::recorded_loads.clear();
    file.set(bytes);
    return load_module(file.handle());
  }

  // A failed load leaves the error text and nothing allocated.
  void expect_rejected(const Bytes& bytes, const std::string& error, const std::string& what) {
    Module* module = load(bytes);
    EXPECT_EQ(module, nullptr) << what;
    // EXPECT_EQ does not end the function, so a module that loaded against expectation is still
    // released here and does not also upset the arena comparison.
    free_module(module);
    EXPECT_EQ(error_text(), error) << what;
    EXPECT_EQ(testing::arena_use(), before) << what;
  }

  // pattern_tracks is one flat table with num_channels entries per pattern, each an index into
  // tracks, so several entries can name the same track. With 3 channels, pattern 1 and channel 2
  // use entry 1 * 3 + 2 = 5. The channel counts the module's channels, not the file's slots, and
  // nothing is range-checked.
  const TrackStream* track(const Module* module, uint16_t pattern, uint16_t channel) {
    return module->tracks[module->pattern_tracks[pattern * module->num_channels + channel]];
  }

  machine::Machine machine;
  testing::MemoryFile file;
  // Arena use at the end of SetUp, the figure to return to after a failed load or a free_module.
  testing::ArenaUse before{};
};

TEST_F(S3mLoad, HeaderChannelsAndOrdersBecomeTheModule) {
  S3mFile desc = testing_s3m::small_song();
  desc.speed = 4;
  desc.tempo = 150;
  Module* module = load(build_s3m(desc));
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_STREQ(module->song_name, "small song");
  EXPECT_STREQ(module->module_type, "Scream Tracker 3.20 (S3M), 1 Adlib instrument (silent)");
  // Four channel slots, the third switched off: three channels, in slot order.
  EXPECT_EQ(module->num_channels, 3);
  // Pannings of 16 positions from the table: 2, 13 and 7 (the switched-off slot's 0 is gone).
  EXPECT_EQ(module->panning[0], 2 * 17);
  // A position of 0 to 15 times 17 spans 0 to 255 exactly: 13 becomes 221, 7 becomes 119 and 15
  // would be 255.
  EXPECT_EQ(module->panning[1], 13 * 17);
  EXPECT_EQ(module->panning[2], 7 * 17);
  // One past the module's three channels: the entry holds the centre value.
  EXPECT_EQ(module->panning[3], 128);
  // Orders 0, skip, 1, 0, end, 1: the skip marker is dropped, the end marker ends the song.
  EXPECT_EQ(module->num_positions, 3);
  EXPECT_EQ(module->positions[0], 0);
  EXPECT_EQ(module->positions[1], 1);
  EXPECT_EQ(module->positions[2], 0);
  EXPECT_EQ(module->num_patterns, 2);
  EXPECT_EQ(module->initial_speed, 4);
  EXPECT_EQ(module->initial_tempo, 150);
  EXPECT_EQ(module->flags, 0);  // sample rates over periods
  for (uint16_t p = 0; p < module->num_patterns; ++p) EXPECT_EQ(module->pattern_rows[p], 64);
  // The tempo command sat on the switched-off channel: it is nowhere in the song.
  for (uint16_t t = 0; t < module->num_tracks; ++t) {
    // Walks the track list itself instead of going through pattern_tracks, so the command would be
    // found even in a track that no pattern refers to.
    for (uint16_t row = 0; row < 64; ++row) {
      for (const Command& command : row_commands(module->tracks[t], row)) {
        EXPECT_NE(command[0], TRACK_TEMPO) << "track " << t << " row " << row;
      }
    }
  }
  free_module(module);
  EXPECT_EQ(testing::arena_use(), before);
}

// Checks where each channel's starting panning comes from, and that a mono song ignores both the
// panning table and the panning commands in its cells.
TEST_F(S3mLoad, DefaultPanningsAndMonoSongs) {
  struct Case {
    const char* what;
    // Bit 7 separates the cases: 0xB0 has it and loads as stereo, 0x30 lacks it and loads as mono.
    uint8_t master_volume;
    bool table;
    std::vector<uint8_t> pannings;
    std::vector<uint8_t> expected;  // channels L1, R1, A1 (Adlib)
    // Whether X and S8 cells should still produce a panning command.
    bool panning_commands;
  };
  // In the table case 0x2F has bit 5 set and position 15, giving 255; 0x05 lacks the bit, so the
  // right channel stays at 12 * 17 = 204; 0x20 is a valid position 0 and moves even the Adlib
  // channel off centre. In the mono case the same kind of entries change nothing.
  const Case cases[] = {
      // Scream Tracker's own: left at position 3, right at 12, Adlib in the centre.
      {"stereo, no table", 0xB0, false, {}, {3 * 17, 12 * 17, 128}, true},
      // Entries without bit 5 keep the default.
      {"stereo, table", 0xB0, true, {0x2F, 0x05, 0x20}, {255, 12 * 17, 0}, true},
      {"mono", 0x30, true, {0x2F, 0x20, 0x20}, {128, 128, 128}, false},
  };
  for (const Case& c : cases) {
    S3mFile desc;
    desc.master_volume = c.master_volume;
    desc.panning_table = c.table;
    desc.pannings = c.pannings;
    desc.channels = {0, 8, 16};
    // Cells are keyed by pattern, row and channel. Note 255, instrument 0 and volume -1 leave
    // those columns empty, so the row holds the command alone.
    desc.cells[{0, 0, 0}] = {255, 0, -1, 'X', 0x40};
    desc.cells[{0, 1, 0}] = {255, 0, -1, 'S', 0x8C};
    Module* module = load(build_s3m(desc));
    ASSERT_NE(module, nullptr) << c.what << ": " << error_text();
    for (size_t n = 0; n < 3; ++n) EXPECT_EQ(module->panning[n], c.expected[n]) << c.what << n;
    std::vector<Command> x = row_commands(track(module, 0, 0), 0);
    std::vector<Command> s8 = row_commands(track(module, 0, 0), 1);
    // The parameter is remembered in mono songs too; only the panning command after it is dropped.
    std::vector<Command> x_expected = {{TRACK_EFFECT_MEMORY, 0x40}};
    std::vector<Command> s8_expected = {{TRACK_EFFECT_MEMORY, 0x8C}};
    if (c.panning_commands) {
      // X counts to 0x80, so 0x40 doubles to 0x80. S8 takes a 16-step position, so 0xC becomes 12
      // * 17 = 204.
      x_expected.push_back({TRACK_EFFECT_BASE + 8, 0x80});
      s8_expected.push_back({TRACK_EFFECT_BASE + 8, 12 * 17});
    }
    EXPECT_EQ(x, x_expected) << c.what;
    EXPECT_EQ(s8, s8_expected) << c.what;
    free_module(module);
  }
  EXPECT_EQ(testing::arena_use(), before);
}

// Loads one instrument per case and checks both the Sample fields and the exact bytes that reached
// the driver.
TEST_F(S3mLoad, SampleInstrumentsAndTheirData) {
  struct Case {
    const char* what;
    // 1 marks the file's samples as signed, 2 as unsigned.
    uint16_t sample_format;
    S3mInstrument instrument;
    uint32_t length, loop_start, loop_end;
    uint16_t flags;
    uint64_t data_bytes;  // what the driver reads
  };
  // In flags, 1 is loop, 2 is stereo and 4 is 16-bit, so 5 is a looping 16-bit sample. Lengths and
  // loop points count frames: 50 frames of 16 bits are the 100 data bytes expected below.
  auto with = [](uint8_t flags, uint8_t pack, uint32_t length, uint32_t loop_start,
                 uint32_t loop_end) {
    S3mInstrument instrument = testing_s3m::sample_instrument("s", length);
    instrument.flags = flags;
    instrument.pack = pack;
    instrument.loop_start = loop_start;
    instrument.loop_end = loop_end;
    return instrument;
  };
  S3mInstrument adpcm = with(0, 4, 9, 0, 0);
  // Nine 4-bit frames round up to 5 bytes, and 16 more bytes go with them, which makes the 21
  // bytes the driver should read.
  adpcm.data = Bytes(16 + 5, 0x11);
  S3mInstrument cut = with(0, 0, 100, 0, 0);
  cut.data = Bytes(60, 0x10);  // the file holds 60 of its 100 frames
  S3mInstrument beyond = with(0, 0, 100, 0, 0);
  beyond.data_in_file = false;
  const Case cases[] = {
      {"8-bit unsigned", 2, with(0, 0, 100, 0, 0), 100, 0, 0, 0, 100},
      {"8-bit signed", 1, with(0, 0, 100, 0, 0), 100, 0, 0, SAMPLE_SIGNED, 100},
      {"16-bit looping", 1, with(5, 0, 50, 10, 40), 50, 10, 40,
       SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_LOOP, 100},
      // The loop flag without a loop, and a loop past the end cut to it.
      {"loop flag, empty loop", 2, with(1, 0, 80, 30, 30), 80, 0, 0, 0, 80},
      {"loop past the end", 2, with(1, 0, 80, 30, 500), 80, 30, 80, SAMPLE_LOOP, 80},
      {"loop without the flag", 2, with(0, 0, 80, 30, 60), 80, 0, 0, 0, 80},
      // A stereo sample plays its left frames, which come first.
      {"stereo", 2, with(2, 0, 40, 0, 0), 40, 0, 0, 0, 40},
      // ModPlug's ADPCM packs signed frames whatever the file's format says.
      {"ADPCM", 2, adpcm, 9, 0, 0, SAMPLE_ADPCM | SAMPLE_SIGNED, 21},
      {"unknown packing", 2, with(0, 1, 100, 0, 0), 0, 0, 0, 0, 0},
      {"cut short", 2, cut, 60, 0, 0, 0, 60},
      {"data past the end", 2, beyond, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    S3mFile desc;
    desc.sample_format = c.sample_format;
    S3mInstrument instrument = c.instrument;
    // Both values are over their limits on purpose: 70 must come out as 64, and 0x12345, which is
    // 74565, as 65535.
    instrument.volume = 70;
    instrument.c2spd = 0x12345;
    desc.instruments = {instrument};
    Module* module = load(build_s3m(desc));
    ASSERT_NE(module, nullptr) << c.what << ": " << error_text();
    ASSERT_EQ(module->num_instruments, 1);
    const Instrument& loaded = module->instruments[0];
    ASSERT_EQ(loaded.num_samples, 1) << c.what;
    const Sample& s = loaded.samples[0];
    EXPECT_EQ(s.length, c.length) << c.what;
    EXPECT_EQ(s.loop_start, c.loop_start) << c.what;
    EXPECT_EQ(s.loop_end, c.loop_end) << c.what;
    EXPECT_EQ(s.flags, c.flags) << c.what;
    EXPECT_EQ(s.volume, 64) << c.what;   // at most 64
    EXPECT_EQ(s.rate, 65535) << c.what;  // the player's rate is 16 bits
    EXPECT_STREQ(loaded.name, "s");
    // A sample left with no frames must not reach the driver at all, so the recording has to be
    // empty in that case.
    if (c.length != 0) {
      ASSERT_EQ(testing::recorded_loads.size(), 1u) << c.what;
      const testing::RecordedLoad& recorded = testing::recorded_loads[0];
      EXPECT_EQ(recorded.bytes.size(), c.data_bytes) << c.what;
      Bytes expected = testing_s3m::sample_bytes(instrument, 0);
      // Keeps the leading bytes the driver should have read; for the stereo sample these are the
      // 40 left frames.
      expected.resize(c.data_bytes);
      EXPECT_EQ(recorded.bytes, expected) << c.what;
    } else {
      EXPECT_TRUE(testing::recorded_loads.empty()) << c.what;
    }
    free_module(module);
  }
  EXPECT_EQ(testing::arena_use(), before);
}

// Instruments without sample data keep their place in the list, so the instrument numbers in the
// cells still point at the right entries.
TEST_F(S3mLoad, AdlibAndEmptyInstrumentsHaveNoSamples) {
  S3mFile desc;
  S3mInstrument empty;
  empty.type = 0;
  empty.name = "comment line";
  S3mInstrument melody;
  melody.type = 2;
  melody.name = "organ";
  S3mInstrument drum;
  drum.type = 7;
  desc.instruments = {empty, melody, drum, testing_s3m::sample_instrument("pcm", 10)};
  // Instrument numbers in cells start at 1 and in tracks at 0, so 2 is "organ" and appears as 1
  // below. Note 0x40 is octave 4, semitone 0: 4 * 12 = 48.
  desc.cells[{0, 0, 0}] = {0x40, 2, -1, 0, 0};
  Module* module = load(build_s3m(desc));
  ASSERT_NE(module, nullptr) << error_text();
  // Types 2 and 7 count as Adlib; type 0, which holds just a text, does not.
  EXPECT_STREQ(module->module_type, "Scream Tracker 3.20 (S3M), 2 Adlib instruments (silent)");
  ASSERT_EQ(module->num_instruments, 4);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(module->instruments[i].num_samples, 0) << i;
    EXPECT_EQ(module->instruments[i].samples, nullptr) << i;
  }
  EXPECT_STREQ(module->instruments[0].name, "comment line");
  EXPECT_STREQ(module->instruments[1].name, "organ");
  EXPECT_EQ(module->instruments[2].name, nullptr);
  EXPECT_EQ(module->instruments[3].num_samples, 1);
  // The Adlib note stays in the track: the player finds no sample for it and stays silent.
  EXPECT_EQ(row_commands(track(module, 0, 0), 0),
            (std::vector<Command>{{TRACK_NOTE, 48}, {TRACK_INSTRUMENT, 1}}));
  free_module(module);
}

// The top hex digit of the version selects the tracker and, for the first two, the other three are
// its version number: 0x3214 is tracker 3, version 2.14. A digit with no known tracker gives the
// plain "S3M".
TEST_F(S3mLoad, TrackerVersionNamesTheModuleType) {
  struct Case {
    uint16_t version;
    const char* type;
  };
  const Case cases[] = {
      {0x1300, "Scream Tracker 3.00 (S3M)"},
      {0x1320, "Scream Tracker 3.20 (S3M)"},
      {0x3214, "Impulse Tracker 2.14 (S3M)"},
      {0x4050, "Schism Tracker (S3M)"},
      {0x5129, "OpenMPT (S3M)"},
      {0x0000, "S3M"},
      {0xC123, "S3M"},
  };
  for (const Case& c : cases) {
    S3mFile desc;
    desc.version = c.version;
    Module* module = load(build_s3m(desc));
    ASSERT_NE(module, nullptr) << error_text();
    EXPECT_STREQ(module->module_type, c.type);
    free_module(module);
  }
}

// The high nibble is the octave and the low nibble the semitone, so 0x4B is 4 * 12 + 11 = 59.
// Semitones from 12 up and octaves from 8 up are not playable, nor are the special values 254 and
// 255.
TEST(S3mNote, OctaveAndSemitone) {
  struct Case {
    uint8_t value;
    bool playable;
    uint8_t note;
  };
  const Case cases[] = {
      {0x00, true, 0},  {0x40, true, 48}, {0x4B, true, 59}, {0x7B, true, 95}, {0x4C, false, 0},
      {0x4F, false, 0}, {0x80, false, 0}, {254, false, 0},  {255, false, 0},
  };
  for (const Case& c : cases) {
    uint8_t note = 0;
    EXPECT_EQ(s3m_note(c.value, note), c.playable) << int(c.value);
    // For an unplayable value only the return value is checked, not what was left in note.
    if (c.playable) {
      EXPECT_EQ(note, c.note) << int(c.value);
    }
  }
}

// Puts each cell of the table in a row of its own and compares the complete list of commands for
// that row, so an extra, missing or reordered command fails.
TEST_F(S3mLoad, CellsBecomeTheCommandsThePlayerReads) {
  const uint8_t base = TRACK_EFFECT_BASE;
  const uint8_t mem = TRACK_EFFECT_MEMORY;
  struct Case {
    S3mCell cell;
    std::vector<Command> commands;
  };
  // The index of a case is also its row, so the table must not outgrow the 64 rows of a pattern.
  // Some results are converted: C 0x1F is 1 * 10 + 15 = 25, written as 0x25; X 0x80 would double
  // to 256 and is held at 255; S2 flips the top bit of its nibble, so 0xA becomes 2 and 0 becomes
  // 8. T 0x1F sets no tempo and S 0x60 gives no delay, which leaves just the remembered parameter.
  // A parameter of 0 is not remembered.
  const std::vector<Case> cases = {
      // Note, instrument and volume first, in that order; the note cut releases the key.
      {{0x40, 1, 32, 0, 0}, {{TRACK_NOTE, 48}, {TRACK_INSTRUMENT, 0}, {base + 0xC, 32}}},
      {{254, 0, -1, 0, 0}, {{TRACK_NOTE, 96}}},
      {{0x5C, 9, 99, 0, 0}, {{base + 0xC, 64}}},  // no such note or instrument; volume at most 64
      // A parameter is remembered, for the commands that take 0 as "the last one"; those
      // commands remember their own in the player.
      {{255, 0, -1, 0, 0x37}, {{mem, 0x37}}},
      {{255, 0, -1, 'A', 0x03}, {{mem, 0x03}, {TRACK_SPEED, 0x03}}},
      {{255, 0, -1, 'A', 0x00}, {}},
      // Orders 0, skip, 1, end: order 2 is position 1, order 1 the position after the skip.
      {{255, 0, -1, 'B', 0x02}, {{mem, 0x02}, {base + 0xB, 1}}},
      {{255, 0, -1, 'B', 0x01}, {{mem, 0x01}, {base + 0xB, 1}}},
      {{255, 0, -1, 'B', 0x03}, {{mem, 0x03}, {base + 0xB, 2}}},  // the end marker: the end
      {{255, 0, -1, 'B', 0x00}, {{base + 0xB, 0}}},
      {{255, 0, -1, 'C', 0x32}, {{mem, 0x32}, {base + 0xD, 0x32}}},
      {{255, 0, -1, 'C', 0x64}, {{mem, 0x64}, {base + 0xD, 0x00}}},  // row 64: past the pattern
      {{255, 0, -1, 'C', 0x1F}, {{mem, 0x1F}, {base + 0xD, 0x25}}},  // read as 10 + 15
      {{255, 0, -1, 'D', 0x0F}, {{TRACK_VOLUME_SLIDE_FINE, 0x0F}}},
      {{255, 0, -1, 'D', 0x00}, {{TRACK_VOLUME_SLIDE_FINE, 0x00}}},
      {{255, 0, -1, 'E', 0xF2}, {{TRACK_SLIDE_DOWN_FINE, 0xF2}}},
      {{255, 0, -1, 'F', 0xE3}, {{TRACK_SLIDE_UP_FINE, 0xE3}}},
      {{255, 0, -1, 'G', 0x10}, {{mem, 0x10}, {base + 0x3, 0x10}}},
      {{255, 0, -1, 'H', 0x48}, {{mem, 0x48}, {base + 0x4, 0x48}}},
      {{255, 0, -1, 'I', 0x21}, {{TRACK_TREMOR, 0x21}}},
      {{255, 0, -1, 'J', 0x00}, {{base + 0x0, 0x00}}},
      {{255, 0, -1, 'K', 0x02}, {{base + 0x6, 0x02}}},
      {{255, 0, -1, 'L', 0x20}, {{base + 0x5, 0x20}}},
      {{255, 0, -1, 'O', 0x08}, {{mem, 0x08}, {base + 0x9, 0x08}}},
      {{255, 0, -1, 'Q', 0x83}, {{TRACK_RETRIGGER_VOLUME, 0x83}}},
      {{255, 0, -1, 'R', 0x64}, {{base + 0x7, 0x64}}},
      {{255, 0, -1, 'S', 0x2A}, {{mem, 0x2A}, {TRACK_SET_FINETUNE, 0x02}}},  // 8 is none
      {{255, 0, -1, 'S', 0x20}, {{mem, 0x20}, {TRACK_SET_FINETUNE, 0x08}}},
      {{255, 0, -1, 'S', 0x31}, {{mem, 0x31}, {base + 0xE, 0x41}}},  // vibrato waveform
      {{255, 0, -1, 'S', 0x42}, {{mem, 0x42}, {base + 0xE, 0x72}}},  // tremolo waveform
      {{255, 0, -1, 'S', 0x8F}, {{mem, 0x8F}, {base + 0x8, 255}}},
      {{255, 0, -1, 'S', 0xB2}, {{mem, 0xB2}, {base + 0xE, 0x62}}},  // pattern loop
      {{255, 0, -1, 'S', 0xC3}, {{mem, 0xC3}, {base + 0xE, 0xC3}}},
      {{255, 0, -1, 'S', 0xD2}, {{mem, 0xD2}, {base + 0xE, 0xD2}}},
      {{255, 0, -1, 'S', 0xE1}, {{mem, 0xE1}, {base + 0xE, 0xE1}}},
      {{255, 0, -1, 'S', 0x62}, {{mem, 0x62}, {TRACK_TICK_DELAY, 2}}},
      {{255, 0, -1, 'S', 0x60}, {{mem, 0x60}}},
      {{255, 0, -1, 'T', 0x90}, {{mem, 0x90}, {TRACK_TEMPO, 0x90}}},
      {{255, 0, -1, 'T', 0x1F}, {{mem, 0x1F}}},
      {{255, 0, -1, 'U', 0x24}, {{mem, 0x24}, {TRACK_FINE_VIBRATO, 0x24}}},
      {{255, 0, -1, 'V', 0x20}, {{mem, 0x20}, {TRACK_GLOBAL_VOLUME, 0x20}}},
      {{255, 0, -1, 'X', 0x00}, {{base + 0x8, 0}}},
      {{255, 0, -1, 'X', 0x80}, {{mem, 0x80}, {base + 0x8, 255}}},
      {{255, 0, -1, 'X', 0xA4}, {{mem, 0xA4}}},  // surround
  };
  S3mFile desc;
  desc.channels = {8};
  // 254 is the skip marker and 255 the end marker. Dropping them leaves two positions, so a jump
  // to the end marker becomes 2, one past the last.
  desc.orders = {0, 254, 0, 255};
  // A single instrument makes 1 valid and 9, used in one of the cells, a number with nothing
  // behind it.
  desc.instruments = {testing_s3m::sample_instrument("s", 4)};
  for (size_t i = 0; i < cases.size(); ++i) desc.cells[{0, static_cast<int>(i), 0}] = cases[i].cell;
  Module* module = load(build_s3m(desc));
  ASSERT_NE(module, nullptr) << error_text();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(row_commands(track(module, 0, 0), static_cast<uint16_t>(i)), cases[i].commands)
        << "case " << i << ": command " << char(cases[i].cell.command ? cases[i].cell.command : '.')
        << " info " << int(cases[i].cell.info);
  }
  free_module(module);
}

// Covers patterns that are only named in the order list or stored without data, and the sharing of
// identical tracks between them.
TEST_F(S3mLoad, PatternsTheFileLacksAreEmptyAndShareOneTrack) {
  S3mFile desc;
  desc.channels = {0, 8};
  // The highest pattern named is 3, so the module needs 4 patterns although the file stores 2.
  desc.orders = {0, 3, 1, 255};
  desc.patterns = 2;
  desc.empty_patterns = {1};
  desc.cells[{0, 10, 1}] = {0x40, 0, -1, 0, 0};
  Module* module = load(build_s3m(desc));
  ASSERT_NE(module, nullptr) << error_text();
  // Pattern 3 is named but not stored; 1 has no data.
  EXPECT_EQ(module->num_patterns, 4);
  // One track with the note, one empty track for the seven other channels.
  EXPECT_EQ(module->num_tracks, 2);
  for (uint16_t p = 0; p < 4; ++p) {
    for (uint16_t n = 0; n < 2; ++n) {
      bool has_note = p == 0 && n == 1;
      EXPECT_EQ(row_commands(track(module, p, n), 10).empty(), !has_note) << p << " " << n;
      // Even the shared empty track must contain all 64 rows, so its last row can still be found.
      EXPECT_NE(track_find_row(track(module, p, n), 63), nullptr);
    }
  }
  free_module(module);
  EXPECT_EQ(testing::arena_use(), before);
}

// Damages a good file in several ways, then makes the allocations of a good load fail one at a
// time.
TEST_F(S3mLoad, BadFilesFailWithNothingLeftAllocated) {
  const Bytes good = build_s3m(testing_s3m::small_song());
  Bytes untagged = good;
  // The format's "SCRM" tag starts at 0x2C, and changing one letter is enough to make the file
  // unrecognised.
  untagged[0x2C] = 'X';
  Bytes silent = good;
  // The 32 channel slots start at 0x40, and bit 7 switches a slot off.
  for (size_t c = 0; c < 32; ++c) silent[0x40 + c] = static_cast<uint8_t>(0x80 | c);
  // The file ends inside the instruments' pointers, after the six orders.
  Bytes no_instrument_table(good.begin(), good.begin() + 0x60 + 6 + 3);
  // The fixed header is 0x60 bytes long, so this file is one byte short of it.
  expect_rejected(Bytes(good.begin(), good.begin() + 0x5F), "Unknown module format.", "short");
  expect_rejected(untagged, "Unknown module format.", "no tag");
  expect_rejected(silent, "Module has no channels", "every channel off");
  expect_rejected(no_instrument_table, "Error loading instrument", "instrument table");
  // Fails the first allocation, then the second, and so on, until n is beyond what a load needs
  // and the module comes back. Every earlier round must report an allocation error and return the
  // arena to its baseline. The limit of 1000 keeps the loop from running forever if no load
  // succeeds.
  for (uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 1000u);
    machine.memory().fail_allocation(n);
    Module* module = load(good);
    // Clears the pending failure before anything else runs, so a count that the load did not reach
    // cannot strike later.
    machine.memory().fail_allocation(0);
    if (module) {
      free_module(module);
      break;
    }
    EXPECT_TRUE(error_text() == "Error allocating structure" ||
                error_text() == "error allocating track")
        << n << ": " << error_text();
    EXPECT_EQ(testing::arena_use(), before) << "allocation " << n;
  }
  EXPECT_EQ(testing::arena_use(), before);
}

// Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that cannot
// be opened gives an empty vector, not an error.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(S3mLoad, CorpusModulesLoad) {
  std::vector<std::string> paths = testing::corpus_files("songs", ".s3m");
  for (const std::string& path : testing::corpus_files("suite/s3m", ".s3m")) {
    paths.push_back(path);
  }
  // Both folders must be empty for the test to be skipped; one song in either is enough to run it.
  if (paths.empty()) GTEST_SKIP() << testing::no_corpus("S3M file");
  for (const std::string& path : paths) {
    Module* module = load(read_bytes(path));
    ASSERT_NE(module, nullptr) << path << ": " << error_text();
    EXPECT_GT(module->num_positions, 0) << path;
    // Positions index the module's patterns, so an order marker left in the list, or a pattern
    // number without a pattern, would fail here.
    for (uint16_t i = 0; i < module->num_positions; ++i) {
      EXPECT_LT(module->positions[i], module->num_patterns) << path;
    }
    free_module(module);
    EXPECT_EQ(testing::arena_use(), before) << path;
  }
}

}  // namespace
}  // namespace tavrel
