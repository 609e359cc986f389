/*
 * Turns the process environment into Settings. Defaults for audio and speed and a copy of the
 * environment are stored first; then each TAVREL_* variable that is set is checked and overrides
 * its field, with the GUS and memory numbers going through parse_unsigned. The first bad value
 * ends the work with an error line, and fields stored before it stay changed.
 */
#include "hostio/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hostio/audio_sink.h"

extern char** environ;

namespace tavrel::hostio {

namespace {

bool parse_unsigned(const char* text, int base, unsigned long max, unsigned long& value) {
  if (!*text) return false;
  // strtoul sets errno on overflow but never clears it, so an old error would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  value = std::strtoul(text, &end, base);
  // The whole text must be consumed: "512k" stops at 'k' and fails. In base 16 an "0x" prefix is
  // accepted, so "220" and "0x220" both give 0x220.
  return errno == 0 && *end == '\0' && text[0] != '-' && text[0] != '+' && value <= max;
}

}  // namespace

std::vector<std::string> process_environment() {
  std::vector<std::string> entries;
  // The list ends at a null entry, and environ itself may be null, as after clearenv().
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

bool settings_from_environment(Settings& settings, std::string& error) {
  machine::Config& config = settings.machine;
  settings.audio = "device";
  config.speed = machine::Speed::realtime;
  config.environment = process_environment();

  if (const char* audio = std::getenv("TAVREL_AUDIO")) {
    std::string value = audio;
    if (!known_audio_target(value)) {
      error = "TAVREL_AUDIO must be device, none, or a file path ending .wav or .flac: " + value;
      return false;
    }
    settings.audio = value;
  }
  if (const char* speed = std::getenv("TAVREL_SPEED")) {
    if (std::strcmp(speed, "realtime") == 0) {
      config.speed = machine::Speed::realtime;
    } else if (std::strcmp(speed, "max") == 0) {
      config.speed = machine::Speed::max;
    } else {
      error = std::string("TAVREL_SPEED must be realtime or max: ") + speed;
      return false;
    }
  }
  if (const char* quit = std::getenv("TAVREL_QUIT_AFTER")) {
    char* end = nullptr;
    errno = 0;
    double seconds = std::strtod(quit, &end);
    // Empty text leaves *end at the terminator, so it needs its own test. "nan" parses without an
    // error and passes both range comparisons; only isfinite stops it.
    if (!*quit || *end || errno || !std::isfinite(seconds) || seconds < 0 || seconds > 1e9) {
      error = std::string("TAVREL_QUIT_AFTER must be a number of seconds: ") + quit;
      return false;
    }
    config.quit_after_seconds = seconds;
  }
  if (const char* port = std::getenv("TAVREL_GUS_PORT")) {
    unsigned long value = 0;
    if (std::strcmp(port, "none") == 0) {
      // The port keeps its earlier value here; only the fitted flag changes.
      config.gus_fitted = false;
    } else if (parse_unsigned(port, 16, 0xFFF0, value)) {
      config.gus_fitted = true;
      config.gus_port = static_cast<uint16_t>(value);
    } else {
      error = std::string("TAVREL_GUS_PORT must be a port in hex or none: ") + port;
      return false;
    }
  }
  if (const char* ram = std::getenv("TAVREL_GUS_RAM")) {
    unsigned long value = 0;
    if (!parse_unsigned(ram, 10, 1024, value) ||
        (value != 256 && value != 512 && value != 768 && value != 1024)) {
      error = std::string("TAVREL_GUS_RAM must be 256, 512, 768 or 1024: ") + ram;
      return false;
    }
    config.gus_ram_kb = static_cast<uint32_t>(value);
  }
  if (const char* memory = std::getenv("TAVREL_MEMORY")) {
    unsigned long value = 0;
    if (!parse_unsigned(memory, 10, 4u * 1024 * 1024, value) || value < 64) {
      error = std::string("TAVREL_MEMORY must be a size in KB from 64 to 4194304: ") + memory;
      return false;
    }
    config.memory_kb = static_cast<uint32_t>(value);
  }
  return true;
}

}  // namespace tavrel::hostio
