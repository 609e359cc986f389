#include "tools/play/choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel::play {
namespace {

// The library's text for a module file that cannot be opened.
constexpr const char* OPEN_ERROR = "Error opening file";

}  // namespace

bool load_module(host::Engine& engine, const std::string& path, std::string& error) {
  if (engine.load(path, error)) return true;
  // A folder opens, and reads as nothing a loader knows: it is named for what it is. Asked
  // once the load has failed, so that a song that loads costs no second walk of its path.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = std::string(OPEN_ERROR) + ": " + std::strerror(EISDIR);
    return false;
  }
  if (error == OPEN_ERROR) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      error += std::string(": ") + std::strerror(errno);
    } else {
      close(fd);
    }
  }
  return false;
}

bool choose(const Options& options, host::Engine& engine, Choice& choice, std::string& error,
            bool shown) {
  const Module& module = *engine.module();
  if (options.start_position_given && options.start_position >= module.num_positions) {
    error = "start position " + std::to_string(options.start_position) +
            " is past the song's last position (" +
            std::to_string(module.num_positions == 0 ? 0 : module.num_positions - 1) + ")";
    return false;
  }
  if (!shown && options.subsong == 0 && !options.start_position_given) {
    // The first tune starts at position 0.
    choice.subsongs.assign(1, host::Subsong{0, engine.measure(0, options.tempo_effects)});
    choice.subsong = 0;
    choice.start_position = 0;
    choice.length = choice.subsongs[0].length;
    return true;
  }
  choice.subsongs = engine.subsongs(options.tempo_effects);
  if (options.subsong > 0) {
    if (static_cast<size_t>(options.subsong) > choice.subsongs.size()) {
      size_t count = choice.subsongs.size();
      error = "subsong " + std::to_string(options.subsong) + " is not one of the song's " +
              std::to_string(count) + (count == 1 ? " (it has one)" : "");
      return false;
    }
    choice.subsong = static_cast<size_t>(options.subsong - 1);
  } else if (options.start_position_given) {
    // The tune the start belongs to: the one starting there, else the first that plays it.
    size_t holder = choice.subsongs.size();
    for (size_t i = 0; i < choice.subsongs.size() && holder == choice.subsongs.size(); ++i) {
      if (choice.subsongs[i].start_position == options.start_position) holder = i;
    }
    for (size_t i = 0; i < choice.subsongs.size() && holder == choice.subsongs.size(); ++i) {
      if (choice.subsongs[i].length.played(options.start_position)) holder = i;
    }
    choice.subsong = holder < choice.subsongs.size() ? holder : 0;
    choice.start_position = options.start_position;
    choice.length = engine.measure(options.start_position, options.tempo_effects);
    return true;
  }
  choice.start_position = choice.subsongs[choice.subsong].start_position;
  choice.length = choice.subsongs[choice.subsong].length;
  return true;
}

}  // namespace tavrel::play
