// Shutdown on a termination signal, in both players. Each one plays the default module in
// real time without sound, gets SIGINT, SIGTERM or SIGHUP once it has said it plays, and
// must wind down in order: the test player as at a key (its usual lines, exit code 0),
// tavrel-play by ending through that same signal once the song has stopped. Their test
// builds report at the machine's switch-off how the interval timer was left, which must
// be as timer_remove leaves it: channel 0 in mode 2 at 65536, interrupt 8 with the BIOS.
//
// A real terminal through the same signals is tests/reliability/shutdown_terminal_test.sh.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  bool saw_start = false;
};

std::string binary(const char* name) {
  return std::string(TAVREL_BINARY_DIR) + "/bin/" + name;
}

// Runs `argv` with the environment additions, sends `number` (`times` times in a row) once
// standard output shows `started` (empty: 300 ms after the start, for a program that shows
// nothing first), and collects everything until the program has gone.
// SIGPIPE is not sent but earned: the test stops reading standard output, and the program's
// next line there meets a pipe with no reader.
Outcome run_and_signal(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment, const std::string& started,
                       int number, int times = 1) {
  Outcome run;
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return run;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    ::signal(SIGPIPE, SIG_DFL);
    ::unsetenv("ULTRASND");
    for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  int open_pipes = 2;
  const auto begun = std::chrono::steady_clock::now();
  const auto deadline = begun + std::chrono::seconds(20);
  while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
    const bool due =
        started.empty() ? std::chrono::steady_clock::now() - begun >= std::chrono::milliseconds(300)
                        : run.out.find(started) != std::string::npos;
    if (!run.saw_start && due) {
      run.saw_start = true;
      if (number == SIGPIPE) {
        ::close(fds[0].fd);
        fds[0].fd = -1;
        --open_pipes;
      }
      for (int i = 0; i < times && number != SIGPIPE; ++i) ::kill(pid, number);
    }
  }
  if (open_pipes > 0) ::kill(pid, SIGKILL);  // it hung: the test fails below
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  ::waitpid(pid, &run.status, 0);
  return run;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) result.push_back(text.substr(start));
  return result;
}

const char TIMER_RESTORED[] = "shutdown: PIT channel 0 mode 2 count 65536, interrupt 8 BIOS";

struct Signal {
  int number;
  const char* name;
};
const Signal SIGNALS[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// The test player reads testmod.uni from where it runs: a folder of its own.
class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrel-shutdown-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    std::string copy =
        "cp '" + std::string(TAVREL_BINARY_DIR) + "/bin/testmod.uni' '" + folder_ + "/'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }
  std::string folder_;
};

TEST_F(Shutdown, TestPlayerWindsDownAsAtAKeyAndRestoresTheTimer) {
  for (const Signal& s : SIGNALS) {
    SCOPED_TRACE(s.name);
    // The player finds testmod.uni in its working folder; run it through cd.
    Outcome run = run_and_signal(
        {"/bin/sh", "-c", "cd '" + folder_ + "' && exec '" + binary("tavrel-probe") + "'"},
        {"ULTRASND=220,1,1,5,5", "TAVREL_AUDIO=none", "TAVREL_SPEED=realtime"},
        "Playing module.. press any key to quit", s.number);
    ASSERT_TRUE(run.saw_start) << run.out << run.err;
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    std::vector<std::string> out = lines(run.out);
    ASSERT_EQ(out.size(), 4u) << run.out;
    EXPECT_EQ(out[0], "Songname: Lanterns at Low Tide");
    EXPECT_EQ(out[1], "Modtype : Tavrel composer");
    EXPECT_EQ(out[2], "Using 8 channels");
    EXPECT_EQ(out[3], "Playing module.. press any key to quit");
    EXPECT_EQ(run.err, std::string(TIMER_RESTORED) + "\n");
  }
}

TEST_F(Shutdown, TavrelPlayStopsTheSongThenEndsByTheSignal) {
  const std::string module = folder_ + "/testmod.uni";
  for (const Signal& s : SIGNALS) {
    SCOPED_TRACE(s.name);
    Outcome run =
        run_and_signal({binary("tavrel-play-probe"), module},
                       {"TAVREL_AUDIO=none", "TAVREL_SPEED=realtime"}, "Playing ", s.number);
    ASSERT_TRUE(run.saw_start) << run.out << run.err;
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "exit status " << WEXITSTATUS(run.status);
    EXPECT_EQ(WTERMSIG(run.status), s.number);
    std::vector<std::string> out = lines(run.out);
    ASSERT_EQ(out.size(), 1u) << run.out;
    EXPECT_EQ(out[0].rfind("Playing " + module + ": \"Lanterns at Low Tide\"", 0), 0u) << out[0];
    // Nothing but the probe's line: no complaint, and the timer as timer_remove left it.
    EXPECT_EQ(run.err, std::string(TIMER_RESTORED) + "\n");
  }
}

