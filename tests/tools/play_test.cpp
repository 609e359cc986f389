// tavrel-play end to end, run as a process: the command line and its refusals, --info on
// small modules and on real ones, rendering into WAV and FLAC files, several songs into
// one file, songs that loop, and the errors a person sees.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/tavrel_host.h"
#include "tests/support/corpus.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/s3m_fixture.h"
#include "tests/support/small_disk.h"
#include "tests/support/song_file.h"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;

// TAVREL_BINARY_DIR has to be a macro holding a string literal. The full path makes the tests run
// the player under that folder, not one found through PATH, and it still works after run() has
// changed into the work folder.
const std::string& player() {
  static const std::string path = std::string(TAVREL_BINARY_DIR) + "/bin/tavrel-play";
  return path;
}

// Frames of one player tick at 125 beats per minute: 20 ms.
constexpr double TICK_FRAMES = 44100.0 / 50;

// What one run of the player left behind. In these tests 0 is success, 1 a file or song that
// failed and 2 a refused command line or variable. The status stays -1 when the shell did not exit
// normally, so it matches none of the three.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
  // Splits at newlines. The newline that ends the text adds no empty line, so "a\nb\n" gives two
  // lines, while a blank line in between counts as one. Tests use the count to prove that a
  // failure prints exactly one message.
  std::vector<std::string> err_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Wraps the text in single quotes for the shell, where nothing but a single quote is special. Each
// one inside closes the quoting, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
// An empty text gives '', which still reaches the player as an argument.
std::string quote(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Reads the bytes as they are, with no conversion. A file that cannot be opened gives an empty
// string and no failure, which lets the FIFO test poll for a copy that may not exist yet.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a folder of its own. The player runs in its subfolder "work", where the modules
// and renders go; the captured stdout and stderr lie one level up, so outputs() never lists them.
class PlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep tests apart when several processes run at
    // the same time on one machine.
    folder_ = fs::temp_directory_path() /
              ("tavrel-play-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_ / "work");
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the links some tests make
  // to /dev/null and /dev/full leave the devices alone.
  void TearDown() override { fs::remove_all(folder_); }

  // Runs the player in the work folder, without a terminal and with the machine's
  // variables of the environment cleared unless given.
  Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // The cd makes a relative name after -o land in the work folder. It is joined with &&, so if
    // the folder is missing the player does not start and the status is not 0.
    std::string command = "cd " + quote((folder_ / "work").string()) +
                          " && env -u TAVREL_AUDIO -u TAVREL_SPEED -u TAVREL_GUS_PORT"
                          " -u TAVREL_GUS_RAM -u TAVREL_MEMORY -u TAVREL_QUIT_AFTER";
    // Each entry is a whole NAME=value. It has to stand after the -u options and before the
    // player's path, because env takes the first word that is no assignment as the command to run.
    for (const std::string& e : env) command += " " + quote(e);
    command += " " + quote(player());
    for (const std::string& a : args) command += " " + quote(a);
    fs::path out = folder_ / "stdout", err = folder_ / "stderr";
    // The two streams go into separate files so that tests can require one of them to be empty.
    // With /dev/null as its input the player has no terminal to read keys from and cannot wait for
    // one.
    command += " >" + quote(out.string()) + " 2>" + quote(err.string()) + " </dev/null";
    Result r;
    int status = std::system(command.c_str());
    // system() returns a wait status, not an exit code, so it has to be unpacked. A player killed
    // by a signal shows as -1 or as the shell's own code above 128, and neither passes for an
    // expected 0, 1 or 2.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // Writes the plan as a module into the work folder and returns its absolute path, the form in
  // which the player's messages are then expected to repeat it. The check is an EXPECT because the
  // ASSERT macros cannot be used in a function that returns a value.
  std::string song(const SongPlan& plan, const std::string& name) {
    std::string path = (folder_ / "work" / name).string();
    EXPECT_TRUE(write_song(plan, path));
    return path;
  }

  // The absolute path of a name in the work folder, the same file that the player reaches by the
  // bare name. Nothing is created, so it also serves for files that are meant to be missing.
  std::string out(const std::string& name) { return (folder_ / "work" / name).string(); }

  // The files in the work folder, the modules written there left out.
  std::vector<std::string> outputs() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_ / "work")) {
      std::string name = entry.path().filename().string();
      // The length is tested first because size() - 4 would wrap round for a shorter name. Such
      // names, like the folder "sub", are kept. Folders and links count as outputs too; what lies
      // inside a folder is not listed.
      if (name.size() < 4 || name.substr(name.size() - 4) != ".uni") names.push_back(name);
    }
    // A directory is read in no particular order, so the names are sorted to let tests compare
    // them with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
};

// A sound file read back as 16-bit samples. The vector holds single samples, left and right in
// turn, and count() halves its size, which is right for stereo only; the render test checks that
// the files have two channels.
struct Sound {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<int16_t> frames;  // interleaved
  size_t count() const { return frames.size() / 2; }
};

// A file that cannot be opened gives a Sound with rate 0 and no frames and reports no failure
// itself, so the caller's checks have to notice it.
Sound read_sound(const std::string& path) {
  Sound sound;
  // libsndfile wants the format field to be zero when a file is opened for reading, hence the
  // braces.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return sound;
  sound.rate = info.samplerate;
  sound.channels = info.channels;
  // The mask keeps the container type and drops the bits for the sample encoding, so the value can
  // be compared with SF_FORMAT_WAV or SF_FORMAT_FLAC directly.
  sound.format = info.format & SF_FORMAT_TYPEMASK;
  sound.frames.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  sf_readf_short(file, sound.frames.data(), info.frames);
  sf_close(file);
  return sound;
}

// The song's length as the host library measures it, in output frames.
double measured_frames(const std::string& path, int16_t start = 0) {
  std::string error;
  // The engine gets default settings and is separate from the player's process, so the length it
  // measures is a second opinion on the length of the file the player wrote.
  auto engine = host::Engine::create({}, error);
  EXPECT_TRUE(engine) << error;
  // The EXPECT above does not end the function, so a missing engine has to be caught here before
  // it is used. The result is then -1, a length that no render has.
  if (!engine || !engine->load(path, error)) return -1;
  return static_cast<double>(engine->measure(start).frames());
}

// The largest distance from zero over both channels. The samples are widened to int first because
// -32768 has no positive counterpart in 16 bits; the result can thus be 32768. An empty sound
// gives 0, like a silent one.
int peak(const Sound& sound) {
  int m = 0;
  for (int16_t v : sound.frames) m = std::max(m, std::abs(static_cast<int>(v)));
  return m;
}

// --- The command line ---------------------------------------------------------------------

