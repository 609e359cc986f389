#include "hostio/host_console.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tavrel::hostio {

namespace {

volatile sig_atomic_t signal_count = 0;
volatile sig_atomic_t first_signal = 0;
volatile sig_atomic_t continue_count = 0;
// Written before the stop and continue handlers can read them, and only then.
volatile sig_atomic_t terminal_saved = 0;
termios saved_terminal;
termios raw_terminal;
bool handlers_installed = false;

void catch_signal(int number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
}

// Sets the terminal's mode from a signal handler, only while the program has the terminal:
// once the shell has taken it back it has set its own mode. SIGTTOU is held meanwhile, so
// that a shell taking the terminal in between cannot stop the program for the write.
void set_mode_in_handler(const termios& mode) {
  sigset_t hold, before;
  sigemptyset(&hold);
  sigaddset(&hold, SIGTTOU);
  sigprocmask(SIG_BLOCK, &hold, &before);
  if (tcgetpgrp(STDIN_FILENO) == getpgrp()) tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Ctrl-Z: the terminal goes back as the shell expects it, then the stop itself, which
// waits while SIGTSTP is held for this handler and comes as it returns.
void on_stop(int) {
  const int saved_errno = errno;
  if (terminal_saved) set_mode_in_handler(saved_terminal);
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  errno = saved_errno;
}

// Continued (fg): the stop handler again, and the program's own mode.
void on_continue(int) {
  const int saved_errno = errno;
  catch_signal(SIGTSTP, on_stop);
  if (terminal_saved) set_mode_in_handler(raw_terminal);
  continue_count = continue_count + 1;
  errno = saved_errno;
}

void on_signal(int number) {
  if (first_signal == 0) first_signal = number;
  if (++signal_count > 1) {
    // A second request: the program did not wind down in time, so end it at once.
    HostConsole::restore_terminal();
    signal(number, SIG_DFL);
    raise(number);
  }
}

void install_handlers() {
  if (handlers_installed) return;
  handlers_installed = true;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) catch_signal(number, on_signal);
  // A shell without job control starts its children with SIGTSTP ignored; so it stays.
  struct sigaction stop = {};
  if (sigaction(SIGTSTP, nullptr, &stop) == 0 && stop.sa_handler != SIG_IGN) {
    catch_signal(SIGTSTP, on_stop);
  }
  catch_signal(SIGCONT, on_continue);
  std::atexit(&HostConsole::restore_terminal);
}

}  // namespace

HostConsole::HostConsole() {
  install_handlers();
}

HostConsole::~HostConsole() {
  flush();
}

bool HostConsole::signalled() {
  return signal_count > 0;
}

int HostConsole::signal_number() {
  return first_signal;
}

unsigned HostConsole::continued() {
  return static_cast<unsigned>(continue_count);
}

void HostConsole::restore_terminal() {
  if (terminal_saved) {
    // TCSANOW keeps a key that waits in the input for the shell.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    terminal_saved = 0;
  }
}

void HostConsole::enter_raw_mode() {
  raw_tried_ = true;
  if (!isatty(STDIN_FILENO)) return;
  termios mode;
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return;
  saved_terminal = mode;
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  raw_terminal = mode;
  terminal_saved = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

void HostConsole::write(const char* bytes, size_t count) {
  pending_.append(bytes, count);
  if (pending_.find('\n') != std::string::npos) flush();
}

void HostConsole::flush() {
  size_t done = 0;
  while (done < pending_.size()) {
    ssize_t n = ::write(STDOUT_FILENO, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  pending_.clear();
}

bool HostConsole::input_waiting() {
  if (!raw_tried_) enter_raw_mode();
  pollfd fd = {STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) return false;
  // A readable descriptor at its end holds no key.
  int available = 0;
  if (ioctl(STDIN_FILENO, FIONREAD, &available) == 0) return available > 0;
  return false;
}

int HostConsole::read_byte() {
  if (!input_waiting()) return -1;
  unsigned char byte;
  return ::read(STDIN_FILENO, &byte, 1) == 1 ? byte : -1;
}

bool HostConsole::wait_input(long long nanoseconds) {
  if (!raw_tried_) enter_raw_mode();
  if (input_waiting()) return true;
  timespec timeout = {static_cast<time_t>(nanoseconds / 1000000000),
                      static_cast<long>(nanoseconds % 1000000000)};
  pollfd fd = {STDIN_FILENO, POLLIN, 0};
  int ready = ppoll(&fd, 1, &timeout, nullptr);
  if (ready > 0 && input_waiting()) return true;
  // A descriptor at its end stays readable: sleep out the rest without spinning on it.
  if (ready > 0) nanosleep(&timeout, nullptr);
  return false;
}

}  // namespace tavrel::hostio
