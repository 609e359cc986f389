/*
 * Builds MOD files in memory, damages some of them, loads them through the public loader call and
 * compares the resulting Module with what the bytes should mean. A test describes a song as a
 * ModFile, build_mod turns that into bytes, and the fixture writes them to a temporary file and
 * loads it. Cells are checked by decoding the loaded track streams back into commands, so the
 * tests state what the player reads and not how it is packed. The machine's count of blocks in
 * use, taken once setup is done, is the baseline that shows whether a load, failed or freed, gave
 * back its memory. A loaded Module belongs to the test, which must free it before comparing that
 * count.
 */
#include "loader/mod.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/silent.h"
#include "loader/loader.h"
#include "loader/track.h"
#include "machine/machine.h"
#include "platform/error.h"
#include "tests/support/corpus.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/row_commands.h"

namespace tavrel {
namespace {

using testing_mod::build_mod;
using testing_mod::ModCell;
using testing_mod::ModFile;
using testing_mod::ModSample;

// A null error_message becomes an empty string, because building a std::string from a null pointer
// is undefined.
std::string error_text() {
  return error_message ? error_message : "";
}

using track_rows::Command;
using track_rows::row_commands;

// Gives each test a fresh machine, since gtest builds a new fixture object per test. Tests call
// load or expect_rejected as often as they like; these share one path, so a test keeps a single
// file on disk.
class ModLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The silent driver takes the sample data a load hands over without needing sound hardware.
    register_driver(&silent_driver_info);
    ASSERT_TRUE(driver_init());
    // The MOD loader is the one loader registered here, so "Unknown module format." in these tests
    // means that it refused the file.
    register_loader(mod_loader_info());
    // Counted after the driver and the loader are set up, so that whatever they hold is part of
    // the baseline and does not look like a leak.
    blocks_before = machine.memory().blocks_in_use();
  }
  void TearDown() override {
    // The path stays empty in a test that never calls load, and then there is nothing to delete.
    if (!path.empty()) std::remove(path.c_str());
  }

  // Writes the bytes to this test's file, replacing those of an earlier call, and returns the
  // loaded Module or null. The caller frees the Module.
  Module* load(const std::vector<uint8_t>& bytes) {
    // The process number keeps builds that test at the same time apart.
    path = ::testing::TempDir() + "mod_test_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".mod";
    // This has to be EXPECT: the ASSERT macros return without a value, which a function returning
    // a Module* does not allow.
    EXPECT_TRUE(testing_mod::write_file(path, bytes));
    return load_module_file(path.c_str());
  }

  // A failed load leaves the error text and nothing allocated.
  void expect_rejected(const std::vector<uint8_t>& bytes, const std::string& error) {
    Module* module = load(bytes);
    EXPECT_EQ(module, nullptr) << error;
    // Module is null when the test passes. If the file was accepted by mistake, freeing it here
    // keeps that one failure from showing up as a leak as well.
    free_module(module);
    EXPECT_EQ(error_text(), error);
    EXPECT_EQ(machine.memory().blocks_in_use(), blocks_before) << error;
  }

  // Finds a track through the pattern table, which stores one track number per channel, pattern
  // after pattern. With 4 channels, pattern 1 channel 3 is entry 1 * 4 + 3 = 7. Nothing checks the
  // range, so both numbers must exist in the module.
  const TrackStream* track(const Module* module, uint16_t pattern, uint16_t channel) {
    return module->tracks[module->pattern_tracks[pattern * module->num_channels + channel]];
  }

  machine::Machine machine;
  uint32_t blocks_before = 0;
  std::string path;
};