TEST_F(PlayTest, HelpAndVersion) {
  Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with the prefix. The same test is used for messages further down.
  EXPECT_EQ(help.out.rfind("Usage: tavrel-play", 0), 0u);
  for (const char* option :
       {"--output", "--repeat", "--max-time", "--subsong", "--start-position", "--gain", "--volume",
        "--no-tempo-effects", "--no-panning-effects", "--driver", "--gus-ram", "--info", "--quiet",
        "--verbose", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_TRUE(help.err.empty());
  EXPECT_EQ(run({"-h"}).out, help.out);

  Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // "tavrel-play MAJOR.MINOR.PATCH"
  const std::string prefix = "tavrel-play ";
  // This one is an ASSERT because the substr below would cut at the wrong place, or throw, if the
  // prefix were not there.
  ASSERT_EQ(version.out.rfind(prefix, 0), 0u) << version.out;
  std::string number = version.out.substr(prefix.size());
  // The first character that is neither digit nor dot must be the last one, and the check on
  // back() says it is the newline. For "1.2.3\n" that is index 5 of a text of size 6, so nothing
  // can follow the number.
  EXPECT_EQ(number.find_first_not_of("0123456789."), number.size() - 1) << version.out;
  EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << version.out;
  EXPECT_EQ(number.back(), '\n');
}

TEST_F(PlayTest, BadCommandLinesAreRefusedByName) {
  // A module that would play is given in nearly all the cases, so that it is the options that get
  // refused and not a missing or unreadable file.
  std::string mod = song(two_pattern_song(false), "a.uni");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The message is searched for as a part of the first error line. The rows for bad values stop at
  // "is not", which leaves the wording of the allowed range free to change without touching this
  // table.
  const std::vector<Case> cases = {
      {{"--bogus", mod}, "unknown option '--bogus'"},
      {{"-x", mod}, "unknown option '-x'"},
      {{"-qx", mod}, "unknown option '-x'"},
      {{mod, "--repeat"}, "option '--repeat' needs a value"},
      {{"--repeat", "-2", mod}, "option '--repeat': '-2' is not"},
      {{"--repeat", "two", mod}, "option '--repeat': 'two' is not"},
      {{"--volume", "101", mod}, "option '--volume': '101' is not"},
      {{"--volume=-1", mod}, "option '--volume': '-1' is not"},
      {{"--volume=", mod}, "option '--volume': '' is not"},
      {{"--gus-ram", "300", mod}, "option '--gus-ram': '300' is not"},
      {{"--gus-ram", "2048", mod}, "option '--gus-ram': '2048' is not"},
      {{"--driver", "3", mod}, "option '--driver': '3' is not"},
      {{"--max-time", "0", mod}, "option '--max-time': '0' is not"},
      {{"--max-time", "1e400", mod}, "option '--max-time': '1e400' is not"},
      {{"--max-time", "soon", mod}, "option '--max-time': 'soon' is not"},
      // Decimal numbers only: strtod alone reads these as 16, 1000, infinity.
      {{"--max-time", "0x10", mod}, "option '--max-time': '0x10' is not"},
      {{"--max-time", "1e3", mod}, "option '--max-time': '1e3' is not"},
      {{"--max-time", "inf", mod}, "option '--max-time': 'inf' is not"},
      {{"--max-time", "1.2.3", mod}, "option '--max-time': '1.2.3' is not"},
      {{"--max-time", ".", mod}, "option '--max-time': '.' is not"},
      {{"--start-position", "256", mod}, "option '--start-position': '256' is not"},
      {{"--subsong", "0", mod}, "option '--subsong': '0' is not"},
      {{"--subsong=x", mod}, "option '--subsong': 'x' is not"},
      {{"--subsong", "2", "--start-position", "1", mod}, "--subsong and --start-position"},
      {{"--gain", "21", mod}, "option '--gain': '21' is not"},
      {{"--gain=-60.5", mod}, "option '--gain': '-60.5' is not"},
      {{"--gain", "loud", mod}, "option '--gain': 'loud' is not"},
      {{"--gain", "1e1", mod}, "option '--gain': '1e1' is not"},
      {{"--gain", "-", mod}, "option '--gain': '-' is not"},
      {{"--gain", "1..5", mod}, "option '--gain': '1..5' is not"},
      {{"--info=yes", mod}, "option '--info' takes no value"},
      {{"-o"}, "option '-o' needs a value"},
      {{"-q", "-v", mod}, "-q and -v do not go together"},
      {{"--info", "-o", "x.wav", mod}, "--info plays nothing"},
      {{"-o", "x.wav", "--repeat", "-1", mod}, "--repeat -1 would write for ever"},
      {{}, "no module file given"},
      {{"-q"}, "no module file given"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The arguments are joined for SCOPED_TRACE, so a failure names the command line it belongs
    // to; the cases have no other label.
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> lines = r.err_lines();
    // An ASSERT, since both lines are indexed below and a shorter list would be read past its end.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0].rfind("tavrel-play: ", 0), 0u);
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "Try 'tavrel-play --help' for more information.");
    EXPECT_TRUE(r.out.empty());
    // Looked at after each case, so a file made in spite of the refusal is blamed on the command
    // line that made it. The module itself is left out of the list by its .uni ending.
    EXPECT_TRUE(outputs().empty()) << "nothing is written";
  }
}

TEST_F(PlayTest, ValuesAtTheirLimitsAreTaken) {
  std::string mod = song(two_pattern_song(false), "a.uni");
  // The first and last values of the ranges whose neighbours the refusal test turns away: volume 0
  // and 100 here, -1 and 101 there; a gain of -60 and +20 here, -60.5 and 21 there. The entry with
  // "--" holds the module once already, so with the one added below it plays twice.
  const std::vector<std::vector<std::string>> cases = {
      {"--volume", "0"},        {"--volume=100"},       {"--repeat", "0"},
      {"--gus-ram", "256"},     {"--gus-ram=1024"},     {"--driver", "2"},
      {"--max-time", "0.5"},    {"--start-position=1"}, {"--no-tempo-effects"},
      {"--no-panning-effects"}, {"-qo", "x.wav"},       {"--", mod},
      {"--gain", "-60"},        {"--gain=+20"},         {"--gain", "2.5"},
      {"--gain", ".5"},         {"--subsong", "1"},
  };
  // Taken by value because the loop adds to the arguments.
  for (std::vector<std::string> args : cases) {
    SCOPED_TRACE(args[0]);
    args.push_back(mod);
    if (std::find(args.begin(), args.end(), "-qo") == args.end()) {
      // Put at the front, since after "--" the words would count as file names. The "-qo" case is
      // left as it is: it brings -q, -o and the output name itself, to test short options run
      // together.
      args.insert(args.begin(), {"-q", "-o", "x.wav"});
    }
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_TRUE(fs::exists(out("x.wav")));
  }
}

// --- --info -------------------------------------------------------------------------------

// The "Key....: value" lines of --info output, by key.
std::vector<std::pair<std::string, std::string>> info_lines(const std::string& text,
                                                            size_t& colon) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(text);
  // npos marks that no key line has been seen yet. After the call it holds the column of the
  // colon, or still npos if the text had no such line.
  colon = std::string::npos;
  for (std::string line; std::getline(in, line);) {
    // A capitalised key of letters and blanks, dots up to the colon, then the value.
    size_t at = line.find(": ");
    // Only the first ": " counts, so a value may contain more of them, as "1 (1 with data: 8-bit
    // 1" does. Lines that begin with a blank, such as the subsong list and the later lines of a
    // comment, are not keys and are passed over.
    if (at == std::string::npos || line.empty() ||
        !std::isupper(static_cast<unsigned char>(line[0]))) {
      continue;
    }
    std::string key = line.substr(0, at);
    // The length of the key without its trailing dots. "File.........: a.uni" has its colon at 13
    // and a key of 4 letters followed by 9 dots, so the pair becomes "File" and "a.uni", the value
    // starting at 15.
    size_t dots = key.find_last_not_of('.') + 1;
    if (key.substr(0, dots).find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz ") != std::string::npos) {
      continue;
    }
    // The first key line sets the column and each later one is held to it. A line out of place
    // fails the test but is still returned, so the checks of its value go on.
    if (colon == std::string::npos) colon = at;
    EXPECT_EQ(at, colon) << "aligned: " << line;
    lines.emplace_back(key.substr(0, dots), line.substr(at + 2));
  }
  return lines;
}

std::string value_of(const std::vector<std::pair<std::string, std::string>>& lines,
                     const std::string& key) {
  // Returns the first line with that key; the list keeps the order of the output.
  for (const auto& [k, v] : lines) {
    if (k == key) return v;
  }
  // Records the failure under the missing key's name and lets the test go on, so one absent line
  // does not hide the results of the others.
  ADD_FAILURE() << "no " << key << " line";
  return "";
}

TEST_F(PlayTest, InfoDescribesASmallModule) {
  SongPlan plan = two_pattern_song(false);
  plan.name = "Info song";
  // The carriage return is what separates the lines of a comment inside the module; --info is
  // expected to turn it into a line break with an indent.
  plan.comment = "First line\rSecond line";
  std::string mod = song(plan, "info.uni");
  Result r = run({"--info", mod});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty());
  size_t colon = 0;
  auto lines = info_lines(r.out, colon);
  EXPECT_EQ(value_of(lines, "File"), mod);
  EXPECT_EQ(value_of(lines, "Size"), std::to_string(fs::file_size(mod)) + " bytes");
  EXPECT_EQ(value_of(lines, "Type"), "Tavrel test");
  EXPECT_EQ(value_of(lines, "Song name"), "Info song");
  EXPECT_EQ(value_of(lines, "Channels"), "2");
  EXPECT_EQ(value_of(lines, "Positions"), "2");
  EXPECT_EQ(value_of(lines, "Patterns"), "2");
  EXPECT_EQ(value_of(lines, "Tracks"), "4");
  EXPECT_EQ(value_of(lines, "Instruments"), "1");
  EXPECT_EQ(value_of(lines, "Samples"),
            "1 (1 with data: 8-bit 1, 16-bit 0, looping 1, ping-pong 0)");
  EXPECT_EQ(value_of(lines, "Pitch mode"), "sample rates");
  EXPECT_EQ(value_of(lines, "Initial speed"), "6");
  EXPECT_EQ(value_of(lines, "Initial tempo"), "125");
  // 192 ticks of 20 ms: 3.84 s, to the nearest second.
  EXPECT_EQ(value_of(lines, "Length"), "0:04");
  EXPECT_EQ(r.out.find("Subsongs"), std::string::npos) << "one tune: no list";
  EXPECT_EQ(value_of(lines, "Comment"), "First line");
  // Values start two columns after the colon, past the colon itself and a blank, so a later line
  // of the comment has colon + 2 blanks in front. The newlines on both sides make sure that it is
  // a line of its own.
  EXPECT_NE(r.out.find("\n" + std::string(colon + 2, ' ') + "Second line\n"), std::string::npos)
      << "the comment's later lines line up with the values";
}

