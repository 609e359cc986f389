#include "loader/xm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "loader/loader.h"
#include "loader/mod.h"
#include "loader/track.h"
#include "machine/machine.h"
#include "platform/error.h"
#include "tests/loader/loader_fixture.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/row_commands.h"
#include "tests/support/xm_fixture.h"

namespace tavrel {
namespace {

using testing_xm::build_xm;
using testing_xm::XmCell;
using testing_xm::XmFile;
using testing_xm::XmInstrument;
using testing_xm::XmPattern;
using testing_xm::XmSample;
using Bytes = std::vector<uint8_t>;

std::string error_text() {
  return error_message ? error_message : "";
}

using track_rows::Command;
using track_rows::row_commands;

class XmLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_recording_driver();
    register_loader(mod_loader_info());
    register_loader(xm_loader_info());
    before = testing::arena_use();
  }
  void TearDown() override {
    if (!path.empty()) std::remove(path.c_str());
  }

  Module* load(const Bytes& bytes, const std::string& ending = ".xm") {
    // The process number keeps builds that test at the same time apart.
    path = ::testing::TempDir() + "xm_test_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ending;
    EXPECT_TRUE(testing_mod::write_file(path, bytes));
    testing::recorded_loads.clear();
    return load_module_file(path.c_str());
  }

  // A failed load leaves the error text and nothing allocated.
  void expect_rejected(const Bytes& bytes, const std::string& error) {
    Module* module = load(bytes);
    EXPECT_EQ(module, nullptr) << error;
    free_module(module);
    EXPECT_EQ(error_text(), error);
    EXPECT_EQ(testing::arena_use(), before) << error;
  }

  void release(Module* module) {
    free_module(module);
    EXPECT_EQ(testing::arena_use(), before);
  }

  const TrackStream* track(const Module* module, uint16_t pattern, uint16_t channel) {
    return module->tracks[module->pattern_tracks[pattern * module->num_channels + channel]];
  }

  machine::Machine machine{[] {
    machine::Config config;
    config.memory_kb = 8192;
    config.gus_fitted = false;
    return config;
  }()};
  testing::ArenaUse before{};
  std::string path;
};

TEST_F(XmLoad, HeaderFieldsBecomeTheModule) {
  XmFile f = testing_xm::small_song();
  f.orders = {0, 1, 0, 1, 4};  // pattern 4 is not stored
  Module* module = load(build_xm(f));
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_STREQ(module->song_name, "small xm");
  EXPECT_STREQ(module->module_type, "XM 1.04 (FastTracker v2.00)");
  EXPECT_EQ(module->num_channels, 4);
  EXPECT_EQ(module->num_positions, 5);
  EXPECT_EQ(module->positions[4], 4);
  // Patterns past the stored ones are empty, of 64 rows.
  EXPECT_EQ(module->num_patterns, 5);
  EXPECT_EQ(module->pattern_rows[0], 32);
  EXPECT_EQ(module->pattern_rows[1], 16);
  EXPECT_EQ(module->pattern_rows[4], 64);
  EXPECT_EQ(row_commands(track(module, 4, 3), 63), std::vector<Command>{});
  EXPECT_EQ(module->initial_speed, 4);
  EXPECT_EQ(module->initial_tempo, 140);
  EXPECT_EQ(module->flags, MODULE_FINETUNE_PITCH | MODULE_LINEAR_PITCH);
  for (uint8_t pan : module->panning) EXPECT_EQ(pan, 128);
  EXPECT_EQ(module->num_instruments, 2);
  // FastTracker 2's rules, its restart position, and every opcode the player knows.
  EXPECT_EQ(module->compat, COMPAT_FASTTRACKER2);
  EXPECT_EQ(module->restart_position, 1);
  EXPECT_EQ(module->extended_opcodes, TRACK_LAST_OPCODE - TRACK_LAST_UN04_OPCODE);
  EXPECT_EQ(module->extended_operands[TRACK_PANNING_SLIDE_PLAIN - FIRST_EXTENDED_OPCODE], 1);
  release(module);

  // A restart past the last position is the start.
  f.restart = 5;
  module = load(build_xm(f));
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_EQ(module->restart_position, 0);
  release(module);

  f.linear = false;
  module = load(build_xm(f));
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_EQ(module->flags, 0);
  release(module);
}

