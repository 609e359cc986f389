// A folder that fills up: writes past a few kilobytes fail, as on a full disk. Where the test
// may mount one (root, or a user namespace of its own), it is a small tmpfs in a mount
// namespace of the test's own, so nothing outside sees it, and a write fails with ENOSPC.
// Elsewhere the file size limit stands in (RLIMIT_FSIZE, with SIGXFSZ ignored so that the
// write fails instead of the process), and a write fails with EFBIG. Programs the test starts
// inherit either.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace tavrel::support {

class SmallDisk {
 public:
  // `folder` is made (and removed again if it is left empty); past `bytes` in it, writes fail.
  SmallDisk(const std::string& folder, size_t bytes) : folder_(folder) {
    ::mkdir(folder.c_str(), 0755);
    if (enter_mount_namespace() &&
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      std::string options = "size=" + std::to_string(bytes);
      mounted_ = ::mount("tavrel-small-disk", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    if (mounted_) {
      reason_ = std::strerror(ENOSPC);
      return;
    }
    ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
    rlimit limit = saved_limit_;
    limit.rlim_cur = bytes;
    limited_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    reason_ = std::strerror(EFBIG);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    if (limited_) ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    if (!mounted_) ::signal(SIGXFSZ, saved_handler_);
    ::rmdir(folder_.c_str());  // if it is empty
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& folder() const { return folder_; }
  // The reason a failed write gives: "No space left on device" or "File too large".
  const std::string& reason() const { return reason_; }
  // False when neither works: the test has nothing to try.
  bool ready() const { return mounted_ || limited_; }
  // True with a real tmpfs, where the limit holds for the folder only.
  bool mounted() const { return mounted_; }

 private:
  static bool write_text(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  }
  // Root may mount in a namespace of its own; anyone else becomes root of a user namespace
  // first, mapped onto themselves.
  static bool enter_mount_namespace() {
    if (::unshare(CLONE_NEWNS) == 0) return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    return write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }

  std::string folder_;
  std::string reason_;
  bool mounted_ = false;
  bool limited_ = false;
  rlimit saved_limit_{};
  sighandler_t saved_handler_ = SIG_DFL;
};

}  // namespace tavrel::support