TEST_F(PlayTest, InfoFollowsTheOptionsThatChangeTheLength) {
  // Tempo 250 on the second pattern; a jump back at its end.
  SongPlan plan = two_pattern_song(true);
  // The indexes are pattern, channel and row: the command joins whatever the first cell of the
  // second pattern holds. A tick lasts 2.5 / tempo seconds, so tempo 250 halves the 20 ms of tempo
  // 125 to 10 ms.
  plan.patterns[1][0][0].push_back(fx(0xF, 250));
  std::string mod = song(plan, "tempo.uni");
  struct Case {
    std::vector<std::string> options;
    const char* length;
  };
  const Case cases[] = {
      // The jump back comes to row 0, a row already played, at tempo 250: the pass ends
      // there, after 96 ticks at 125 and 96 at 250, 2.88 s.
      {{}, "looping, one pass 0:03"},
      // The command sets speed 250 instead: 16 rows of 6 ticks, 16 of 250: 4096 ticks,
      // 81.92 s.
      {{"--no-tempo-effects"}, "looping, one pass 1:22"},
      // From the second position: tempo 250 from its first row on, 192 ticks, 1.92 s.
      {{"--start-position", "1"}, "looping, one pass 0:02"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), "--info");
    args.push_back(mod);
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t colon = 0;
    // The times are rounded to the nearest second: 2.88 s shows as 0:03, 81.92 s as 1:22 and 1.92
    // s as 0:02.
    EXPECT_EQ(value_of(info_lines(r.out, colon), "Length"), c.length);
  }
}

TEST_F(PlayTest, InfoOnRealModules) {
  struct Case {
    const char* file;
    const char* channels;
    const char* positions;
    const char* length;
  };
  // Lengths as reference players give them (high-score 1:09.1, tecno-winn 3:21.1);
  // area1-game jumps back from position 10 to 2 for ever.
  const Case cases[] = {
      {"high-score.mod", "4", "9", "1:09"},
      {"tecno-winn.mod", "4", "40", "3:21"},
      {"area1-game.mod", "4", "31", "looping, one pass 1:24"},
  };
  int seen = 0;
  for (const Case& c : cases) {
    const std::string path = corpus_file(c.file);
    // An empty path means that the corpus lacks this file. The others are still tested, and the
    // test counts as skipped only when none of the three was found.
    if (path.empty()) continue;
    ++seen;
    SCOPED_TRACE(c.file);
    Result r = run({"--info", path});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t colon = 0;
    auto lines = info_lines(r.out, colon);
    EXPECT_NE(value_of(lines, "Type").find("M.K."), std::string::npos);
    EXPECT_EQ(value_of(lines, "Channels"), c.channels);
    EXPECT_EQ(value_of(lines, "Positions"), c.positions);
    EXPECT_EQ(value_of(lines, "Instruments"), "31");
    EXPECT_EQ(value_of(lines, "Length"), c.length);
    EXPECT_EQ(value_of(lines, "Comment"), "(none)");
  }
  if (seen == 0) GTEST_SKIP() << no_corpus("high-score.mod, tecno-winn.mod or area1-game.mod");
  const std::string area1 = corpus_file("area1-game.mod");
  // A plain return and not a skip, because at least one of the other modules has been checked by
  // now.
  if (area1.empty()) return;
  // Four tunes, where openmpt123 finds them (1:24.48, 1:27.84, 0:08.96, 1:10.40) and xmp
  // too (its sequences at positions 0x0B, 0x17 and 0x18, 1min24s, 1min28s, 0min09s,
  // 1min10s).
  Result r = run({"--info", area1});
  size_t colon = 0;
  EXPECT_EQ(value_of(info_lines(r.out, colon), "Subsongs"), "4");
  // The entries of the list line up with the values, so the indent is worked out from the colon
  // found in this output. The expected text is one block, which also fixes the order of the tunes
  // and that nothing stands between them.
  std::string indent(colon + 2, ' ');
  EXPECT_NE(r.out.find("Subsongs.....: 4\n" + indent + "1: position 0, looping, one pass 1:24\n" +
                       indent + "2: position 11, looping, one pass 1:28\n" + indent +
                       "3: position 23, 0:09\n" + indent + "4: position 24, 1:10\n"),
            std::string::npos)
      << r.out;
}