TEST_F(XmLoad, InstrumentsAndSamplesAsThePlayerReadsThem) {
  XmFile f = testing_xm::small_song();
  Bytes bytes = build_xm(f);
  Module* module = load(bytes);
  ASSERT_NE(module, nullptr) << error_text();
  const Instrument& lead = module->instruments[0];
  EXPECT_STREQ(lead.name, "lead");
  ASSERT_EQ(lead.num_samples, 2);
  EXPECT_EQ(lead.note_samples[47], 0);
  EXPECT_EQ(lead.note_samples[48], 1);
  // Volumes 0..64 become 0..256; pannings 0..64 become 0..255 with 32 at 128.
  const Envelope& v = lead.volume_envelope;
  EXPECT_EQ(v.flags, ENVELOPE_ON | ENVELOPE_SUSTAIN | ENVELOPE_LOOP);
  EXPECT_EQ(v.num_points, 4);
  EXPECT_EQ(v.sustain_point, 1);
  EXPECT_EQ(v.loop_start, 1);
  EXPECT_EQ(v.loop_end, 2);
  EXPECT_EQ(v.points[1].position, 10);
  EXPECT_EQ(v.points[0].value, 256);
  EXPECT_EQ(v.points[2].value, 192);
  const Envelope& p = lead.panning_envelope;
  EXPECT_EQ(p.flags, ENVELOPE_ON);
  EXPECT_EQ(p.points[0].value, 128);
  EXPECT_EQ(p.points[1].value, 255);
  EXPECT_EQ(p.points[2].value, 0);
  EXPECT_EQ(lead.fadeout, 1024);
  EXPECT_EQ(lead.vibrato_type, 1);
  EXPECT_EQ(lead.vibrato_sweep, 8);
  EXPECT_EQ(lead.vibrato_depth, 4);
  EXPECT_EQ(lead.vibrato_rate, 20);

  const Sample& low = lead.samples[0];
  EXPECT_STREQ(low.name, "lead low");
  EXPECT_EQ(low.length, 300u);
  EXPECT_EQ(low.loop_start, 100u);
  EXPECT_EQ(low.loop_end, 300u);
  EXPECT_EQ(low.flags, SAMPLE_SIGNED | SAMPLE_DELTA | SAMPLE_OWN_PANNING | SAMPLE_LOOP);
  EXPECT_EQ(low.transpose, 12);
  EXPECT_EQ(low.panning, 64);
  // Finetune -20: its low three bits are dropped, -24 + 128.
  EXPECT_EQ(low.rate, 104);
  const Sample& high = lead.samples[1];
  EXPECT_EQ(high.length, 200u);  // frames, of 2 bytes
  EXPECT_EQ(high.loop_start, 50u);
  EXPECT_EQ(high.loop_end, 200u);
  EXPECT_EQ(high.flags, SAMPLE_SIGNED | SAMPLE_DELTA | SAMPLE_OWN_PANNING | SAMPLE_16BIT |
                            SAMPLE_LOOP | SAMPLE_PINGPONG);
  EXPECT_EQ(high.volume, 40);
  EXPECT_EQ(high.rate, 128);

  // Each sample's data is handed over from its place in the file, as the file stores it.
  ASSERT_EQ(testing::recorded_loads.size(), 3u);
  size_t first = 0;
  for (size_t i = 0; i < f.instruments.size(); ++i) {
    for (size_t s = 0; s < f.instruments[i].samples.size(); ++s, ++first) {
      const testing::RecordedLoad& recorded = testing::recorded_loads[first];
      Bytes expected = testing_xm::sample_bytes(f.instruments[i].samples[s], first);
      EXPECT_EQ(recorded.bytes, expected) << first;
      EXPECT_TRUE(
          std::equal(expected.begin(), expected.end(), bytes.begin() + recorded.file_position))
          << first;
    }
  }
  release(module);
}