TEST_F(ModLoad, TagsNameTheChannelCountAndTracker) {
  struct Case {
    const char* tag;
    uint8_t channels;
    const char* type;
  };
  const Case cases[] = {
      {"M.K.", 4, "Protracker (M.K.)"},
      {"M!K!", 4, "Protracker (M!K!)"},
      {"M&K!", 4, "Noisetracker (M&K!)"},
      {"N.T.", 4, "Noisetracker (N.T.)"},
      {"NSMS", 4, "Protracker-compatible (NSMS)"},
      {"FEST", 4, "His Master's Noise (FEST)"},
      {"FLT4", 4, "Startrekker (FLT4)"},
      {"EXO4", 4, "Startrekker (EXO4)"},
      {"FLT8", 8, "Startrekker (FLT8)"},
      {"EXO8", 8, "Startrekker (EXO8)"},
      {"TDZ4", 4, "TakeTracker (TDZ4)"},
      {"OKTA", 8, "Oktalyzer (OKTA)"},
      {"CD61", 6, "Octalyser (CD61)"},
      {"CD81", 8, "Octalyser (CD81)"},
      {"FA04", 4, "Digital Tracker (FA04)"},
      {"FA06", 6, "Digital Tracker (FA06)"},
      {"FA08", 8, "Digital Tracker (FA08)"},
      {"1CHN", 1, "Fasttracker (1CHN)"},
      {"6CHN", 6, "Fasttracker (6CHN)"},
      {"9CHN", 9, "Fasttracker (9CHN)"},
      {"10CH", 10, "Fasttracker (10CH)"},
      {"16CH", 16, "Fasttracker (16CH)"},
      {"32CH", 32, "Fasttracker (32CH)"},
  };
  for (const Case& c : cases) {
    ModFile desc;
    desc.tag = c.tag;
    desc.channels = c.channels;
    const std::string tag = c.tag;
    // These two tags store a pattern as two 4-channel halves, so the fixture has to write the
    // cells in that layout for the note on channel 7 to be found.
    desc.startrekker8 = tag == "FLT8" || tag == "EXO8";
    // Digital Tracker's four bytes after the tag; a loader that reads them as pattern data
    // shifts every cell by one channel.
    if (tag.substr(0, 2) == "FA") desc.after_tag = {0x00, 0x40, 0x00, 0x00};
    // A note on the last channel shows the pattern layout is read with this channel count.
    desc.cells[{0, 1, c.channels - 1}] = {428, 1, 0, 0};
    desc.samples = {testing_mod::plain_sample("s", 8)};
    Module* module = load(build_mod(desc));
    ASSERT_NE(module, nullptr) << c.tag << ": " << error_text();
    EXPECT_EQ(module->num_channels, c.channels) << c.tag;
    EXPECT_STREQ(module->module_type, c.type);
    // The song has one pattern, and a channel without notes still gets a track of its own.
    EXPECT_EQ(module->num_tracks, c.channels) << c.tag;
    // Period 428 is note 48, and sample 1 of the file is instrument 0 of the module, whose
    // numbering starts at zero.
    EXPECT_EQ(row_commands(track(module, 0, c.channels - 1), 1),
              (std::vector<Command>{{TRACK_NOTE, 48}, {TRACK_INSTRUMENT, 0}}))
        << c.tag;
    free_module(module);
    EXPECT_EQ(machine.memory().blocks_in_use(), blocks_before);
  }
}

// Some 8-channel songs carry ProTracker's own tag: the restart byte 0 and a file exactly as
// long as 8-channel patterns make it (or one byte longer) tell them apart.
TEST_F(ModLoad, EightChannelFileTaggedMKIsToldByItsLength) {
  // The 8-channel reading needs both conditions: restart byte 0 and a length that is exact or one
  // byte over. Each of the last four rows breaks one of them and must fall back to 4 channels.
  struct Case {
    const char* what;
    uint8_t restart;
    int extra_bytes;  // after the declared sample data
    uint8_t channels;
  };
  const Case cases[] = {
      {"exact length", 0, 0, 8},
      {"one byte more", 0, 1, 8},
      {"two bytes more", 0, 2, 4},
      {"one byte less", 0, -1, 4},
      {"ProTracker's restart byte", 127, 0, 4},
      {"another restart byte", 1, 0, 4},
  };
  for (const Case& c : cases) {
    ModFile desc;
    desc.restart = c.restart;
    // An 8-channel pattern takes 64 * 8 * 4 = 2048 bytes, a 4-channel one 1024. Read with 4
    // channels, the file has bytes to spare and still loads, so the channel count is what tells
    // the readings apart.
    desc.channels = 8;
    desc.song_length = 2;
    desc.orders = {0, 1};
    desc.stored_patterns = 2;
    desc.samples = {testing_mod::plain_sample("s", 8)};
    desc.cells[{1, 2, 7}] = {428, 1, 0, 0};
    std::vector<uint8_t> bytes = build_mod(desc);
    if (c.extra_bytes < 0) {
      bytes.resize(bytes.size() - static_cast<size_t>(-c.extra_bytes));
    } else {
      // Growing the vector appends zero bytes.
      bytes.resize(bytes.size() + static_cast<size_t>(c.extra_bytes));
    }
    Module* module = load(bytes);
    ASSERT_NE(module, nullptr) << c.what << ": " << error_text();
    EXPECT_EQ(module->num_channels, c.channels) << c.what;
    // With 4 channels there is no channel 7 to look at.
    if (c.channels == 8) {
      EXPECT_EQ(row_commands(track(module, 1, 7), 2),
                (std::vector<Command>{{TRACK_NOTE, 48}, {TRACK_INSTRUMENT, 0}}))
          << c.what;
    }
    free_module(module);
  }
}

TEST_F(ModLoad, UnknownTagsAreNotModFiles) {
  // Covers a channel count above 32, counts of zero, wrong letter case, a near miss of a known tag
  // and a tag of zero bytes.
  for (const char* tag : {"33CH", "0CHN", "00CH", "m.k.", "M.K ", "FLT9", "XYZ!", "\0\0\0\0"}) {
    ModFile desc;
    // The explicit length keeps the tag of four zero bytes; without it the string would end at the
    // first zero and be empty.
    desc.tag = std::string(tag, 4);
    desc.samples = {testing_mod::plain_sample("s", 8)};
    expect_rejected(build_mod(desc), "Unknown module format.");
  }
}

