// The program's name and its messages on the standard error.
#pragma once
#include <string>

#include "host/tavrel_host.h"

namespace tavrel::play {

constexpr const char* PROGRAM = "tavrel-play";

// "tavrel-play: LINE" on the standard error.
void report(const std::string& line);

// A file that ends inside its sample data still plays; this says what is missing.
void report_cut_short(const std::string& path, const host::Engine& engine);

}  // namespace tavrel::play