// FastTracker 2 holds at a sustain point and loops from a loop's end only when the
// envelope reaches them; one past its points never is.
TEST_F(XmLoad, EnvelopePointsPastTheEndAreNoSustainOrLoop) {
  struct Case {
    uint8_t points, sustain, loop_start, loop_end, flags;
    uint8_t expected;
  };
  const uint8_t ON = ENVELOPE_ON, SUSTAIN = ENVELOPE_SUSTAIN, LOOP = ENVELOPE_LOOP;
  const Case cases[] = {
      {4, 1, 1, 3, ON | SUSTAIN | LOOP, ON | SUSTAIN | LOOP},
      {4, 4, 1, 3, ON | SUSTAIN | LOOP, ON | LOOP},
      {4, 1, 1, 4, ON | SUSTAIN | LOOP, ON | SUSTAIN},
      {4, 1, 3, 2, ON | LOOP, ON},
      {0, 0, 0, 0, ON | SUSTAIN, 0},
  };
  for (const Case& c : cases) {
    XmFile f = testing_xm::small_song();
    testing_xm::XmEnvelope& e = f.instruments[0].volume;
    e.points.resize(c.points, {0, 32});
    for (size_t i = 0; i < e.points.size(); ++i) e.points[i].first = static_cast<uint16_t>(4 * i);
    e.sustain = c.sustain;
    e.loop_start = c.loop_start;
    e.loop_end = c.loop_end;
    e.flags = c.flags;
    Module* module = load(build_xm(f));
    ASSERT_NE(module, nullptr) << error_text();
    EXPECT_EQ(module->instruments[0].volume_envelope.flags, c.expected)
        << int(c.points) << " " << int(c.sustain) << " " << int(c.loop_end);
    release(module);
  }
}

TEST_F(XmLoad, FinetunesGiveFastTrackersPitch) {
  struct Case {
    int8_t finetune;
    uint16_t linear, amiga;
  };
  // Linear: the finetune less its low three bits, + 128. Amiga: 8363 Hz × 2^(f/8 / 192).
  const Case cases[] = {{0, 128, 8363},  {7, 128, 8363},   {8, 136, 8393},  {-1, 120, 8333},
                        {-128, 0, 7894}, {127, 248, 8828}, {-64, 64, 8125}, {64, 192, 8608}};
  for (const Case& c : cases) {
    EXPECT_EQ(xm_finetune_rate(c.finetune, true), c.linear) << int(c.finetune);
    EXPECT_EQ(xm_finetune_rate(c.finetune, false), c.amiga) << int(c.finetune);
  }
}

