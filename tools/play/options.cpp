/*
 * Turns the command line into an Options in one pass from left to right, and holds the --help and
 * key texts. Parser::run sends each argument to the file list, to long_option or to short_options,
 * which check a value with the parse functions above Parser and store it. The cursor `next` is
 * shared, so an option can consume the argument after it. Rules between options are checked once
 * the arguments are used up, so their order does not matter. The first fault ends the pass with
 * `error` set, and `options` may then be partly filled.
 */
#include "tools/play/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "tools/play/gain.h"

namespace tavrel::play {

namespace {

// A whole number in [low, high], written in decimal with nothing around it.
bool parse_integer(const std::string& text, long low, long high, long& value) {
  if (text.empty()) return false;
  // Only a minus sign is skipped: "-1" passes, while "+1" fails at the digit check and a lone "-"
  // at the length check.
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  // At most nine digits reach strtol, so it cannot overflow even a 32-bit long. Leading zeros
  // count too: "0000000001" is refused although it is 1.
  if (text.size() - i > 9) return false;  // far out of every range here
  // `value` is written before the range check, so callers may use it only when the result is true.
  value = std::strtol(text.c_str(), nullptr, 10);
  return value >= low && value <= high;
}

// "5", ".5" and "5." pass; "", ".", "1.2.3", "-1" and "0" fail. A sign is refused and the value
// must be above 0, because a negative Options::max_time means no limit.
bool parse_seconds(const std::string& text, double& value) {
  // Decimal only: digits with at most one point among them. strtod would also take hex
  // ("0x10" is 16), exponents, "inf" and "nan".
  size_t digits = 0;
  size_t points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return false;
    }
  }
  if (digits == 0 || points > 1) return false;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would get a good number refused.
  errno = 0;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // A week of sound is more than anyone renders; the limit keeps frame counts small.
  return errno == 0 && *end == '\0' && std::isfinite(value) && value > 0 && value <= 604800;
}

// A number of decibels: an optional sign, digits, an optional fraction.
bool parse_decibels(const std::string& text, double& value) {
  // Steps past one leading sign. An empty text gives 0, skips the loop and is refused below for
  // having no digits, as "+", "-" and "." are.
  size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  bool digits = false, point = false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] >= '0' && text[j] <= '9') {
      digits = true;
    } else if (text[j] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digits) return false;
  value = std::strtod(text.c_str(), nullptr);
  return value >= GAIN_MIN_DB && value <= GAIN_MAX_DB;
}

// Holds references to the caller's objects, so it must not outlive them. `next` is the index of
// the first argument not yet read. Methods that can fail set `error` and return false, and the
// callers pass that false straight up to run().
struct Parser {
  const std::vector<std::string>& args;
  Options& options;
  std::string& error;
  size_t next = 0;

  // The value of `name`: the text after '=' when there is one, else the next argument.
  bool value_of(const std::string& name, const std::string* attached, std::string& value) {
    // An attached value counts even when empty: "--output=" yields "" and does not take the next
    // argument.
    if (attached) {
      value = *attached;
      return true;
    }
    if (next >= args.size()) {
      error = "option '" + name + "' needs a value";
      return false;
    }
    // The next argument is taken whatever it looks like, dash or not; that is how "--gain -6" and
    // "--repeat -1" get their negative values.
    value = args[next++];
    return true;
  }

  // The result is always false, so a caller can set the message and fail in one return statement.
  bool bad_value(const std::string& name, const std::string& value, const char* wanted) {
    error = "option '" + name + "': '" + value + "' is not " + wanted;
    return false;
  }

  bool integer_option(const std::string& name, const std::string* attached, long low, long high,
                      const char* wanted, long& result) {
    std::string value;
    if (!value_of(name, attached, value)) return false;
    if (!parse_integer(value, low, high, result)) return bad_value(name, value, wanted);
    return true;
  }

