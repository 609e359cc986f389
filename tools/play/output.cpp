#include "tools/play/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/tavrel_host.h"
#include "hostio/sound_file.h"

namespace tavrel::play {

namespace {

bool ends_with_nocase(const std::string& text, const std::string& suffix) {
  if (text.size() <= suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = static_cast<char>(
        std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])));
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string output_format(const std::string& path) {
  if (ends_with_nocase(path, ".wav")) return "wav";
  if (ends_with_nocase(path, ".flac")) return "flac";
  return "";
}

OutputFile::~OutputFile() {
  discard();
}

bool OutputFile::open(const std::string& path, std::string& error) {
  std::string format = output_format(path);
  if (format.empty()) {
    error = path + ": the output's name must end in .wav or .flac";
    return false;
  }
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string pattern = folder + "." + base + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    error = path + ": cannot create the file: " + std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; the finished file gets the usual permissions.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);

  // The sound file takes 44100 Hz 16-bit stereo, as the engine renders it.
  static_assert(host::OUTPUT_RATE == 44100 && host::OUTPUT_CHANNELS == 2);
  std::string why;
  std::unique_ptr<hostio::SoundFile> file = hostio::SoundFile::open(
      fd, format == "wav" ? hostio::SoundFile::Format::wav : hostio::SoundFile::Format::flac, why);
  if (!file) {
    error = path + ": cannot write the sound file: " + why;
    unlink(name.data());
    return false;
  }
  file_ = std::move(file);
  path_ = path;
  temporary_ = name.data();
  frames_ = 0;
  error_.clear();
  return true;
}

bool OutputFile::write(const int16_t* frames, size_t count) {
  if (!file_ || !error_.empty()) return false;
  if (count == 0) return true;
  if (!file_->write(frames, count)) {
    error_ = path_ + ": writing failed: " + file_->error();
    return false;
  }
  frames_ += count;
  return true;
}

bool OutputFile::commit(std::string& error) {
  if (!file_) {
    error = "no output file is open";
    return false;
  }
  if (!error_.empty()) {
    error = error_;
    discard();
    return false;
  }
  // Closing writes the header's lengths (WAV) or the last frames (FLAC).
  bool closed = file_->close();
  std::string why = file_->error();
  file_.reset();
  if (!closed) {
    error = path_ + ": finishing the file failed: " + why;
    unlink(temporary_.c_str());
    temporary_.clear();
    return false;
  }
  if (rename(temporary_.c_str(), path_.c_str()) != 0) {
    error = path_ + ": cannot give the file its name: " + std::strerror(errno);
    unlink(temporary_.c_str());
    temporary_.clear();
    return false;
  }
  temporary_.clear();
  return true;
}

void OutputFile::discard() {
  if (file_) file_->close();
  file_.reset();
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace tavrel::play