// Every volume column byte and effect lands on the opcode that plays it.
TEST_F(XmLoad, CellsBecomeTrackCommands) {
  const uint8_t vol_slide = TRACK_EFFECT_BASE + 0xA;
  const uint8_t set_volume = TRACK_EFFECT_BASE + 0xC;
  const uint8_t extended = TRACK_EFFECT_BASE + 0xE;
  struct Case {
    XmCell cell;
    std::vector<Command> commands;
  };
  const Case cases[] = {
      {{1, 0, 0, 0, 0}, {{TRACK_NOTE, 0}}},
      {{96, 3, 0, 0, 0}, {{TRACK_NOTE, 95}, {TRACK_INSTRUMENT, 2}}},
      {{97, 0, 0, 0, 0}, {{TRACK_NOTE, 96}}},
      {{98, 0, 0, 0, 0}, {}},  // no note of FastTracker 2
      {{0, 0, 0x10, 0, 0}, {{set_volume, 0}}},
      {{0, 0, 0x50, 0, 0}, {{set_volume, 64}}},
      {{0, 0, 0x51, 0, 0}, {}},
      {{0, 0, 0x63, 0, 0}, {{vol_slide, 0x03}}},
      {{0, 0, 0x60, 0, 0}, {}},
      {{0, 0, 0x7A, 0, 0}, {{vol_slide, 0xA0}}},
      {{0, 0, 0x85, 0, 0}, {{extended, 0xB5}}},
      {{0, 0, 0x9F, 0, 0}, {{extended, 0xAF}}},
      {{0, 0, 0x90, 0, 0}, {}},
      {{0, 0, 0xA3, 0, 0}, {{TRACK_VIBRATO_SPEED, 3}}},
      {{0, 0, 0xB5, 0, 0}, {{TRACK_EFFECT_BASE + 0x4, 0x05}}},
      {{0, 0, 0xCF, 0, 0}, {{TRACK_EFFECT_BASE + 0x8, 0xF0}}},
      {{0, 0, 0xD2, 0, 0}, {{TRACK_PANNING_SLIDE_PLAIN, 0x02}}},
      {{0, 0, 0xD0, 0, 0}, {{TRACK_PANNING_SLIDE_PLAIN, 0x00}}},
      {{0, 0, 0xE4, 0, 0}, {{TRACK_PANNING_SLIDE_PLAIN, 0x40}}},
      {{0, 0, 0xE0, 0, 0}, {}},
      {{0, 0, 0xF3, 0, 0}, {{TRACK_EFFECT_BASE + 0x3, 0x30}}},
      // Both columns with tone portamento: twice a tick at the volume column's speed.
      {{0, 0, 0xF2, 0x3, 0xFF}, {{TRACK_EFFECT_BASE + 0x3, 0x20}, {TRACK_EFFECT_BASE + 0x3, 0}}},
      {{0, 0, 0, 0x0, 0x00}, {}},
      {{0, 0, 0, 0x0, 0x47}, {{TRACK_EFFECT_BASE + 0x0, 0x47}}},
      {{0, 0, 0, 0x1, 0x00}, {{TRACK_EFFECT_BASE + 0x1, 0x00}}},
      {{0, 0, 0, 0xA, 0x0F}, {{TRACK_VOLUME_SLIDE_MEMORY, 0x0F}}},
      {{0, 0, 0, 0xA, 0x00}, {{TRACK_VOLUME_SLIDE_MEMORY, 0x00}}},
      {{0, 0, 0, 0xD, 0x25}, {{TRACK_EFFECT_BASE + 0xD, 0x25}}},
      {{0, 0, 0, 0xD, 0x64}, {{TRACK_EFFECT_BASE + 0xD, 0x00}}},  // row 64 is row 0
      {{0, 0, 0, 0xE, 0x46}, {{extended, 0x4A}}},                 // keep-phase bit 2 -> 3
      {{0, 0, 0, 0xE, 0x73}, {{extended, 0x73}}},
      {{0, 0, 0, 0xE, 0x5C}, {{TRACK_SET_FINETUNE, 0x0C}}},
      {{0, 0, 0, 0xE, 0x84}, {}},
      {{0, 0, 0, 0xE, 0xD3}, {{extended, 0xD3}}},
      {{0, 0, 0, 0xF, 0x00}, {}},
      {{0, 0, 0, 0xF, 0x7D}, {{TRACK_EFFECT_BASE + 0xF, 0x7D}}},
      {{0, 0, 0, 16, 0x20}, {{TRACK_GLOBAL_VOLUME, 0x20}}},
      {{0, 0, 0, 17, 0x0F}, {{TRACK_GLOBAL_VOLUME_SLIDE, 0x0F}}},
      {{0, 0, 0, 20, 0x03}, {{TRACK_KEY_OFF, 0x03}}},
      {{0, 0, 0, 21, 0x10}, {{TRACK_ENVELOPE_POSITION, 0x10}}},
      {{0, 0, 0, 25, 0x80}, {{TRACK_PANNING_SLIDE, 0x80}}},
      {{0, 0, 0, 27, 0x83}, {{TRACK_RETRIGGER_VOLUME, 0x83}}},
      {{0, 0, 0, 29, 0x12}, {{TRACK_TREMOR, 0x12}}},
      {{0, 0, 0, 33, 0x15}, {{TRACK_SLIDE_UP_FINE, 0xE5}}},
      {{0, 0, 0, 33, 0x2A}, {{TRACK_SLIDE_DOWN_FINE, 0xEA}}},
      {{0, 0, 0, 33, 0x35}, {}},
      {{0, 0, 0, 18, 0x11}, {}},  // I..Z without a FastTracker 2 meaning
      {{0, 0, 0, 35, 0x11}, {}},
      // Volume column first, as FastTracker 2 runs it.
      {{13, 1, 0x30, 0xC, 0x10},
       {{TRACK_NOTE, 12}, {TRACK_INSTRUMENT, 0}, {set_volume, 0x20}, {set_volume, 0x10}}},
  };
  for (const Case& c : cases) {
    XmFile f;
    f.channels = 1;
    f.patterns[0].rows = 2;
    f.patterns[0].cells[{1, 0}] = c.cell;
    f.instruments = {testing_xm::plain_instrument("i", 16)};
    for (bool packed : {true, false}) {
      f.pack_cells = packed;
      Module* module = load(build_xm(f));
      ASSERT_NE(module, nullptr) << error_text();
      EXPECT_EQ(row_commands(track(module, 0, 0), 0), std::vector<Command>{});
      EXPECT_EQ(row_commands(track(module, 0, 0), 1), c.commands)
          << int(c.cell.note) << " " << int(c.cell.volume) << " " << int(c.cell.effect) << " "
          << int(c.cell.parameter);
      release(module);
    }
  }
}

