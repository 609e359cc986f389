// What --info prints about a module, and the time and text formats the player shows.
#pragma once

#include <cstdint>
#include <string>

#include "host/tavrel_host.h"
#include "loader/module.h"

namespace tavrel::play {

// M:SS, or H:MM:SS from an hour on; seconds are cut, not rounded.
std::string format_time(double seconds);
// "M:SS", or "looping, one pass M:SS".
std::string format_length(const host::SongLength& length);
// A module's text made safe for a terminal: control and non-ASCII bytes become '.'. A nil
// text is empty.
std::string printable(const char* text);

// Aligned "Key....: value" lines, each ending in a newline.
std::string describe_module(const std::string& path, uint64_t file_size, const Module& module,
                            const host::SongLength& length);

}  // namespace tavrel::play
