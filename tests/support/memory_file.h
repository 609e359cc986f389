// A module file that lives in memory, for load_module(): its handle is a file the DOS layer
// reads like any other. Closed when the object goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel::testing {

class MemoryFile {
 public:
  explicit MemoryFile(const std::vector<uint8_t>& bytes = {});
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // The file holds `bytes` and nothing else; the next read starts at its beginning.
  void set(const std::vector<uint8_t>& bytes) { set(bytes.data(), bytes.size()); }
  void set(const uint8_t* bytes, size_t size);
  // One more byte at the end: each longer prefix of a file costs one write.
  void append(uint8_t byte);
  int16_t handle() const { return static_cast<int16_t>(fd_); }

 private:
  int fd_;
  size_t size_ = 0;
};

}  // namespace tavrel::testing
