// Whole-song renders through the test player at max speed, compared sample for sample with
// the renders recorded when the card, the sinks and the driver were last known right. Any
// change to the mix path that is meant to leave the sound alone must keep these.
//
// Each record also holds the hash of the module the test player read: when the input has
// changed (the composer or the MOD loader wrote something else) the test says so instead of
// blaming the render, and prints the values to record.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/silent.h"
#include "loader/loader.h"
#include "loader/uni.h"
#include "machine/machine.h"
#include "player/player.h"
#include "tests/support/corpus.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

const std::string BIN = std::string(TAVREL_BINARY_DIR) + "/bin";

// FNV-1a, 64 bits.
struct Fnv {
  uint64_t h = 0xCBF29CE484222325u;
  void add(uint8_t byte) {
    h ^= byte;
    h *= 0x100000001B3u;
  }
};

uint64_t file_hash(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Fnv fnv;
  for (char c : bytes) fnv.add(static_cast<uint8_t>(c));
  return fnv.h;
}

// Seconds from the first played tick to the song's end, as the timer schedules them (each
// tick lasts one period of the tempo the previous tick left), at most `limit` for a song
// that jumps back on itself.
double song_seconds(const fs::path& module_path, double limit) {
  machine::Config config;
  config.gus_fitted = false;
  machine::Machine machine{config};
  register_driver(&silent_driver_info);
  register_loader(uni_loader_info());
  EXPECT_TRUE(driver_init());
  Module* module = load_module_file(module_path.c_str());
  EXPECT_NE(module, nullptr);
  if (!module) return 0;
  player_start(module);
  player_loop = 0;
  double seconds = 0;
  uint8_t tempo = 125;  // the slot's first interval, before the handler re-arms it
  while (!player_song_ended() && seconds < limit) {
    seconds += 149147625.0 / (tempo * 50) / machine::PIT_INPUT_HZ;
    player_tick();
    tempo = player_tempo;
  }
  free_module(module);
  driver_exit();
  return seconds < limit ? seconds : limit;
}

struct Render {
  uint64_t module_hash = 0;
  uint64_t frames = 0;
  uint64_t pcm_hash = 0;
};

// Renders `module` as testmod.uni in a folder of its own for the song's length and one
// second more, then hashes the WAV's 16-bit samples, least significant byte first.
Render render(const fs::path& module, const std::string& name) {
  Render result;
  fs::path folder = fs::temp_directory_path() /
                    ("tavrel-render-checksum-" + name + "-" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::copy_file(module, folder / "testmod.uni", fs::copy_options::overwrite_existing);
  result.module_hash = file_hash(folder / "testmod.uni");
  const double seconds = song_seconds(folder / "testmod.uni", 600) + 1;
  char quit[32];
  std::snprintf(quit, sizeof quit, "%.3f", seconds);
  std::string command = "cd '" + folder.string() +
                        "' && env ULTRASND=220,1,1,5,5 TAVREL_SPEED=max TAVREL_QUIT_AFTER=" + quit +
                        " TAVREL_AUDIO=out.wav '" + BIN + "/tavrel' </dev/null >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);

  SF_INFO info = {};
  SNDFILE* file = sf_open((folder / "out.wav").c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr);
  if (file) {
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    std::vector<short> pcm(static_cast<size_t>(info.frames) * 2);
    EXPECT_EQ(sf_readf_short(file, pcm.data(), info.frames), info.frames);
    sf_close(file);
    result.frames = static_cast<uint64_t>(info.frames);
    Fnv fnv;
    for (short s : pcm) {
      auto u = static_cast<uint16_t>(s);
      fnv.add(static_cast<uint8_t>(u));
      fnv.add(static_cast<uint8_t>(u >> 8));
    }
    result.pcm_hash = fnv.h;
  }
  fs::remove_all(folder);
  return result;
}

void expect_recorded(const Render& got, const Render& recorded) {
  std::printf("module %016" PRIx64 ", %" PRIu64 " frames, pcm %016" PRIx64 "\n", got.module_hash,
              got.frames, got.pcm_hash);
  ASSERT_EQ(got.module_hash, recorded.module_hash)
      << "the module itself is not the one the render was recorded for; record the new "
         "values above once its sound has been checked";
  EXPECT_EQ(got.frames, recorded.frames);
  EXPECT_EQ(got.pcm_hash, recorded.pcm_hash) << "the render is no longer bit-identical";
}

TEST(RenderChecksum, DefaultModuleWholeSong) {
  Render got = render(BIN + "/testmod.uni", "default");
  expect_recorded(got, Render{0x4fc48a45c70fcaa4u, 2971278, 0xf1285a5d27823d38u});
}

// A real four-channel MOD from the shared corpus, converted by tavrel-convert: a UN05 file
// in ProTracker's compatibility mode, with its periods and rules.
TEST(RenderChecksum, CorpusModWholeSong) {
  const fs::path mod = testing::corpus_file("high-score.mod");
  if (mod.empty()) GTEST_SKIP() << testing::no_corpus("high-score.mod");
  fs::path uni =
      fs::temp_directory_path() / ("tavrel-render-checksum-" + std::to_string(getpid()) + ".uni");
  std::string convert =
      "'" + BIN + "/tavrel-convert' '" + mod.string() + "' '" + uni.string() + "' >/dev/null";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  Render got = render(uni, "corpus");
  fs::remove(uni);
  expect_recorded(got, Render{0xe884eba820aae5b8u, 3094991, 0x2b4bcfaaa941163fu});
}

}  // namespace
}  // namespace tavrel