TEST_F(ModLoad, FileHeaderFieldsBecomeTheModule) {
  ModFile desc = testing_mod::small_song();
  desc.title = "a title\0junk";
  // Entry 24 lies beyond the 3 positions that are played, yet it names pattern 5, so 5 + 1 = 6
  // patterns have to be loaded.
  desc.orders = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  desc.stored_patterns = 6;
  Module* module = load(build_mod(desc));
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_STREQ(module->song_name, "a title");
  EXPECT_EQ(module->num_positions, 3);
  // Every pattern the order table names is stored, played or not.
  EXPECT_EQ(module->num_patterns, 6);
  // 6 patterns of 4 channels.
  EXPECT_EQ(module->num_tracks, 24);
  EXPECT_EQ(module->positions[0], 0);
  EXPECT_EQ(module->positions[1], 1);
  EXPECT_EQ(module->positions[24], 5);
  EXPECT_EQ(module->initial_speed, 6);
  EXPECT_EQ(module->initial_tempo, 125);
  // ProTracker's rules and periods; the opcodes from 28 up that the player knows are defined.
  EXPECT_EQ(module->flags, MODULE_FINETUNE_PITCH);
  EXPECT_EQ(module->compat, COMPAT_PROTRACKER);
  // The operand table starts at the first extended opcode, hence the subtraction.
  EXPECT_EQ(module->extended_operands[TRACK_SET_FINETUNE - FIRST_EXTENDED_OPCODE], 1);
  EXPECT_EQ(module->num_instruments, 31);
  for (uint16_t c = 0; c < MAX_CHANNELS; ++c) {
    // The Amiga's fixed stereo order, repeated every four channels. It is filled in for
    // MAX_CHANNELS entries, not just for the 4 the song uses.
    EXPECT_EQ(module->panning[c], (c % 4 == 0 || c % 4 == 3) ? 0 : 255) << c;
  }
  for (uint16_t p = 0; p < module->num_patterns; ++p) EXPECT_EQ(module->pattern_rows[p], 64);
  const Instrument& lead = module->instruments[1];
  EXPECT_EQ(lead.num_samples, 1);
  EXPECT_STREQ(lead.name, "lead");
  EXPECT_STREQ(lead.samples[0].name, "lead");
  // A MOD instrument holds a single sample, so each note must map to sample 0.
  for (uint8_t entry : lead.note_samples) EXPECT_EQ(entry, 0);
  EXPECT_EQ(lead.samples[0].volume, 64);
  EXPECT_EQ(module->instruments[0].samples[0].volume, 48);
  // The mask leaves the loop bit out, as lead is a looping sample. What remains says signed 8-bit
  // data that is not delta coded.
  EXPECT_EQ(lead.samples[0].flags & (SAMPLE_SIGNED | SAMPLE_16BIT | SAMPLE_DELTA), SAMPLE_SIGNED);
  // Slot 5 lies past the song's three samples. Unused slots still become instruments, with length
  // 0 and a null name.
  EXPECT_EQ(module->instruments[5].samples[0].length, 0u);
  EXPECT_EQ(module->instruments[5].name, nullptr);
  free_module(module);
  EXPECT_EQ(machine.memory().blocks_in_use(), blocks_before);
}

TEST_F(ModLoad, SongLengthIsLimitedToTheOrderTable) {
  ModFile desc;
  // The length byte can say up to 255, but the order table has 128 entries; 200 must be cut to 128
  // or the player would read past the table.
  desc.song_length = 200;
  Module* module = load(build_mod(desc));
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_EQ(module->num_positions, 128);
  EXPECT_EQ(module->positions[127], 0);
  free_module(module);
}

TEST_F(ModLoad, SampleDataIsFoundAtItsOffsetInTheFile) {
  ModFile desc = testing_mod::small_song();
  std::vector<uint8_t> bytes = build_mod(desc);
  Module* module = load(bytes);
  ASSERT_NE(module, nullptr) << error_text();
  // The header is 20 bytes of title, 31 sample headers of 30, the length and restart bytes, 128
  // orders and the 4-byte tag: 1084. Two patterns of 64 * 4 * 4 = 1024 bytes follow.
  uint32_t expected_position = 1084 + 2 * 1024;
  for (size_t s = 0; s < desc.samples.size(); ++s) {
    const Sample& sample = module->instruments[s].samples[0];
    std::vector<uint8_t> expected = testing_mod::sample_bytes(desc.samples[s], s);
    EXPECT_EQ(sample.file_position, expected_position) << s;
    ASSERT_EQ(sample.length, expected.size()) << s;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + sample.file_position))
        << s;
    // Samples lie back to back in slot order, so each begins where the one before it ended.
    expected_position += static_cast<uint32_t>(expected.size());
  }
  free_module(module);
}

