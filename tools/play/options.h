// tavrel-play's command line: the options, their values and their ranges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::play {

struct Options {
  std::vector<std::string> files;
  std::string output;    // -o: a .wav or .flac file; empty to play
  int32_t repeat = 0;    // passes after the first; -1 for ever
  double max_time = -1;  // seconds per song; below 0 for no limit
  int16_t start_position = 0;
  bool start_position_given = false;
  int32_t subsong = 0;   // 1 for the first; 0 when not asked for
  uint8_t volume = 100;  // percent, the player's master volume
  double gain = 0;       // dB from the default level
  bool tempo_effects = true;
  bool panning_effects = true;
  int16_t driver = 0;       // 0 find, 1 GUS, 2 no sound
  uint32_t gus_ram_kb = 0;  // 0: as the environment says (TAVREL_GUS_RAM), else 1024
  bool info = false;
  bool help = false;
  bool version = false;
  int verbosity = 1;  // 0 with -q, 2 with -v
};

// Reads the arguments after the program name. False with `error` set to one line naming
// the option or value at fault.
bool parse_options(const std::vector<std::string>& arguments, Options& options, std::string& error);

// The --help text.
const char* usage_text();
// The keys while playing, as shown by h or ?.
const char* keys_text();

}  // namespace tavrel::play
