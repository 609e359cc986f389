// tavrel-convert, end to end: MOD, S3M and XM files in, UNI files out, and the UNI must load
// back as the same Module with the same sample bytes and play exactly as the source does.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/sample_flags.h"
#include "driver/voice.h"
#include "loader/loader.h"
#include "loader/mod.h"
#include "loader/sample_capture.h"
#include "loader/standard_loaders.h"
#include "loader/track.h"
#include "loader/uni.h"
#include "machine/machine.h"
#include "platform/dos.h"
#include "platform/error.h"
#include "player/player.h"
#include "tests/support/corpus.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/s3m_fixture.h"
#include "tests/support/small_disk.h"
#include "tests/support/xm_fixture.h"

namespace tavrel {
namespace {

using testing_mod::build_mod;
using testing_mod::ModFile;

std::string error_text() {
  return error_message ? error_message : "";
}

struct ToolRun {
  int status;
  std::string errors;
};

ToolRun convert(const std::string& in, const std::string& out) {
  // One file per process: the cases run in parallel.
  std::string errors = ::testing::TempDir() + "convert_errors_" + std::to_string(getpid()) + ".txt";
  std::string command = std::string(TAVREL_BINARY_DIR) + "/bin/tavrel-convert";
  if (!in.empty()) command += " '" + in + "'";
  if (!out.empty()) command += " '" + out + "'";
  command += " 2>'" + errors + "'";
  int status = std::system(command.c_str());
  std::string text;
  {
    std::ifstream file(errors);
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  std::remove(errors.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// A loaded Module with the sample bytes its load handed to the driver, in instrument and
// sample order (empty for samples of length 0).
struct Loaded {
  Module* module = nullptr;
  std::vector<std::vector<uint8_t>> samples;
};

Loaded load(const std::string& path) {
  sample_capture_clear();
  Loaded loaded;
  loaded.module = load_module_file(path.c_str());
  if (loaded.module) loaded.samples = captured_sample_data(*loaded.module);
  return loaded;
}

void expect_same_text(const char* a, const char* b, const char* what) {
  if (!a || !b) {
    EXPECT_EQ(a == nullptr, b == nullptr) << what;
  } else {
    EXPECT_STREQ(a, b) << what;
  }
}

void expect_same_envelope(const Envelope& a, const Envelope& b) {
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.num_points, b.num_points);
  EXPECT_EQ(a.sustain_point, b.sustain_point);
  EXPECT_EQ(a.loop_start, b.loop_start);
  EXPECT_EQ(a.loop_end, b.loop_end);
  for (int p = 0; p < ENVELOPE_POINTS; ++p) {
    EXPECT_EQ(a.points[p].position, b.points[p].position);
    EXPECT_EQ(a.points[p].value, b.points[p].value);
  }
}

// Every field the player or a host can see; file positions and driver handles belong to
// the load, not to the song.
void expect_same_module(const Module& a, const Module& b) {
  EXPECT_EQ(a.num_channels, b.num_channels);
  EXPECT_EQ(a.num_positions, b.num_positions);
  EXPECT_EQ(a.num_patterns, b.num_patterns);
  EXPECT_EQ(a.num_tracks, b.num_tracks);
  EXPECT_EQ(a.num_instruments, b.num_instruments);
  EXPECT_EQ(a.initial_speed, b.initial_speed);
  EXPECT_EQ(a.initial_tempo, b.initial_tempo);
  EXPECT_EQ(0, std::memcmp(a.positions, b.positions, sizeof a.positions));
  EXPECT_EQ(0, std::memcmp(a.panning, b.panning, sizeof a.panning));
  EXPECT_EQ(a.flags, b.flags);
  expect_same_text(a.song_name, b.song_name, "song name");
  expect_same_text(a.module_type, b.module_type, "module type");
  expect_same_text(a.comment, b.comment, "comment");
  EXPECT_EQ(a.compat, b.compat);
  EXPECT_EQ(a.compat_flags, b.compat_flags);
  EXPECT_EQ(a.initial_global_volume, b.initial_global_volume);
  EXPECT_EQ(a.restart_position, b.restart_position);
  EXPECT_EQ(a.extended_opcodes, b.extended_opcodes);
  EXPECT_EQ(0, std::memcmp(a.extended_operands, b.extended_operands, sizeof a.extended_operands));
  if (a.num_patterns != b.num_patterns || a.num_channels != b.num_channels ||
      a.num_tracks != b.num_tracks || a.num_instruments != b.num_instruments) {
    return;
  }
  for (uint32_t p = 0; p < a.num_patterns; ++p) EXPECT_EQ(a.pattern_rows[p], b.pattern_rows[p]);
  for (uint32_t e = 0; e < static_cast<uint32_t>(a.num_patterns) * a.num_channels; ++e) {
    EXPECT_EQ(a.pattern_tracks[e], b.pattern_tracks[e]) << e;
  }
  for (uint16_t t = 0; t < a.num_tracks; ++t) {
    uint16_t length = track_length(a.tracks[t]);
    ASSERT_EQ(length, track_length(b.tracks[t])) << "track " << t;
    EXPECT_EQ(0, std::memcmp(a.tracks[t], b.tracks[t], length)) << "track " << t;
  }
  for (uint16_t i = 0; i < a.num_instruments; ++i) {
    SCOPED_TRACE("instrument " + std::to_string(i));
    const Instrument& x = a.instruments[i];
    const Instrument& y = b.instruments[i];
    ASSERT_EQ(x.num_samples, y.num_samples);
    EXPECT_EQ(0, std::memcmp(x.note_samples, y.note_samples, sizeof x.note_samples));
    expect_same_envelope(x.volume_envelope, y.volume_envelope);
    expect_same_envelope(x.panning_envelope, y.panning_envelope);
    EXPECT_EQ(x.fadeout, y.fadeout);
    expect_same_text(x.name, y.name, "instrument name");
    for (uint16_t s = 0; s < x.num_samples; ++s) {
      const Sample& p = x.samples[s];
      const Sample& q = y.samples[s];
      EXPECT_EQ(p.rate, q.rate);
      EXPECT_EQ(p.transpose, q.transpose);
      EXPECT_EQ(p.volume, q.volume);
      EXPECT_EQ(p.panning, q.panning);
      EXPECT_EQ(p.length, q.length);
      EXPECT_EQ(p.loop_start, q.loop_start);
      EXPECT_EQ(p.loop_end, q.loop_end);
      // The UNI holds decoded frames where the source packed them.
      EXPECT_EQ(captured_sample_flags(p.flags), q.flags);
      expect_same_text(p.name, q.name, "sample name");
    }
  }
}

// The voice table after every tick of the song, from the first tick to its end (or a
// limit for songs that loop on themselves), with the tempo the timer would be set to.
uint32_t kicks_played = 0;

std::vector<uint8_t> play(const Module* module) {
  // A song starts from the state the program starts with, not from the last song's.
  std::memset(channel_table, 0, sizeof channel_table);
  std::memset(voice_table, 0, sizeof voice_table);
  for (uint8_t v = 0; v < MAX_VOICES; ++v) voice_reset(v);
  player_loop = 0;
  player_start(module);
  std::vector<uint8_t> states;
  for (int tick = 0; tick < 200000 && !player_song_ended(); ++tick) {
    player_tick();
    states.push_back(player_tempo);
    for (uint8_t v = 0; v < module->num_channels; ++v) {
      VoiceState& voice = voice_table[v];
      // Field by field: the record's padding is no part of the state.
      std::vector<uint8_t> fields = {voice.kick, voice.volume, voice.panning};
      // How the file packed the data is no part of how the voice plays it.
      for (uint32_t value :
           {uint32_t{captured_sample_flags(voice.flags)}, static_cast<uint32_t>(voice.handle),
            voice.start, voice.size, voice.loop_start, voice.loop_end, voice.frequency}) {
        for (int b = 0; b < 4; ++b) fields.push_back(static_cast<uint8_t>(value >> (8 * b)));
      }
      states.insert(states.end(), fields.begin(), fields.end());
      // The driver's update takes the start.
      kicks_played += voice.kick;
      voice.kick = 0;
    }
  }
  return states;
}

class Convert : public ::testing::Test {
 protected:
  void SetUp() override {
    register_driver(&sample_capture_driver);
    ASSERT_TRUE(driver_init());
    register_standard_loaders();
    blocks_before = machine.memory().blocks_in_use();
  }

  void TearDown() override {
    for (const std::string& file : temporaries) std::remove(file.c_str());
  }

  std::string temp(const std::string& name) {
    temporaries.push_back(::testing::TempDir() + "convert_" + std::to_string(getpid()) + "_" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                          name);
    return temporaries.back();
  }

  // Converts the file and checks that the UNI is the same song as its source, in the UNI
  // version the song needs.
  void expect_faithful(const std::string& source) {
    std::string uni = temp("out.uni");
    ToolRun run = convert(source, uni);
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    Loaded a = load(source);
    ASSERT_NE(a.module, nullptr) << error_text();
    std::vector<uint8_t> header(4);
    std::ifstream(uni, std::ios::binary).read(reinterpret_cast<char*>(header.data()), 4);
    // UN04 unless the song needs more: a tracker's rules, for one.
    EXPECT_EQ(std::string(header.begin(), header.end()), a.module->compat ? "UN05" : "UN04");
    Loaded b = load(uni);
    ASSERT_NE(b.module, nullptr) << error_text();
    expect_same_module(*a.module, *b.module);
    EXPECT_EQ(a.samples, b.samples);
    kicks_played = 0;
    std::vector<uint8_t> played_a = play(a.module);
    // A song of Adlib instruments only has nothing a GUS can play.
    bool has_data = false;
    for (const std::vector<uint8_t>& data : a.samples) has_data = has_data || !data.empty();
    if (has_data) {
      EXPECT_GT(kicks_played, 0u) << "nothing played";
    }
    std::vector<uint8_t> played_b = play(b.module);
    // Some songs of the suite end within their first row.
    EXPECT_FALSE(played_a.empty());
    size_t first = 0;
    while (first < played_a.size() && first < played_b.size() &&
           played_a[first] == played_b[first]) {
      ++first;
    }
    EXPECT_TRUE(played_a == played_b) << "the UNI plays differently from byte " << first << " of "
                                      << played_a.size() << " and " << played_b.size();
    free_module(a.module);
    free_module(b.module);
    EXPECT_EQ(machine.memory().blocks_in_use(), blocks_before);
  }

  machine::Machine machine{[] {
    machine::Config config;
    config.memory_kb = 4096;
    config.gus_fitted = false;
    return config;
  }()};
  uint32_t blocks_before = 0;
  std::vector<std::string> temporaries;
};

TEST_F(Convert, BuiltModulesComeBackTheSame) {
  ModFile fifteen;
  fifteen.fifteen_samples = true;
  fifteen.samples = {{"st-01:loop", 100, 0, 64, 20, 30, {}}, testing_mod::plain_sample("one", 10)};
  fifteen.cells[{0, 0, 0}] = {428, 1, 0, 0};
  fifteen.cells[{0, 8, 1}] = {214, 2, 0xC, 0x20};
  ModFile eight = testing_mod::small_song();
  eight.tag = "8CHN";
  eight.channels = 8;
  eight.cells[{1, 10, 7}] = {160, 3, 0x9, 0x02};
  for (const ModFile& desc : {testing_mod::small_song(), fifteen, eight}) {
    std::string source = temp("in.mod");
    ASSERT_TRUE(testing_mod::write_file(source, build_mod(desc)));
    expect_faithful(source);
    // The sample bytes are the file's, not merely the same after both loads.
    Loaded loaded = load(source);
    ASSERT_NE(loaded.module, nullptr);
    if (!desc.fifteen_samples) {
      for (size_t s = 0; s < desc.samples.size(); ++s) {
        EXPECT_EQ(loaded.samples[s], testing_mod::sample_bytes(desc.samples[s], s)) << s;
      }
    }
    free_module(loaded.module);
  }
}

TEST_F(Convert, BuiltS3mModulesComeBackTheSame) {
  testing_s3m::S3mFile song = testing_s3m::small_song();
  // 16-bit and ADPCM samples, a mono song and signed data.
  testing_s3m::S3mFile formats;
  formats.sample_format = 1;
  formats.master_volume = 0x30;
  testing_s3m::S3mInstrument wide = testing_s3m::sample_instrument("wide", 300);
  wide.flags = 4 | 1;
  wide.loop_start = 20;
  wide.loop_end = 280;
  testing_s3m::S3mInstrument packed = testing_s3m::sample_instrument("packed", 401);
  packed.pack = 4;
  packed.data.assign(16 + 201, 0);
  for (size_t i = 0; i < packed.data.size(); ++i) packed.data[i] = static_cast<uint8_t>(i * 13);
  formats.instruments = {wide, packed};
  formats.cells[{0, 0, 0}] = {0x40, 1, -1, 'D', 0x0F};
  formats.cells[{0, 0, 1}] = {0x45, 2, 50, 'X', 0x20};
  formats.cells[{0, 20, 8}] = {0x30, 2, -1, 'C', 0x00};
  for (const testing_s3m::S3mFile& desc : {song, formats}) {
    std::string source = temp("in.s3m");
    ASSERT_TRUE(testing_mod::write_file(source, testing_s3m::build_s3m(desc)));
    expect_faithful(source);
  }
}

TEST_F(Convert, CorpusModulesComeBackTheSame) {
  std::vector<std::string> paths = testing::corpus_files(".mod");
  for (const char* folder : {"songs", "suite/s3m"}) {
    for (const std::string& path : testing::corpus_files(folder, ".s3m")) paths.push_back(path);
  }
  if (paths.empty()) GTEST_SKIP() << testing::no_corpus("MOD or S3M file");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    expect_faithful(path);
  }
}

// An XM becomes the extended UNI file: FastTracker 2's mode, the opcodes from 28 up, the
// restart position and the instruments' auto-vibrato go with it.
TEST_F(Convert, XmModulesComeBackTheSame) {
  testing_xm::XmFile amiga = testing_xm::small_song();
  amiga.linear = false;
  testing_xm::XmFile old = testing_xm::small_song();
  old.version = 0x0102;
  for (testing_xm::XmPattern& p : old.patterns) p.header_size = 8;
  for (const testing_xm::XmFile& desc : {testing_xm::small_song(), amiga, old}) {
    std::string source = temp("in.xm");
    ASSERT_TRUE(testing_mod::write_file(source, testing_xm::build_xm(desc)));
    expect_faithful(source);
  }
  std::vector<std::string> paths;
  for (const char* folder : {"", "songs", "suite/xm"}) {
    for (const std::string& path : testing::corpus_files(folder, ".xm")) paths.push_back(path);
  }
  if (paths.empty()) GTEST_SKIP() << testing::no_corpus("XM file");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    expect_faithful(path);
  }
}

TEST_F(Convert, FailuresGoToStandardErrorWithAnExitCode) {
  std::string junk = temp("junk.bin");
  ASSERT_TRUE(testing_mod::write_file(junk, std::vector<uint8_t>(3000, 0x55)));
  std::string good = temp("good.mod");
  ASSERT_TRUE(testing_mod::write_file(good, build_mod(testing_mod::small_song())));
  std::vector<uint8_t> cut = build_mod(testing_mod::small_song());
  cut.resize(1084 + 1500);
  std::string truncated = temp("cut.mod");
  ASSERT_TRUE(testing_mod::write_file(truncated, cut));
  struct Case {
    std::string in, out;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"", "", 2, "usage: tavrel-convert IN OUT.uni"},
      {good, "", 2, "usage"},
      {temp("missing.mod"), temp("x.uni"), 1, "Error opening file"},
      {junk, temp("x.uni"), 1, "Unknown module format."},
      {truncated, temp("x.uni"), 1, "Error loading pattern"},
      {good, ::testing::TempDir() + "no/such/folder/x.uni", 1, "cannot create"},
  };
  for (const Case& c : cases) {
    ToolRun run = convert(c.in, c.out);
    EXPECT_EQ(run.status, c.status) << c.in << " " << c.out;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
  }
}

// On a full disk the older file at OUT stays as it was, nothing else is left, and the line
// on standard error says why.
TEST_F(Convert, AFullDiskKeepsTheOlderFileAndSaysWhy) {
  std::string source = temp("big.mod");
  testing_mod::ModFile desc = testing_mod::small_song();
  desc.samples.push_back(testing_mod::plain_sample("long", 60000));
  ASSERT_TRUE(testing_mod::write_file(source, build_mod(desc)));
  std::string folder = temp("disk");
  support::SmallDisk disk(folder, 64 * 1024);
  if (!disk.ready()) GTEST_SKIP() << "neither a tmpfs nor a file size limit can be set";
  const std::vector<uint8_t> old(1000, 0x4F);
  std::string out = folder + "/out.uni";
  ASSERT_TRUE(testing_mod::write_file(out, old));
  ToolRun run = convert(source, out);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, "tavrel-convert: " + out + ": writing failed: " + disk.reason() + "\n");
  std::ifstream kept(out, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(kept), {}), old);
  DIR* d = opendir(folder.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent* entry = readdir(d)) names.push_back(entry->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "out.uni"}));
  std::remove(out.c_str());
}

