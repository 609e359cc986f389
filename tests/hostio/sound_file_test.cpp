// The sound files the host writes, read back by libsndfile: every frame as written,
// whatever the sizes of the writes, and errors reported rather than lost.
#include "hostio/sound_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/small_disk.h"

namespace tavrel::hostio {
namespace {

std::string temp_path(const char* name) {
  return testing::TempDir() + "tavrel-sound-file-" + std::to_string(getpid()) + "-" + name;
}

// Every frame of the file; a stream's FLAC does not say its length, so it is read to the end.
std::vector<int16_t> read_back(const std::string& path, SF_INFO& info) {
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  if (!file) return {};
  std::vector<int16_t> frames;
  int16_t block[2 * 4096];
  for (sf_count_t n; (n = sf_readf_short(file, block, 4096)) > 0;) {
    frames.insert(frames.end(), block, block + 2 * n);
  }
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

// Everything written into a pipe, as a reader at its other end gets it.
class PipeReader {
 public:
  PipeReader() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_end_ = ends[0];
    write_end_ = ends[1];
    thread_ = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) > 0;) {
        bytes_.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
    ::close(read_end_);
  }
  int write_end() const { return write_end_; }
  // Once the writer has closed its end.
  const std::string& bytes() {
    thread_.join();
    return bytes_;
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  std::string bytes_;
  std::thread thread_;
};

uint32_t get32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// A stream cannot be gone back into: the WAV header goes out first with the largest whole
// length a WAV can say (RIFF 0xFFFFFFFC, data 0xFFFFFFD8), and the stream's end ends the
// sound. FLAC's length and checksum stay "unknown". Either reads back frame for frame.
TEST(SoundFile, AStreamGetsEveryFrameAndLengthsItNeedNotGoBackFor) {
  const std::vector<int16_t> values = pattern(70000);
  for (SoundFile::Format format : {SoundFile::Format::wav, SoundFile::Format::flac}) {
    const bool wav = format == SoundFile::Format::wav;
    SCOPED_TRACE(wav ? "wav" : "flac");
    PipeReader reader;
    std::string error;
    auto file = SoundFile::open(reader.write_end(), format, error);
    ASSERT_NE(file, nullptr) << error;
    write_in_pieces(*file, values);
    ASSERT_TRUE(file->close()) << file->error();
    const std::string& bytes = reader.bytes();
    if (wav) {
      ASSERT_EQ(bytes.size(), 44 + 4 * values.size() / 2);
      EXPECT_EQ(get32(bytes, 4), 0xFFFFFFFCu);
      EXPECT_EQ(get32(bytes, 40), 0xFFFFFFD8u);
      EXPECT_EQ(std::memcmp(bytes.data() + 44, values.data(), 2 * values.size()), 0);
    }
    const std::string path = temp_path(wav ? "stream.wav" : "stream.flac");
    FILE* copy = std::fopen(path.c_str(), "wb");
    ASSERT_NE(copy, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), copy);
    std::fclose(copy);
    SF_INFO info{};
    std::vector<int16_t> back = read_back(path, info);
    EXPECT_TRUE(back == values);
    std::remove(path.c_str());
  }
}

// The WAV goes out in blocks of 128 KB from the file's start, the header in the first, so
// that the page cache is given whole pages from page boundaries on: whatever the sizes of
// the frames' writes (here up to a block and a quarter), every write but the last is one
// whole block. (A socket of packets keeps each write apart.)
TEST(SoundFile, AWavIsWrittenInWholeBlocksFromItsStart) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  std::string error;
  auto file = SoundFile::open(ends[1], SoundFile::Format::wav, error);
  if (!file) ::close(ends[0]);
  ASSERT_NE(file, nullptr) << error;
  std::vector<size_t> writes;
  std::string bytes;
  std::thread reader([&] {
    std::vector<char> buffer(1 << 18);
    for (ssize_t n; (n = ::recv(ends[0], buffer.data(), buffer.size(), 0)) > 0;) {
      writes.push_back(static_cast<size_t>(n));
      bytes.append(buffer.data(), static_cast<size_t>(n));
    }
  });
  const std::vector<int16_t> values = pattern(300000);
  const size_t sizes[] = {1, 7, 512, 33000, 3, 40000, 2, 1024};
  bool written = true;
  for (size_t frame = 0, k = 0; frame < 300000 && written; ++k) {
    const size_t n = std::min(sizes[k % (sizeof sizes / sizeof sizes[0])], 300000 - frame);
    written = file->write(values.data() + 2 * frame, n);
    frame += n;
  }
  const bool closed = file->close();  // the end of the stream for the reader
  reader.join();
  ::close(ends[0]);
  ASSERT_TRUE(written && closed) << file->error();
  ASSERT_EQ(bytes.size(), 44 + 4 * 300000u);
  EXPECT_EQ(std::memcmp(bytes.data() + 44, values.data(), 4 * 300000), 0);
  ASSERT_GE(writes.size(), 2u);
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    EXPECT_EQ(writes[i], 128u * 1024) << "write " << i;
  }
}