TEST(ModPeriod, NearestNoteOfTheFinetuneZeroTable) {
  // Halving a period raises the note by 12: 856 is 36, 428 is 48, 214 is 60. Results stay within
  // 0..95, so even period 1 gives 95. A cell has 12 bits for the period, which makes 4095 the
  // largest a file can hold; 6848 can come only from a direct call.
  struct Case {
    uint16_t period;
    uint8_t note;
  };
  const Case cases[] = {
      // ProTracker's three octaves: C-1 856, C-2 428, C-3 214, B-3 113.
      {856, 36},
      {428, 48},
      {404, 49},
      {214, 60},
      {113, 71},
      {453, 47},
      {226, 59},
      // The extended octaves some trackers write, and the ends of the range.
      {1712, 24},
      {6848, 0},
      {4095, 9},
      {57, 83},
      {28, 95},
      {1, 95},
      // Between 453.5 (note 47) and 428 the halfway point in pitch lies at 440.6.
      {440, 48},
      {441, 47},
      {430, 48},
      {450, 47},
  };
  for (const Case& c : cases) EXPECT_EQ(mod_period_to_note(c.period), c.note) << c.period;
}

TEST_F(ModLoad, FinetuneBecomesTheSampleRate) {
  ModFile desc;
  // One sample slot per finetune nibble, so a single load covers the whole range.
  for (uint8_t f = 0; f < 16; ++f) desc.samples.push_back({"s", 4, f, 64, 0, 1, {}});
  Module* module = load(build_mod(desc));
  ASSERT_NE(module, nullptr) << error_text();
  for (uint8_t f = 0; f < 16; ++f) {
    // 128 is none; each step of 1/8 semitone is 16: nibble 8 is -8, the lowest.
    int finetune = f < 8 ? f : f - 16;
    // Nibble 7 gives 128 + 112 = 240, nibble 8 gives 128 - 128 = 0 and nibble 15 gives 112.
    EXPECT_EQ(module->instruments[f].samples[0].rate, 128 + 16 * finetune) << int(f);
    // The high nibble of the header byte is not part of the finetune.
    EXPECT_EQ(mod_finetune_value(static_cast<uint8_t>(f | 0xF0)), mod_finetune_value(f));
  }
  free_module(module);
}

TEST_F(ModLoad, LoopPointsInWordsBecomeFrames) {
  // A word is two 8-bit frames, so repeat 10 and length 20 become frames 20 to 60. The end is cut
  // to the sample first and the one-word rule applied afterwards: 99 and 2 give 198 to 202, cut to
  // 200, which leaves one word and therefore no loop.
  struct Case {
    uint16_t length, repeat, repeat_length;  // words
    bool loops;
    uint32_t loop_start, loop_end;  // frames
  };
  const Case cases[] = {
      {100, 0, 1, false, 0, 0},       // one word: no loop
      {100, 0, 0, false, 0, 0},       // none at all
      {100, 10, 20, true, 20, 60},    //
      {100, 0, 100, true, 0, 200},    // the whole sample
      {100, 90, 20, true, 180, 200},  // runs past the end: cut at the end
      {100, 100, 10, false, 0, 0},    // starts at the end
      {100, 99, 2, false, 0, 0},      // cut down to one word
      {0, 0, 10, false, 0, 0},        // no data
  };
  ModFile desc;
  for (const Case& c : cases)
    desc.samples.push_back({"", c.length, 0, 64, c.repeat, c.repeat_length, {}});
  Module* module = load(build_mod(desc));
  ASSERT_NE(module, nullptr) << error_text();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Sample& sample = module->instruments[i].samples[0];
    EXPECT_EQ(sample.length, c.length * 2u) << i;
    EXPECT_EQ((sample.flags & SAMPLE_LOOP) != 0, c.loops) << i;
    // The loop points are compared just for samples that loop; for the others the test makes no
    // demand on them.
    if (c.loops) {
      EXPECT_EQ(sample.loop_start, c.loop_start) << i;
      EXPECT_EQ(sample.loop_end, c.loop_end) << i;
    }
  }
  free_module(module);
}

