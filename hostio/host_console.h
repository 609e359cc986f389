// The machine's console on the host: standard output written as it comes (never a line held
// back), and standard input as the keyboard. On a terminal the input is non-canonical while
// the program runs and is restored at every exit, and around a stop (Ctrl-Z): the shell
// gets the terminal as it was, and after `fg` the program has its own mode back. A key
// waits in the buffer until read. The first one made catches the termination signals,
// which the key test then answers.
#pragma once

#include <cstddef>
#include <string>

#include "machine/console.h"

namespace tavrel::hostio {

class HostConsole : public machine::Console {
 public:
  HostConsole();
  ~HostConsole() override;
  void write(const char* bytes, size_t count) override;
  void flush() override;
  // A byte waits on standard input (not taken out).
  bool input_waiting() override;
  // Takes one byte of input, or -1.
  int read_byte() override;
  // Waits at most `nanoseconds` for input; true when input arrived.
  bool wait_input(long long nanoseconds) override;
  bool interrupted() const override { return signalled(); }
  // A termination signal (SIGINT, SIGTERM, SIGHUP) arrived since start.
  static bool signalled();
  // The first such signal's number, 0 while none has come: a program that winds down on it
  // can end by it afterwards, as its parent expects.
  static int signal_number();
  // How many times the program has been continued after a stop: a program that keeps
  // time by the host's clock takes up again where it stopped instead of catching up.
  static unsigned continued();
  // Puts the terminal back as it was found; safe to call more than once.
  static void restore_terminal();

 private:
  void enter_raw_mode();
  std::string pending_;
  bool raw_tried_ = false;
};

}  // namespace tavrel::hostio