  bool long_option(const std::string& arg) {
    // The split is at the first '=', so "--output=a=b.wav" has the name "--output" and the value
    // "a=b.wav". Without one, substr(0, npos) gives the whole argument as the name.
    size_t equals = arg.find('=');
    std::string name = arg.substr(0, equals);
    std::string attached_text = equals == std::string::npos ? "" : arg.substr(equals + 1);
    // Null means no '=' was written, which differs from an empty value after it. The pointer
    // refers to the local string above, so it is good only during this call.
    const std::string* attached = equals == std::string::npos ? nullptr : &attached_text;
    auto flag = [&](bool& target, bool value) {
      if (attached) {
        error = "option '" + name + "' takes no value";
        return false;
      }
      target = value;
      return true;
    };
    long n = 0;
    if (name == "--help") return flag(options.help, true);
    if (name == "--version") return flag(options.version, true);
    if (name == "--info") return flag(options.info, true);
    if (name == "--no-tempo-effects") return flag(options.tempo_effects, false);
    if (name == "--no-panning-effects") return flag(options.panning_effects, false);
    if (name == "--quiet" || name == "--verbose") {
      // `set` is a throwaway: flag() is called here just to refuse a value, as in "--quiet=1",
      // before verbosity() records the level.
      bool set = false;
      if (!flag(set, true)) return false;
      return verbosity(name == "--quiet" ? 0 : 2, name);
    }
    if (name == "--output") {
      std::string value;
      if (!value_of(name, attached, value)) return false;
      return output(name, value);
    }
    if (name == "--repeat") {
      if (!integer_option(name, attached, -1, 1000000, "a count from -1 (for ever) to 1000000",
                          n)) {
        return false;
      }
      // The range check above makes this cast exact; the narrower casts below rest on their own
      // ranges in the same way.
      options.repeat = static_cast<int32_t>(n);
      return true;
    }
    if (name == "--max-time") {
      std::string value;
      if (!value_of(name, attached, value)) return false;
      if (!parse_seconds(value, options.max_time)) {
        return bad_value(name, value, "a number of seconds above 0 and at most 604800");
      }
      return true;
    }
    if (name == "--start-position") {
      if (!integer_option(name, attached, 0, 255, "a position from 0 to 255", n)) return false;
      options.start_position = static_cast<int16_t>(n);
      // Recorded apart from the number because 0 is also the default: an explicit
      // "--start-position 0" still conflicts with --subsong in run().
      options.start_position_given = true;
      return true;
    }
    if (name == "--subsong") {
      // The range starts at 1 because 0 in Options::subsong means that none was asked for.
      if (!integer_option(name, attached, 1, 256, "a subsong from 1 to 256", n)) return false;
      options.subsong = static_cast<int32_t>(n);
      return true;
    }
    if (name == "--gain") {
      std::string value;
      if (!value_of(name, attached, value)) return false;
      if (!parse_decibels(value, options.gain)) {
        // The limits in this message are plain text, while parse_decibels tests GAIN_MIN_DB and
        // GAIN_MAX_DB; a change to those must be repeated here and in usage_text().
        return bad_value(name, value, "a number of dB from -60 to +20");
      }
      return true;
    }
    if (name == "--volume") {
      if (!integer_option(name, attached, 0, 100, "a percentage from 0 to 100", n)) return false;
      options.volume = static_cast<uint8_t>(n);
      return true;
    }
    if (name == "--driver") {
      if (!integer_option(name, attached, 0, 2, "0 (find), 1 (GUS) or 2 (no sound)", n)) {
        return false;
      }
      options.driver = static_cast<int16_t>(n);
      return true;
    }
    if (name == "--gus-ram") {
      const char* wanted = "256, 512, 768 or 1024";
      std::string value;
      if (!value_of(name, attached, value)) return false;
      // The range alone is not enough: 300 lies between 256 and 1024 but is refused, as only the
      // four listed sizes pass.
      if (!parse_integer(value, 256, 1024, n) || (n != 256 && n != 512 && n != 768 && n != 1024)) {
        return bad_value(name, value, wanted);
      }
      options.gus_ram_kb = static_cast<uint32_t>(n);
      return true;
    }
    error = "unknown option '" + name + "'";
    return false;
  }

  bool output(const std::string& name, const std::string& value) {
    // An empty name has to be refused, since an empty Options::output means playing instead of
    // writing.
    if (value.empty()) {
      error = "option '" + name + "' needs a file name";
      return false;
    }
    options.output = value;
    return true;
  }

  bool verbosity(int level, const std::string& name) {
    // Level 1 is the default and stands for "not chosen yet". Repeating -v is fine, but -q
    // followed by -v, in either order or spelling, fails.
    if (options.verbosity != 1 && options.verbosity != level) {
      error = "options -q and -v do not go together";
      return false;
    }
    options.verbosity = level;
    return true;
  }

  // A cluster of short options such as -qv, or -o with its value attached or following.
  bool short_options(const std::string& arg) {
    for (size_t i = 1; i < arg.size(); ++i) {
      char c = arg[i];
      std::string name = std::string("-") + c;
      switch (c) {
        case 'h':
          options.help = true;
          break;
        case 'q':
          if (!verbosity(0, name)) return false;
          break;
        case 'v':
          if (!verbosity(2, name)) return false;
          break;
        case 'o': {
          // Everything after the 'o' is the file name, so -o ends its cluster: "-qofoo.wav" is -q
          // with output "foo.wav", and "-oq" writes to "q". With nothing after it, the next
          // argument is taken.
          std::string rest = arg.substr(i + 1);
          std::string value;
          if (!value_of(name, rest.empty() ? nullptr : &rest, value)) return false;
          return output(name, value);
        }
        default:
          error = "unknown option '" + name + "'";
          return false;
      }
    }
    return true;
  }