TEST_F(PlayTest, InfoListsTheSubsongsAndEachPlaysAlone) {
  std::string mod = song(three_tune_song(), "tunes.uni");
  Result r = run({"--info", mod});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t colon = 0;
  auto lines = info_lines(r.out, colon);
  // 198 ticks of 20 ms, then loops of 96.
  EXPECT_EQ(value_of(lines, "Length"), "0:04");
  EXPECT_EQ(value_of(lines, "Subsongs"), "3");
  std::string indent(colon + 2, ' ');
  EXPECT_NE(r.out.find("\n" + indent + "1: position 0, 0:04\n" + indent +
                       "2: position 1, looping, one pass 0:02\n" + indent +
                       "3: position 4, looping, one pass 0:02\n"),
            std::string::npos)
      << r.out;
  // --subsong picks the tune that --info and a render describe.
  Result third = run({"--info", "--subsong", "3", mod});
  EXPECT_EQ(value_of(info_lines(third.out, colon), "Length"), "looping, one pass 0:02");

  // The length of each tune in ticks, counted from the plan of the song: 198 ticks are 3.96 s,
  // shown as 0:04 above, and 96 ticks are 1.92 s, shown as 0:02.
  struct Case {
    const char* subsong;
    double ticks;
  };
  for (const Case& c : {Case{"1", 198}, Case{"2", 96}, Case{"3", 96}}) {
    SCOPED_TRACE(c.subsong);
    Result play = run({"-o", "tune.wav", "--subsong", c.subsong, mod});
    ASSERT_EQ(play.status, 0) << play.err;
    EXPECT_NE(play.out.find(std::string("subsong ") + c.subsong + " of 3"), std::string::npos)
        << play.out;
    // One tick either way is allowed. For the first tune that is 198 * 882 = 174636 frames, give
    // or take 882, far too narrow for one of the shorter tunes to pass.
    EXPECT_NEAR(static_cast<double>(read_sound(out("tune.wav")).count()), c.ticks * TICK_FRAMES,
                TICK_FRAMES);
  }
  // How many tunes a song has is known only once it is loaded, so a number too high is an error of
  // that file with status 1, whereas "--subsong 0" is refused as a bad command line with status 2.
  Result missing = run({"-o", "none.wav", "--subsong", "4", mod});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "tavrel-play: " + mod + ": subsong 4 is not one of the song's 3\n");
  EXPECT_FALSE(fs::exists(out("none.wav")));
}

TEST_F(PlayTest, InfoVerboseListsTheInstrumentsAndTheirSamples) {
  SongPlan plan = two_pattern_song(false);
  SongInstrument lead = plain_instrument(square(64));
  // The name fields take a plain char pointer, so the literals are cast. They must not be written
  // through, which would be undefined.
  lead.instrument.name = const_cast<char*>("Lead");
  // Has neither name nor samples. The expected list goes from 1 to 3, so an empty instrument is
  // left out without renumbering those after it.
  SongInstrument empty;
  SongInstrument pad;
  pad.instrument.name = const_cast<char*>("Pad");
  pad.samples = {square(32), square(128)};
  pad.samples[0].sample.name = const_cast<char*>("low");
  // Replacing the flags drops the loop that square() sets, and so the second sample is expected
  // with no loop in its line.
  pad.samples[1].sample.flags = SAMPLE_SIGNED;  // plays once
  plan.instruments = {lead, empty, pad};
  std::string mod = song(plan, "instruments.uni");

  Result plain = run({"--info", mod});
  EXPECT_EQ(plain.out.find("Instruments and samples"), std::string::npos);
  Result r = run({"--info", "-v", mod});
  ASSERT_EQ(r.status, 0) << r.err;
  // An instrument with one sample is described on its own line; one with several gets a count and
  // then a numbered line for each. The name of a sample follows in quotes when it has one.
  EXPECT_NE(
      r.out.find("Instruments and samples:\n"
                 "  1 Lead                   8-bit, 64 frames, loop 0-64, volume 64, 8363 Hz\n"
                 "  3 Pad                    2 samples\n"
                 "        1: 8-bit, 32 frames, loop 0-32, volume 64, 8363 Hz \"low\"\n"
                 "        2: 8-bit, 128 frames, volume 64, 8363 Hz\n"),
      std::string::npos)
      << r.out;
}

TEST_F(PlayTest, InfoOnS3mFilesCountsTheSilentAdlibInstruments) {
  // The fixture's small song: three of four channels on, one Adlib instrument of three.
  std::string path = out("small.s3m");
  ASSERT_TRUE(testing_mod::write_file(path, testing_s3m::build_s3m(testing_s3m::small_song())));
  Result r = run({"--info", path});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t colon = 0;
  auto lines = info_lines(r.out, colon);
  // The Adlib instrument is counted among the instruments but brings no sample, which is why 3
  // instruments go with 2 samples below.
  EXPECT_EQ(value_of(lines, "Type"), "Scream Tracker 3.20 (S3M), 1 Adlib instrument (silent)");
  EXPECT_EQ(value_of(lines, "Song name"), "small song");
  EXPECT_EQ(value_of(lines, "Channels"), "3");
  EXPECT_EQ(value_of(lines, "Positions"), "3");
  EXPECT_EQ(value_of(lines, "Instruments"), "3");
  EXPECT_EQ(value_of(lines, "Samples"),
            "2 (2 with data: 8-bit 2, 16-bit 0, looping 1, ping-pong 0)");
  // The song of the corpus, as the reference players give its length (53.3 s).
  std::string song = corpus_file("songs/mm2flash.s3m");
  // The checks on the built song have run by now; skipping here gives up just the part that needs
  // the corpus.
  if (song.empty()) GTEST_SKIP() << no_corpus("songs/mm2flash.s3m");
  r = run({"--info", song});
  ASSERT_EQ(r.status, 0) << r.err;
  lines = info_lines(r.out, colon);
  EXPECT_EQ(value_of(lines, "Type"), "Scream Tracker 3.20 (S3M)");
  EXPECT_EQ(value_of(lines, "Channels"), "16");
  EXPECT_EQ(value_of(lines, "Length"), "looping, one pass 0:53");
}

TEST_F(PlayTest, InfoGoesOnPastAFileItCannotRead) {
  std::string mod = song(two_pattern_song(false), "good.uni");
  // The stream is a temporary, so it is closed and its text is on disk by the end of the
  // statement, before the player starts.
  std::ofstream(out("bad.mod")) << "nothing a loader knows";
  // The good module comes last, so its lines can appear only if the player went on after both
  // failures. The status still reports them.
  Result r = run({"--info", out("missing.mod"), out("bad.mod"), mod});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> errors = r.err_lines();
  ASSERT_EQ(errors.size(), 2u) << r.err;
  EXPECT_EQ(errors[0], "tavrel-play: " + out("missing.mod") +
                           ": Error opening file: No such file or directory");
  EXPECT_EQ(errors[1], "tavrel-play: " + out("bad.mod") + ": Unknown module format.");
  EXPECT_NE(r.out.find("File.........: " + mod), std::string::npos);
}

