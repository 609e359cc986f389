// The development corpus: real modules in ../shared/corpus beside the checkout, found from
// the source tree. Not every machine has it, so a test that uses it skips, saying so, when
// it is absent:
//
//   std::vector<std::string> mods = corpus_files(".mod");
//   if (mods.empty()) GTEST_SKIP() << no_corpus();
#pragma once

#include <string>
#include <vector>

namespace tavrel::testing {

// The corpus folder (whether or not it is there).
std::string corpus_folder();
// The path of one corpus file; empty when that file is not there.
std::string corpus_file(const std::string& name);
// The paths of the corpus files whose names end in `extension`, sorted; none when the
// corpus is absent.
std::vector<std::string> corpus_files(const std::string& extension);
// The same in a folder of the corpus ("songs", "suite/s3m").
std::vector<std::string> corpus_files(const std::string& folder, const std::string& extension);
// The word a test skips with when the corpus, or `what` it wants of it, is not there.
std::string no_corpus(const std::string& what = "");

}  // namespace tavrel::testing
