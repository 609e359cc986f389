// The status line while a song plays: fields that give way on a narrow terminal, the least
// useful first, so that the time and the paused marker stay to the last.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavrel::play {

// The fields, in the order the line shows them; an empty one is left out.
struct StatusFields {
  std::string name;     // the song's name; shortened before it goes
  std::string subsong;  // "sub 2/4"
  std::string position;
  std::string pattern;              // pattern and row
  std::string pace;                 // speed and tempo
  std::string time;                 // elapsed and total, with the paused marker
  std::string volume;               // volume and loop
  std::vector<std::string> meters;  // one glyph per channel, one column each
};

// The line in at most `columns` columns. Fields give way in this order: speed and tempo,
// pattern and row, the name (shortened first), the meters, the subsong, the volume, the
// position; the time is cut only when nothing else is left.
std::string fit_status(const StatusFields& fields, size_t columns);

}  // namespace tavrel::play
