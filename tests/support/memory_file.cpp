/*
 * Keeps the bytes in a memfd whose descriptor also serves as the handle. Writes go through
 * pwrite(), which leaves the read offset alone, so append() does not disturb a reader.
 */
#include "tests/support/memory_file.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tavrel::testing {

MemoryFile::MemoryFile(const std::vector<uint8_t>& bytes) : fd_(::memfd_create("module", 0)) {
  EXPECT_GE(fd_, 0);
  set(bytes);
}

MemoryFile::~MemoryFile() {
  ::close(fd_);
}

void MemoryFile::set(const uint8_t* bytes, size_t size) {
  // Without this, shorter contents would keep the old tail.
  EXPECT_EQ(::ftruncate(fd_, 0), 0);
  if (size) {
    EXPECT_EQ(::pwrite(fd_, bytes, size, 0), static_cast<ssize_t>(size));
  }
  size_ = size;
  ::lseek(fd_, 0, SEEK_SET);
}

void MemoryFile::append(uint8_t byte) {
  EXPECT_EQ(::pwrite(fd_, &byte, 1, static_cast<off_t>(size_)), 1);
  ++size_;
}

}  // namespace tavrel::testing
