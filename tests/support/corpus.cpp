/*
 * Looks files up under the compiled-in corpus directory and reports absence through empty results.
 * The filesystem checks take an error_code, so a missing folder or file gives an empty string or
 * list instead of an exception, and a test can then skip with the text from no_corpus().
 */
#include "tests/support/corpus.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tavrel::testing {

namespace fs = std::filesystem;

std::string corpus_folder() {
  return TAVREL_CORPUS_DIR;
}

std::string corpus_file(const std::string& name) {
  std::string path = corpus_folder() + "/" + name;
  std::error_code error;
  return fs::is_regular_file(path, error) ? path : std::string();
}

std::vector<std::string> corpus_files(const std::string& extension) {
  return corpus_files("", extension);
}

std::vector<std::string> corpus_files(const std::string& folder, const std::string& extension) {
  std::vector<std::string> paths;
  std::error_code error;
  const std::string path = folder.empty() ? corpus_folder() : corpus_folder() + "/" + folder;
  // A failed open or step sets `error` and ends the loop, keeping the paths found so far.
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The match is case-sensitive, and a name that is nothing but the extension is left out:
    // ".mod" has 4 characters, not more than 4.
    if (name.size() > extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      paths.push_back(it->path().string());
    }
  }
  // Directory iteration has no specified order; sorting makes it repeatable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string no_corpus(const std::string& what) {
  std::error_code error;
  if (what.empty() || !fs::is_directory(corpus_folder(), error)) {
    return "no corpus at " + corpus_folder() + " (the shared folder beside the checkout)";
  }
  return "no " + what + " in the corpus at " + corpus_folder();
}

}  // namespace tavrel::testing
