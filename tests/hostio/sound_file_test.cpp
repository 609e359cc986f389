// The sound files the host writes, read back by libsndfile: every frame as written,
// whatever the sizes of the writes, and errors reported rather than lost.
#include "hostio/sound_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tavrel::hostio {
namespace {

std::string temp_path(const char* name) {
  return testing::TempDir() + "tavrel-sound-file-" + std::to_string(getpid()) + "-" + name;
}

std::vector<int16_t> read_back(const std::string& path, SF_INFO& info) {
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (!file) return {};
  std::vector<int16_t> frames(static_cast<size_t>(info.frames) * 2);
  EXPECT_EQ(sf_readf_short(file, frames.data(), info.frames), info.frames);
  sf_close(file);
  return frames;
}

// Frames that tell their own place: every value differs from its neighbours.
std::vector<int16_t> pattern(size_t frames) {
  std::vector<int16_t> values(2 * frames);
  uint32_t x = 12345;
  for (int16_t& v : values) {
    x = x * 1103515245u + 12345u;
    v = static_cast<int16_t>(static_cast<uint16_t>(x >> 12));
  }
  return values;
}

void write_in_pieces(SoundFile& file, const std::vector<int16_t>& values) {
  // From single frames to writes longer than the writer's block, mixed.
  const size_t sizes[] = {1, 7, 512, 33000, 3, 40000, 100000, 2, 1024};
  size_t frame = 0, k = 0;
  const size_t frames = values.size() / 2;
  while (frame < frames) {
    size_t n = std::min(sizes[k++ % (sizeof sizes / sizeof sizes[0])], frames - frame);
    ASSERT_TRUE(file.write(values.data() + 2 * frame, n)) << file.error();
    frame += n;
  }
}

TEST(SoundFile, WavHoldsEveryFrameWhateverTheWriteSizes) {
  const std::string path = temp_path("pieces.wav");
  std::string error;
  auto file = SoundFile::create(path, SoundFile::Format::wav, error);
  ASSERT_NE(file, nullptr) << error;
  const std::vector<int16_t> values = pattern(300000);
  write_in_pieces(*file, values);
  ASSERT_TRUE(file->close()) << file->error();
  EXPECT_TRUE(file->close());  // again: nothing more happens
  SF_INFO info{};
  std::vector<int16_t> back = read_back(path, info);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_TRUE(back == values);
  // The canonical header and nothing after the data.
  FILE* raw = std::fopen(path.c_str(), "rb");
  ASSERT_NE(raw, nullptr);
  std::fseek(raw, 0, SEEK_END);
  EXPECT_EQ(std::ftell(raw), 44 + 4 * 300000);
  std::fclose(raw);
  std::remove(path.c_str());
}

TEST(SoundFile, EmptyWavIsAValidFile) {
  const std::string path = temp_path("empty.wav");
  std::string error;
  auto file = SoundFile::create(path, SoundFile::Format::wav, error);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_TRUE(file->close());
  SF_INFO info{};
  read_back(path, info);
  EXPECT_EQ(info.frames, 0);
  EXPECT_EQ(info.channels, 2);
  std::remove(path.c_str());
}

TEST(SoundFile, FlacHoldsEveryFrame) {
  const std::string path = temp_path("pieces.flac");
  std::string error;
  auto file = SoundFile::create(path, SoundFile::Format::flac, error);
  ASSERT_NE(file, nullptr) << error;
  const std::vector<int16_t> values = pattern(70000);
  write_in_pieces(*file, values);
  ASSERT_TRUE(file->close()) << file->error();
  SF_INFO info{};
  std::vector<int16_t> back = read_back(path, info);
  EXPECT_EQ(info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  EXPECT_TRUE(back == values);
  std::remove(path.c_str());
}

TEST(SoundFile, AFullDiskIsReportedByTheWriteOrTheClose) {
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  std::string error;
  auto file = SoundFile::open(fd, SoundFile::Format::wav, error);
  ASSERT_NE(file, nullptr) << error;
  const std::vector<int16_t> values = pattern(100000);
  bool written = file->write(values.data(), 100000);
  bool closed = file->close();
  EXPECT_FALSE(written && closed);
  EXPECT_FALSE(file->error().empty());
}

TEST(SoundFile, AFolderThatIsNotThereIsReported) {
  std::string error;
  EXPECT_EQ(SoundFile::create("/nonexistent-dir/x.wav", SoundFile::Format::wav, error), nullptr);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
}  // namespace tavrel::hostio
