/*
 * Writes the bytes to a uniquely named temporary file, then opens that file again by its path
 * through file_open(), so the handle tests use comes from the DOS layer and not from mkstemp().
 */
#include "tests/support/data_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/dos.h"

namespace tavrel::testing {

DataFile::DataFile(const std::vector<uint8_t>& bytes) {
  char path[] = "/tmp/tavrel-data-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (!bytes.empty()) {
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  close(fd);
  path_ = path;
  handle_ = file_open(path_.c_str(), 0);
  EXPECT_GE(handle_, 0);
}

DataFile::~DataFile() {
  file_close(handle_);
  unlink(path_.c_str());
}

// Seeking by 0 from the current place moves nothing and yields the offset.
int32_t DataFile::position() const {
  return file_seek(handle_, 0, SEEK_FROM_CURRENT);
}

void DataFile::rewind() const {
  file_seek(handle_, 0, SEEK_FROM_START);
}

}  // namespace tavrel::testing