TEST_F(ModLoad, EffectsReachThePlayerAsItReadsThem) {
  struct Case {
    uint8_t effect, parameter;
    std::vector<Command> commands;
  };
  // Effect n of a cell becomes opcode TRACK_EFFECT_BASE + n. Subcommand E5 is the exception below:
  // it gets an opcode of its own with the low nibble as its parameter.
  const uint8_t base = TRACK_EFFECT_BASE;
  // Some parameters change on the way. When both nibbles of a volume slide are set the upper one
  // wins, so 0x23 becomes 0x20. The pattern break parameter is read as decimal digits, so 0x63 is
  // row 63 and 0x64 is already out of range. In 0x46 the waveform is 2 and bit 2 is set; moving
  // that bit to bit 3 gives 0x4A.
  const std::vector<Case> cases = {
      {0x0, 0x00, {}},  // no effect
      {0x0, 0x37, {{base + 0x0, 0x37}}},
      {0x1, 0x05, {{base + 0x1, 0x05}}},
      {0x1, 0x00, {}},  // ProTracker's slides have no memory
      {0x2, 0x00, {}},
      {0x2, 0xFF, {{base + 0x2, 0xFF}}},
      {0x3, 0x00, {{base + 0x3, 0x00}}},  // tone portamento keeps its speed
      {0x4, 0x00, {{base + 0x4, 0x00}}},
      {0x5, 0x45, {{base + 0x5, 0x40}}},  // both nibbles: up only
      {0x5, 0x05, {{base + 0x5, 0x05}}},
      {0x6, 0x30, {{base + 0x6, 0x30}}},
      {0x7, 0x84, {{base + 0x7, 0x84}}},
      {0x8, 0x80, {{base + 0x8, 0x80}}},
      {0x9, 0x00, {{base + 0x9, 0x00}}},  // sample offset repeats the last one
      {0xA, 0x23, {{base + 0xA, 0x20}}},
      {0xA, 0x03, {{base + 0xA, 0x03}}},
      {0xB, 0x02, {{base + 0xB, 0x02}}},
      {0xC, 0x40, {{base + 0xC, 0x40}}},
      {0xD, 0x32, {{base + 0xD, 0x32}}},
      {0xD, 0x63, {{base + 0xD, 0x63}}},  // row 63
      {0xD, 0x64, {{base + 0xD, 0x00}}},  // past the pattern: row 0
      {0xD, 0x99, {{base + 0xD, 0x00}}},
      {0xE, 0xC3, {{base + 0xE, 0xC3}}},
      {0xE, 0x60, {{base + 0xE, 0x60}}},
      {0xE, 0x53, {{TRACK_SET_FINETUNE, 0x03}}},
      {0xE, 0x5F, {{TRACK_SET_FINETUNE, 0x0F}}},
      // ProTracker keeps the waveform's phase with bit 2, the player with bit 3.
      {0xE, 0x46, {{base + 0xE, 0x4A}}},
      {0xE, 0x73, {{base + 0xE, 0x73}}},
      {0xF, 0x06, {{base + 0xF, 0x06}}},
      {0xF, 0x7D, {{base + 0xF, 0x7D}}},  // the player's setting decides speed or tempo
      {0xF, 0x00, {{base + 0xF, 0x00}}},
  };
  ModFile desc;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Case i sits on row i of channel 1, so there is room for 64 cases. Period and sample are 0,
    // which leaves the effect as the only thing that can appear in the row.
    desc.cells[{0, static_cast<int>(i), 1}] = {0, 0, cases[i].effect, cases[i].parameter};
  }
  Module* module = load(build_mod(desc));
  ASSERT_NE(module, nullptr) << error_text();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(row_commands(track(module, 0, 1), static_cast<uint16_t>(i)), cases[i].commands)
        << "effect " << int(cases[i].effect) << " parameter " << int(cases[i].parameter);
  }
  free_module(module);
}

TEST_F(ModLoad, CellsBecomeNoteInstrumentAndEffectInThatOrder) {
  struct Case {
    ModCell cell;
    std::vector<Command> commands;
  };
  // A cell splits the sample number into two nibbles stored in different bytes: 16 uses just the
  // high one and 31 both. The instrument command holds the number minus one, and number 0 writes
  // no command at all.
  const std::vector<Case> cases = {
      {{428, 3, 0xC, 0x20},
       {{TRACK_NOTE, 48}, {TRACK_INSTRUMENT, 2}, {TRACK_EFFECT_BASE + 0xC, 0x20}}},
      {{856, 0, 0, 0}, {{TRACK_NOTE, 36}}},       // the channel's sample plays on
      {{0, 31, 0, 0}, {{TRACK_INSTRUMENT, 30}}},  // volume reset, no new note
      {{0, 0x1F, 0x3, 0x04}, {{TRACK_INSTRUMENT, 30}, {TRACK_EFFECT_BASE + 0x3, 0x04}}},
      {{113, 16, 0, 0}, {{TRACK_NOTE, 71}, {TRACK_INSTRUMENT, 15}}},  // high nibble of the sample
      {{0, 0, 0, 0}, {}},
  };
  ModFile desc;
  desc.channels = 8;
  desc.tag = "8CHN";
  // Cases stand three rows apart, so the row after each can be checked to be empty; a command that
  // leaked into the next row would show there.
  for (size_t i = 0; i < cases.size(); ++i)
    desc.cells[{0, static_cast<int>(i) * 3, 7}] = cases[i].cell;
  Module* module = load(build_mod(desc));
  ASSERT_NE(module, nullptr) << error_text();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(row_commands(track(module, 0, 7), static_cast<uint16_t>(i * 3)), cases[i].commands)
        << i;
    EXPECT_TRUE(row_commands(track(module, 0, 7), static_cast<uint16_t>(i * 3 + 1)).empty()) << i;
  }
  // 64 rows in every track, and the next one is past its end.
  EXPECT_EQ(track_find_row(track(module, 0, 7), 64), nullptr);
  // Channel 0 has no notes, yet its track must still have a row 63.
  EXPECT_NE(track_find_row(track(module, 0, 0), 63), nullptr);
  free_module(module);
}

