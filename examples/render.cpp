// Renders the start of a module to a WAV file with Tavrel's host library: the module plays
// on the emulated PC's Gravis UltraSound and the frames come back 44100 Hz stereo.
//
//   render MODULE OUT.wav [SECONDS]      (2 seconds unless told otherwise)
//
// MODULE "-" reads the module from standard input and hands the library its bytes, as a
// program does that has a module in memory (from an archive, or built in).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tavrel/host/tavrel_host.h"

namespace {

void put16(std::FILE* out, uint16_t v) {
  std::fputc(v & 0xFF, out);
  std::fputc(v >> 8, out);
}

void put32(std::FILE* out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}

// A RIFF WAVE file of 16-bit stereo PCM.
bool write_wav(const char* path, const std::vector<int16_t>& frames) {
  std::FILE* out = std::fopen(path, "wb");
  if (!out) return false;
  uint32_t data_bytes = static_cast<uint32_t>(frames.size() * 2);
  std::fwrite("RIFF", 1, 4, out);
  put32(out, 36 + data_bytes);
  std::fwrite("WAVEfmt ", 1, 8, out);
  put32(out, 16);  // the format chunk's size
  put16(out, 1);   // PCM
  put16(out, tavrel::host::OUTPUT_CHANNELS);
  put32(out, tavrel::host::OUTPUT_RATE);
  put32(out, tavrel::host::OUTPUT_RATE * tavrel::host::OUTPUT_CHANNELS * 2);
  put16(out, tavrel::host::OUTPUT_CHANNELS * 2);
  put16(out, 16);
  std::fwrite("data", 1, 4, out);
  put32(out, data_bytes);
  for (int16_t sample : frames) put16(out, static_cast<uint16_t>(sample));
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: render MODULE OUT.wav [SECONDS]\n");
    return 2;
  }
  double seconds = argc == 4 ? std::atof(argv[3]) : 2.0;

  std::string error;
  auto engine = tavrel::host::Engine::create({}, error);
  bool loaded = false;
  if (engine && std::string(argv[1]) == "-") {
    std::vector<char> bytes((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
    loaded = engine->load_memory(bytes.data(), bytes.size(), error);
  } else if (engine) {
    loaded = engine->load(argv[1], error);
  }
  if (!loaded || !engine->start({}, error)) {
    std::fprintf(stderr, "render: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::printf("%s: \"%s\" on %s, %u channels\n", argv[1],
              engine->module()->song_name ? engine->module()->song_name : "", engine->driver_name(),
              engine->module()->num_channels);

  // The song may end sooner than asked.
  size_t wanted = static_cast<size_t>(seconds * tavrel::host::OUTPUT_RATE);
  std::vector<int16_t> frames(2 * wanted);
  size_t got = engine->render(frames.data(), wanted);
  frames.resize(2 * got);
  if (!write_wav(argv[2], frames)) {
    std::fprintf(stderr, "render: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("%s: %zu frames\n", argv[2], got);
  return 0;
}
