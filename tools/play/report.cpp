/*
 * Formats messages for standard error, apart from what the session prints on standard output; a
 * count of zero cut-short samples produces no message.
 */
#include "tools/play/report.h"

#include <cstdio>

namespace tavrel::play {

void report(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", PROGRAM, line.c_str());
}

void report_cut_short(const std::string& path, const host::Engine& engine) {
  const uint16_t samples = engine.samples_cut_short();
  if (samples == 0) return;
  report(path + ": " + std::to_string(samples) + (samples == 1 ? " sample" : " samples") +
         " cut short by the end of the file; the missing part is silent");
}

}  // namespace tavrel::play
