#include "tools/output_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tavrel::tools {

namespace {

// The kernel's own limit on links in a row (ELOOP beyond it).
constexpr int MOST_LINKS = 40;
// The name of a temporary beside the target: short, so that any name the target may have
// leaves it room.
constexpr const char* TEMPORARY_PREFIX = "/.tavrel-";

std::string reason(int number) {
  return std::strerror(number);
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file `path` names once the symbolic links of its last part are followed; a link to
// a missing file names that file. The folders on the way are left to the kernel.
bool follow_links(std::string path, std::string& target, std::string& error) {
  for (int links = 0; links <= MOST_LINKS; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      target = path;
      return true;
    }
    std::vector<char> text(PATH_MAX + 1);
    ssize_t n = ::readlink(path.c_str(), text.data(), text.size() - 1);
    if (n < 0) {
      error = "cannot follow the link: " + reason(errno);
      return false;
    }
    std::string to(text.data(), static_cast<size_t>(n));
    // A relative link is read from the link's own folder.
    path = to.front() == '/' || path.find('/') == std::string::npos
               ? to
               : path.substr(0, path.rfind('/') + 1) + to;
  }
  error = "cannot follow the link: " + reason(ELOOP);
  return false;
}

mode_t new_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::string temporary_name(const std::string& folder) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::random_device random;
  std::string name = folder + TEMPORARY_PREFIX;
  for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
  return name;
}

// Links the open unnamed file `fd` as `name`: 0, or the error's number.
int link_descriptor(int fd, const std::string& name) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int number = errno;
  // Without /proc the descriptor itself is linked, which takes CAP_DAC_READ_SEARCH.
  if (number == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    number = errno;
  }
  return number;
}

}  // namespace

OutputTarget::~OutputTarget() {
  discard();
}

bool OutputTarget::open(const std::string& path, std::string& error, Temporary temporary) {
  discard();
  if (!follow_links(path, target_, error)) return false;
  struct stat st {};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    error = "cannot create the file: " + reason(EISDIR);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A FIFO or a device: written as it is. O_NOCTTY: a terminal does not become ours.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
      error = "cannot open the file: " + reason(errno);
      return false;
    }
    direct_ = true;
    return true;
  }
  folder_ = folder_of(target_);
  if (temporary == Temporary::unnamed) {
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // The file system (EOPNOTSUPP) or an old kernel (EISDIR, EINVAL) has no unnamed files.
    if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      error = "cannot create the file: " + reason(errno);
      return false;
    }
  }
  if (fd_ < 0) {
    std::string pattern = folder_ + TEMPORARY_PREFIX + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error = "cannot create the file: " + reason(errno);
      return false;
    }
    named_ = name.data();
  }
  // A file replaced keeps its permissions; a new one has the usual ones (mkstemp's are
  // private).
  ::fchmod(fd_, exists ? st.st_mode & 07777 : new_file_mode());
  return true;
}

bool OutputTarget::commit(std::string& error) {
  if (fd_ < 0) {
    error = "no output file is open";
    return false;
  }
  if (direct_ || !named_.empty()) {
    int closed = ::close(fd_);
    int number = errno;
    fd_ = -1;
    direct_ = false;
    if (closed != 0) {
      error = "finishing the file failed: " + reason(number);
      discard();
      return false;
    }
    if (!named_.empty() && ::rename(named_.c_str(), target_.c_str()) != 0) {
      error = "cannot give the file its name: " + reason(errno);
      discard();
      return false;
    }
    named_.clear();
    return true;
  }
  bool linked = link_into_place(error);
  int closed = ::close(fd_);
  int number = errno;
  fd_ = -1;
  if (linked && closed != 0) {
    // The data may not all be there: no file is better than a broken one.
    ::unlink(target_.c_str());
    error = "finishing the file failed: " + reason(number);
    return false;
  }
  return linked;
}

bool OutputTarget::link_into_place(std::string& error) {
  int number = link_descriptor(fd_, target_);
  if (number == 0) return true;
  if (number == EEXIST) {
    // An older file is there: the new one takes a name beside it for the moment of the
    // rename that replaces it.
    for (int attempt = 0; attempt < 100 && number == EEXIST; ++attempt) {
      std::string name = temporary_name(folder_);
      number = link_descriptor(fd_, name);
      if (number != 0) continue;
      if (::rename(name.c_str(), target_.c_str()) == 0) return true;
      number = errno;
      ::unlink(name.c_str());
      break;
    }
  }
  error = "cannot give the file its name: " + reason(number);
  return false;
}

void OutputTarget::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  direct_ = false;
  if (!named_.empty()) ::unlink(named_.c_str());
  named_.clear();
}

bool write_output_file(const std::string& path, const void* data, size_t size, std::string& error) {
  OutputTarget target;
  if (!target.open(path, error)) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(target.fd(), bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "writing failed: " + (n < 0 ? reason(errno) : std::string("nothing written"));
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return target.commit(error);
}

}  // namespace tavrel::tools