TEST_F(ModLoad, Startrekker8StoresEachPatternAsTwoHalves) {
  ModFile desc;
  desc.tag = "FLT8";
  desc.channels = 8;
  desc.startrekker8 = true;
  desc.samples = {testing_mod::plain_sample("s", 8)};
  // The order table counts 4-channel halves: 8-channel pattern 1 is entry 2.
  desc.song_length = 2;
  desc.orders = {0, 2};
  desc.stored_patterns = 2;
  desc.cells[{1, 5, 2}] = {428, 1, 0, 0};
  // Channel 6 is column 2 of the second half, the same column as channel 2 in the first. The
  // different rows and notes reveal halves that are swapped or mixed up.
  desc.cells[{1, 6, 6}] = {214, 1, 0, 0};
  Module* module = load(build_mod(desc));
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_EQ(module->num_patterns, 2);
  // Order entry 2 counts halves, so it becomes position value 2 / 2 = 1.
  EXPECT_EQ(module->positions[1], 1);
  EXPECT_EQ(row_commands(track(module, 1, 2), 5),
            (std::vector<Command>{{TRACK_NOTE, 48}, {TRACK_INSTRUMENT, 0}}));
  EXPECT_EQ(row_commands(track(module, 1, 6), 6),
            (std::vector<Command>{{TRACK_NOTE, 60}, {TRACK_INSTRUMENT, 0}}));
  free_module(module);
}

// A valid song without a tag, shared by the test that accepts it and the one that damages it. The
// byte offsets used there depend on its 15 sample headers and two patterns.
ModFile soundtracker_song() {
  ModFile desc;
  desc.fifteen_samples = true;
  desc.title = "st song";
  desc.song_length = 2;
  desc.orders = {0, 1};
  desc.stored_patterns = 2;
  desc.samples = {
      {"st-01:drum", 50, 0, 64, 0, 1, {}},
      // Soundtracker's loop start counts bytes: this loop is bytes 40..99 of the sample.
      {"st-01:str", 100, 0, 40, 40, 30, {}},
      {"st-01:pad", 60, 0, 64, 0, 60, {}},
  };
  desc.cells[{0, 0, 0}] = {428, 1, 0, 0};
  // Sample 15 is the highest number such a file may use. Period 254 is note 57.
  desc.cells[{1, 3, 3}] = {254, 15, 0xC, 0x30};
  return desc;
}

TEST_F(ModLoad, FifteenSampleSoundtrackerFile) {
  ModFile desc = soundtracker_song();
  std::vector<uint8_t> bytes = build_mod(desc);
  Module* module = load(bytes);
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_STREQ(module->module_type, "15-sample Soundtracker");
  EXPECT_STREQ(module->song_name, "st song");
  EXPECT_EQ(module->num_channels, 4);
  EXPECT_EQ(module->num_instruments, 15);
  EXPECT_EQ(module->num_patterns, 2);
  EXPECT_EQ(module->num_positions, 2);
  // With 15 sample headers and no tag the header is 20 + 15 * 30 + 2 + 128 = 600 bytes.
  const uint32_t data = 600 + 2 * 1024;
  const Sample& drum = module->instruments[0].samples[0];
  EXPECT_EQ(drum.file_position, data);
  EXPECT_EQ(drum.length, 100u);
  EXPECT_EQ(drum.flags & SAMPLE_LOOP, 0);
  // A looping sample plays its loop only.
  const Sample& strings = module->instruments[1].samples[0];
  // The drum takes 100 bytes; the next 40 are the part of this sample before its loop, which is
  // skipped.
  EXPECT_EQ(strings.file_position, data + 100 + 40);
  EXPECT_EQ(strings.length, 60u);
  EXPECT_NE(strings.flags & SAMPLE_LOOP, 0);
  // The loop is counted from the new beginning of the sample, so bytes 40..99 of the file's sample
  // become frames 0 to 60.
  EXPECT_EQ(strings.loop_start, 0u);
  EXPECT_EQ(strings.loop_end, 60u);
  const Sample& pad = module->instruments[2].samples[0];
  // Although 60 bytes of the sample before are kept, all 200 still occupy the file, and the next
  // sample must be looked for after them.
  EXPECT_EQ(pad.file_position, data + 100 + 200);
  EXPECT_EQ(pad.length, 120u);
  EXPECT_EQ(pad.loop_end, 120u);
  EXPECT_EQ(row_commands(track(module, 1, 3), 3),
            (std::vector<Command>{
                {TRACK_NOTE, 57}, {TRACK_INSTRUMENT, 14}, {TRACK_EFFECT_BASE + 0xC, 0x30}}));
  free_module(module);
  EXPECT_EQ(machine.memory().blocks_in_use(), blocks_before);
}

