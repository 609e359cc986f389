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
bool terminal_saved = false;
termios saved_terminal;
bool handlers_installed = false;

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
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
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

void HostConsole::restore_terminal() {
  if (terminal_saved) {
    // TCSANOW keeps a key that waits in the input for the shell.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    terminal_saved = false;
  }
}

void HostConsole::enter_raw_mode() {
  raw_tried_ = true;
  if (!isatty(STDIN_FILENO)) return;
  termios mode;
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return;
  saved_terminal = mode;
  terminal_saved = true;
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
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