// Samples the card cannot hold are fitted into it; the player says so once a file, on
// standard error as it plays and in --info.
TEST_F(PlayTest, ASongFittedIntoTheCardSaysSoOnce) {
  SongPlan plan = two_pattern_song(false);
  plan.instruments.clear();
  // Four 8-bit samples of 102400 frames are 400 KB, more than a 256 KB card holds. One kept whole
  // and three at half rate come to 100 + 3 * 50 = 250 KB, which agrees with the "3 at half rate or
  // less" and about 251 KB of the message.
  for (int i = 0; i < 4; ++i) plan.instruments.push_back(plain_instrument(square(100 * 1024)));
  std::string mod = song(plan, "big.uni");
  const std::string said =
      "tavrel-play: " + mod +
      ": 401 KB of samples reduced to 251 KB for the card's 256 KB: 0 16-bit stored as 8-bit, "
      "3 at half rate or less";
  Result r = run({"--gus-ram", "256", "-o", "big.wav", mod});
  ASSERT_EQ(r.status, 0) << r.err;
  // Comparing the whole list shows both the wording and that the line comes once, though the file
  // is loaded, measured and played.
  EXPECT_EQ(r.err_lines(), std::vector<std::string>{said});
  EXPECT_GT(peak(read_sound(out("big.wav"))), 1000);

  r = run({"--gus-ram", "256", "--info", mod});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t colon = 0;
  // --info is to give the same figures as the message, so the expected value is cut out of it from
  // the first number on.
  EXPECT_EQ(value_of(info_lines(r.out, colon), "Card memory"), said.substr(said.find("401 KB")));
  // With the card's whole megabyte nothing is reduced, and nothing said.
  r = run({"--info", mod});
  EXPECT_EQ(r.out.find("Card memory"), std::string::npos);
  EXPECT_TRUE(r.err.empty()) << r.err;
}

// --- Rendering into files -----------------------------------------------------------------

TEST_F(PlayTest, RendersAsLongAsTheSongInWavAndFlac) {
  std::string mod = song(two_pattern_song(false), "a.uni");
  double expected = measured_frames(mod);
  // The last name checks that the ending is recognised in capitals as well.
  for (const char* name : {"a.wav", "a.flac", "A.WAV"}) {
    SCOPED_TRACE(name);
    Result r = run({"-o", name, mod});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << "no progress bar without a terminal: " << r.err;
    EXPECT_NE(r.out.find("Playing " + mod), std::string::npos);
    Sound sound = read_sound(out(name));
    EXPECT_EQ(sound.rate, 44100);
    EXPECT_EQ(sound.channels, 2);
    EXPECT_EQ(sound.format,
              std::string(name).find("flac") != std::string::npos ? SF_FORMAT_FLAC : SF_FORMAT_WAV);
    EXPECT_NEAR(static_cast<double>(sound.count()), expected, TICK_FRAMES);
    EXPECT_GT(peak(sound), 1000);
  }
  // FLAC loses nothing, so both files must hold the same samples and not merely similar ones.
  EXPECT_EQ(read_sound(out("a.wav")).frames, read_sound(out("a.flac")).frames);
  // Capitals sort before small letters, which puts A.WAV first.
  EXPECT_EQ(outputs(), (std::vector<std::string>{"A.WAV", "a.flac", "a.wav"}))
      << "no temporary file is left";
}

TEST_F(PlayTest, SeveralModulesGoIntoOneFileOneAfterTheOther) {
  SongPlan shorter = two_pattern_song(false);
  // Without its second pattern the song is shorter than the other, so two songs joined in the
  // wrong order could not pass for the right ones.
  shorter.patterns.pop_back();
  std::string a = song(two_pattern_song(false), "a.uni");
  std::string b = song(shorter, "b.uni");
  ASSERT_EQ(run({"-q", "-o", "a.wav", a}).status, 0);
  ASSERT_EQ(run({"-q", "-o", "b.wav", b}).status, 0);
  Result both = run({"-o", "ab.wav", a, b});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_NE(both.out.find("(1/2)"), std::string::npos);
  EXPECT_NE(both.out.find("(2/2)"), std::string::npos);
  std::vector<int16_t> joined = read_sound(out("a.wav")).frames;
  std::vector<int16_t> second = read_sound(out("b.wav")).frames;
  joined.insert(joined.end(), second.begin(), second.end());
  // Each song starts on a machine just switched on: the file is the two renders, exactly.
  EXPECT_EQ(read_sound(out("ab.wav")).frames, joined);
  // One tick of tolerance for each of the two songs.
  EXPECT_NEAR(static_cast<double>(joined.size() / 2), measured_frames(a) + measured_frames(b),
              2 * TICK_FRAMES);
}

TEST_F(PlayTest, LoopingSongsEndAfterTheirPasses) {
  std::string mod = song(two_pattern_song(true), "loop.uni");
  // Each pass is 192 ticks.
  struct Case {
    std::vector<std::string> options;
    double frames;
  };
  // --repeat counts the passes after the first, so 2 gives three: 3 * 192 * 882 = 508032 frames.
  // With -1 there is no last pass and --max-time alone ends the file, at 10.5 * 44100 = 463050
  // frames.
  const Case cases[] = {
      {{}, 192 * TICK_FRAMES},
      {{"--repeat", "2"}, 3 * 192 * TICK_FRAMES},
      {{"--repeat", "-1", "--max-time", "10.5"}, 10.5 * 44100},
      {{"--max-time", "1.25"}, 1.25 * 44100},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), {"-q", "-o", "loop.wav"});
    args.push_back(mod);
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty()) << "-q prints nothing";
    EXPECT_NEAR(static_cast<double>(read_sound(out("loop.wav")).count()), c.frames, TICK_FRAMES);
  }
  // --max-time cuts at the frame; a time below one frame is one frame, never no limit (with
  // --repeat -1 it would write for ever); a time with no whole part is read as it is.
  const std::pair<const char*, uint64_t> cuts[] = {
      {"1.25", 55125}, {"0.00001", 1}, {".5", 22050}, {"2.", 88200}};
  for (const auto& [time, frames] : cuts) {
    SCOPED_TRACE(time);
    ASSERT_EQ(run({"-q", "-o", "cut.wav", "--max-time", time, mod}).status, 0);
    // Compared exactly: 1.25 s are 55125 frames, and 0.00001 s would be 0.44 of a frame, which is
    // raised to 1.
    EXPECT_EQ(read_sound(out("cut.wav")).count(), frames);
  }
}

