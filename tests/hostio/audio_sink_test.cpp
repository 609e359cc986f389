// The card's output on the host: the sinks a target names, files that hold the frames at
// 44100 Hz, frames at the card's other rates converted on the way, the device's queue
// pacing the writer, and the machine switched on with its console and its sound.
#include "hostio/audio_sink.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hostio/power_on.h"
#include "machine/gus_card.h"
#include "machine/machine.h"

namespace tavrel::hostio {
namespace {

constexpr double PI = 3.14159265358979323846;

std::string temp_path(const char* name) {
  return testing::TempDir() + "tavrel-sink-" + std::to_string(getpid()) + "-" + name;
}

struct Sound {
  int rate = 0;
  int channels = 0;
  int subformat = 0;
  std::vector<int16_t> frames;
};

Sound read_back(const std::string& path) {
  Sound sound;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (!file) return sound;
  sound.rate = info.samplerate;
  sound.channels = info.channels;
  sound.subformat = info.format & SF_FORMAT_SUBMASK;
  sound.frames.resize(static_cast<size_t>(info.frames) * 2);
  EXPECT_EQ(sf_readf_short(file, sound.frames.data(), info.frames), info.frames);
  sf_close(file);
  std::remove(path.c_str());
  return sound;
}

// `frames` frames of a sine of `period` frames, the right channel inverted.
std::vector<int16_t> sine(size_t frames, double period) {
  std::vector<int16_t> values(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    values[2 * i] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * PI * i / period)));
    values[2 * i + 1] = static_cast<int16_t>(-values[2 * i]);
  }
  return values;
}

// Upward zero crossings of the left channel from frame `from` to frame `to`.
int crossings(const std::vector<int16_t>& values, size_t from, size_t to) {
  int n = 0;
  for (size_t i = from + 1; i < to && 2 * i < values.size(); ++i) {
    n += values[2 * (i - 1)] < 0 && values[2 * i] >= 0;
  }
  return n;
}

TEST(AudioSink, FileTargetsHoldTheFramesAt44100HzStereo) {
  const std::vector<int16_t> frames = sine(30000, 100.5);
  for (const char* name : {"out.wav", "out.flac"}) {
    SCOPED_TRACE(name);
    const std::string path = temp_path(name);
    std::string error;
    std::unique_ptr<machine::AudioSink> sink = open_audio_sink(path, error);
    ASSERT_NE(sink, nullptr) << error;
    EXPECT_FALSE(sink->paces());
    EXPECT_FALSE(sink->discards());
    sink->write(frames.data(), 512);
    sink->write(frames.data() + 2 * 512, frames.size() / 2 - 512);
    sink->close();
    Sound sound = read_back(path);
    EXPECT_EQ(sound.rate, 44100);
    EXPECT_EQ(sound.channels, 2);
    EXPECT_EQ(sound.subformat, SF_FORMAT_PCM_16);
    // At 44100 Hz nothing is converted: the file holds the frames to the bit.
    EXPECT_EQ(sound.frames, frames);
  }
}

TEST(AudioSink, FramesAtAnotherRateAreResampledTo44100) {
  // The card with 32 voices: 19293.75 Hz, and a tone of 32 of its frames a period.
  const double rate = 617400.0 / 32;
  const std::string path = temp_path("resampled.wav");
  std::string error;
  std::unique_ptr<machine::AudioSink> sink = open_audio_sink(path, error);
  ASSERT_NE(sink, nullptr) << error;
  sink->set_rate(rate);
  const std::vector<int16_t> tone = sine(static_cast<size_t>(rate), 32);
  for (size_t frame = 0; frame < tone.size() / 2; frame += 512) {
    sink->write(tone.data() + 2 * frame, std::min<size_t>(512, tone.size() / 2 - frame));
  }
  sink->close();
  Sound sound = read_back(path);
  EXPECT_EQ(sound.rate, 44100);
  // A second in, a second out, the filter's last frames included.
  EXPECT_NEAR(sound.frames.size() / 2.0, (tone.size() / 2) * 44100 / rate, 2);
  // The tone keeps its pitch: rate / 32 Hz, over the steady half second in the middle.
  EXPECT_NEAR(crossings(sound.frames, 44100 / 4, 44100 * 3 / 4), rate / 32 / 2, 2);
}

TEST(AudioSink, ARateChangeEmptiesTheFilterFirst) {
  const std::string path = temp_path("change.wav");
  std::string error;
  std::unique_ptr<machine::AudioSink> sink = open_audio_sink(path, error);
  ASSERT_NE(sink, nullptr) << error;
  sink->set_rate(617400.0 / 20);
  const std::vector<int16_t> before = sine(3087, 40);  // a tenth of a second at 30870 Hz
  sink->write(before.data(), before.size() / 2);
  sink->set_rate(44100);
  const std::vector<int16_t> after = sine(4410, 63);
  sink->write(after.data(), after.size() / 2);
  sink->close();
  Sound sound = read_back(path);
  // The first stretch comes out whole, then the second as it was written.
  ASSERT_GE(sound.frames.size(), after.size());
  EXPECT_NEAR((sound.frames.size() - after.size()) / 2.0, 4410, 2);
  EXPECT_TRUE(std::equal(after.begin(), after.end(), sound.frames.end() - after.size()));
}

