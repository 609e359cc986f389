// The console as the machine sees it: where the program's text goes and where its keys come
// from. The host gives the machine its own (hostio's terminal); a machine given none has the
// plain one below, for a machine that only runs code: its text goes nowhere, no key ever
// waits, and a wait for one only sleeps.
#pragma once

#include <cstddef>

namespace tavrel::machine {

class Console {
 public:
  virtual ~Console() = default;
  virtual void write(const char* bytes, size_t count) {}
  void put(char c) { write(&c, 1); }
  // Everything written so far goes out now.
  virtual void flush() {}
  // A key waits (not taken out).
  virtual bool input_waiting() { return false; }
  // Takes one key's byte, or -1.
  virtual int read_byte() { return -1; }
  // Waits at most `nanoseconds` for a key; true when one came.
  virtual bool wait_input(long long nanoseconds);
  // The person asked the program to end (a termination signal): the key test says yes.
  virtual bool interrupted() const { return false; }
};

}  // namespace tavrel::machine