TEST_F(PlayTest, OptionsReachTheSound) {
  std::string mod = song(two_pattern_song(false), "a.uni");
  ASSERT_EQ(run({"-q", "-o", "full.wav", mod}).status, 0);
  ASSERT_EQ(run({"-q", "-o", "soft.wav", "--volume", "20", mod}).status, 0);
  ASSERT_EQ(run({"-q", "-o", "silent.wav", "--driver", "2", mod}).status, 0);
  ASSERT_EQ(run({"-q", "-o", "late.wav", "--start-position", "1", mod}).status, 0);
  Sound full = read_sound(out("full.wav"));
  // The full render is compared with half its peak, not with an exact fifth, so the test does not
  // depend on how the volume scales the sound. The next line rules out that the soft one is merely
  // silent.
  EXPECT_LT(peak(read_sound(out("soft.wav"))), peak(full) / 2);
  EXPECT_GT(peak(read_sound(out("soft.wav"))), 0);
  Sound silent = read_sound(out("silent.wav"));
  EXPECT_EQ(peak(silent), 0) << "the silent driver";
  EXPECT_NEAR(static_cast<double>(silent.count()), static_cast<double>(full.count()), TICK_FRAMES);
  EXPECT_NEAR(static_cast<double>(read_sound(out("late.wav")).count()), measured_frames(mod, 1),
              TICK_FRAMES);
  // The machine's variables count, and the options come first.
  Result env = run({"-q", "-o", "env.wav", mod}, {"TAVREL_GUS_PORT=none"});
  EXPECT_EQ(env.status, 0);
  EXPECT_EQ(peak(read_sound(out("env.wav"))), 0) << "no card";
  // A bad value in a variable is treated like a bad option: status 2, and a message that names the
  // variable so that the user knows where to look.
  Result bad = run({"-q", "-o", "x.wav", mod}, {"TAVREL_GUS_RAM=12"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("TAVREL_GUS_RAM"), std::string::npos);
}

TEST_F(PlayTest, PlayingInSilenceIsSaidAndWhatWouldGiveSound) {
  std::string mod = song(two_pattern_song(false), "a.uni");
  // Even -q must not hide this message, since the user would otherwise get a silent file with no
  // hint of the reason.
  for (const char* quiet : {"-v", "-q"}) {
    SCOPED_TRACE(quiet);
    Result none = run({quiet, "-o", "none.wav", mod}, {"TAVREL_GUS_PORT=none"});
    EXPECT_EQ(none.status, 0);
    std::vector<std::string> lines = none.err_lines();
    ASSERT_EQ(lines.size(), 1u) << none.err;
    EXPECT_EQ(lines[0].rfind("tavrel-play: no card is fitted (TAVREL_GUS_PORT=none)", 0), 0u);
    EXPECT_NE(lines[0].find("silent driver"), std::string::npos);
    EXPECT_NE(lines[0].find("unset TAVREL_GUS_PORT"), std::string::npos);
    EXPECT_NE(lines[0].find("--driver 2"), std::string::npos);
  }
  // Asked for, silence is no surprise; and with the card there is nothing to say.
  EXPECT_EQ(run({"-o", "asked.wav", "--driver", "2", mod}, {"TAVREL_GUS_PORT=none"}).err, "");
  EXPECT_EQ(run({"-o", "card.wav", mod}).err, "");
  // --info plays nothing.
  EXPECT_EQ(run({"--info", mod}, {"TAVREL_GUS_PORT=none"}).err, "");
}

// The card's own output for a song, as the host library renders it.
std::vector<int16_t> card_frames(const std::string& path) {
  std::string error;
  auto engine = host::Engine::create({}, error);
  std::vector<int16_t> all;
  // The conditions run in order and stop at the first that fails, so the engine is not touched if
  // it was not made, and the error text belongs to the step that failed.
  if (!engine || !engine->load(path, error) || !engine->start({}, error)) {
    ADD_FAILURE() << error;
    return all;
  }
  std::vector<int16_t> block(2 * 4096);
  // render fills at most 4096 stereo frames and returns how many it gave; 0 ends the loop. The
  // last block can be short, so only its first 2 * n samples are copied.
  while (size_t n = engine->render(block.data(), 4096)) {
    all.insert(all.end(), block.begin(), block.begin() + 2 * n);
  }
  return all;
}

// "Clipped: N of M samples" from -v, as {N, M}.
std::pair<long, long> clipped(const std::string& text) {
  size_t at = text.find("Clipped: ");
  // With no such line both numbers are -1. They also stay -1 if the line does not have the
  // expected form, and the comparisons with real counts then fail.
  if (at == std::string::npos) return {-1, -1};
  long n = -1, m = -1;
  std::sscanf(text.c_str() + at, "Clipped: %ld of %ld samples", &n, &m);
  return {n, m};
}

TEST_F(PlayTest, TheGainStageRaisesTheCardsOutput) {
  // Four channels playing at once, loud enough to clip when raised far.
  SongPlan plan = two_pattern_song(false);
  plan.channels = 4;
  // All four channels strike on the first row of each pattern, so their sounds add up. The number
  // of channels set above has to match the number of tracks given here.
  for (auto& pattern : plan.patterns) pattern = std::vector<Track>(4, Track{hit()});
  std::string mod = song(plan, "loud.uni");
  std::vector<int16_t> card = card_frames(mod);
  ASSERT_FALSE(card.empty());

  struct Case {
    std::vector<std::string> gain;
    // The player adds 7 dB of its own to what --gain says: no option gives 7, -7 cancels it to 0,
    // -10.5 leaves -3.5 and +20 makes 27.
    double db;  // over the card's output
  };
  const Case cases[] = {
      {{}, 7}, {{"--gain", "-7"}, 0}, {{"--gain", "-10.5"}, -3.5}, {{"--gain", "+20"}, 27}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    std::vector<std::string> args = c.gain;
    args.insert(args.end(), {"-v", "-o", "out.wav", mod});
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int16_t> frames = read_sound(out("out.wav")).frames;
    // An ASSERT, because the loop below uses one index for both.
    ASSERT_EQ(frames.size(), card.size());
    // Decibels of amplitude: 7 dB is a factor of about 2.24 and 27 dB one of about 22.4.
    const double factor = std::pow(10.0, c.db / 20);
    long expected_clips = 0;
    int worst = 0;
    for (size_t i = 0; i < card.size(); ++i) {
      double raised = std::round(card[i] * factor);
      // Counted before the value is clamped, as afterwards a clipped sample looks like one that
      // just reached the limit. Left and right count separately, as they do in the player's own
      // line.
      if (raised > 32767 || raised < -32768) ++expected_clips;
      raised = std::clamp(raised, -32768.0, 32767.0);
      worst = std::max(worst, static_cast<int>(std::fabs(raised - frames[i])));
    }
    if (c.db == 0) {
      EXPECT_EQ(frames, card) << "no gain in all: the card's output as it is";
    } else {
      // The player may round a raised sample the other way, so a difference of 1 is accepted.
      EXPECT_LE(worst, 1);
    }
    auto [n, m] = clipped(r.out);
    EXPECT_EQ(m, static_cast<long>(card.size())) << r.out;
    // A sample right at the edge may clip in one calculation and not in the other, hence the
    // margin of 2.
    EXPECT_NEAR(static_cast<double>(n), static_cast<double>(expected_clips), 2) << r.out;
    if (c.db == 27) {
      EXPECT_GT(n, 1000);
    } else {
      EXPECT_EQ(n, 0);
    }
  }
  // Without -v nothing is said of it.
  EXPECT_EQ(run({"-o", "out.wav", mod}).out.find("Clipped"), std::string::npos);
}

// -o null renders the song as a file would have it and writes nothing. Quiet, only the
// tune that plays is measured: the sound stays the same, and --subsong still picks its tune.
TEST_F(PlayTest, NullOutputRendersTheSongAndWritesNothing) {
  std::string mod = song(three_tune_song(), "tunes.uni");
  Result wav = run({"-v", "-o", "all.wav", mod});
  Result none = run({"-v", "-o", "null", mod});
  ASSERT_EQ(wav.status, 0) << wav.err;
  ASSERT_EQ(none.status, 0) << none.err;
  const long samples = static_cast<long>(read_sound(out("all.wav")).frames.size());
  EXPECT_GT(samples, 0);
  // Nothing is on disk to compare, so the number of samples in the player's "Clipped" line stands
  // for the length of the render; it has to equal what the WAV of the same song holds.
  EXPECT_EQ(clipped(none.out).second, samples) << none.out;
  EXPECT_EQ(none.out.find("Wrote"), std::string::npos) << none.out;
  EXPECT_TRUE(none.err.empty()) << none.err;
  ASSERT_EQ(run({"-q", "-o", "quiet.wav", mod}).status, 0);
  EXPECT_EQ(read_sound(out("quiet.wav")).frames, read_sound(out("all.wav")).frames);
  ASSERT_EQ(run({"-q", "-o", "third.wav", "--subsong", "3", mod}).status, 0);
  EXPECT_NEAR(static_cast<double>(read_sound(out("third.wav")).count()), 96 * TICK_FRAMES,
              TICK_FRAMES);
  // Together with the missing "Wrote" line this shows that "null" is not taken as a file name.
  EXPECT_EQ(outputs(), (std::vector<std::string>{"all.wav", "quiet.wav", "third.wav"}));
}

TEST_F(PlayTest, DurationsAreShownToTheNearestSecond) {
  std::string mod = song(two_pattern_song(true), "loop.uni");
  struct Case {
    const char* max_time;
    const char* shown;
  };
  // Half a second goes up: 2.4 shows as 0:02 and 2.5 as 0:03. 61.7 rounds to 62 seconds before it
  // is split into minutes, so it becomes 1:02.
  for (const Case& c : {Case{"2.4", "0:02"}, Case{"2.5", "0:03"}, Case{"8.9", "0:09"},
                        Case{"9", "0:09"}, Case{"61.7", "1:02"}}) {
    SCOPED_TRACE(c.max_time);
    // With endless passes the time limit alone sets the length, so the value shown can be foretold
    // from the option.
    Result r = run({"-o", "x.wav", "--repeat", "-1", "--max-time", c.max_time, mod});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("Wrote x.wav: ") + c.shown + "\n"), std::string::npos)
        << r.out;
  }
}