// The older layouts keep the instrument headers before the patterns and all sample data
// after them; 0x0102 stores a pattern's rows less one in one byte. The same song comes out.
TEST_F(XmLoad, OlderVersionsGiveTheSameSong) {
  XmFile f = testing_xm::small_song();
  Module* reference = load(build_xm(f));
  ASSERT_NE(reference, nullptr) << error_text();
  std::vector<testing::RecordedLoad> reference_loads = testing::recorded_loads;
  for (uint16_t version : {0x0102, 0x0103}) {
    f.version = version;
    f.patterns[0].header_size = version == 0x0102 ? 8 : 9;
    f.patterns[1].header_size = f.patterns[0].header_size;
    Module* module = load(build_xm(f));
    ASSERT_NE(module, nullptr) << std::hex << version << ": " << error_text();
    std::string type = module->module_type;
    EXPECT_EQ(type,
              version == 0x0102 ? "XM 1.02 (FastTracker v2.00)" : "XM 1.03 (FastTracker v2.00)");
    // Only the version in the type differs.
    char* own_type = module->module_type;
    module->module_type = reference->module_type;
    testing::expect_same_module(*reference, *module);
    module->module_type = own_type;
    ASSERT_EQ(testing::recorded_loads.size(), reference_loads.size());
    for (size_t i = 0; i < reference_loads.size(); ++i) {
      EXPECT_EQ(testing::recorded_loads[i].bytes, reference_loads[i].bytes) << i;
    }
    free_module(module);
  }
  release(reference);
}

// Header sizes are followed whatever they say: a larger pattern header, instrument and
// sample headers longer or shorter than FastTracker 2's (what a short header leaves out is
// 0), and an order table shorter than 256.
TEST_F(XmLoad, HeaderSizesAreFollowed) {
  XmFile f = testing_xm::small_song();
  f.header_size = 20 + 3;  // the order table holds the three positions only
  f.patterns[0].header_size = 272;
  f.instruments[0].header_size = 300;
  f.instruments[0].sample_header_size = 64;
  f.instruments[1].header_size = 235;  // up to the envelope flags: no vibrato, no fadeout
  f.instruments[1].fadeout = 500;
  f.instruments[1].volume = {{{0, 64}, {4, 0}}, 0, 0, 0, 1};
  Module* module = load(build_xm(f));
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_EQ(module->num_positions, 3);
  EXPECT_EQ(module->pattern_rows[0], 32);
  EXPECT_EQ(row_commands(track(module, 0, 1), 0),
            (std::vector<Command>{{TRACK_NOTE, 36}, {TRACK_INSTRUMENT, 1}, {18, 3}}));
  EXPECT_EQ(module->instruments[0].samples[1].length, 200u);
  EXPECT_EQ(module->instruments[1].fadeout, 0);
  EXPECT_EQ(module->instruments[1].volume_envelope.points[1].position, 4);
  EXPECT_EQ(testing::recorded_loads.size(), 3u);
  release(module);

  // An instrument of no samples that stops after its count; a sample header of 30 bytes
  // keeps 12 bytes of the name.
  f = testing_xm::small_song();
  f.instruments.insert(f.instruments.begin() + 1, XmInstrument{});
  f.instruments[1].name = "empty";
  f.instruments[1].header_size = 29;
  f.instruments[2].sample_header_size = 30;
  f.instruments[2].samples[0].name = "hat of a long name";
  for (auto& cell : f.patterns[0].cells) {
    if (cell.second.instrument == 2) cell.second.instrument = 3;
  }
  module = load(build_xm(f));
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_EQ(module->num_instruments, 3);
  EXPECT_STREQ(module->instruments[1].name, "empty");
  EXPECT_EQ(module->instruments[1].num_samples, 0);
  EXPECT_EQ(module->instruments[1].samples, nullptr);
  EXPECT_STREQ(module->instruments[2].samples[0].name, "hat of a lon");
  EXPECT_EQ(module->instruments[2].samples[0].length, 64u);
  release(module);
}

