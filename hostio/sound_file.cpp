#include "hostio/sound_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// The RIFF chunk's length counts 36 header bytes and the data in 32 bits: the most data a
// WAV holds, in whole frames.
constexpr uint64_t MOST_DATA_BYTES = (0xFFFFFFFFu - 36) / BYTES_PER_FRAME * BYTES_PER_FRAME;
// Written a block at a time: the page cache takes large writes for a fraction of what
// a write per slice costs the kernel. The blocks lie on multiples of their size from the
// file's start, the header in the first: a write that covers whole pages from a page
// boundary on is copied in whole (no page half written), and a file system with folios
// larger than a page can take each block as one (about a quarter less kernel time than
// the same blocks 44 bytes off).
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

// Writes the `size` bytes unless the descriptor refuses them; returns how many it took, with
// `number` set to the reason (0: it took nothing) when that is fewer.
size_t write_fully(int fd, const uint8_t* data, size_t size, int& number) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      number = n < 0 ? errno : 0;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string reason(int number) {
  return number ? std::strerror(number) : "nothing written";
}

class WavFile : public SoundFile {
 public:
  explicit WavFile(int fd) : fd_(fd), seekable_(::lseek(fd, 0, SEEK_CUR) >= 0) {
    buffer_.reserve(BLOCK_BYTES);
    buffer_.resize(HEADER_BYTES);
    // A stream (a pipe, a FIFO, a terminal) cannot have its lengths put in at the end: its
    // header says the most a WAV holds, and the end of the stream ends the sound before
    // that, as a reader that reads to the end of its input takes it.
    wav_header(buffer_.data(), seekable_ ? 0 : static_cast<uint32_t>(MOST_DATA_BYTES));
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
    size_t left = static_cast<size_t>(bytes);
    while (left > 0) {
      if (buffer_.empty() && left >= BLOCK_BYTES) {
        // Whole blocks go straight out; a frame may straddle two blocks.
        const size_t whole = left / BLOCK_BYTES * BLOCK_BYTES;
        if (!write_out(data, whole)) return false;
        data += whole;
        left -= whole;
        continue;
      }
      const size_t n = std::min(left, BLOCK_BYTES - buffer_.size());
      buffer_.insert(buffer_.end(), data, data + n);
      data += n;
      left -= n;
      if (buffer_.size() == BLOCK_BYTES && !flush()) return false;
    }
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
    if (seekable_) {
      // The lengths, now that they are known: of every frame, or after a failed write of
      // the whole frames that reached the file, a part of one cut off.
      uint64_t data = written_ > HEADER_BYTES
                          ? (written_ - HEADER_BYTES) / BYTES_PER_FRAME * BYTES_PER_FRAME
                          : 0;
      if (!ok && written_ > HEADER_BYTES) {
        // Where it fails (a device) the part frame stays after the data chunk, which
        // readers pass over.
        (void)::ftruncate(fd_, static_cast<off_t>(HEADER_BYTES + data));
      }
      uint8_t header[HEADER_BYTES];
      wav_header(header, static_cast<uint32_t>(data));
      if (pwrite(fd_, header, HEADER_BYTES, 0) != static_cast<ssize_t>(HEADER_BYTES) && ok) {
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
    bool ok = write_out(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }

  // False with error_ set once the file takes no more; written_ counts what it took.
  bool write_out(const uint8_t* data, size_t size) {
    int number = 0;
    size_t done = write_fully(fd_, data, size, number);
    written_ += done;
    if (done == size) return true;
    error_ = reason(number);
    return false;
  }

  int fd_;
  bool seekable_;
  uint64_t data_bytes_ = 0;  // taken by write(), in the buffer or in the file
  uint64_t written_ = 0;     // in the file, the header's 44 bytes included
  std::vector<uint8_t> buffer_;
};

// libsndfile's entry points, typed by its own header.
struct Sndfile {
  decltype(&sf_open_virtual) open_virtual = nullptr;
  decltype(&sf_writef_short) writef_short = nullptr;
  decltype(&sf_close) close = nullptr;
  decltype(&sf_strerror) strerror = nullptr;
  decltype(&sf_error_number) error_number = nullptr;
  std::string error;
  bool ready = false;

  Sndfile() {
    static SharedLibrary library("libsndfile.so.1");
    ready = library.loaded() && library.bind(open_virtual, "sf_open_virtual") &&
            library.bind(writef_short, "sf_writef_short") && library.bind(close, "sf_close") &&
            library.bind(strerror, "sf_strerror") && library.bind(error_number, "sf_error_number");
    if (!ready) error = library.error();
  }
};

const Sndfile& sndfile() {
  static const Sndfile loaded;
  return loaded;
}

// Where libsndfile writes a FLAC file: the descriptor, through calls that keep the reason
// of a failed write. Into a descriptor that cannot seek (a pipe, a FIFO) the stream goes out
// as it is made: at the end libFLAC goes back to put the length and the checksum into the
// first block, which a stream cannot take, so whatever would overwrite bytes already sent is
// dropped and those fields keep their "unknown" (0), as FLAC allows.
class FlacOutput {
 public:
  explicit FlacOutput(int fd) : fd_(fd), seekable_(::lseek(fd, 0, SEEK_CUR) >= 0) {}
  ~FlacOutput() { ::close(fd_); }
  FlacOutput(const FlacOutput&) = delete;
  FlacOutput& operator=(const FlacOutput&) = delete;

  static SF_VIRTUAL_IO* calls() {
    static SF_VIRTUAL_IO io = {
        [](void* self) { return static_cast<FlacOutput*>(self)->length(); },
        [](sf_count_t offset, int whence, void* self) {
          return static_cast<FlacOutput*>(self)->seek(offset, whence);
        },
        [](void*, sf_count_t, void*) { return sf_count_t{0}; },
        [](const void* data, sf_count_t count, void* self) {
          return static_cast<FlacOutput*>(self)->write(static_cast<const uint8_t*>(data), count);
        },
        [](void* self) { return static_cast<FlacOutput*>(self)->position_; },
    };
    return &io;
  }
  // Why the descriptor took no more, or 0.
  int failure() const { return failure_; }

 private:
  sf_count_t length() const {
    struct stat st {};
    return seekable_ && ::fstat(fd_, &st) == 0 ? st.st_size : sent_;
  }
  sf_count_t seek(sf_count_t offset, int whence) {
    if (seekable_) {
      off_t at = ::lseek(fd_, offset, whence);
      if (at < 0) return -1;
      position_ = at;
      return position_;
    }
    sf_count_t from = whence == SEEK_CUR ? position_ : whence == SEEK_END ? sent_ : 0;
    position_ = from + offset;
    return position_;
  }
  sf_count_t write(const uint8_t* data, sf_count_t count) {
    // In a stream, the part that falls on bytes already sent is dropped.
    sf_count_t dropped =
        seekable_ ? 0 : std::min(count, std::max<sf_count_t>(0, sent_ - position_));
    if (dropped < count) {
      const auto size = static_cast<size_t>(count - dropped);
      size_t done = write_fully(fd_, data + dropped, size, failure_);
      sent_ = std::max(sent_, position_ + dropped + static_cast<sf_count_t>(done));
      if (done < size) {
        position_ += dropped + static_cast<sf_count_t>(done);
        return dropped + static_cast<sf_count_t>(done);
      }
    }
    position_ += count;
    return count;
  }

  int fd_;
  bool seekable_;
  sf_count_t sent_ = 0;  // the stream's length
  sf_count_t position_ = 0;
  int failure_ = 0;
};

class FlacFile : public SoundFile {
 public:
  FlacFile(SNDFILE* file, std::unique_ptr<FlacOutput> output)
      : file_(file), output_(std::move(output)) {}
  ~FlacFile() override { close(); }

  bool write(const int16_t* frames, size_t count) override {
    if (!file_ || !error_.empty()) return false;
    if (count == 0) return true;
    sf_count_t written = sndfile().writef_short(file_, frames, static_cast<sf_count_t>(count));
    if (written != static_cast<sf_count_t>(count)) {
      error_ = output_->failure() ? reason(output_->failure()) : sndfile().strerror(file_);
      return false;
    }
    return true;
  }

  bool close() override {
    if (!file_) return error_.empty();
    // Closing encodes the last block; the descriptor goes with the output.
    int closed = sndfile().close(file_);
    file_ = nullptr;
    if (output_->failure() && error_.empty()) error_ = reason(output_->failure());
    if (closed != 0 && error_.empty()) error_ = sndfile().error_number(closed);
    output_.reset();
    return error_.empty();
  }

 private:
  SNDFILE* file_;
  std::unique_ptr<FlacOutput> output_;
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
  auto output = std::make_unique<FlacOutput>(fd);
  SNDFILE* file = s.open_virtual(FlacOutput::calls(), SFM_WRITE, &info, output.get());
  if (!file) {
    error = output->failure() ? reason(output->failure()) : s.strerror(nullptr);
    return nullptr;
  }
  return std::make_unique<FlacFile>(file, std::move(output));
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
