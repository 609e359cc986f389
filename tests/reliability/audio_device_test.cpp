// A lost audio device: playback goes on, unheard and at its own pace, with one notice on
// standard error. SDL's disk driver writing to /dev/full stands in for a device that goes
// away: its first write fails and SDL reports the device stopped, as it does for one that
// is unplugged. Writing to /dev/null, the same driver is a device that keeps working.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

std::string binary(const char* name) {
  return std::string(TAVREL_BINARY_DIR) + "/bin/" + name;
}

// Runs a shell command line in `folder` with SDL's disk driver writing to `device_file`.
Outcome run(const std::string& folder, const std::string& device_file, const std::string& command) {
  const std::string err_path = folder + "/stderr";
  std::string line = "cd '" + folder +
                     "' && env -u ULTRASND SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + device_file +
                     " TAVREL_AUDIO=device TAVREL_SPEED=realtime " + command + " </dev/null 2>'" +
                     err_path + "'";
  Outcome outcome;
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return outcome;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.out.append(buffer, n);
  int status = ::pclose(pipe);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err_path);
  outcome.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return outcome;
}

const char NOTICE[] = "tavrel: the audio device was lost; playing on without sound\n";
// A third of a second of song each run; played at its pace it takes at least most of that.
const char SECONDS[] = "0.3";
constexpr double AT_LEAST = 0.25;

class AudioDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrel-audio-device-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::string copy = "cp '" + binary("testmod.uni") + "' '" + folder_ + "/'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    // Where SDL has no disk driver there is no device to lose.
    Outcome probe =
        run(folder_, "/dev/null", "'" + binary("tavrel-play") + "' --max-time 0.05 testmod.uni");
    if (probe.err.find("no audio device") != std::string::npos) GTEST_SKIP() << probe.err;
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }
  std::string folder_;
};

TEST_F(AudioDevice, TavrelPlayPlaysOnWithOneNotice) {
  const std::string play = "'" + binary("tavrel-play") + "' --max-time " + SECONDS + " testmod.uni";
  Outcome lost = run(folder_, "/dev/full", play);
  EXPECT_EQ(lost.status, 0);
  EXPECT_EQ(lost.err, NOTICE);
  EXPECT_EQ(lost.out.rfind("Playing testmod.uni: \"Lanterns at Low Tide\"", 0), 0u) << lost.out;
  EXPECT_GE(lost.seconds, AT_LEAST) << "the song ran ahead of its time";

  // The same device that keeps working says nothing.
  Outcome working = run(folder_, "/dev/null", play);
  EXPECT_EQ(working.status, 0);
  EXPECT_EQ(working.err, "");
  EXPECT_GE(working.seconds, AT_LEAST);
}

TEST_F(AudioDevice, TestPlayerPlaysOnWithOneNotice) {
  Outcome lost = run(folder_, "/dev/full",
                     std::string("ULTRASND=220,1,1,5,5 TAVREL_QUIT_AFTER=") + SECONDS + " '" +
                         binary("tavrel") + "'");
  EXPECT_EQ(lost.status, 0);
  EXPECT_EQ(lost.err, NOTICE);
  EXPECT_EQ(lost.out,
            "Songname: Lanterns at Low Tide\nModtype : Tavrel composer\nUsing 8 channels\n"
            "Playing module.. press any key to quit\n");
  EXPECT_GE(lost.seconds, AT_LEAST) << "the song ran ahead of its time";
}

}  // namespace