TEST_F(ModLoad, FilesWithoutATagMustLookLikeSoundtracker) {
  struct Case {
    const char* what;
    void (*change)(ModFile&, std::vector<uint8_t>&);
  };
  // Each entry damages one thing in a song that otherwise loads. A sample header is 30 bytes from
  // offset 20 on, with the finetune at 24 and the volume at 25. The song length is at 470, the
  // order table at 472 and the first pattern at 600.
  const Case cases[] = {
      {"control code in a name", [](ModFile&, std::vector<uint8_t>& b) { b[20 + 30 + 3] = 0x07; }},
      {"control code in the title", [](ModFile&, std::vector<uint8_t>& b) { b[2] = 0x1B; }},
      {"finetune", [](ModFile&, std::vector<uint8_t>& b) { b[20 + 24] = 0x01; }},
      {"volume over 64", [](ModFile&, std::vector<uint8_t>& b) { b[20 + 25] = 65; }},
      {"song length 0", [](ModFile&, std::vector<uint8_t>& b) { b[470] = 0; }},
      {"song length over 128", [](ModFile&, std::vector<uint8_t>& b) { b[470] = 129; }},
      {"pattern 64", [](ModFile&, std::vector<uint8_t>& b) { b[472 + 100] = 64; }},
      {"sample 16", [](ModFile&, std::vector<uint8_t>& b) { b[600 + 8] |= 0x10; }},
      {"period 50", [](ModFile&, std::vector<uint8_t>& b) { b[600 + 1024 + 4 * 7 + 1] = 50; }},
      {"period 2000",
       [](ModFile&, std::vector<uint8_t>& b) {
         // The period's upper bits are in the first byte of the cell and the rest in the second:
         // 0x07D0 is 2000.
         b[600 + 4 * 9] = 0x07;
         b[600 + 4 * 9 + 1] = 0xD0;
       }},
      {"patterns cut short", [](ModFile&, std::vector<uint8_t>& b) { b.resize(600 + 1500); }},
  };
  for (const Case& c : cases) {
    // Built anew each time, so that one case's damage does not carry over to the next.
    ModFile desc = soundtracker_song();
    std::vector<uint8_t> bytes = build_mod(desc);
    c.change(desc, bytes);
    expect_rejected(bytes, "Unknown module format.");
  }
  // Text is not a module, however long.
  std::string text;
  while (text.size() < 8000) text += "Not a module at all, only some plain text. ";
  // More than 8000 bytes leave room for a header and patterns, so the text cannot be refused
  // merely for being short.
  expect_rejected(std::vector<uint8_t>(text.begin(), text.end()), "Unknown module format.");
  // A file of zeros has song length 0, which is already refused above.
  expect_rejected(std::vector<uint8_t>(4000, 0), "Unknown module format.");
}

TEST_F(ModLoad, BadFilesFailWithNothingLeftAllocated) {
  struct Case {
    const char* what;
    std::vector<uint8_t> (*make)();
    const char* error;
  };
  const Case cases[] = {
      {"empty file", [] { return std::vector<uint8_t>(); }, "Unknown module format."},
      {"cut inside the header",
       [] {
         auto b = build_mod(testing_mod::small_song());
         // One byte short of the complete header.
         b.resize(1083);
         return b;
       },
       "Unknown module format."},
      {"no patterns after the header",
       [] {
         auto b = build_mod(testing_mod::small_song());
         // The header is whole and its tag is known, so the file counts as a MOD and the error now
         // comes from reading patterns.
         b.resize(1084);
         return b;
       },
       "Error loading pattern"},
      {"cut inside the second pattern",
       [] {
         auto b = build_mod(testing_mod::small_song());
         b.resize(1084 + 1024 + 1000);
         return b;
       },
       "Error loading pattern"},
      {"order table names a pattern that is not stored",
       [] {
         ModFile desc;
         // Entry 99 calls for 100 patterns, so reading runs into the end of the file.
         desc.orders = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99};
         return build_mod(desc);
       },
       "Error loading pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_rejected(c.make(), c.error);
  }
}

// 256 patterns of 32 channels are 8192 tracks: the track table holds them as DOS holds
// its far pointers, 4 bytes an entry, whatever a pointer takes on the host.
TEST_F(ModLoad, SongOf256PatternsOf32ChannelsLoads) {
  ModFile desc;
  desc.tag = "32CH";
  desc.channels = 32;
  // Order entry 255 makes the loader expect 256 patterns.
  desc.orders = {255};
  desc.stored_patterns = 0;
  auto b = build_mod(desc);
  // The builder stores no patterns; growing the vector supplies them as zero bytes, which are
  // empty cells. A 32-channel pattern takes 64 * 32 * 4 = 8192 bytes.
  b.resize(1084 + 256u * 8192u);
  Module* module = load(b);
  ASSERT_NE(module, nullptr) << error_text();
  // At 4 bytes an entry the table takes 32768 bytes; at 8 it would take 65536, one more than a
  // 16-bit size can express.
  EXPECT_EQ(module->num_tracks, 8192);
  EXPECT_NE(module->tracks[8191], nullptr);
  free_module(module);
  EXPECT_EQ(machine.memory().blocks_in_use(), blocks_before);
}

