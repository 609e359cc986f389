#include "hostio/audio_sink.h"

#include <SDL.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "hostio/resampler.h"
#include "hostio/shared_library.h"
#include "hostio/sound_file.h"

namespace tavrel::hostio {

namespace {

constexpr uint32_t BYTES_PER_FRAME = 4;  // 16-bit stereo
// The device's queue is kept at about this much audio: enough to ride out a slow slice,
// little enough that a key press is heard to stop the music at once.
constexpr uint32_t QUEUE_LIMIT_BYTES = OUTPUT_RATE_HZ * BYTES_PER_FRAME / 10;  // 100 ms
constexpr uint32_t BYTES_PER_MS = OUTPUT_RATE_HZ * BYTES_PER_FRAME / 1000;
// How far below its limit the queue plays before the machine wakes to refill it: 60 ms,
// so that the machine wakes about 16 times a second. The device takes a buffer (below) at
// a time and the limit holds two of them; the machine sleeps less than two buffers' time
// after it filled the queue, so it refills before the device takes a third and the device
// never runs dry.
constexpr uint32_t REFILL_BYTES = 60 * BYTES_PER_MS;
// The device's own buffer, in frames: 46 ms. SDL's audio thread wakes once for each, and
// at real time those wakes and the machine's are most of what playing costs.
constexpr uint16_t DEVICE_BUFFER_FRAMES = 2048;

bool ends_with(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
}

// SDL's entry points, typed by its own header; the library is loaded the first time an
// audio device is asked for, so a render to a file never maps it.
struct Sdl {
  decltype(&SDL_InitSubSystem) InitSubSystem = nullptr;
  decltype(&SDL_QuitSubSystem) QuitSubSystem = nullptr;
  decltype(&SDL_GetError) GetError = nullptr;
  decltype(&SDL_OpenAudioDevice) OpenAudioDevice = nullptr;
  decltype(&SDL_PauseAudioDevice) PauseAudioDevice = nullptr;
  decltype(&SDL_CloseAudioDevice) CloseAudioDevice = nullptr;
  decltype(&SDL_QueueAudio) QueueAudio = nullptr;
  decltype(&SDL_GetQueuedAudioSize) GetQueuedAudioSize = nullptr;
  decltype(&SDL_ClearQueuedAudio) ClearQueuedAudio = nullptr;
  decltype(&SDL_GetAudioDeviceStatus) GetAudioDeviceStatus = nullptr;
  decltype(&SDL_Delay) Delay = nullptr;
  std::string error;
  bool ready = false;

  Sdl() {
    static SharedLibrary library("libSDL2-2.0.so.0");
    ready = library.loaded() && library.bind(InitSubSystem, "SDL_InitSubSystem") &&
            library.bind(QuitSubSystem, "SDL_QuitSubSystem") &&
            library.bind(GetError, "SDL_GetError") &&
            library.bind(OpenAudioDevice, "SDL_OpenAudioDevice") &&
            library.bind(PauseAudioDevice, "SDL_PauseAudioDevice") &&
            library.bind(CloseAudioDevice, "SDL_CloseAudioDevice") &&
            library.bind(QueueAudio, "SDL_QueueAudio") &&
            library.bind(GetQueuedAudioSize, "SDL_GetQueuedAudioSize") &&
            library.bind(ClearQueuedAudio, "SDL_ClearQueuedAudio") &&
            library.bind(GetAudioDeviceStatus, "SDL_GetAudioDeviceStatus") &&
            library.bind(Delay, "SDL_Delay");
    if (!ready) error = library.error();
  }
};

const Sdl& sdl() {
  static const Sdl loaded;
  return loaded;
}

// A sink that plays or stores OUTPUT_RATE_HZ: frames that come at another rate go through
// the resampler first. Each sink says what becomes of the frames (put) and of the end
// (finish).
class RateSink : public machine::AudioSink {
 public:
  void set_rate(double hz) final {
    // What the filter still holds leaves at the old rate.
    drain();
    if (discards() || hz == OUTPUT_RATE_HZ) return;
    std::string error;
    resampler_ = Resampler::create(hz, OUTPUT_RATE_HZ, error);
    if (!resampler_) {
      std::fprintf(stderr, "tavrel: cannot resample the card's output: %s\n", error.c_str());
    }
  }

  void write(const int16_t* frames, size_t count) final {
    if (count == 0) return;
    if (!resampler_) {
      put(frames, count);
      return;
    }
    resampler_->convert(frames, count, [this](const int16_t* out, size_t n) { put(out, n); });
  }

  void close() final {
    drain();
    finish();
  }

 protected:
  virtual void put(const int16_t* frames, size_t count) = 0;
  virtual void finish() {}

 private:
  // The resampler's last frames (its delay line) go out; no resampler is left.
  void drain() {
    if (!resampler_) return;
    resampler_->convert(nullptr, 0, [this](const int16_t* out, size_t n) { put(out, n); });
    resampler_.reset();
  }

  std::unique_ptr<Resampler> resampler_;
};

class DiscardSink : public RateSink {
 public:
  bool discards() const override { return true; }

 protected:
  void put(const int16_t*, size_t) override {}
};

class DeviceSink : public RateSink {
 public:
  explicit DeviceSink(SDL_AudioDeviceID device) : device_(device) {}
  ~DeviceSink() override { finish(); }

  bool paces() const override { return true; }