// What openmpt123 and xmp render for a MOD sample at period 428 (C-2 in ProTracker's
// terms), measured from their output: the PAL Amiga's 3546895 Hz clock over the period,
// finetuned in eighths of a semitone.
TEST_F(Convert, NotesPlayAtThePitchOfTheReferencePlayers) {
  struct Case {
    uint8_t finetune;
    uint16_t period;
    double hertz;
  };
  const Case cases[] = {
      {0, 428, 8287.1},  {7, 428, 8715.7}, {8, 428, 7821.5},  // finetune -8
      {0, 214, 16574.3}, {0, 856, 4143.6}, {0x0F, 428, 8227.8},
  };
  for (const Case& c : cases) {
    ModFile desc;
    desc.samples = {{"tone", 50, c.finetune, 64, 0, 50, {}}};
    desc.cells[{0, 0, 0}] = {c.period, 1, 0, 0};
    std::string source = temp("pitch.mod");
    ASSERT_TRUE(testing_mod::write_file(source, build_mod(desc)));
    Loaded loaded = load(source);
    ASSERT_NE(loaded.module, nullptr) << error_text();
    std::memset(channel_table, 0, sizeof channel_table);
    player_start(loaded.module);
    for (int tick = 0; tick < 4; ++tick) player_tick();
    // Within 5 cents (whole-number periods cost up to 2 at these notes). Playing by finetune
    // value (MODULE_FINETUNE_PITCH) would be 22 cents sharp, by 8363 Hz rates 15.
    EXPECT_NEAR(voice_table[0].frequency / c.hertz, 1.0, 0.003)
        << "finetune " << int(c.finetune) << " period " << c.period << ": "
        << voice_table[0].frequency << " Hz";
    free_module(loaded.module);
  }
}

}  // namespace
}  // namespace tavrel
