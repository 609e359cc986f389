// The host tools' output file: every kind of target (a new name, an older file, symbolic
// links, FIFOs and devices) with the unnamed temporary and with the named one that stands in
// where a file system has none; the refusals; and a full disk, which must leave an older
// file as it was and nothing else.
#include "tools/output_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/small_disk.h"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using tools::OutputTarget;
using Temporary = OutputTarget::Temporary;

// The tests that loop over this list hold both ways of making the temporary to the same results.
const Temporary TEMPORARIES[] = {Temporary::unnamed, Temporary::named};

// A file that cannot be opened reads as an empty string, so a missing output fails the comparisons
// here, which all expect some bytes.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary object, gone at the end of the statement, so the text is flushed and
// the file closed before the caller's next step.
void put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Everything under `folder`, links shown with their targets, folders with a slash.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  // The iterator does not descend through links to folders, so what a link leads to is listed only
  // where it really lies.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = entry.path().lexically_relative(folder).string();
    // symlink_status looks at the entry itself. A status that followed links would report a link
    // as its target, and a replaced link could go unnoticed.
    fs::file_type type = entry.symlink_status().type();
    if (type == fs::file_type::symlink) name += " -> " + fs::read_symlink(entry.path()).string();
    if (type == fs::file_type::directory) name += "/";
    names.push_back(name);
  }
  // Directory order is unspecified; sorting lets a listing be compared with a fixed list or an
  // earlier listing.
  std::sort(names.begin(), names.end());
  return names;
}

// Follows links, so it gives the mode of the file at the end. The mask drops the file type, and a
// failed stat leaves the zeroed struct and gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Makes a single write call and counts a short write as failure, so a disk that takes only part of
// the bytes gives false, as an outright error does.
bool write_through(OutputTarget& target, const std::string& bytes) {
  return ::write(target.fd(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

class OutputTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests running at the same time out of each other's
    // folders.
    folder_ = fs::temp_directory_path() /
              ("tavrel-output-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers under the same name are cleared first; the
    // listings must show only what this test made.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A fresh folder for one case.
  fs::path fresh(const std::string& name) {
    fs::path path = folder_ / name;
    fs::create_directories(path);
    return path;
  }

  fs::path folder_;
};

TEST_F(OutputTargetTest, EveryKindOfNameEndsAsTheFileItNames) {
  const std::string bytes = "RIFF, or any bytes at all\n";
  const mode_t fresh_mode = [] {
    // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
    // 022 a new file is expected to have mode 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
  }();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;
    std::string given;               // the path the tool is given, under the case's folder
    std::string written;             // where the bytes must be
    std::vector<std::string> after;  // the folder's listing, @ standing for its path
    mode_t mode;
  };
  // 251 letters and the 4 of ".wav" make 255, so a temporary name formed by adding to this one
  // would not fit.
  const std::string long_name = std::string(251, 'x') + ".wav";  // NAME_MAX, 255 bytes
  const Case cases[] = {
      {"a new name", [](const fs::path&) {}, "new.wav", "new.wav", {"new.wav"}, fresh_mode},
      {"the longest name", [](const fs::path&) {}, long_name, long_name, {long_name}, fresh_mode},
      {"an older file, whose permissions stay",
       [](const fs::path& f) {
         // Under a mask of 022 this file would start at 0644; 0640 tells kept permissions from
         // those of a newly made file.
         put(f / "old.wav", "old");
         ::chmod((f / "old.wav").c_str(), 0640);
       },
       "old.wav",
       "old.wav",
       {"old.wav"},
       0640},
      {"a link into a folder",
       [](const fs::path& f) {
         fs::create_directory(f / "sub");
         put(f / "sub/real.wav", "old");
         // A relative link counts from the folder that holds it, not from the working directory,
         // so the bytes belong in sub/real.wav under the case's folder.
         fs::create_symlink("sub/real.wav", f / "link.wav");
       },
       "link.wav",
       "sub/real.wav",
       {"link.wav -> sub/real.wav", "sub/", "sub/real.wav"},
       fresh_mode},
      {"a link to a file not there yet",
       [](const fs::path& f) {
         fs::create_directory(f / "sub");
         // The link dangles until the commit: its target must come into being inside sub, with the
         // link itself unchanged.
         fs::create_symlink("sub/made.wav", f / "link.wav");
       },
       "link.wav",
       "sub/made.wav",
       {"link.wav -> sub/made.wav", "sub/", "sub/made.wav"},
       fresh_mode},
      {"links to a link, the last one absolute",
       [](const fs::path& f) {
         fs::create_directory(f / "sub");
         put(f / "sub/real.wav", "old");
         // The absolute target holds the case's folder, which differs from run to run, hence the @
         // in the expected listing.
         fs::create_symlink(f / "sub/real.wav", f / "sub/inner.wav");
         fs::create_symlink("sub/inner.wav", f / "outer.wav");
       },
       "outer.wav",
       "sub/real.wav",
       {"outer.wav -> sub/inner.wav", "sub/", "sub/inner.wav -> @/sub/real.wav", "sub/real.wav"},
       fresh_mode},
  };
  for (Temporary temporary : TEMPORARIES) {
    int index = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (temporary == Temporary::named ? ", named temporary" : ", unnamed"));
      // The index starts again for each kind of temporary; the prefix keeps the second round out
      // of the folders that the first one filled.
      fs::path f =
          fresh((temporary == Temporary::named ? "named-" : "unnamed-") + std::to_string(index++));
      c.before(f);
      std::vector<std::string> expected = c.after;
      for (std::string& e : expected) {
        if (size_t at = e.find('@'); at != std::string::npos) e.replace(at, 1, f.string());
      }
      OutputTarget target;
      std::string error;
      ASSERT_TRUE(target.open((f / c.given).string(), error, temporary)) << error;
      EXPECT_FALSE(target.direct());
      ASSERT_TRUE(write_through(target, bytes));
      ASSERT_TRUE(target.commit(error)) << error;
      EXPECT_EQ(slurp(f / c.written), bytes);
      EXPECT_EQ(mode_of(f / c.written), c.mode);
      EXPECT_EQ(listing(f), expected) << "the links stay and no temporary is left";
    }
  }
}