 protected:
  void put(const int16_t* frames, size_t count) override {
    if (!device_ || count == 0) return;
    const Sdl& s = sdl();
    if (!lost_ && s.GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED) {
      // SDL stops a device that went away (unplugged, its sound server gone). The song
      // plays on unheard, at its own pace, which the host's clock keeps from now on.
      lost_ = true;
      s.ClearQueuedAudio(device_);
      std::fprintf(stderr, "tavrel: the audio device was lost; playing on without sound\n");
    }
    if (lost_) {
      pace(count);
      return;
    }
    s.QueueAudio(device_, frames, static_cast<Uint32>(count * BYTES_PER_FRAME));
    // Past its limit, block, sleeping, until the queue has played down a stretch below it:
    // the device's own pace then paces the machine, which refills the stretch at once and
    // sleeps again, a few times a second rather than at every slice.
    for (;;) {
      Uint32 queued = s.GetQueuedAudioSize(device_);
      if (queued <= QUEUE_LIMIT_BYTES) break;
      Uint32 excess_ms = (queued - (QUEUE_LIMIT_BYTES - REFILL_BYTES)) / BYTES_PER_MS;
      s.Delay(excess_ms < 1 ? 1 : excess_ms);
    }
  }

  void finish() override {
    if (!device_) return;
    // Let what is queued play out (at most the queue's limit and a slice) before the
    // device goes; a lost device plays nothing out.
    const Sdl& s = sdl();
    for (int waited = 0; !lost_ && s.GetQueuedAudioSize(device_) > 0 && waited < 1000;
         waited += 5) {
      s.Delay(5);
    }
    s.CloseAudioDevice(device_);
    s.QuitSubSystem(SDL_INIT_AUDIO);
    device_ = 0;
  }

 private:
  static int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

  // Sleeps until `count` more frames would have played since the device was lost. After a
  // pause in the writes (the player paused, the process stopped) the count starts afresh
  // rather than rushing to catch up.
  void pace(size_t count) {
    const int64_t now = now_ns();
    if (lost_frames_ == 0 || now - due_ns() > 200 * 1000000LL) {
      lost_since_ns_ = now;
      lost_frames_ = 0;
    }
    lost_frames_ += count;
    const int64_t wait = due_ns() - now;
    if (wait > 0) {
      timespec ts = {static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
      nanosleep(&ts, nullptr);
    }
  }
  int64_t due_ns() const {
    return lost_since_ns_ + static_cast<int64_t>(lost_frames_ * 1000000000ull / OUTPUT_RATE_HZ);
  }

  SDL_AudioDeviceID device_;
  bool lost_ = false;
  int64_t lost_since_ns_ = 0;
  uint64_t lost_frames_ = 0;  // written since lost_since_ns_
};

// A file that a write fails on (a full disk, a device that takes nothing, a WAV at its
// 4 GB) is one line on standard error; nothing more is written, the file keeps what reached
// it, with a header that says so, and the program ends with a failure status.
class FileSink : public RateSink {
 public:
  FileSink(std::unique_ptr<SoundFile> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  ~FileSink() override { finish(); }
  bool failed() const override { return failed_; }

 protected:
  void put(const int16_t* frames, size_t count) override {
    if (file_ && !failed_ && !file_->write(frames, count)) fail();
  }

  void finish() override {
    // Closing writes the header's lengths, after a failure those of what the file holds.
    if (file_ && !file_->close() && !failed_) fail();
    file_.reset();
  }

 private:
  void fail() {
    failed_ = true;
    std::fprintf(stderr, "tavrel: cannot write audio file %s: %s\n", path_.c_str(),
                 file_->error().c_str());
  }

  std::unique_ptr<SoundFile> file_;
  std::string path_;
  bool failed_ = false;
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
  return sdl().InitSubSystem(SDL_INIT_AUDIO) == 0;
}

SDL_AudioDeviceID open_default_device(const SDL_AudioSpec& want) {
  QuietStderr quiet;
  SDL_AudioSpec have{};
  return sdl().OpenAudioDevice(nullptr, 0, &want, &have, 0);
}

std::unique_ptr<machine::AudioSink> open_device() {
  const Sdl& s = sdl();
  if (!s.ready) {
    std::fprintf(stderr, "tavrel: no audio device (SDL: %s); output discarded\n", s.error.c_str());
    return std::make_unique<DiscardSink>();
  }
  if (!init_audio()) {
    std::fprintf(stderr, "tavrel: no audio device (SDL: %s); output discarded\n", s.GetError());
    return std::make_unique<DiscardSink>();
  }
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(OUTPUT_RATE_HZ);
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = DEVICE_BUFFER_FRAMES;
  want.callback = nullptr;  // the queue
  // No changes allowed: SDL converts to whatever the hardware takes.
  SDL_AudioDeviceID device = open_default_device(want);
  if (device == 0) {
    std::fprintf(stderr, "tavrel: no audio device (SDL: %s); output discarded\n", s.GetError());
    s.QuitSubSystem(SDL_INIT_AUDIO);
    return std::make_unique<DiscardSink>();
  }
  s.PauseAudioDevice(device, 0);
  return std::make_unique<DeviceSink>(device);
}

}  // namespace

bool known_audio_target(const std::string& target) {
  return target == "device" || target == "none" || ends_with(target, ".wav") ||
         ends_with(target, ".flac");
}

std::unique_ptr<machine::AudioSink> open_audio_sink(const std::string& target, std::string& error) {
  if (target == "none") return std::make_unique<DiscardSink>();
  if (target == "device") return open_device();
  SoundFile::Format format;
  if (ends_with(target, ".wav")) {
    format = SoundFile::Format::wav;
  } else if (ends_with(target, ".flac")) {
    format = SoundFile::Format::flac;
  } else {
    error = "audio output must be device, none, or a file path ending .wav or .flac: " + target;
    return nullptr;
  }
  std::string why;
  std::unique_ptr<SoundFile> file = SoundFile::create(target, format, why);
  if (!file) {
    error = "cannot create audio file " + target + ": " + why;
    return nullptr;
  }
  return std::make_unique<FileSink>(std::move(file), target);
}

}  // namespace tavrel::hostio
