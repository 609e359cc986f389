// Loading a file and choosing what of the song plays: a subsong, or a start position.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/tavrel_host.h"
#include "tools/play/options.h"

namespace tavrel::play {

// Loads a module; a file that cannot be opened is reported with the reason, and a folder
// as a file that cannot be opened (the library would read it as an unknown format).
bool load_module(host::Engine& engine, const std::string& path, std::string& error);

// What plays of a loaded song: the subsong asked for, or the song from a start position.
struct Choice {
  std::vector<host::Subsong> subsongs;
  size_t subsong = 0;  // index into `subsongs`: the one that holds the start
  int16_t start_position = 0;
  host::SongLength length;
};

// `shown`: something shows the song's tunes (the messages, the status line, the keys that
// go from tune to tune); when nothing does, only the tune that plays is measured.
bool choose(const Options& options, host::Engine& engine, Choice& choice, std::string& error,
            bool shown = true);

}  // namespace tavrel::play
