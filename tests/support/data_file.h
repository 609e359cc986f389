// A module file's data on disk, opened through the DOS layer as a loader opens it (a
// machine must be current). Removed when the object goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::testing {

class DataFile {
 public:
  explicit DataFile(const std::vector<uint8_t>& bytes);
  ~DataFile();
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  int16_t handle() const { return handle_; }
  // Where the next read starts, in bytes from the file's beginning.
  int32_t position() const;
  void rewind() const;

 private:
  std::string path_;
  int16_t handle_ = -1;
};

}  // namespace tavrel::testing