TEST_F(OutputTargetTest, TargetsThatCannotBeWrittenAreRefusedAndNothingIsMade) {
  fs::create_directory(folder_ / "a-folder.wav");
  put(folder_ / "plain", "x");
  // The two links point at each other, so following either one never reaches a file.
  fs::create_symlink("loop-b.wav", folder_ / "loop-a.wav");
  fs::create_symlink("loop-a.wav", folder_ / "loop-b.wav");
  // Taken once everything is set up, this is what the folder must still look like after each
  // refusal.
  const std::vector<std::string> before = listing(folder_);
  struct Case {
    std::string path;
    const char* reason;
  };
  // The reasons are compared whole, the system's error text included. The loop has a wording of
  // its own, as it fails in following the links and not in creating a file.
  const Case cases[] = {
      {"a-folder.wav", "cannot create the file: Is a directory"},
      {"missing/x.wav", "cannot create the file: No such file or directory"},
      {"plain/x.wav", "cannot create the file: Not a directory"},
      {"loop-a.wav", "cannot follow the link: Too many levels of symbolic links"},
  };
  for (Temporary temporary : TEMPORARIES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      OutputTarget target;
      std::string error;
      EXPECT_FALSE(target.open((folder_ / c.path).string(), error, temporary));
      EXPECT_EQ(error, c.reason);
      EXPECT_EQ(listing(folder_), before);
    }
  }
}

// Until commit(), an older file stays as it was; discarded, the new one leaves no trace.
TEST_F(OutputTargetTest, NothingShowsBeforeTheCommitAndNothingStaysAfterADiscard) {
  // Written once for both rounds, so the second also relies on the first discard having left the
  // file alone.
  put(folder_ / "old.wav", "old");
  for (Temporary temporary : TEMPORARIES) {
    OutputTarget target;
    std::string error;
    ASSERT_TRUE(target.open((folder_ / "old.wav").string(), error, temporary)) << error;
    ASSERT_TRUE(write_through(target, std::string(100000, 'n')));
    EXPECT_EQ(slurp(folder_ / "old.wav"), "old");
    // Only the unnamed temporary is checked here, since a named one may show in the folder until
    // it is committed or discarded.
    if (temporary == Temporary::unnamed) {
      EXPECT_EQ(listing(folder_), std::vector<std::string>{"old.wav"}) << "the file has no name";
    }
    target.discard();
    EXPECT_EQ(slurp(folder_ / "old.wav"), "old");
    EXPECT_EQ(listing(folder_), std::vector<std::string>{"old.wav"});
  }
}

