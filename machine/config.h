// The machine's setup: how time is paced, which devices are fitted, the memory and the DOS
// environment. The host fills it: from the process environment (hostio's settings) or from
// a host tool's options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::machine {

enum class Speed { realtime, max };

struct Config {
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

}  // namespace tavrel::machine