TEST_F(XmLoad, IdenticalTracksAreStoredOnce) {
  XmFile f;
  f.channels = 8;
  f.orders = {0, 1};
  XmPattern p;
  p.cells[{0, 0}] = {49, 1, 0, 0, 0};
  p.cells[{0, 5}] = {49, 1, 0, 0, 0};
  f.patterns = {p, p};
  f.instruments = {testing_xm::plain_instrument("i", 16)};
  Module* module = load(build_xm(f));
  ASSERT_NE(module, nullptr) << error_text();
  // The note's track and the empty one.
  EXPECT_EQ(module->num_tracks, 2);
  EXPECT_EQ(module->pattern_tracks[0], module->pattern_tracks[8 + 5]);
  EXPECT_EQ(module->pattern_tracks[1], module->pattern_tracks[15]);
  EXPECT_NE(module->pattern_tracks[0], module->pattern_tracks[1]);
  release(module);
}

// A song's tracks are found among its own alone: the song loaded before it, whose tracks
// are gone with it, and which held the same ones and more, leaves nothing behind.
TEST_F(XmLoad, TracksOfTheSongBeforeAreForgotten) {
  XmFile first;
  first.channels = 32;
  first.orders = {0, 1};
  XmPattern wide;
  for (int c = 0; c < 32; ++c) wide.cells[{0, c}] = {static_cast<uint8_t>(1 + c), 1, 0, 0, 0};
  XmPattern note;
  note.cells[{0, 0}] = {49, 1, 0, 0, 0};
  first.patterns = {wide, note};
  first.instruments = {testing_xm::plain_instrument("i", 16)};
  Module* module = load(build_xm(first));
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_EQ(module->num_tracks, 34);
  release(module);

  XmFile second;
  second.channels = 2;
  second.orders = {0};
  second.patterns = {note};
  second.instruments = {testing_xm::plain_instrument("i", 16)};
  module = load(build_xm(second));
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_EQ(module->num_tracks, 2);
  EXPECT_EQ(row_commands(track(module, 0, 0), 0),
            (std::vector<Command>{{TRACK_NOTE, 48}, {TRACK_INSTRUMENT, 0}}));
  EXPECT_TRUE(row_commands(track(module, 0, 1), 0).empty());
  release(module);
}

// 256 patterns of 32 channels, every track its own: 8192 tracks.
TEST_F(XmLoad, SongOf256PatternsOf32ChannelsLoads) {
  XmFile f;
  f.channels = 32;
  f.orders.clear();
  f.patterns.clear();
  for (int p = 0; p < 256; ++p) {
    XmPattern pattern;
    pattern.rows = 1;
    for (int c = 0; c < 32; ++c) {
      pattern.cells[{0, c}] = {static_cast<uint8_t>(1 + c), 1, 0, 0xC, static_cast<uint8_t>(p)};
    }
    f.patterns.push_back(pattern);
    f.orders.push_back(static_cast<uint8_t>(p));
  }
  f.instruments = {testing_xm::plain_instrument("i", 16)};
  Module* module = load(build_xm(f));
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_EQ(module->num_patterns, 256);
  EXPECT_EQ(module->num_tracks, 8192);
  EXPECT_EQ(row_commands(track(module, 255, 31), 0),
            (std::vector<Command>{{TRACK_NOTE, 31}, {TRACK_INSTRUMENT, 0}, {15, 255}}));
  release(module);
}

// Formats are found by what the file holds: an XM named .mod is an XM.
TEST_F(XmLoad, AnXmNamedModIsAnXm) {
  Module* module = load(build_xm(testing_xm::small_song()), ".mod");
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_STREQ(module->module_type, "XM 1.04 (FastTracker v2.00)");
  release(module);
  Bytes bytes = build_xm(testing_xm::small_song());
  for (size_t i = 0; i < 17; ++i) {
    if (bytes[i] >= 'A' && bytes[i] <= 'Z') bytes[i] = static_cast<uint8_t>(bytes[i] + 32);
  }
  module = load(bytes);
  ASSERT_NE(module, nullptr) << error_text();
  release(module);
  bytes[3] = 'X';
  expect_rejected(bytes, "Unknown module format.");
}