TEST_F(OutputTargetTest, FifosAndDevicesAreWrittenStraight) {
  const std::string bytes(200000, 'f');  // more than a pipe holds
  ASSERT_EQ(::mkfifo((folder_ / "pipe.wav").c_str(), 0644), 0);
  std::string received;
  // Opening one end of a FIFO normally waits for the other, and the bytes exceed what the pipe
  // holds, so the reader needs a thread of its own, started before the write.
  std::thread reader([&] {
    int fd = ::open((folder_ / "pipe.wav").c_str(), O_RDONLY);
    char buffer[65536];
    // read gives 0 once the last writer has closed, which ends the loop; a failed open skips it.
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<size_t>(n));
    }
    if (fd >= 0) ::close(fd);
  });
  std::string error;
  EXPECT_TRUE(
      tools::write_output_file((folder_ / "pipe.wav").string(), bytes.data(), bytes.size(), error))
      << error;
  // The join comes before the look at received, which has no lock. It also needs the writing side
  // to be closed, or the reader would wait on.
  reader.join();
  EXPECT_EQ(received, bytes);
  // Renaming a finished temporary over the name would have left a regular file here.
  EXPECT_TRUE(fs::is_fifo(folder_ / "pipe.wav"));

  fs::create_symlink("/dev/null", folder_ / "null.wav");
  // /dev/full fails every write with "No space left on device", which gives a write error without
  // filling a disk.
  fs::create_symlink("/dev/full", folder_ / "full.wav");
  OutputTarget null;
  ASSERT_TRUE(null.open((folder_ / "null.wav").string(), error)) << error;
  EXPECT_TRUE(null.direct());
  EXPECT_TRUE(write_through(null, bytes));
  EXPECT_TRUE(null.commit(error)) << error;
  EXPECT_FALSE(
      tools::write_output_file((folder_ / "full.wav").string(), bytes.data(), bytes.size(), error));
  EXPECT_EQ(error, "writing failed: No space left on device");
  EXPECT_EQ(listing(folder_), (std::vector<std::string>{"full.wav -> /dev/full",
                                                        "null.wav -> /dev/null", "pipe.wav"}));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(OutputTargetTest, AFullDiskKeepsTheOlderFile) {
  // The older file's 1000 bytes fit in the 64 KiB, while the 256 KiB written later are four times
  // the room and cannot.
  support::SmallDisk disk((folder_ / "disk").string(), 64 * 1024);
  if (!disk.ready()) GTEST_SKIP() << "neither a tmpfs nor a file size limit can be set";
  const fs::path path = folder_ / "disk/old.wav";
  const std::string old(1000, 'o');
  put(path, old);
  const std::string bytes(256 * 1024, 'n');
  std::string error;
  EXPECT_FALSE(tools::write_output_file(path.string(), bytes.data(), bytes.size(), error));
  // The reason comes from the disk helper, because a full tmpfs and a file size limit fail with
  // different errors.
  EXPECT_EQ(error, "writing failed: " + disk.reason());
  EXPECT_EQ(slurp(path), old);
  EXPECT_EQ(listing(folder_ / "disk"), std::vector<std::string>{"old.wav"});
  // The named temporary, which takes room under a name, goes as well.
  OutputTarget target;
  ASSERT_TRUE(target.open(path.string(), error, Temporary::named)) << error;
  EXPECT_FALSE(write_through(target, bytes));
  target.discard();
  EXPECT_EQ(slurp(path), old);
  EXPECT_EQ(listing(folder_ / "disk"), std::vector<std::string>{"old.wav"});
}

}  // namespace
}  // namespace tavrel::testing
