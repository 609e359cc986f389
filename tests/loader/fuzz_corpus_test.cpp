// Replays a loader fuzz target's corpus (TAVREL_FUZZ_CORPUS, a folder under fuzz/corpus):
// each file goes through the same entry point the fuzzer calls, which aborts on a broken
// invariant, an unexplained failure or a leak.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(TAVREL_FUZZ_SUITE, EveryFileLoadsOrFailsCleanly) {
  std::string folder = std::string(TAVREL_SOURCE_DIR) + "/fuzz/corpus/" TAVREL_FUZZ_CORPUS;
  DIR* dir = ::opendir(folder.c_str());
  ASSERT_NE(dir, nullptr) << folder;
  size_t files = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(folder + "/" + entry->d_name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry->d_name);
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++files;
  }
  ::closedir(dir);
  EXPECT_GT(files, 0u);
}

}  // namespace