  bool run() {
    bool only_files = false;
    while (next < args.size()) {
      const std::string& arg = args[next++];
      // A lone "-" and an empty argument are too short to be options and count as files, as does
      // everything after "--".
      if (only_files || arg.size() < 2 || arg[0] != '-') {
        options.files.push_back(arg);
      } else if (arg == "--") {
        only_files = true;
      } else if (arg[1] == '-') {
        if (!long_option(arg)) return false;
      } else if (!short_options(arg)) {
        return false;
      }
    }
    // Help and version need no file and skip the checks below, but a bad option anywhere on the
    // line has already failed by now.
    if (options.help || options.version) return true;
    if (options.files.empty()) {
      error = "no module file given";
      return false;
    }
    if (options.info && !options.output.empty()) {
      error = "--info plays nothing, so -o has nothing to write";
      return false;
    }
    if (options.subsong != 0 && options.start_position_given) {
      error = "--subsong and --start-position do not go together: a subsong has its own start";
      return false;
    }
    // Negative values are the defaults' and options' marks here: repeat -1 is for ever and
    // max_time below 0 is no limit. The two together would never finish a file.
    if (!options.output.empty() && options.repeat < 0 && options.max_time < 0) {
      error = "--repeat -1 would write for ever: give --max-time as well";
      return false;
    }
    return true;
  }
};

}  // namespace

// Expects a fresh Options: the fields are not reset, and the checks in Parser compare against the
// defaults.
bool parse_options(const std::vector<std::string>& arguments, Options& options,
                   std::string& error) {
  Parser parser{arguments, options, error};
  return parser.run();
}

// The ranges and defaults here are literal text, so they must be kept in step with long_option()
// and Options by hand.
const char* usage_text() {
  return "Usage: tavrel-play [OPTION]... FILE...\n"
         "Plays tracker modules (MOD, S3M, XM and UNI) on an emulated DOS PC with a\n"
         "Gravis UltraSound, one after the other, each to its end. A song whose\n"
         "samples the card cannot hold is fitted into its memory, and says so.\n"
         "\n"
         "  -o, --output FILE       write the sound to FILE (.wav or .flac) instead of\n"
         "                          playing it, faster than real time; several modules go\n"
         "                          into the one file; -o null renders and writes nothing\n"
         "      --repeat N          play each song N more times (-1: for ever)\n"
         "      --max-time SECONDS  stop each song after SECONDS\n"
         "      --subsong N         play the song's tune N (from 1; --info lists them)\n"
         "      --start-position N  start at position N (default 0)\n"
         "      --gain DB           louder (+) or softer (-) than the default level, -60\n"
         "                          to +20 (default 0: the card's output raised by 7 dB,\n"
         "                          about as loud as other players play the same songs)\n"
         "      --volume PERCENT    the player's master volume, 0 to 100 (default 100)\n"
         "      --no-tempo-effects  speed commands of 32 and above leave the tempo alone\n"
         "      --no-panning-effects  panning commands leave the channels where they are\n"
         "      --driver N          0: the first device present (default), 1: the GUS,\n"
         "                          2: no sound\n"
         "      --gus-ram KB        the card's memory: 256, 512, 768 or 1024 (default 1024)\n"
         "      --info              describe each module, its length and its subsongs,\n"
         "                          and with -v its instruments and samples; play nothing\n"
         "  -q, --quiet             print nothing but errors\n"
         "  -v, --verbose           print more about the machine and each module, and how\n"
         "                          many samples clipped\n"
         "  -h, --help              print this help\n"
         "      --version           print the version\n"
         "\n"
         "Keys while playing on a terminal:\n"
         "  space pause   q, Esc quit   f, b (right, left) next, previous position\n"
         "  n, p (up, down) next, previous file   >, < next, previous subsong\n"
         "  +, - volume by 1 dB   l loop on or off   1 to 9, 0 mute or unmute channel 1\n"
         "  to 10   s and a channel's key: that channel alone   ! every channel\n"
         "  i instruments and samples   h, ? keys\n"
         "\n"
         "Environment: TAVREL_AUDIO (device, none for silence in real time, or a .wav or\n"
         ".flac file), TAVREL_SPEED (realtime or max), TAVREL_GUS_PORT (hex, or none for\n"
         "no card), TAVREL_GUS_RAM (KB), TAVREL_MEMORY (KB of conventional memory).\n"
         "\n"
         "Exit status: 0 when every module played, 1 when one failed, 2 for a bad command\n"
         "line. Interrupted (Ctrl-C, or SIGTERM or SIGHUP), it stops the song, puts the\n"
         "terminal back and ends by that signal (status 128 + its number); a file being\n"
         "written is not kept.\n";
}

// usage_text() lists the same keys in its own wording, so a changed key needs both edited.
const char* keys_text() {
  return "Keys: space pause | q, Esc quit | f, right next position | b, left previous "
         "position | n, up next file | p, down previous file | >, < next, previous subsong | "
         "+ louder | - softer | l loop on/off | 1-9, 0 mute channel 1-10 | s then 1-0 solo | "
         "! all channels | i instruments | h, ? keys";
}

}  // namespace tavrel::play