TEST(AudioSink, BadTargetsAreRefused) {
  std::string error;
  EXPECT_FALSE(known_audio_target("out.mp3"));
  EXPECT_EQ(open_audio_sink("out.mp3", error), nullptr);
  EXPECT_NE(error.find("out.mp3"), std::string::npos);
  error.clear();
  EXPECT_EQ(open_audio_sink("/nonexistent-dir/out.wav", error), nullptr);
  EXPECT_NE(error.find("cannot create audio file /nonexistent-dir/out.wav"), std::string::npos);
  std::unique_ptr<machine::AudioSink> none = open_audio_sink("none", error);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->discards());
  EXPECT_FALSE(none->paces());
}

TEST(AudioSink, DeviceQueuePacesTheWriter) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::string error;
  std::unique_ptr<machine::AudioSink> sink = open_audio_sink("device", error);
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(sink->paces());
  EXPECT_FALSE(sink->discards());
  std::vector<int16_t> silence(2 * 512, 0);
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 43; ++i) sink->write(silence.data(), 512);  // half a second
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // The writer waits for the device to play all but about 100 ms of it.
  EXPECT_GT(seconds, 0.3);
  sink->close();
}

TEST(AudioSink, MissingDeviceSaysSoOnceAndDiscards) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  std::string error;
  testing::internal::CaptureStderr();
  std::unique_ptr<machine::AudioSink> sink = open_audio_sink("device", error);
  std::string said = testing::internal::GetCapturedStderr();
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(sink->discards());
  EXPECT_FALSE(sink->paces());
  EXPECT_EQ(said.rfind("tavrel: no audio device (SDL: ", 0), 0u) << said;
  EXPECT_NE(said.find("); output discarded\n"), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
}

// A file that stops taking frames (a device that takes none, a WAV at the most it holds) is
// one line on standard error, however many frames come after; the sink says it failed.
TEST(AudioSink, AFileThatStopsTakingFramesIsOneLineAndAFailure) {
  struct Case {
    const char* name;
    const char* device;
    size_t block;  // frames a write
    size_t writes;
    const char* reason;
  };
  const Case cases[] = {
      {"full.wav", "/dev/full", 1000, 300, "No space left on device"},
      // 65 writes of 16 Mi frames pass the 1073741814 frames of 4 GB.
      {"null.wav", "/dev/null", size_t{1} << 24, 66, "a WAV file holds at most 4 GB of sound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_path(c.name);
    std::remove(path.c_str());
    ASSERT_EQ(symlink(c.device, path.c_str()), 0);
    std::string error;
    std::unique_ptr<machine::AudioSink> sink = open_audio_sink(path, error);
    ASSERT_NE(sink, nullptr) << error;
    const std::vector<int16_t> silence(2 * c.block);
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < c.writes; ++i) sink->write(silence.data(), c.block);
    sink->close();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sink->failed());
    EXPECT_EQ(said, "tavrel: cannot write audio file " + path + ": " + c.reason + "\n");
    std::remove(path.c_str());
  }
}

// --- The machine switched on --------------------------------------------------------------

TEST(PowerOn, TheCardsOutputGoesToTheSettingsTarget) {
  Settings settings;
  settings.audio = temp_path("machine.wav");
  std::string error;
  std::vector<int16_t> capture;
  {
    std::unique_ptr<machine::Machine> machine = power_on(settings, error);
    ASSERT_NE(machine, nullptr) << error;
    ASSERT_NE(machine->gus, nullptr);
    machine->gus->set_capture(&capture);
    // The chip held in reset still counts out its frames, all silent.
    machine->run_for(machine::PIT_INPUT_HZ / 2);
    machine->shutdown();
  }
  Sound sound = read_back(settings.audio);
  EXPECT_EQ(sound.rate, 44100);
  EXPECT_GT(sound.frames.size(), 2u * 22000);
  EXPECT_EQ(sound.frames, capture);
}

// A card whose output could not be written ends the program with status 1 where it asks for
// 0, as a bad setting does; a status of its own stays.
TEST(PowerOn, AnOutputThatFailedMakesTheExitStatusAFailure) {
  const std::string full = temp_path("full.wav");
  std::remove(full.c_str());
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  for (const std::string& target : {temp_path("fine.wav"), full}) {
    SCOPED_TRACE(target);
    Settings settings;
    settings.audio = target;
    std::string error;
    std::unique_ptr<machine::Machine> machine = power_on(settings, error);
    ASSERT_NE(machine, nullptr) << error;
    testing::internal::CaptureStderr();
    machine->run_for(machine::PIT_INPUT_HZ / 2);
    machine->shutdown();
    std::string said = testing::internal::GetCapturedStderr();
    const bool fails = target == full;
    EXPECT_EQ(machine->exit_status(0), fails ? 1 : 0);
    EXPECT_EQ(machine->exit_status(3), 3);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), fails ? 1 : 0) << said;
    std::remove(target.c_str());
  }
}

TEST(PowerOn, AFileThatCannotBeCreatedIsAnErrorForTheProgram) {
  Settings settings;
  settings.audio = "/nonexistent-dir/out.wav";
  std::string error;
  EXPECT_EQ(power_on(settings, error), nullptr);
  EXPECT_EQ(error.rfind("cannot create audio file /nonexistent-dir/out.wav: ", 0), 0u) << error;
  // Without a card nothing is opened, so nothing can fail.
  settings.machine.gus_fitted = false;
  std::unique_ptr<machine::Machine> bare = power_on(settings, error);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->gus, nullptr);
}

}  // namespace
}  // namespace tavrel::hostio
