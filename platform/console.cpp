/*
 * Passes characters to the current machine's console, and ends the process with a status that
 * machine may change.
 */
#include "platform/console.h"

#include <cstdlib>

#include "machine/machine.h"

namespace tavrel {

void console_write_text(const char* text) {
  if (!text) return;
  auto& console = machine::current().console();
  while (*text) console.put(*text++);
}

void console_write_number(uint32_t number) {
  // Ten digits fit the largest value, 4294967295; 507 is stored as 7, 0, 5 and written from the
  // end back.
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number);
  auto& console = machine::current().console();
  while (n) console.put(digits[--n]);
}

void console_end_line() {
  machine::current().console().put('\n');
}

bool console_key_waiting() {
  return machine::current().key_waiting();
}

void console_exit(int code) {
  int status = code;
  // Without a machine, the caller's code is the exit status unchanged.
  if (machine::has_current()) {
    machine::current().shutdown();
    status = machine::current().exit_status(code);
  }
  std::exit(status);
}

}  // namespace tavrel