// --- Errors -------------------------------------------------------------------------------

TEST_F(PlayTest, AMissingFileIsOneLineAndLeavesNoOutput) {
  for (const std::vector<std::string>& quiet : {std::vector<std::string>{}, {"-q"}}) {
    std::vector<std::string> args = quiet;
    args.insert(args.end(), {"-o", "out.wav", out("missing.mod")});
    Result r = run(args);
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so a second line about the output that was not made
    // would fail the test.
    EXPECT_EQ(r.err, "tavrel-play: " + out("missing.mod") +
                         ": Error opening file: No such file or directory\n");
    EXPECT_TRUE(outputs().empty()) << "no empty or partial file";
  }
}

TEST_F(PlayTest, AFileThatCannotBeOpenedSaysWhy) {
  std::string mod = song(two_pattern_song(false), "a.uni");
  fs::create_directories(out("folder.mod"));
  struct Case {
    std::string path;
    const char* reason;
  };
  std::vector<Case> cases = {
      {out("missing.mod"), "No such file or directory"},
      // A folder opens, and reads as nothing a loader knows: it is no unknown format.
      {out("folder.mod"), "Is a directory"},
      {out("a.uni/inside.mod"), "Not a directory"},
  };
  // Root reads whatever the permissions say.
  if (geteuid() != 0) {
    std::string locked = song(two_pattern_song(false), "locked.uni");
    // The module is written first and then loses all its permissions. Its folder stays writable,
    // so TearDown can still delete it.
    fs::permissions(locked, fs::perms::none);
    cases.push_back({locked, "Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (const char* mode : {"--info", "-q"}) {
      Result r = run({mode, "-o", "x.wav", c.path});
      // --info does not go together with -o, so for this mode the result is taken from a run
      // without it.
      if (std::string(mode) == "--info") r = run({mode, c.path});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "tavrel-play: " + c.path + ": Error opening file: " + c.reason + "\n");
    }
  }
  EXPECT_EQ(outputs(), (std::vector<std::string>{"folder.mod"}));
}

