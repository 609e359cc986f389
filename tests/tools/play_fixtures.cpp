// Writes the modules that tavrel-play's terminal test plays into a folder:
//   long.uni   four positions of 64 rows at speed 6, a note on each of four channels every
//              16 rows: position p begins 2 + 384 p ticks in (0:07, 0:15, 0:23)
//   tunes.uni  three tunes in one song (tests/support/song_file.h)
//
//   play_fixtures FOLDER
#include <cstdio>
#include <string>

#include "tests/support/song_file.h"

namespace tavrel::testing {
namespace {

SongPlan long_song() {
  SongPlan plan;
  plan.channels = 4;
  plan.rows = 64;
  plan.name = "Long song";
  Track track(64);
  for (size_t row = 0; row < 64; row += 16) track[row] = hit();
  plan.patterns = std::vector<std::vector<Track>>(4, std::vector<Track>(4, track));
  return plan;
}

}  // namespace
}  // namespace tavrel::testing

int main(int argc, char** argv) {
  using namespace tavrel::testing;
  if (argc != 2) {
    std::fprintf(stderr, "usage: play_fixtures FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  if (!write_song(long_song(), folder + "/long.uni") ||
      !write_song(three_tune_song(), folder + "/tunes.uni")) {
    std::fprintf(stderr, "play_fixtures: cannot write the modules into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
