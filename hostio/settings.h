// The machine's settings as a program on this host gets them: the machine's setup and where
// the card's output goes, read from the process environment (TAVREL_*) or set by a host
// tool's options.
#pragma once

#include <string>
#include <vector>

#include "machine/config.h"

namespace tavrel::hostio {

struct Settings {
  machine::Config machine;
  // "device", "none", or a file path ending ".wav" or ".flac".
  std::string audio = "none";
};

// The settings a program gets from its process environment, with the defaults of an
// unattended run replaced by those of a person's: audio to the device, real time. On a bad
// value `error` holds one line (without a line end) and the result is false.
bool settings_from_environment(Settings& settings, std::string& error);

// The process environment as NAME=value entries.
std::vector<std::string> process_environment();

}  // namespace tavrel::hostio