// Describing many files, it stops at the signal rather than going through them all.
TEST_F(Shutdown, TavrelPlayInfoStopsAtTheSignal) {
  std::vector<std::string> argv = {binary("tavrel-play-probe"), "--info"};
  for (int i = 0; i < 2000; ++i) argv.push_back(folder_ + "/testmod.uni");
  Outcome run = run_and_signal(argv, {}, "Length", SIGTERM);
  ASSERT_TRUE(run.saw_start) << run.out << run.err;
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "exit status " << WEXITSTATUS(run.status);
  EXPECT_EQ(WTERMSIG(run.status), SIGTERM);
  EXPECT_EQ(run.err, "");
}

// Rendering to a file, no signal leaves a part of it behind, nor a temporary under a name of
// its own, whether the program winds down (SIGTERM) or dies where it stands (the others,
// which it does not catch, and a second SIGINT, which ends it at once); an older file at the
// path stays as it was.
TEST_F(Shutdown, TavrelPlayKeepsNoPartOfAFileItWasWriting) {
  const std::string module = folder_ + "/testmod.uni";
  const std::string wav = folder_ + "/out.wav";
  struct Case {
    Signal signal;
    int times;
  };
  const Case cases[] = {
      {{SIGTERM, "SIGTERM"}, 1}, {{SIGINT, "SIGINT twice"}, 2}, {{SIGUSR1, "SIGUSR1"}, 1},
      {{SIGALRM, "SIGALRM"}, 1}, {{SIGKILL, "SIGKILL"}, 1},     {{SIGPIPE, "SIGPIPE"}, 1},
  };
  const std::string older = "an older render";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal.name);
    ASSERT_EQ(std::system(("printf '" + older + "' > '" + wav + "'").c_str()), 0);
    // SIGPIPE comes with the second song's line: the first takes a second or two to render.
    std::vector<std::string> argv = {binary("tavrel-play-probe"),
                                     "--repeat",
                                     "-1",
                                     "--max-time",
                                     c.signal.number == SIGPIPE ? "3000" : "20000",
                                     "-o",
                                     wav,
                                     module,
                                     module};
    Outcome run = run_and_signal(argv, {}, "Playing ", c.signal.number, c.times);
    ASSERT_TRUE(run.saw_start) << run.out << run.err;
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "exit status " << WEXITSTATUS(run.status);
    EXPECT_EQ(WTERMSIG(run.status), c.signal.number);
    std::string left;
    if (DIR* dir = ::opendir(folder_.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "testmod.uni" && name != "out.wav") {
          left += name + " ";
          ::unlink((folder_ + "/" + name).c_str());  // the next case starts clean
        }
      }
      ::closedir(dir);
    }
    EXPECT_EQ(left, "");
    FILE* kept = std::fopen(wav.c_str(), "rb");
    ASSERT_NE(kept, nullptr);
    char text[64] = {};
    size_t size = std::fread(text, 1, sizeof text, kept);
    std::fclose(kept);
    EXPECT_EQ(std::string(text, size), older);
    if (c.signal.number == SIGTERM) {
      EXPECT_EQ(run.err, std::string(TIMER_RESTORED) + "\n");
    }
  }
}

// A FIFO with no reader keeps the program waiting in its open; a signal ends the wait and
// the program, as it ends it anywhere else.
TEST_F(Shutdown, TavrelPlayWaitingForAFifosReaderEndsByTheSignal) {
  const std::string fifo = folder_ + "/out.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  Outcome run = run_and_signal({binary("tavrel-play-probe"), "-o", fifo, folder_ + "/testmod.uni"},
                               {}, "", SIGINT);
  ASSERT_TRUE(WIFSIGNALED(run.status))
      << "exit status " << WEXITSTATUS(run.status) << ": " << run.err;
  EXPECT_EQ(WTERMSIG(run.status), SIGINT);
  EXPECT_EQ(run.err, "");
}

}  // namespace
