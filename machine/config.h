// The machine's setup: where the card's output goes, how time is paced, which devices are
// fitted. Read from the process environment (TAVREL_*) or set by a host tool's options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::machine {

enum class Speed { realtime, max };

struct Config {
  // "device", "none", or a file path ending ".wav" or ".flac".
  std::string audio = "none";
  Speed speed = Speed::max;
  // Emulated seconds after which a key press arrives; negative for none.
  double quit_after_seconds = -1;
  bool gus_fitted = true;
  uint16_t gus_port = 0x220;
  uint32_t gus_ram_kb = 1024;
  uint32_t memory_kb = 640;
  // NAME=value entries of the DOS environment block.
  std::vector<std::string> environment;
};

// The configuration a program gets from its process environment, with the defaults of an
// unattended run replaced by those of a person's: audio to the device, real time. On a bad
// value `error` holds one line (without a line end) and the result is false.
bool config_from_environment(Config& config, std::string& error);

// The process environment as NAME=value entries.
std::vector<std::string> process_environment();

}  // namespace tavrel::machine