TEST_F(PlayTest, TheNextFilePlaysAfterOneThatFails) {
  std::string mod = song(two_pattern_song(false), "a.uni");
  // The option after the file names still holds for the files before it: the expected length is
  // that from position 1. The file that fails adds nothing to the output but makes the status 1.
  Result r = run({"-q", "-o", "out.wav", out("missing.mod"), mod, "--start-position", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err_lines().size(), 1u) << r.err;
  EXPECT_NEAR(static_cast<double>(read_sound(out("out.wav")).count()), measured_frames(mod, 1),
              TICK_FRAMES);

  // A start position past a song's end is that song's error.
  Result past = run({"-o", "past.wav", "--start-position", "5", mod});
  EXPECT_EQ(past.status, 1);
  EXPECT_EQ(past.err,
            "tavrel-play: " + mod + ": start position 5 is past the song's last position (1)\n");
  EXPECT_FALSE(fs::exists(out("past.wav")));
}

// A MOD that ends inside its sample data plays what is there, and the player says so on
// standard error, once for the file, as it plays it and with --info.
TEST_F(PlayTest, ASampleCutShortIsSaidOncePerFile) {
  const std::string whole = out("whole.mod"), cut = out("cut.mod");
  std::vector<uint8_t> bytes = testing_mod::build_mod(testing_mod::small_song());
  std::ofstream(whole, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // 22 of the 32 bytes are left, so the cut falls within the sample data and the headers and
  // patterns are whole.
  bytes.resize(bytes.size() - 10);  // into the last sample, "hat", of 32 bytes
  std::ofstream(cut, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const std::string said = "tavrel-play: " + cut +
                           ": 1 sample cut short by the end of the file; the missing part "
                           "is silent\n";

  // The complete module goes first and must bring no message. A sample cut short is a warning, so
  // the status stays 0 and the song is still rendered.
  Result r = run({"-q", "-o", "out.wav", whole, cut});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, said);
  EXPECT_GT(read_sound(out("out.wav")).count(), 0u);
  // The other order of files, so that the message cannot depend on the cut module being the last.
  Result info = run({"--info", cut, whole});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.err, said);
}

TEST_F(PlayTest, AnOutputThatCannotBeWrittenIsRefused) {
  std::string mod = song(two_pattern_song(false), "a.uni");
  struct Case {
    std::string output;
    const char* message;
  };
  // The first name is refused for its ending and the second because its folder does not exist; the
  // player is not expected to create folders.
  const Case cases[] = {
      {"out.mp3", "must end in .wav or .flac"},
      {out("no-such-folder/out.wav"), "cannot create the file"},
  };
  for (const Case& c : cases) {
    Result r = run({"-o", c.output, mod});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(outputs().empty());
  }
}

// The output goes where a link points, and the link stays; a name as long as a name can be
// is taken (a temporary name made from it would not be).
TEST_F(PlayTest, TheOutputIsWrittenThroughLinksAndUnderTheLongestName) {
  std::string mod = song(two_pattern_song(false), "a.uni");
  fs::create_directory(out("sub"));
  // The target is relative to the folder of the link, and it does not exist yet: the player has to
  // create the file behind a dangling link.
  fs::create_symlink("sub/real.wav", out("link.wav"));
  // 251 letters and the 4 of ".wav" make 255 bytes, the usual limit for a name. A single character
  // more would be too long.
  const std::string long_name = std::string(251, 'x') + ".wav";
  for (const std::string& name : {std::string("link.wav"), long_name}) {
    Result r = run({"-q", "-o", name, mod});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_TRUE(fs::is_symlink(out("link.wav")));
  EXPECT_NEAR(static_cast<double>(read_sound(out("sub/real.wav")).count()), measured_frames(mod),
              TICK_FRAMES);
  EXPECT_EQ(read_sound(out(long_name)).frames, read_sound(out("sub/real.wav")).frames);
  EXPECT_EQ(outputs(), (std::vector<std::string>{"link.wav", "sub", long_name}));
  EXPECT_EQ(fs::directory_iterator(out("sub"))->path().filename(), "real.wav");
}

// A FIFO or a device is written straight, not replaced: a reader at the FIFO gets the render
// as a stream, its WAV header saying the largest length a WAV can (0xFFFFFFD8 bytes of data,
// as nothing can go back to put in the real one), and a device that takes no bytes is one
// line of error.
TEST_F(PlayTest, FifosAndDevicesAreWrittenStraight) {
  std::string mod = song(two_pattern_song(false), "a.uni");
  ASSERT_EQ(run({"-q", "-o", "file.wav", mod}).status, 0);
  ASSERT_EQ(::mkfifo(out("pipe.wav").c_str(), 0644), 0);
  // Opening a FIFO for writing waits until someone opens it for reading, so the reader is started
  // first. It runs in the background because system() would otherwise wait for cat, and cat for
  // the player.
  std::string command = "cat " + quote(out("pipe.wav")) + " > " + quote(out("copy")) + " &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  Result r = run({"-q", "-o", "pipe.wav", mod});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_fifo(out("pipe.wav")));
  std::string file = slurp(out("file.wav"));
  std::string copy;
  // Waits up to 100 times 20 ms, about 2 seconds, and stops as soon as the copy has the size of
  // the ordinary file. The ASSERT below fails if it never gets there.
  for (int i = 0; i < 100 && copy.size() < file.size(); ++i) {
    ::usleep(20000);  // the reader may not have written it all yet
    copy = slurp(out("copy"));
  }
  ASSERT_EQ(copy.size(), file.size());
  // The four bytes at 40 are the length of the data, lowest byte first. The RIFF length adds 36 to
  // it, giving 0xFFFFFFFC; one more stereo frame of 4 bytes would overflow 32 bits.
  EXPECT_EQ(copy.substr(40, 4), std::string("\xD8\xFF\xFF\xFF", 4));
  // Skips the two length fields, at 4 to 7 and 40 to 43, which differ between a stream and a
  // finished file. The rest of the 44-byte header has to be the same.
  EXPECT_EQ(copy.substr(0, 4) + copy.substr(8, 32), file.substr(0, 4) + file.substr(8, 32));
  // Compared as a truth value so that a failure does not print the whole sound.
  EXPECT_TRUE(copy.substr(44) == file.substr(44)) << "the same sound";

  // The links give the devices names with an ending that the player accepts. /dev/null swallows
  // what it is given; /dev/full fails each write as a full disk would.
  fs::create_symlink("/dev/null", out("null.wav"));
  fs::create_symlink("/dev/full", out("full.flac"));
  EXPECT_EQ(run({"-q", "-o", "null.wav", mod}).status, 0);
  Result full = run({"-q", "-o", "full.flac", mod});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("tavrel-play: full.flac: "), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
  EXPECT_EQ(full.err_lines().size(), 1u) << full.err;
  EXPECT_TRUE(fs::is_symlink(out("null.wav")) && fs::is_symlink(out("full.flac")));
  // A player that replaced its output by renaming a finished file over it could, when run as root,
  // turn the device into an ordinary file. This checks that both are still devices.
  EXPECT_TRUE(fs::is_character_file("/dev/null") && fs::is_character_file("/dev/full"));
}

TEST_F(PlayTest, AFullDiskKeepsTheOlderFileAndSaysWhy) {
  std::string mod = song(two_pattern_song(false), "a.uni");
  // A render of this song is 192 * 882 frames of 4 bytes, about 660 KB, so 64 KB run out while it
  // is being written and not when the file is created.
  support::SmallDisk disk(out("disk"), 64 * 1024);
  if (!disk.ready()) GTEST_SKIP() << "neither a tmpfs nor a file size limit can be set";
  const std::string old = "an older render";
  std::ofstream(out("disk/old.wav")) << old;
  Result r = run({"-q", "-o", "disk/old.wav", mod});
  EXPECT_EQ(r.status, 1);
  // The limit can be a small tmpfs or a file size limit, which fail with different errors, so the
  // helper supplies the text to expect.
  EXPECT_EQ(r.err, "tavrel-play: disk/old.wav: writing failed: " + disk.reason() + "\n");
  EXPECT_EQ(slurp(out("disk/old.wav")), old);
  // The older file is the one entry left: no partial render remains next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out("disk")), fs::directory_iterator{}), 1);
}

// A WAV's lengths are 32-bit counts of bytes: 6:45:47 of sound at most. When the passes or
// --max-time say the song runs past that, it is refused before anything is written.
TEST_F(PlayTest, ASongTooLongForAWavIsRefusedBeforeItIsWritten) {
  std::string mod = song(two_pattern_song(false), "a.uni");
  // One pass in seconds, about 3.84. With --repeat 7000 there are 7001 passes, about 26884 s or
  // nearly seven and a half hours.
  const double pass = measured_frames(mod) / 44100;
  struct Case {
    std::vector<std::string> options;
    double seconds;
  };
  // The second case is the first whole second past the limit: 6:45:47 is 24347 s, so 24348 s must
  // be refused.
  const Case cases[] = {
      {{"--repeat", "7000"}, 7001 * pass},
      {{"--repeat", "-1", "--max-time", "24348"}, 24348},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), {"-q", "-o", "long.wav"});
    args.push_back(mod);
    Result r = run(args);
    EXPECT_EQ(r.status, 1);
    const auto whole = static_cast<int>(c.seconds);
    char length[32];
    // This message cuts the length to whole seconds, unlike the rounding to the nearest second in
    // --info. Rounded up, a length could differ from the expected text by one.
    std::snprintf(length, sizeof length, "%d:%02d:%02d", whole / 3600, whole / 60 % 60, whole % 60);
    EXPECT_EQ(r.err, "tavrel-play: long.wav: the file would run to " + std::string(length) +
                         ", past the 6:45:47 it can hold: write FLAC, or cut the song with "
                         "--max-time\n");
    EXPECT_TRUE(outputs().empty());
  }
}

TEST_F(PlayTest, PlayingWithoutSoundRunsInRealTimeAndQuitsOnAKey) {
  // Fed by a pipe instead of a terminal: no status line, and the q ends it at once.
  std::string mod = song(two_pattern_song(false), "a.uni");
  // run() ties the input to /dev/null, so this command is put together by hand with a pipe that
  // delivers one q. Both output streams go into one file, where a status line would show up
  // whichever of them it was written to.
  std::string command = "printf q | env TAVREL_AUDIO=none " + quote(player()) + " " + quote(mod) +
                        " >" + quote((folder_ / "stdout").string()) + " 2>&1";
  int status = std::system(command.c_str());
  // The status of a pipeline is that of its last command, here the player, so 0 means that
  // quitting by key counts as success.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text = slurp(folder_ / "stdout");
  EXPECT_NE(text.find("Playing " + mod), std::string::npos);
  EXPECT_EQ(text.find("pos "), std::string::npos) << "no status line off a terminal";
}

}  // namespace
}  // namespace tavrel::testing
