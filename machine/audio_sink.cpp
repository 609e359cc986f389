#include "machine/audio_sink.h"

#include <SDL.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tavrel::machine {

namespace {

constexpr uint32_t BYTES_PER_FRAME = 4;  // 16-bit stereo
// The device's queue is kept at about this much audio: enough to ride out a slow slice,
// little enough that a key press is heard to stop the music at once.
constexpr uint32_t QUEUE_LIMIT_BYTES = OUTPUT_RATE_HZ * BYTES_PER_FRAME / 10;  // 100 ms

bool ends_with(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
}

class DiscardSink : public AudioSink {
 public:
  void write(const int16_t*, size_t) override {}
  bool discards() const override { return true; }
};

class DeviceSink : public AudioSink {
 public:
  explicit DeviceSink(SDL_AudioDeviceID device) : device_(device) {}
  ~DeviceSink() override { close(); }

  void write(const int16_t* frames, size_t count) override {
    if (!device_ || count == 0) return;
    SDL_QueueAudio(device_, frames, static_cast<Uint32>(count * BYTES_PER_FRAME));
    // Block, sleeping, until the queue is back at its limit: the device's own pace then
    // paces the machine.
    for (;;) {
      Uint32 queued = SDL_GetQueuedAudioSize(device_);
      if (queued <= QUEUE_LIMIT_BYTES) break;
      Uint32 excess_ms = (queued - QUEUE_LIMIT_BYTES) / (OUTPUT_RATE_HZ * BYTES_PER_FRAME / 1000);
      SDL_Delay(excess_ms < 1 ? 1 : excess_ms);
    }
  }

  bool paces() const override { return true; }

  void close() override {
    if (!device_) return;
    // Let what is queued play out (at most the queue's limit and a slice) before the
    // device goes.
    for (int waited = 0; SDL_GetQueuedAudioSize(device_) > 0 && waited < 1000; waited += 5) {
      SDL_Delay(5);
    }
    SDL_CloseAudioDevice(device_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    device_ = 0;
  }

 private:
  SDL_AudioDeviceID device_;
};

class FileSink : public AudioSink {
 public:
  explicit FileSink(SNDFILE* file) : file_(file) {}
  ~FileSink() override { close(); }

  void write(const int16_t* frames, size_t count) override {
    if (file_ && count) sf_writef_short(file_, frames, static_cast<sf_count_t>(count));
  }

  void close() override {
    // Closing writes the header's final lengths.
    if (file_) sf_close(file_);
    file_ = nullptr;
  }

 private:
  SNDFILE* file_;
};

// While SDL tries its audio back ends, the sound libraries under it (ALSA above all) print
// their own complaints about missing hardware; the user gets our one line instead.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

bool init_audio() {
  QuietStderr quiet;
  return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

SDL_AudioDeviceID open_default_device(const SDL_AudioSpec& want) {
  QuietStderr quiet;
  SDL_AudioSpec have{};
  return SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
}

std::unique_ptr<AudioSink> open_device() {
  if (!init_audio()) {
    std::fprintf(stderr, "tavrel: no audio device (SDL: %s); output discarded\n", SDL_GetError());
    return std::make_unique<DiscardSink>();
  }
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(OUTPUT_RATE_HZ);
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = 1024;
  want.callback = nullptr;  // the queue
  // No changes allowed: SDL converts to whatever the hardware takes.
  SDL_AudioDeviceID device = open_default_device(want);
  if (device == 0) {
    std::fprintf(stderr, "tavrel: no audio device (SDL: %s); output discarded\n", SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return std::make_unique<DiscardSink>();
  }
  SDL_PauseAudioDevice(device, 0);
  return std::make_unique<DeviceSink>(device);
}

}  // namespace

std::unique_ptr<AudioSink> open_audio_sink(const std::string& target, std::string& error) {
  if (target == "none") return std::make_unique<DiscardSink>();
  if (target == "device") return open_device();
  int format = 0;
  if (ends_with(target, ".wav")) {
    format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  } else if (ends_with(target, ".flac")) {
    format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  } else {
    error = "audio output must be device, none, or a file path ending .wav or .flac: " + target;
    return nullptr;
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(OUTPUT_RATE_HZ);
  info.channels = 2;
  info.format = format;
  SNDFILE* file = sf_open(target.c_str(), SFM_WRITE, &info);
  if (!file) {
    error = "cannot create audio file " + target + ": " + sf_strerror(nullptr);
    return nullptr;
  }
  return std::make_unique<FileSink>(file);
}

}  // namespace tavrel::machine
