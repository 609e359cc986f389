// The host side of the console: standard output written as it comes (never a line held
// back), and standard input as the keyboard. On a terminal the input is non-canonical while
// the program runs and is restored at every exit; a key waits in the buffer until read.
#pragma once

#include <cstddef>
#include <string>

namespace tavrel::machine {

class HostConsole {
 public:
  HostConsole();
  ~HostConsole();
  void write(const char* bytes, size_t count);
  void put(char c) { write(&c, 1); }
  void flush();
  // A byte waits on standard input (not taken out).
  bool input_waiting();
  // Takes one byte of input, or -1.
  int read_byte();
  // Waits at most `nanoseconds` for input; true when input arrived.
  bool wait_input(long long nanoseconds);
  // A termination signal (SIGINT, SIGTERM, SIGHUP) arrived since start.
  static bool signalled();
  // The first such signal's number, 0 while none has come: a program that winds down on it
  // can end by it afterwards, as its parent expects.
  static int signal_number();
  // Puts the terminal back as it was found; safe to call more than once.
  static void restore_terminal();

 private:
  void enter_raw_mode();
  std::string pending_;
  bool raw_tried_ = false;
};

}  // namespace tavrel::machine
