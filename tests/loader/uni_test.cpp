#include "loader/uni.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "loader/uni_writer.h"
#include "platform/dos.h"
#include "platform/error.h"
#include "tests/loader/loader_fixture.h"
#include "tests/support/uni_fixture.h"

namespace tavrel {
namespace {

using machine::Machine;
using testing::arena_use;
using testing::ArenaUse;
using testing::FixtureModule;
using testing::make_fixture_module;
using testing::MemoryFile;
using testing::recorded_loads;
using testing::recorded_unloads;
using Bytes = std::vector<uint8_t>;

constexpr size_t HEADER_END = 304;  // magic and header block

void put16(Bytes& file, size_t offset, uint16_t value) {
  file[offset] = static_cast<uint8_t>(value & 0xFF);
  file[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// A machine with the recording driver and the UNI loader, as the program sets them up.
class Uni : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_recording_driver();
    register_loader(uni_loader_info());
  }

  // Loads the bytes; on failure checks that the arena and the driver hold what they held
  // before.
  Module* load(const Bytes& bytes) {
    file_.set(bytes);
    ArenaUse before = arena_use();
    size_t loads = recorded_loads.size();
    size_t unloads = recorded_unloads.size();
    Module* module = load_module(file_.handle());
    if (!module) {
      EXPECT_EQ(arena_use(), before);
      EXPECT_EQ(recorded_loads.size() - loads, recorded_unloads.size() - unloads);
    }
    return module;
  }

  // Loads the bytes and checks the outcome: nullptr with `error` when one is expected, else
  // the module.
  Module* load_expecting(const Bytes& bytes, const char* error, const std::string& name) {
    Module* module = load(bytes);
    if (error) {
      EXPECT_EQ(module, nullptr) << name;
      EXPECT_STREQ(error_message, error) << name;
      return nullptr;
    }
    EXPECT_NE(module, nullptr) << name << ": " << error_message;
    return module;
  }

  void free(Module* module) {
    size_t loads = recorded_loads.size();
    free_module(module);
    EXPECT_EQ(recorded_loads.size(), loads);
  }

  void expect_every_truncation_fails(const Bytes& file);

  Machine machine_;
  MemoryFile file_;
};

TEST_F(Uni, TheLoaderRecordNamesItself) {
  LoaderInfo* info = uni_loader_info();
  EXPECT_STREQ(info->type, "UNI");
  EXPECT_STREQ(info->version, "UNI loader v0.2");
  EXPECT_EQ(info->test, &uni_test);
  EXPECT_EQ(info->load, &uni_load);
  EXPECT_TRUE(info->init());
}

TEST_F(Uni, RecognisesOnlyTheExactMagic) {
  struct Case {
    std::string start;
    uint16_t accepted;
  };
  const Case cases[] = {
      {"UN04", 1}, {"UN04 and more", 1}, {"un04", 0}, {"Un04", 0}, {"UN05", 1}, {"UN06", 0},
      {"un05", 0}, {"XN04", 0},          {"UN0", 0},  {"", 0},     {"UNO4", 0},
  };
  for (const Case& c : cases) {
    MemoryFile file(Bytes(c.start.begin(), c.start.end()));
    loader_file = file.handle();
    ::lseek(file.handle(), 2, SEEK_SET);  // the test positions the file itself
    EXPECT_EQ(uni_test(), c.accepted) << c.start;
  }
}

TEST_F(Uni, AShortHeaderIsReported) {
  for (size_t size : {4, 100, 303}) {
    Bytes file(size, 0);
    file[0] = 'U';
    file[1] = 'N';
    file[2] = '0';
    file[3] = '4';
    EXPECT_EQ(load(file), nullptr) << size;
    EXPECT_STREQ(error_message, "Error loading header") << size;
  }
}

TEST_F(Uni, LoadsWhatTheWriterWroteFieldByField) {
  auto fixture = make_fixture_module();
  Module* module = load(fixture->file());
  ASSERT_NE(module, nullptr) << error_message;
  testing::expect_same_module(fixture->module, *module);

  // The driver got every sample with frames, in order, with exactly its bytes.
  std::vector<const Bytes*> expected;
  for (const Bytes& data : fixture->sample_data) {
    if (!data.empty()) expected.push_back(&data);
  }
  ASSERT_EQ(recorded_loads.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(recorded_loads[i].bytes, *expected[i]) << i;
  EXPECT_EQ(recorded_loads[1].flags,
            SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_LOOP | SAMPLE_OWN_PANNING);
  EXPECT_EQ(recorded_loads[1].loop_start, 4u);
  EXPECT_EQ(recorded_loads[1].loop_end, 12u);

  // Handles in load order; the sample without frames keeps -1. Texts stay as stored.
  EXPECT_EQ(module->instruments[0].samples[0].handle, 0);
  EXPECT_EQ(module->instruments[0].samples[1].handle, 1);
  EXPECT_EQ(module->instruments[2].samples[0].handle, -1);
  EXPECT_EQ(module->instruments[2].samples[1].handle, 2);
  EXPECT_EQ(module->instruments[2].samples[2].handle, 3);
  for (int i : {0, 2}) {
    for (int s = 0; s < module->instruments[i].num_samples; ++s) {
      EXPECT_EQ(module->instruments[i].samples[s].file_position, 0u);
    }
  }
  EXPECT_EQ(module->instruments[1].samples, nullptr);
  EXPECT_EQ(module->instruments[2].name, nullptr);
  EXPECT_STREQ(module->comment, "Two patterns,\nthree instruments\x01");
  EXPECT_EQ(module->panning[31], 255 - 31 * 7);  // past num_channels, from the file too
  free(module);
  EXPECT_EQ(recorded_unloads, (std::vector<int16_t>{0, 1, 2, 3}));
  EXPECT_EQ(machine_.memory().blocks_in_use(), 0u);
}

// The fixture with everything the extended file adds: a compatibility mode, the song's
// switches, a global volume, a restart position, the known opcodes and one more that this
// player does not know (opcode 40, three operands), an instrument's auto-vibrato.
std::unique_ptr<FixtureModule> make_extended_fixture() {
  auto fixture = make_fixture_module();
  Module& m = fixture->module;
  m.compat = COMPAT_FASTTRACKER2;
  m.compat_flags = 0x0102;
  m.initial_global_volume = 40;
  m.restart_position = 1;
  track_define_known_opcodes(m);
  m.extended_opcodes = 40 - FIRST_EXTENDED_OPCODE + 1;
  m.extended_operands[40 - FIRST_EXTENDED_OPCODE] = 3;
  Instrument& i = fixture->instruments[0];
  i.vibrato_type = 2;
  i.vibrato_sweep = 17;
  i.vibrato_depth = 9;
  i.vibrato_rate = 33;
  fixture->link();
  return fixture;
}

TEST_F(Uni, TheWriterWritesUn05OnlyForWhatUn04CannotSay) {
  auto magic = [](const Bytes& file) { return std::string(file.begin(), file.begin() + 4); };
  EXPECT_EQ(magic(make_fixture_module()->file()), "UN04");
  const struct {
    const char* name;
    std::function<void(FixtureModule&)> change;
  } cases[] = {
      {"mode", [](FixtureModule& f) { f.module.compat = COMPAT_PROTRACKER; }},
      {"switches", [](FixtureModule& f) { f.module.compat_flags = 1; }},
      {"restart", [](FixtureModule& f) { f.module.restart_position = 1; }},
      {"opcodes", [](FixtureModule& f) { track_define_known_opcodes(f.module); }},
      {"auto-vibrato", [](FixtureModule& f) { f.instruments[2].vibrato_depth = 1; }},
  };
  for (const auto& c : cases) {
    auto fixture = make_fixture_module();
    c.change(*fixture);
    fixture->link();
    EXPECT_EQ(magic(fixture->file()), "UN05") << c.name;
  }
  // The global volume alone is read only in a compatibility mode: still UN04.
  auto fixture = make_fixture_module();
  fixture->module.initial_global_volume = 10;
  EXPECT_EQ(magic(fixture->file()), "UN04");
}

TEST_F(Uni, LoadsTheExtendedFileFieldByField) {
  auto fixture = make_extended_fixture();
  Module* module = load(fixture->file());
  ASSERT_NE(module, nullptr) << error_message;
  testing::expect_same_module(fixture->module, *module);
  size_t with_frames = 0;
  for (const Bytes& data : fixture->sample_data) with_frames += !data.empty();
  ASSERT_EQ(recorded_loads.size(), with_frames);
  EXPECT_EQ(recorded_loads.back().bytes, fixture->sample_data.back());
  free(module);
  EXPECT_EQ(machine_.memory().blocks_in_use(), 0u);
}

// A reader takes the fields it knows from an extension block and steps over the rest, and
// a field the block does not reach takes its default.
TEST_F(Uni, ExtensionBlocksOfAnySizeAreRead) {
  // One instrument with one empty sample and nothing else: the blocks sit at fixed places.
  FixtureModule small;
  small.module.num_channels = 1;
  small.module.compat = COMPAT_SCREAMTRACKER3;
  small.module.initial_global_volume = 20;
  small.module.restart_position = 3;
  small.module.compat_flags = 0x0304;
  small.module.extended_opcodes = 2;
  small.module.extended_operands[0] = 1;
  small.module.extended_operands[1] = 1;
  small.instruments.push_back(Instrument{});
  small.instruments[0].num_samples = 1;
  small.instruments[0].vibrato_depth = 5;
  small.samples.push_back({Sample{}});
  small.sample_data.push_back({});
  small.link();
  const Bytes file = small.file();
  constexpr size_t MODULE_BLOCK = HEADER_END;
  const size_t module_size = file[MODULE_BLOCK] | (file[MODULE_BLOCK + 1] << 8);
  ASSERT_EQ(module_size, 8u);  // six fixed bytes and two operand counts
  // The instrument's block follows the three empty texts, its 209 bytes and its empty name.
  const size_t instrument_block = MODULE_BLOCK + 2 + module_size + 6 + 209 + 2;
  const size_t sample_block = instrument_block + 2 + 4 + 19 + 2;
  ASSERT_EQ(file.size(), sample_block + 2);

  auto with_block = [&](Bytes bytes, size_t at, uint16_t size, const Bytes& contents) {
    size_t old = bytes[at] | (bytes[at + 1] << 8);
    bytes.erase(bytes.begin() + at, bytes.begin() + at + 2 + old);
    Bytes block = {static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8)};
    block.insert(block.end(), contents.begin(), contents.end());
    bytes.insert(bytes.begin() + at, block.begin(), block.end());
    return bytes;
  };
  // Longer blocks, as a newer writer makes them: the extra bytes are stepped over. The
  // later blocks are replaced first, so the earlier offsets still hold.
  Bytes longer = with_block(file, sample_block, 3, {7, 7, 7});
  longer = with_block(longer, instrument_block, 6, {0, 0, 5, 0, 9, 9});
  longer =
      with_block(longer, MODULE_BLOCK, 11, {COMPAT_SCREAMTRACKER3, 20, 3, 4, 3, 2, 1, 1, 9, 9, 9});
  Module* module = load(longer);
  ASSERT_NE(module, nullptr) << error_message;
  testing::expect_same_module(small.module, *module);
  free(module);

  // Shorter ones: what is not there takes its default.
  Bytes shorter = with_block(file, instrument_block, 0, {});
  shorter = with_block(shorter, MODULE_BLOCK, 2, {COMPAT_SCREAMTRACKER3, 20});
  module = load(shorter);
  ASSERT_NE(module, nullptr) << error_message;
  EXPECT_EQ(module->compat, COMPAT_SCREAMTRACKER3);
  EXPECT_EQ(module->initial_global_volume, 20);
  EXPECT_EQ(module->restart_position, 0);
  EXPECT_EQ(module->compat_flags, 0);
  EXPECT_EQ(module->extended_opcodes, 0);
  EXPECT_EQ(module->instruments[0].vibrato_depth, 0);
  free(module);

  // A block that promises more than the file holds.
  Bytes cut = with_block(file, sample_block, 100, {1, 2});
  EXPECT_EQ(load(cut), nullptr);
  EXPECT_STREQ(error_message, "Unexpected end of file");
}

// Bit 0x80 of a sample's flags marks packed data in the formats that have it; a UNI file
// stores plain frames, and in it the bit means nothing, as in every UN04 file.
TEST_F(Uni, TheBitOfPackedDataMeansNothingInAUniFile) {
  FixtureModule small;
  small.module.num_channels = 1;
  small.instruments.push_back(Instrument{});
  Sample sample{};
  sample.length = 4;
  sample.flags = SAMPLE_SIGNED;
  small.samples.push_back({sample});
  small.sample_data.push_back({1, 2, 3, 4});
  small.link();
  Bytes file = small.file();
  // The three empty texts, the instrument's block and its empty name, then the sample's.
  const size_t flags = HEADER_END + 6 + 209 + 2 + 17;
  ASSERT_EQ(file[flags], SAMPLE_SIGNED);
  file[flags] |= 0x80;
  Module* module = load(file);
  ASSERT_NE(module, nullptr) << error_message;
  ASSERT_EQ(recorded_loads.size(), 1u);
  EXPECT_EQ(recorded_loads[0].flags, SAMPLE_SIGNED);
  EXPECT_EQ(recorded_loads[0].bytes, (Bytes{1, 2, 3, 4}));
  free(module);
}

TEST_F(Uni, EmptyTablesAreTablesNotFailures) {
  FixtureModule empty;
  empty.link();
  Module* module = load(empty.file());
  ASSERT_NE(module, nullptr) << error_message;
  EXPECT_NE(module->instruments, nullptr);
  EXPECT_NE(module->tracks, nullptr);
  EXPECT_NE(module->pattern_rows, nullptr);
  EXPECT_NE(module->pattern_tracks, nullptr);
  EXPECT_EQ(module->song_name, nullptr);
  EXPECT_EQ(module->module_type, nullptr);
  EXPECT_EQ(module->comment, nullptr);
  EXPECT_TRUE(recorded_loads.empty());
  free(module);
  EXPECT_EQ(machine_.memory().blocks_in_use(), 0u);
}

// The texts' lengths that the file does not hold count as 0: a file that ends with the
// header block, or inside the first length, is a song without texts when every count is 0,
// and what a count promised must still be there.
TEST_F(Uni, TextLengthsPastTheEndCountAsNoText) {
  struct Case {
    const char* name;
    size_t size;
    uint16_t instruments;
    const char* error;  // nullptr: loads
  };
  const Case cases[] = {
      {"the header block alone", HEADER_END, 0, nullptr},
      {"one byte of the song name's length", HEADER_END + 1, 0, nullptr},
      {"the song name's length, 0", HEADER_END + 2, 0, nullptr},
      {"the header block and a promised instrument", HEADER_END, 1, "Unexpected end of file"},
  };
  for (const Case& c : cases) {
    Bytes file(c.size, 0);
    file[0] = 'U';
    file[1] = 'N';
    file[2] = '0';
    file[3] = '4';
    put16(file, 4 + 7, c.instruments);
    Module* module = load_expecting(file, c.error, c.name);
    if (!module) continue;
    EXPECT_EQ(module->song_name, nullptr) << c.name;
    EXPECT_EQ(module->module_type, nullptr) << c.name;
    EXPECT_EQ(module->comment, nullptr) << c.name;
    EXPECT_EQ(module->num_positions, 0) << c.name;
    EXPECT_NE(module->instruments, nullptr) << c.name;
    free(module);
    EXPECT_EQ(machine_.memory().blocks_in_use(), 0u) << c.name;
  }
}

// A module file is untrusted: each broken invariant is refused with a text of its own, or
// limited where the song keeps its meaning.
TEST_F(Uni, BadInputIsRefusedOrLimited) {
  struct Case {
    const char* name;
    std::function<void(FixtureModule&)> change_module;
    std::function<void(Bytes&)> change_file;
    const char* error;                         // nullptr: loads
    std::function<void(const Module&)> check;  // on the loaded module
  };
  const Case cases[] = {
      {"33 channels", nullptr, [](Bytes& file) { file[4] = 33; }, "Too many channels", nullptr},
      {"a played position names no pattern", [](FixtureModule& f) { f.module.positions[2] = 2; },
       nullptr, "Pattern number out of range", nullptr},
      {"more than 256 positions",
       [](FixtureModule& f) {
         for (uint8_t& position : f.module.positions) position = 1;
         f.module.num_positions = 300;
       },
       nullptr, nullptr, [](const Module& m) { EXPECT_EQ(m.num_positions, 256); }},
      {"notes mapped past the samples",
       [](FixtureModule& f) {
         f.instruments[0].note_samples[5] = 2;
         f.instruments[0].note_samples[6] = 255;
         f.instruments[1].note_samples[0] = 9;
       },
       nullptr, nullptr,
       [](const Module& m) {
         EXPECT_EQ(m.instruments[0].note_samples[5], 1);
         EXPECT_EQ(m.instruments[0].note_samples[6], 1);
         EXPECT_EQ(m.instruments[0].note_samples[60], 1);
         // Without samples there is nothing to map to; the player finds no sample either way.
         EXPECT_EQ(m.instruments[1].note_samples[0], 9);
       }},
      // A loop's points stay within the sample; its flags stay as stored.
      {"a loop that ends past the sample",
       [](FixtureModule& f) { f.samples[2][1].loop_end = 1000; }, nullptr, nullptr,
       [](const Module& m) {
         const Sample& s = m.instruments[2].samples[1];
         EXPECT_EQ(s.loop_end, 20u);
         EXPECT_EQ(s.flags, SAMPLE_SIGNED | SAMPLE_DELTA | SAMPLE_LOOP | SAMPLE_PINGPONG);
         EXPECT_EQ(recorded_loads[2].loop_end, 20u);
       }},
      {"loops whose start is not below their end",
       [](FixtureModule& f) {
         f.samples[2][1].loop_start = 30;
         f.samples[0][1].loop_start = 12;
       },
       nullptr, nullptr,
       [](const Module& m) {
         const Sample& backwards = m.instruments[2].samples[1];
         EXPECT_EQ(backwards.flags, SAMPLE_SIGNED | SAMPLE_DELTA | SAMPLE_LOOP | SAMPLE_PINGPONG);
         EXPECT_EQ(backwards.loop_start, 20u);  // the sample's length
         EXPECT_EQ(backwards.loop_end, 18u);
         const Sample& empty = m.instruments[0].samples[1];
         EXPECT_EQ(empty.flags, SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_LOOP | SAMPLE_OWN_PANNING);
         EXPECT_EQ(empty.loop_start, 12u);
         EXPECT_EQ(empty.loop_end, 12u);
         EXPECT_EQ(recorded_loads[1].loop_start, 12u);
         EXPECT_EQ(recorded_loads[2].loop_start, 20u);
       }},
      {"more pattern entries than 16 bits count", nullptr,
       [](Bytes& file) { put16(file, 4 + 3, 40000); }, "Error allocating structure", nullptr},
      {"more instruments than one block holds", nullptr,
       [](Bytes& file) { put16(file, 4 + 7, 1000); }, "Error allocating structure", nullptr},
      {"more tracks than one block of far pointers holds", nullptr,
       [](Bytes& file) { put16(file, 4 + 5, 16381); }, "Error allocating structure", nullptr},
      {"a text of 65535 bytes", nullptr, [](Bytes& file) { put16(file, HEADER_END, 65535); },
       "Error allocating structure", nullptr},
      {"a text longer than the file", nullptr, [](Bytes& file) { put16(file, HEADER_END, 20000); },
       "Unexpected end of file", nullptr},
      {"sample data cut short", nullptr, [](Bytes& file) { file.pop_back(); },
       "Unexpected end of file", nullptr},
      {"sample data to spare", nullptr, [](Bytes& file) { file.push_back(0x55); }, nullptr,
       [](const Module& m) { EXPECT_EQ(recorded_loads.back().bytes.size(), 16u); }},
  };
  for (const Case& c : cases) {
    recorded_loads.clear();
    recorded_unloads.clear();
    auto fixture = make_fixture_module();
    if (c.change_module) c.change_module(*fixture);
    Bytes file = fixture->file();
    if (c.change_file) c.change_file(file);
    if (Module* module = load_expecting(file, c.error, c.name)) {
      c.check(*module);
      free(module);
    }
    EXPECT_EQ(machine_.memory().blocks_in_use(), 0u) << c.name;
  }
}

// An envelope loads as stored, a sustain point or a loop past the points in use, a loop
// that runs backwards and no points at all included: each plays by the envelope rules. Only
// what would have the envelope step read past the 12 points is limited.
TEST_F(Uni, EnvelopesLoadAsStoredWithinTheTwelvePoints) {
  struct Header {
    uint8_t flags, num_points, sustain_point, loop_start, loop_end;
  };
  struct Case {
    const char* name;
    Header stored, loaded;
  };
  const uint8_t ON = ENVELOPE_ON, S = ENVELOPE_SUSTAIN, L = ENVELOPE_LOOP;
  const Case cases[] = {
      {"13 points", {ON | S, 13, 1, 0, 0}, {ON | S, 12, 1, 0, 0}},
      {"a sustain point past the points", {ON | S, 3, 3, 0, 0}, {ON | S, 3, 3, 0, 0}},
      {"a loop end past the points in use", {ON | S | L, 3, 1, 1, 7}, {ON | S | L, 3, 1, 1, 7}},
      {"a loop end past the twelve points", {ON | S | L, 3, 1, 1, 200}, {ON | S | L, 3, 1, 1, 11}},
      {"a loop that runs backwards", {ON | S | L, 3, 1, 2, 1}, {ON | S | L, 3, 1, 2, 1}},
      {"a loop that starts past the points", {ON | L, 3, 1, 250, 255}, {ON | L, 3, 1, 10, 11}},
      {"a loop on the twelfth point alone", {ON | L, 12, 1, 11, 11}, {ON | L, 12, 1, 10, 11}},
      {"a loop on the last two points", {ON | L, 12, 1, 10, 11}, {ON | L, 12, 1, 10, 11}},
      {"switched on without points", {ON | S | L, 0, 1, 0, 0}, {ON | S | L, 0, 1, 0, 0}},
      {"loop points past the points, no loop", {ON, 3, 1, 20, 30}, {ON, 3, 1, 10, 11}},
  };
  for (const Case& c : cases) {
    auto fixture = make_fixture_module();
    for (Envelope* e :
         {&fixture->instruments[0].volume_envelope, &fixture->instruments[0].panning_envelope}) {
      e->flags = c.stored.flags;
      e->num_points = c.stored.num_points;
      e->sustain_point = c.stored.sustain_point;
      e->loop_start = c.stored.loop_start;
      e->loop_end = c.stored.loop_end;
    }
    Module* module = load(fixture->file());
    ASSERT_NE(module, nullptr) << c.name << ": " << error_message;
    for (const Envelope* e :
         {&module->instruments[0].volume_envelope, &module->instruments[0].panning_envelope}) {
      EXPECT_EQ(e->flags, c.loaded.flags) << c.name;
      EXPECT_EQ(e->num_points, c.loaded.num_points) << c.name;
      EXPECT_EQ(e->sustain_point, c.loaded.sustain_point) << c.name;
      EXPECT_EQ(e->loop_start, c.loaded.loop_start) << c.name;
      EXPECT_EQ(e->loop_end, c.loaded.loop_end) << c.name;
    }
    free(module);
  }
}

// Whatever a track's stored count and bytes say, the track that is kept ends in its 0
// header byte within the bytes that were read.
TEST_F(Uni, TracksThatCouldLeadTheReaderAstrayAreRefused) {
  struct Case {
    const char* name;
    uint16_t stored_length;
    Bytes bytes;
    const char* error;
    Bytes kept;
  };
  const Case cases[] = {
      {"no bytes at all becomes a track without rows", 0, {}, nullptr, {0x00}},
      {"a whole track", 4, {0x03, 0x01, 0x30, 0x00}, nullptr, {0x03, 0x01, 0x30, 0x00}},
      {"bytes after the terminator", 4, {0x01, 0x00, 0x55, 0x66}, nullptr, {0x01, 0x00}},
      {"an entry running past the count", 3, {0x05, 0x01, 0x30}, "Bad track data", {}},
      {"no terminator within the count", 3, {0x03, 0x01, 0x30}, "Bad track data", {}},
      {"the terminator just past the count", 3, {0x03, 0x01, 0x30, 0x00}, "Bad track data", {}},
      {"a header with repeat bits but no length", 2, {0x20, 0x00}, "Bad track data", {}},
      {"a count past the end of the file", 10, {0x01, 0x00}, "Unexpected end of file", {}},
      {"a count that cannot be read", 0xFFFF, {}, "Unexpected end of file", {}},
  };
  for (const Case& c : cases) {
    Bytes file = testing::single_track_file(c.stored_length, c.bytes);
    if (c.stored_length == 0xFFFF) file.resize(file.size() - 1);  // half of the count
    Module* module = load_expecting(file, c.error, c.name);
    if (!module) continue;
    const TrackStream* track = module->tracks[0];
    EXPECT_EQ(Bytes(track, track + track_length(track)), c.kept) << c.name;
    free(module);
    EXPECT_EQ(machine_.memory().blocks_in_use(), 0u) << c.name;
  }
}

TEST_F(Uni, ReadsTextsAndTracksOrSaysWhyNot) {
  struct Case {
    const char* name;
    Bytes file;
    bool track;
    uint64_t fail_allocation;
    const char* text;  // the text read, or the track bytes as characters; nullptr for nil
    const char* error;
  };
  const Case cases[] = {
      {"a text stays as stored", {4, 0, 'a', 0x01, 0xFF, ' '}, false, 0, "a\x01\xFF ", nullptr},
      {"an empty text is nil", {0, 0, 'x'}, false, 0, nullptr, nullptr},
      {"a text cut short", {3, 0, 'a', 'b'}, false, 0, nullptr, "Unexpected end of file"},
      // A length that cannot be read counts as 0; what a length promised must be there.
      {"a length cut short", {3}, false, 0, nullptr, nullptr},
      {"no length at all", {}, false, 0, nullptr, nullptr},
      {"no room for a text",
       {3, 0, 'a', 'b', 'c'},
       false,
       1,
       nullptr,
       "Error allocating structure"},
      {"a track", {3, 0, 0x02, 0x1C, 0x00}, true, 0, "\x02\x1C", nullptr},
      {"no room for a track",
       {3, 0, 0x02, 0x1C, 0x00},
       true,
       1,
       nullptr,
       "Error allocating structure"},
      {"no room for an empty track", {0, 0}, true, 1, nullptr, "Error allocating structure"},
  };
  for (const Case& c : cases) {
    MemoryFile file(c.file);
    loader_file = file.handle();
    error_message = nullptr;
    ArenaUse before = arena_use();
    machine_.memory().fail_allocation(c.fail_allocation);
    char* result = c.track ? reinterpret_cast<char*>(uni_read_track()) : uni_read_string();
    EXPECT_STREQ(error_message, c.error) << c.name;
    EXPECT_STREQ(result, c.text) << c.name;
    if (result) mem_free(result);
    EXPECT_EQ(arena_use(), before) << c.name;
  }
}

// Every prefix of the fixture, from no bytes to all but the last, fails with the text for
// the part it ends in and leaves nothing behind; the whole file loads.
TEST_F(Uni, EveryTruncationFailsCleanly) {
  for (const Bytes& file : {make_fixture_module()->file(), make_extended_fixture()->file()}) {
    expect_every_truncation_fails(file);
  }
}

void Uni::expect_every_truncation_fails(const Bytes& file) {
  recorded_loads.clear();
  ArenaUse start = arena_use();
  for (size_t size = 0; size < file.size(); ++size) {
    Module* module = load(Bytes(file.begin(), file.begin() + size));
    ASSERT_EQ(module, nullptr) << size;
    const char* expected = size < 4            ? "Unknown module format."
                           : size < HEADER_END ? "Error loading header"
                                               : "Unexpected end of file";
    ASSERT_STREQ(error_message, expected) << size;
    ASSERT_EQ(arena_use(), start) << size;
  }
  EXPECT_TRUE(recorded_loads.empty());
  Module* module = load(file);
  ASSERT_NE(module, nullptr);
  free(module);
  EXPECT_EQ(arena_use(), start);
}

// Each allocation of a load in turn is made to fail: every one is reported and undone.
TEST_F(Uni, EveryFailedAllocationFailsCleanly) {
  Bytes file = make_fixture_module()->file();
  ArenaUse start = arena_use();
  machine::Arena& arena = machine_.memory();
  uint64_t first = arena.allocations();
  Module* clean = load(file);
  ASSERT_NE(clean, nullptr);
  uint64_t allocations = arena.allocations() - first;
  free(clean);
  // The track buffer, the three texts, four tables, the instruments' names, samples and
  // sample names, five tracks and the Module record: far more than a handful.
  ASSERT_GT(allocations, 20u);
  for (uint64_t n = 1; n <= allocations; ++n) {
    recorded_loads.clear();
    recorded_unloads.clear();
    arena.fail_allocation(n);
    Module* module = load(file);
    ASSERT_EQ(module, nullptr) << n;
    ASSERT_STREQ(error_message, n == 1 ? "error allocating track" : "Error allocating structure")
        << n;
    ASSERT_EQ(arena_use(), start) << n;
    ASSERT_EQ(recorded_unloads.size(), recorded_loads.size()) << n;
  }
  // The last one to fail was the Module record, after every sample had been handed over.
  EXPECT_EQ(recorded_unloads, (std::vector<int16_t>{0, 1, 2, 3}));
  arena.fail_allocation(allocations + 1);
  Module* module = load(file);
  EXPECT_NE(module, nullptr);
  arena.fail_allocation(0);
  free(module);
  EXPECT_EQ(arena_use(), start);
}

TEST(UniWriter, RefusesWhatItCannotWrite) {
  struct Case {
    const char* name;
    std::function<void(FixtureModule&)> change;
    const char* error_start;
  };
  const Case cases[] = {
      {"too few sample data entries", [](FixtureModule& f) { f.sample_data.pop_back(); },
       "module has 5 samples but 4"},
      {"data that does not match the length",
       [](FixtureModule& f) { f.sample_data[1].push_back(0); },
       "sample data of instrument 0 sample 1"},
      {"a missing track", [](FixtureModule& f) { f.track_pointers[2] = nullptr; },
       "track 2 is missing"},
      {"a missing table", [](FixtureModule& f) { f.module.pattern_rows = nullptr; },
       "module table missing"},
  };
  for (const Case& c : cases) {
    auto fixture = make_fixture_module();
    c.change(*fixture);
    Bytes bytes;
    std::string error;
    EXPECT_FALSE(uni_write(fixture->module, fixture->sample_data, bytes, error)) << c.name;
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.name << ": " << error;
  }
  auto fixture = make_fixture_module();
  std::string error;
  std::string path = ::testing::TempDir() + "written.uni";
  ASSERT_TRUE(uni_write_file(fixture->module, fixture->sample_data, path, error)) << error;
  FILE* in = std::fopen(path.c_str(), "rb");
  Bytes read(fixture->file().size() + 1);
  read.resize(std::fread(read.data(), 1, read.size(), in));
  std::fclose(in);
  EXPECT_EQ(read, fixture->file());
  EXPECT_FALSE(uni_write_file(fixture->module, fixture->sample_data, "/nonexistent/x.uni", error));
}

}  // namespace
}  // namespace tavrel
