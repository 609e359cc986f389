// The console of the run-time, as the test player needs it.
#pragma once

#include <cstdint>

namespace tavrel {

// A nil text writes nothing.
void console_write_text(const char* text);
// Decimal, without leading blanks or zeros.
void console_write_number(uint32_t number);
void console_end_line();
// True when a key is waiting; the key is not taken out of the buffer.
bool console_key_waiting();
[[noreturn]] void console_exit(int code);

}  // namespace tavrel
