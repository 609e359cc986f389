#include "hostio/sound_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hostio/shared_library.h"

namespace tavrel::hostio {

namespace {

constexpr uint32_t RATE_HZ = 44100;
constexpr uint32_t CHANNELS = 2;
constexpr uint32_t BYTES_PER_FRAME = 4;  // 16-bit stereo
constexpr uint32_t HEADER_BYTES = 44;
// The RIFF chunk's length counts 36 header bytes and the data in 32 bits.
constexpr uint64_t MOST_DATA_BYTES = 0xFFFFFFFFu - 36;
// Written a block at a time: the page cache takes large writes for a fraction of what
// a write per slice costs the kernel.
constexpr size_t BLOCK_BYTES = 128 * 1024;

void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The canonical 44-byte header of 16-bit PCM, all numbers least significant byte first.
void wav_header(uint8_t* h, uint32_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);  // the format chunk's length
  put16(h + 20, 1);   // PCM
  put16(h + 22, CHANNELS);
  put32(h + 24, RATE_HZ);
  put32(h + 28, RATE_HZ * BYTES_PER_FRAME);
  put16(h + 32, BYTES_PER_FRAME);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
}

bool write_all(int fd, const uint8_t* data, size_t size, std::string& error) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

class WavFile : public SoundFile {
 public:
  explicit WavFile(int fd) : fd_(fd) {
    buffer_.reserve(BLOCK_BYTES);
    buffer_.resize(HEADER_BYTES);
    wav_header(buffer_.data(), 0);
  }
  ~WavFile() override { close(); }

  bool write(const int16_t* frames, size_t count) override {
    if (fd_ < 0 || !error_.empty()) return false;
    const uint64_t bytes = uint64_t{count} * BYTES_PER_FRAME;
    if (data_bytes_ + bytes > MOST_DATA_BYTES) {
      error_ = "a WAV file holds at most 4 GB of sound";
      return false;
    }
    data_bytes_ += bytes;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The host's order is the file's: the frames go as they are.
    const auto* data = reinterpret_cast<const uint8_t*>(frames);
    if (buffer_.size() + bytes > BLOCK_BYTES) {
      if (!flush()) return false;
      // A run of a block or more goes straight out.
      if (bytes >= BLOCK_BYTES) return write_all(fd_, data, bytes, error_);
    }
    buffer_.insert(buffer_.end(), data, data + bytes);
#else
    for (size_t i = 0; i < count * CHANNELS; ++i) {
      if (buffer_.size() + 2 > BLOCK_BYTES && !flush()) return false;
      const auto u = static_cast<uint16_t>(frames[i]);
      buffer_.push_back(static_cast<uint8_t>(u));
      buffer_.push_back(static_cast<uint8_t>(u >> 8));
    }
#endif
    return true;
  }

  bool close() override {
    if (fd_ < 0) return error_.empty();
    bool ok = error_.empty() && flush();
    if (ok) {
      // The lengths, now that they are known.
      uint8_t header[HEADER_BYTES];
      wav_header(header, static_cast<uint32_t>(data_bytes_));
      if (pwrite(fd_, header, HEADER_BYTES, 0) != static_cast<ssize_t>(HEADER_BYTES)) {
        error_ = std::strerror(errno);
        ok = false;
      }
    }
    if (::close(fd_) != 0 && ok) {
      error_ = std::strerror(errno);
      ok = false;
    }
    fd_ = -1;
    return ok;
  }

 private:
  bool flush() {
    if (buffer_.empty()) return true;
    bool ok = write_all(fd_, buffer_.data(), buffer_.size(), error_);
    buffer_.clear();
    return ok;
  }

  int fd_;
  uint64_t data_bytes_ = 0;
  std::vector<uint8_t> buffer_;
};

// libsndfile's entry points, typed by its own header.
struct Sndfile {
  decltype(&sf_open_fd) open_fd = nullptr;
  decltype(&sf_writef_short) writef_short = nullptr;
  decltype(&sf_close) close = nullptr;
  decltype(&sf_strerror) strerror = nullptr;
  decltype(&sf_error_number) error_number = nullptr;
  std::string error;
  bool ready = false;

  Sndfile() {
    static SharedLibrary library("libsndfile.so.1");
    ready = library.loaded() && library.bind(open_fd, "sf_open_fd") &&
            library.bind(writef_short, "sf_writef_short") && library.bind(close, "sf_close") &&
            library.bind(strerror, "sf_strerror") && library.bind(error_number, "sf_error_number");
    if (!ready) error = library.error();
  }
};

const Sndfile& sndfile() {
  static const Sndfile loaded;
  return loaded;
}

class FlacFile : public SoundFile {
 public:
  explicit FlacFile(SNDFILE* file) : file_(file) {}
  ~FlacFile() override { close(); }

  bool write(const int16_t* frames, size_t count) override {
    if (!file_ || !error_.empty()) return false;
    if (count == 0) return true;
    sf_count_t written = sndfile().writef_short(file_, frames, static_cast<sf_count_t>(count));
    if (written != static_cast<sf_count_t>(count)) {
      error_ = sndfile().strerror(file_);
      return false;
    }
    return true;
  }

  bool close() override {
    if (!file_) return error_.empty();
    // Closing encodes the last block and closes the descriptor.
    int closed = sndfile().close(file_);
    file_ = nullptr;
    if (closed != 0 && error_.empty()) error_ = sndfile().error_number(closed);
    return error_.empty();
  }

 private:
  SNDFILE* file_;
};

}  // namespace

uint64_t SoundFile::most_frames(Format format) {
  return format == Format::wav ? MOST_DATA_BYTES / BYTES_PER_FRAME : UINT64_MAX;
}

std::unique_ptr<SoundFile> SoundFile::open(int fd, Format format, std::string& error) {
  if (format == Format::wav) return std::make_unique<WavFile>(fd);
  const Sndfile& s = sndfile();
  if (!s.ready) {
    error = "cannot load libsndfile for FLAC: " + s.error;
    ::close(fd);
    return nullptr;
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(RATE_HZ);
  info.channels = static_cast<int>(CHANNELS);
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* file = s.open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!file) {
    error = s.strerror(nullptr);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FlacFile>(file);
}

std::unique_ptr<SoundFile> SoundFile::create(const std::string& path, Format format,
                                             std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return open(fd, format, error);
}

}  // namespace tavrel::hostio
