// What every seed tool shares: the folder named on its command line, and each seed file
// written into it. A tool's main makes its files and returns finish().
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/mod_fixture.h"

namespace tavrel::fuzz {

class SeedFolder {
 public:
  // False (with the usage printed) unless exactly one folder is named.
  bool open(int argc, char** argv) {
    if (argc != 2) {
      std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
      return false;
    }
    folder_ = std::string(argv[1]) + "/";
    return true;
  }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) {
    ok_ = testing_mod::write_file(folder_ + name, bytes) && ok_;
  }
  // The tool's exit status.
  int finish() const {
    if (!ok_) std::fprintf(stderr, "cannot write the seeds into %s\n", folder_.c_str());
    return ok_ ? 0 : 1;
  }

 private:
  std::string folder_;
  bool ok_ = true;
};

}  // namespace tavrel::fuzz
