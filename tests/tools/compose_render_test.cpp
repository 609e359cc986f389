// The default module as a listener gets it: rendered by the test player through the
// emulated card at max speed into a WAV.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/silent.h"
#include "driver/voice.h"
#include "loader/loader.h"
#include "loader/uni.h"
#include "machine/machine.h"
#include "player/player.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

const std::string BIN = std::string(TAVREL_BINARY_DIR) + "/bin";

// Seconds from the first played tick to the song's end, as the timer schedules them: each
// tick lasts one period of the tempo the previous tick left behind.
double song_seconds() {
  machine::Config config;
  config.gus_fitted = false;
  machine::Machine machine{config};
  register_driver(&silent_driver_info);
  register_loader(uni_loader_info());
  EXPECT_TRUE(driver_init());
  Module* module = load_module_file((BIN + "/testmod.uni").c_str());
  EXPECT_NE(module, nullptr);
  if (!module) return 0;
  player_start(module);
  player_loop = 0;
  double seconds = 0;
  uint8_t tempo = 125;  // the slot's first interval, before the handler re-arms it
  for (int calls = 0; !player_song_ended() && calls < 100000; ++calls) {
    seconds += 149147625.0 / (tempo * 50) / machine::PIT_INPUT_HZ;
    player_tick();
    tempo = player_tempo;
  }
  free_module(module);
  return seconds;
}

TEST(DefaultModuleRender, NeverSilentForABarNeverClipsAndEndsWithTheSong) {
  const double end = song_seconds();
  ASSERT_GT(end, 50);

  fs::path folder =
      fs::temp_directory_path() / ("tavrel-compose-render-" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::copy_file(BIN + "/testmod.uni", folder / "testmod.uni", fs::copy_options::overwrite_existing);
  std::string command =
      "cd '" + folder.string() +
      "' && ULTRASND=220,1,1,5,5 TAVREL_SPEED=max TAVREL_QUIT_AFTER=" + std::to_string(end + 3) +
      " TAVREL_AUDIO=out.wav '" + BIN + "/tavrel' </dev/null >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);

  SF_INFO info = {};
  SNDFILE* file = sf_open((folder / "out.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  std::vector<short> pcm(static_cast<size_t>(info.frames) * 2);
  sf_readf_short(file, pcm.data(), info.frames);
  sf_close(file);
  fs::remove_all(folder);

  int peak = 0;
  for (short s : pcm) peak = std::max(peak, std::abs(static_cast<int>(s)));
  std::printf("peak %d of 32767 (%.1f dBFS), song %.3f s\n", peak, 20 * std::log10(peak / 32767.0),
              end);
  EXPECT_LT(peak, 32767);  // never clips

  // Loudness in 50 ms windows; silence is below -80 dBFS.
  const size_t window = 2205;
  std::vector<bool> audible;
  for (size_t begin = 0; begin + window <= pcm.size() / 2; begin += window) {
    double sum = 0;
    for (size_t i = begin * 2; i < (begin + window) * 2; ++i) sum += double(pcm[i]) * pcm[i];
    audible.push_back(std::sqrt(sum / (window * 2)) > 32768 * 1e-4);
  }
  const double window_seconds = 0.05;
  // One bar at the song's opening tempo of 120: 16 rows of 6 ticks, 48 ticks a second.
  const double bar = 16 * 6 / 48.0;
  size_t run = 0, longest = 0;
  size_t last_audible = 0;
  for (size_t w = 0; w < audible.size(); ++w) {
    if (audible[w]) {
      last_audible = w;
      run = 0;
    } else if ((w + 1) * window_seconds < end) {
      longest = std::max(longest, ++run);
    }
  }
  EXPECT_LE(longest * window_seconds, bar) << "silent for " << longest * window_seconds << " s";
  double sound_ends = (last_audible + 1) * window_seconds;
  std::printf("longest silence before the end %.2f s, sound ends at %.2f s\n",
              longest * window_seconds, sound_ends);
  // The last chord dies away within the song's last bar, and nothing sounds after its end.
  EXPECT_LE(sound_ends, end + 0.05);
  EXPECT_GE(sound_ends, end - bar);
}

}  // namespace
}  // namespace tavrel