// On a full disk the write that fails is reported, nothing more is written, and the header
// gives the whole frames that reached the file: it reads back as that much of the sound.
TEST(SoundFile, AFailedWriteLeavesAHeaderOfWhatWasWritten) {
  support::SmallDisk disk(temp_path("disk"), 64 * 1024);
  if (!disk.ready()) GTEST_SKIP() << "neither a tmpfs nor a file size limit can be set";
  const std::string path = disk.folder() + "/full.wav";
  std::string error;
  auto file = SoundFile::create(path, SoundFile::Format::wav, error);
  ASSERT_NE(file, nullptr) << error;
  const std::vector<int16_t> values = pattern(100000);
  size_t frame = 0;
  while (frame < 100000 && file->write(values.data() + 2 * frame, 1000)) frame += 1000;
  EXPECT_LT(frame, 100000u);
  EXPECT_EQ(file->error(), disk.reason());
  EXPECT_FALSE(file->write(values.data(), 1)) << "no more once a write has failed";
  EXPECT_FALSE(file->close());
  EXPECT_EQ(file->error(), disk.reason());
  SF_INFO info{};
  std::vector<int16_t> back = read_back(path, info);
  EXPECT_GT(info.frames, 10000);
  EXPECT_EQ(back.size(), static_cast<size_t>(2 * info.frames));
  ASSERT_LE(back.size(), values.size());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), values.begin()));
  FILE* raw = std::fopen(path.c_str(), "rb");
  ASSERT_NE(raw, nullptr);
  std::fseek(raw, 0, SEEK_END);
  EXPECT_EQ(std::ftell(raw), 44 + 4 * info.frames) << "no part of a frame after the data";
  std::fclose(raw);
  std::remove(path.c_str());
}

// A WAV's lengths are 32-bit: the write that would pass the most it holds is refused whole,
// and the frames up to that are taken. (Into /dev/null, which seeks and keeps nothing.)
TEST(SoundFile, AWavTakesFramesUpToItsLengthLimitAndNoMore) {
  int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string error;
  auto file = SoundFile::open(fd, SoundFile::Format::wav, error);
  ASSERT_NE(file, nullptr) << error;
  const uint64_t most = SoundFile::most_frames(SoundFile::Format::wav);
  EXPECT_EQ(most, (0xFFFFFFFFu - 36) / 4);
  const std::vector<int16_t> silence(2 * (1u << 24));  // 16 Mi frames at a time
  uint64_t frames = 0;
  while (most - frames > (1u << 24)) {
    ASSERT_TRUE(file->write(silence.data(), 1u << 24)) << file->error();
    frames += 1u << 24;
  }
  const auto rest = static_cast<size_t>(most - frames);
  EXPECT_FALSE(file->write(silence.data(), rest + 1));
  EXPECT_EQ(file->error(), "a WAV file holds at most 4 GB of sound");
  // Refused before any of it was taken: a fresh file takes the rest exactly.
  fd = ::open("/dev/null", O_WRONLY);
  file = SoundFile::open(fd, SoundFile::Format::wav, error);
  for (uint64_t done = 0; done < frames; done += 1u << 24) {
    ASSERT_TRUE(file->write(silence.data(), 1u << 24));
  }
  EXPECT_TRUE(file->write(silence.data(), rest)) << file->error();
  EXPECT_FALSE(file->write(silence.data(), 1));
  EXPECT_FALSE(file->close());
}

TEST(SoundFile, AFolderThatIsNotThereIsReported) {
  std::string error;
  EXPECT_EQ(SoundFile::create("/nonexistent-dir/x.wav", SoundFile::Format::wav, error), nullptr);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
}  // namespace tavrel::hostio
