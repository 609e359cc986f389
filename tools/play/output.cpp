/*
 * Writes rendered frames to a WAV or FLAC file that is kept only if commit() succeeds. open()
 * picks the format from the name, opens the target and gives the sound file a duplicate of its
 * descriptor; write() then appends frames. The first write error sticks: later writes fail and
 * commit() discards. The sound file is closed before the target is committed or discarded.
 */
#include "tools/play/output.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "host/tavrel_host.h"
#include "hostio/sound_file.h"

namespace tavrel::play {

namespace {

// Only `text` is lowered, so `suffix` must be given in lower case. The text must also be longer
// than the suffix: "a.WAV" matches ".wav", but ".wav" alone does not.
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
  discard();
  std::string format = output_format(path);
  if (format.empty()) {
    error = path + ": the output's name must end in .wav or .flac";
    return false;
  }
  std::string why;
  if (!target_.open(path, why)) {
    error = path + ": " + why;
    return false;
  }
  // The sound file closes a descriptor of its own; the target's stays open to be linked.
  int fd = ::fcntl(target_.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    error = path + ": cannot create the file: " + std::strerror(errno);
    target_.discard();
    return false;
  }
  // The sound file takes 44100 Hz 16-bit stereo, as the engine renders it.
  static_assert(host::OUTPUT_RATE == 44100 && host::OUTPUT_CHANNELS == 2);
  const hostio::SoundFile::Format kind =
      format == "wav" ? hostio::SoundFile::Format::wav : hostio::SoundFile::Format::flac;
  std::unique_ptr<hostio::SoundFile> file = hostio::SoundFile::open(fd, kind, why);
  if (!file) {
    error = path + ": cannot write the sound file: " + why;
    target_.discard();
    return false;
  }
  // The members change only after each step has succeeded; a failed open leaves file_ null, so
  // write() returns false.
  file_ = std::move(file);
  path_ = path;
  frames_ = 0;
  most_frames_ = hostio::SoundFile::most_frames(kind);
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
  // Counted only after a successful write, as frames_left() subtracts this from the format's
  // limit.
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
  // The reason is copied now because the reset below destroys the object that holds it.
  std::string why = file_->error();
  file_.reset();
  if (!closed) {
    error = path_ + ": finishing the file failed: " + why;
    target_.discard();
    return false;
  }
  if (!target_.commit(why)) {
    error = path_ + ": " + why;
    return false;
  }
  return true;
}

// Can run repeatedly, and the destructor calls it even after a successful commit. The result of
// close() is ignored since the file is being dropped; error_ and frames_ stay readable.
void OutputFile::discard() {
  if (file_) file_->close();
  file_.reset();
  target_.discard();
}

}  // namespace tavrel::play
