#include "tools/play/status_line.h"

#include <algorithm>

namespace tavrel::play {

namespace {

// A name shortened below this many columns says too little to keep.
constexpr size_t SHORTEST_NAME = 8;
constexpr const char* SEPARATOR = " | ";

struct Layout {
  const StatusFields& fields;
  std::string name;
  bool subsong, pattern, pace, volume, position, meters;

  explicit Layout(const StatusFields& f)
      : fields(f),
        name(f.name),
        subsong(!f.subsong.empty()),
        pattern(!f.pattern.empty()),
        pace(!f.pace.empty()),
        volume(!f.volume.empty()),
        position(!f.position.empty()),
        meters(!f.meters.empty()) {}

  // The line and its width in columns (the meters' glyphs may take several bytes each).
  std::string text(size_t& width) const {
    std::vector<std::string> parts;
    if (!name.empty()) parts.push_back(name);
    if (subsong) parts.push_back(fields.subsong);
    std::string where;
    if (position) where = fields.position;
    if (pattern) where += (where.empty() ? "" : " ") + fields.pattern;
    if (!where.empty()) parts.push_back(where);
    if (pace) parts.push_back(fields.pace);
    parts.push_back(fields.time);
    if (volume) parts.push_back(fields.volume);
    std::string line;
    for (const std::string& part : parts) line += (line.empty() ? "" : SEPARATOR) + part;
    width = line.size();
    if (meters) {
      line += " [";
      for (const std::string& glyph : fields.meters) line += glyph;
      line += "]";
      width += 3 + fields.meters.size();
    }
    return line;
  }

  size_t width() const {
    size_t w = 0;
    text(w);
    return w;
  }
};

}  // namespace

std::string fit_status(const StatusFields& fields, size_t columns) {
  Layout layout(fields);
  if (layout.width() > columns) layout.pace = false;
  if (layout.width() > columns) layout.pattern = false;
  if (layout.width() > columns && !layout.name.empty()) {
    size_t over = layout.width() - columns;
    size_t keep = layout.name.size() > over ? layout.name.size() - over : 0;
    if (keep >= SHORTEST_NAME) {
      layout.name.resize(keep);
    } else {
      layout.name.clear();
    }
  }
  if (layout.width() > columns) layout.meters = false;
  if (layout.width() > columns) layout.subsong = false;
  if (layout.width() > columns) layout.volume = false;
  if (layout.width() > columns) layout.position = false;
  size_t width = 0;
  std::string line = layout.text(width);
  // Only the time is left, and still too wide: plain text by now, cut at the edge.
  if (width > columns) line.resize(columns);
  return line;
}

}  // namespace tavrel::play