// Sample data that the file does not hold: a sample cut short keeps what is there, and the
// ones after the end of the file are silent; instruments past the end are empty.
TEST_F(XmLoad, SampleDataPastTheEndIsCut) {
  XmFile f = testing_xm::small_song();
  Bytes whole = build_xm(f);
  // The hat's 64 bytes come last: cut 24 of them, then all and the 16-bit sample's last 100.
  Bytes cut(whole.begin(), whole.end() - 24);
  Module* module = load(cut);
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_EQ(module->instruments[1].samples[0].length, 40u);
  release(module);

  const size_t hat_header = 263 + 40;
  cut.assign(whole.begin(), whole.end() - 64 - hat_header - 100);
  module = load(cut);
  ASSERT_NE(module, nullptr) << error_text();
  EXPECT_EQ(module->instruments[0].samples[1].length, 150u);
  EXPECT_EQ(module->instruments[1].num_samples, 0);
  EXPECT_EQ(testing::recorded_loads.size(), 2u);
  release(module);
}

TEST_F(XmLoad, BadFilesFailWithNothingLeftAllocated) {
  auto with = [](auto change) {
    XmFile f = testing_xm::small_song();
    change(f);
    return build_xm(f);
  };
  auto put32 = [](Bytes b, size_t at, uint32_t v) {
    if (b.size() >= at + 4) {
      for (size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    }
    return b;
  };
  const Bytes song = build_xm(testing_xm::small_song());
  // Where the first instrument begins: after the header and both patterns.
  size_t instrument_at = 336;
  for (const XmPattern& p : testing_xm::small_song().patterns) {
    instrument_at += testing_xm::pattern_bytes(testing_xm::small_song(), p).size();
  }
  struct Case {
    const char* what;
    Bytes file;
    const char* error;
  };
  const Case cases[] = {
      {"33 channels", with([](XmFile& f) { f.channels = 33; }), "Too many channels"},
      {"no channels", with([](XmFile& f) { f.channels = 0; }), "Error loading header"},
      {"header cut", Bytes(song.begin(), song.begin() + 70), "Error loading header"},
      {"order table cut", Bytes(song.begin(), song.begin() + 100), "Error loading header"},
      {"header size below the song fields", put32(song, 60, 19), "Error loading header"},
      {"257 patterns", put32(song, 70, 257 | (2u << 16)), "Error loading header"},
      {"256 instruments", put32(song, 72, 256 | (1u << 16)), "Error loading header"},
      {"pattern data cut", Bytes(song.begin(), song.begin() + 400), "Error loading pattern"},
      {"pattern header past the end", Bytes(song.begin(), song.begin() + 336 + 6),
       "Error loading pattern"},
      {"pattern data past the end", put32(song, 336, 0x10000), "Error loading pattern"},
      {"instrument header of 3 bytes", put32(song, instrument_at, 3), "Error loading instrument"},
      {"instrument header past the end", put32(song, instrument_at, 0x7FFFFFFF),
       "Error loading instrument"},
      {"sample headers past the end", put32(song, instrument_at + 29, 0x01000000),
       "Error loading sample"},
      {"more samples than FastTracker 2's byte", put32(song, instrument_at + 27, 256 | (40u << 16)),
       "Error loading instrument"},
      {"older file: instrument headers cut",
       [&with] {
         Bytes b = with([](XmFile& f) { f.version = 0x0103; });
         b.resize(400);
         return b;
       }(),
       "Error loading instrument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_rejected(c.file, c.error);
  }
}

// A file cut at every length either fails with a text of its own or loads what it holds,
// and nothing stays allocated either way.
TEST_F(XmLoad, EveryCutIsRefusedOrLoadsWhatIsThere) {
  for (uint16_t version : {0x0102, 0x0104}) {
    XmFile f = testing_xm::small_song();
    f.version = version;
    if (version < 0x0103) {
      for (XmPattern& p : f.patterns) p.header_size = 8;
    }
    Bytes whole = build_xm(f);
    for (size_t n = 0; n < whole.size(); ++n) {
      Module* module = load(Bytes(whole.begin(), whole.begin() + n));
      if (!module) {
        EXPECT_NE(error_text(), "") << n;
      }
      free_module(module);
      EXPECT_EQ(testing::arena_use(), before) << version << " cut at " << n;
    }
  }
}

}  // namespace
}  // namespace tavrel
