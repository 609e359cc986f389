// Where a host tool writes its output file, so that a run that does not finish leaves
// nothing behind and an older file at the path as it was.
//
// A regular file, or a name not yet taken, is written as an unnamed file in the target's
// folder (O_TMPFILE), which commit() links into place, replacing an older file in one step.
// Whatever ends the program before that (any signal, SIGKILL included, or a full disk), the
// kernel drops the unnamed file with the last descriptor. Where the folder's file system has
// no unnamed files, a named temporary (".tavrel-XXXXXX", short whatever the target's name)
// takes its place and is removed on failure.
//
// A FIFO, a device or anything else that is not a regular file is opened and written
// straight: nothing replaces it, and what was written cannot be taken back. Symbolic links
// are followed: the file the last one names is written and the links stay.
#pragma once

#include <cstddef>
#include <string>

namespace tavrel::tools {

class OutputTarget {
 public:
  enum class Temporary { unnamed, named };

  OutputTarget() = default;
  ~OutputTarget();  // discards a file not committed
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;

  // False with `error` set to the reason (no path in it) when nothing can be written.
  // Temporary::named asks for the named temporary even where unnamed files work.
  bool open(const std::string& path, std::string& error, Temporary temporary = Temporary::unnamed);
  // The descriptor to write; it stays the target's until commit() or discard().
  int fd() const { return fd_; }
  // True when the target is written straight (not a regular file): it cannot be sought.
  bool direct() const { return direct_; }
  // Gives the finished file its place. False with `error` set; nothing is left then.
  bool commit(std::string& error);
  // Drops the file; a target written straight is only closed.
  void discard();

 private:
  bool link_into_place(std::string& error);

  int fd_ = -1;
  bool direct_ = false;
  std::string target_;  // the path with its symbolic links followed
  std::string folder_;  // the target's folder, "." for a bare name
  std::string named_;   // the named temporary, when there is one
};

// Writes `size` bytes as the whole of `path`, as OutputTarget does. False with `error` set
// to the reason (no path in it).
bool write_output_file(const std::string& path, const void* data, size_t size, std::string& error);

}  // namespace tavrel::tools
