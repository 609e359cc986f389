// Cost of writing a render's WAV: 45 s of sound (7.9 MB) handed to the writer 1,024 frames
// at a time, as tavrel-play hands it on, into a new file and over the file of the
// iteration before (as a render to the same name again does: the kernel then empties the
// old file first). The CPU time is mostly the kernel's: the page cache takes a page for
// every 4 KB. Beside it, the same bytes written straight in 128 KB blocks that lie on
// multiples of their size from the start, and in the same blocks 44 bytes off, as the
// writer's blocks lay when the 44-byte header came before them.
//
// The file goes into the system's temporary folder; TMPDIR chooses another (the figures are
// those of its file system).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hostio/sound_file.h"

namespace tavrel::hostio {
namespace {

constexpr size_t FRAMES = 45 * 44100;
constexpr size_t PIECE = 1024;
constexpr size_t BLOCK = 128 * 1024;

std::string bench_path(const char* name) {
  return (std::filesystem::temp_directory_path() /
          ("tavrel-sound-file-bench-" + std::to_string(getpid()) + "-" + name))
      .string();
}

const std::vector<int16_t>& sound() {
  static const std::vector<int16_t> values = [] {
    std::vector<int16_t> v(2 * FRAMES);
    uint32_t x = 1;
    for (int16_t& s : v) {
      x = x * 1103515245u + 12345u;
      s = static_cast<int16_t>(x >> 16);
    }
    return v;
  }();
  return values;
}

void wav(benchmark::State& state, bool over) {
  const std::string path = bench_path(over ? "over.wav" : "new.wav");
  const std::vector<int16_t>& frames = sound();
  for (auto _ : state) {
    if (!over) {
      state.PauseTiming();
      std::filesystem::remove(path);
      state.ResumeTiming();
    }
    std::string error;
    std::unique_ptr<SoundFile> file = SoundFile::create(path, SoundFile::Format::wav, error);
    if (!file) {
      state.SkipWithError(error.c_str());
      break;
    }
    for (size_t at = 0; at < FRAMES; at += PIECE) {
      file->write(frames.data() + 2 * at, std::min(PIECE, FRAMES - at));
    }
    if (!file->close()) {
      state.SkipWithError(file->error().c_str());
      break;
    }
  }
  std::filesystem::remove(path);
}

void BM_WavIntoANewFile(benchmark::State& state) {
  wav(state, false);
}
void BM_WavOverTheLastOne(benchmark::State& state) {
  wav(state, true);
}

// The same bytes by write(2) over the file of the iteration before: `offset` bytes of the
// first block are left out, so that every later block begins that far before a multiple of
// the block's size.
void blocks(benchmark::State& state, size_t offset) {
  const std::string path = bench_path(offset ? "off.raw" : "aligned.raw");
  const auto* bytes = reinterpret_cast<const char*>(sound().data());
  const size_t size = 4 * FRAMES;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      state.SkipWithError("cannot create the file");
      break;
    }
    for (size_t at = 0, n = BLOCK - offset; at < size; at += n, n = BLOCK) {
      n = std::min(n, size - at);
      if (::write(fd, bytes + at, n) != static_cast<ssize_t>(n)) {
        state.SkipWithError("a write fell short");
        break;
      }
    }
    ::close(fd);
  }
  std::filesystem::remove(path);
}

void BM_BlocksOnMultiplesOfTheirSize(benchmark::State& state) {
  blocks(state, 0);
}
// 4052 bytes left out of the first block: the next begins 44 bytes past a page boundary.
void BM_BlocksFortyFourBytesOff(benchmark::State& state) {
  blocks(state, 4096 - 44);
}

BENCHMARK(BM_WavIntoANewFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavOverTheLastOne)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlocksOnMultiplesOfTheirSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlocksFortyFourBytesOff)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrel::hostio

BENCHMARK_MAIN();