// A file that ends inside its sample data still loads: a sample cut short keeps what is
// there, one that begins at or past the end is empty, and the load says the file was short.
TEST_F(ModLoad, SampleCutShortPlaysWhatIsThere) {
  ModFile desc = testing_mod::small_song();  // bass 128 bytes, lead 200 (loop 40..120), hat 32
  struct Case {
    uint32_t present;  // bytes of lead in the file
    bool loops;
    uint32_t loop_end;
  };
  // With 199 bytes the loop 40..120 is intact; with 100 its end moves to 100. With 42 one word of
  // the loop is left, which counts as no loop, and 1 or 0 bytes end before the loop starts.
  for (Case c : {Case{200, true, 120}, Case{199, true, 120}, Case{100, true, 100},
                 Case{42, false, 0}, Case{1, false, 0}, Case{0, false, 0}}) {
    std::vector<uint8_t> bytes = build_mod(desc);
    // Header, two patterns and the whole bass come first, so the cut falls inside lead or right at
    // its end.
    bytes.resize(1084 + 2048 + 128 + c.present);
    Module* module = load(bytes);
    ASSERT_NE(module, nullptr) << c.present << ": " << error_text();
    const Sample& lead = module->instruments[1].samples[0];
    EXPECT_EQ(lead.length, c.present);
    EXPECT_EQ((lead.flags & SAMPLE_LOOP) != 0, c.loops) << c.present;
    if (c.loops) {
      EXPECT_EQ(lead.loop_end, c.loop_end) << c.present;
    }
    EXPECT_EQ(module->instruments[0].samples[0].length, 128u);
    // The hat begins past the end of the file.
    EXPECT_EQ(module->instruments[2].samples[0].length, 0u);
    // A handle of -1 marks a sample that has no data at the driver.
    EXPECT_EQ(module->instruments[2].samples[0].handle, -1);
    // Both the lead cut short and the hat left out count.
    EXPECT_EQ(loader_samples_short, c.present < 200 ? 2 : 1) << c.present;
    free_module(module);
    EXPECT_EQ(machine.memory().blocks_in_use(), blocks_before);
  }
  // The whole file: nothing is short, whatever the load before said.
  Module* module = load(build_mod(desc));
  ASSERT_NE(module, nullptr) << error_text();
  // The count belongs to one load and must start again from zero, since the loads above left it at
  // 1 or 2.
  EXPECT_EQ(loader_samples_short, 0);
  EXPECT_EQ(module->instruments[2].samples[0].length, 32u);
  free_module(module);
}

TEST_F(ModLoad, EveryFailedAllocationIsReportedAndReleased) {
  std::vector<uint8_t> bytes = build_mod(testing_mod::small_song());
  // Makes the first allocation fail, then the second, and so on, until a load gets through because
  // it needs fewer than nth. Each failure must set an error text and return to the baseline. The
  // limit of 1000 keeps a load that never succeeds from looping forever.
  for (uint64_t nth = 1;; ++nth) {
    ASSERT_LT(nth, 1000u) << "the load never succeeds";
    machine.memory().fail_allocation(nth);
    Module* module = load(bytes);
    // Switched off before anything else runs, so that the failure stays confined to the load.
    machine.memory().fail_allocation(0);
    if (module) {
      free_module(module);
      EXPECT_EQ(machine.memory().blocks_in_use(), blocks_before);
      EXPECT_GT(nth, 40u);  // tables, names and 8 tracks: the loop did reach the end
      break;
    }
    EXPECT_FALSE(error_text().empty()) << nth;
    EXPECT_EQ(machine.memory().blocks_in_use(), blocks_before) << nth;
  }
}

TEST_F(ModLoad, CorpusModulesLoad) {
  std::vector<std::string> paths = testing::corpus_files(".mod");
  if (paths.empty()) GTEST_SKIP() << testing::no_corpus("MOD file");
  for (const std::string& file : paths) {
    // Calls the loader directly and not through load, so path stays empty and TearDown does not
    // delete a corpus file.
    Module* module = load_module_file(file.c_str());
    ASSERT_NE(module, nullptr) << file << ": " << error_text();
    EXPECT_EQ(module->num_channels, 4) << file;
    EXPECT_GT(module->num_positions, 0) << file;
    for (uint16_t i = 0; i < module->num_positions; ++i) {
      // The player uses a position as a pattern index, so each one must name a loaded pattern.
      EXPECT_LT(module->positions[i], module->num_patterns) << file;
    }
    uint32_t samples = 0;
    for (uint16_t i = 0; i < module->num_instruments; ++i) {
      // The comparison adds 1 for each sample that has data; a song where none has would mean that
      // the headers were misread.
      samples += module->instruments[i].samples[0].length != 0;
    }
    EXPECT_GT(samples, 0u) << file;
    free_module(module);
    EXPECT_EQ(machine.memory().blocks_in_use(), blocks_before) << file;
  }
}

}  // namespace
}  // namespace tavrel
