/*
 * Turns a loaded module, its measured lengths and the card's sample fit into plain text.
 * describe_module builds the key-and-value report and describe_instruments the listing of
 * instruments with their samples; both append to one string and return it, printing nothing
 * themselves. Text from inside the module passes through printable first, so control bytes in it
 * cannot reach a terminal. Lengths go through format_length, which rounds to the nearest second,
 * while format_time drops the fraction. Nothing here keeps state between calls or changes the
 * module.
 */
#include "tools/play/info.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "driver/sample_flags.h"

namespace tavrel::play {

namespace {

// The keys of the --info lines are padded with dots to one width.
constexpr size_t KEY_WIDTH = 13;

// The value starts in column KEY_WIDTH + 2, after the dots and ": ": "Song name" has 9 characters
// and gets 4 dots, "Initial speed" has 13 and gets none. A longer key is not cut; it would push
// its value out of line.
std::string key_line(const std::string& key, const std::string& value) {
  std::string line = key;
  while (line.size() < KEY_WIDTH) line += '.';
  return line + ": " + value + "\n";
}

std::string pitch_mode(uint8_t flags) {
  bool finetune = flags & MODULE_FINETUNE_PITCH;
  bool linear = flags & MODULE_LINEAR_PITCH;
  if (finetune && linear) return "linear periods (finetune per sample)";
  if (finetune) return "Amiga periods (finetune per sample)";
  if (linear) return "sample rates, linear frequencies";
  return "sample rates";
}

// The 8-bit and 16-bit counts add up to the samples with data. A loop counts as either looping or
// ping-pong, never both, and the ping-pong flag counts for nothing without SAMPLE_LOOP.
std::string sample_summary(const Module& module) {
  unsigned total = 0, with_data = 0, bits8 = 0, bits16 = 0, looping = 0, pingpong = 0;
  for (uint16_t i = 0; i < module.num_instruments; ++i) {
    const Instrument& instrument = module.instruments[i];
    if (!instrument.samples) continue;
    for (uint8_t s = 0; s < instrument.num_samples; ++s) {
      const Sample& sample = instrument.samples[s];
      ++total;
      if (sample.length == 0) continue;
      ++with_data;
      ++((sample.flags & SAMPLE_16BIT) ? bits16 : bits8);
      if (sample.flags & SAMPLE_LOOP) ++((sample.flags & SAMPLE_PINGPONG) ? pingpong : looping);
    }
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "%u (%u with data: 8-bit %u, 16-bit %u, looping %u, ping-pong %u)", total,
                with_data, bits8, bits16, looping, pingpong);
  return text;
}

// The comment's lines; trackers end them with CR, LF or both.
std::vector<std::string> comment_lines(const char* comment) {
  std::vector<std::string> lines;
  if (!comment) return lines;
  std::string line;
  for (const char* c = comment; *c; ++c) {
    if (*c == '\r' || *c == '\n') {
      // CR LF is one line end, so its LF must be skipped or each such line would be followed by an
      // empty one. Looking at c[1] stays inside the string: at worst it is the terminating zero.
      if (*c == '\r' && c[1] == '\n') ++c;
      lines.push_back(line);
      line.clear();
    } else {
      char one[2] = {*c, 0};
      line += printable(one);
    }
  }
  if (!line.empty()) lines.push_back(line);
  // Blank lines are dropped at the end only; those at the start or in between keep the comment's
  // layout. A comment of nothing but spaces and line ends comes back empty, which describe_module
  // shows as "(none)".
  while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) {
    lines.pop_back();
  }
  return lines;
}

}  // namespace

namespace {

// Hours appear only from 3600 seconds on and have no upper bound: 125 gives "2:05", 3725 gives
// "1:02:05".
std::string clock_text(uint64_t whole) {
  char text[40];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole / 60 % 60),
                  static_cast<unsigned long long>(whole % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                  static_cast<unsigned long long>(whole % 60));
  }
  return text;
}

}  // namespace

double frames_to_seconds(uint64_t frames) {
  return static_cast<double>(frames) / host::OUTPUT_RATE;
}

std::string format_time(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, also becomes 0; converting
  // NaN or a negative value to an unsigned integer is undefined.
  if (!(seconds > 0)) seconds = 0;
  // Not negative: the conversion drops the fraction as floor() would.
  return clock_text(static_cast<uint64_t>(seconds));
}

std::string format_duration(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  // Rounded before the split into minutes, so that the carry goes through: 59.6 gives "1:00",
  // where format_time gives "0:59".
  return clock_text(static_cast<uint64_t>(seconds + 0.5));
}

std::string format_length(const host::SongLength& length) {
  std::string time = format_duration(length.seconds());
  // Tested before `looping`, so a length with both flags set reads as unfinished, its time being a
  // lower bound.
  if (length.unfinished) return "more than " + time + " without an end or a repeat";
  if (length.looping) return "looping, one pass " + time;
  return time;
}

// Works byte by byte: a character stored as two bytes beyond ASCII becomes two dots. Null gives an
// empty string.
std::string printable(const char* text) {
  std::string out;
  if (!text) return out;
  for (const char* c = text; *c; ++c) {
    auto byte = static_cast<unsigned char>(*c);
    out += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
  }
  return out;
}

std::string describe_fit(const host::SampleFit& fit) {
  if (!fit.reduced) return "";
  char text[200];
  // Sizes round up to whole KB, so 1025 bytes show as 2 KB.
  std::snprintf(text, sizeof text,
                "%llu KB of samples reduced to %llu KB for the card's %llu KB: %u 16-bit stored "
                "as 8-bit, %u at half rate or less",
                static_cast<unsigned long long>((fit.bytes_needed + 1023) / 1024),
                static_cast<unsigned long long>((fit.bytes_planned + 1023) / 1024),
                static_cast<unsigned long long>((fit.card_bytes + 1023) / 1024), fit.to_8bit,
                fit.halved);
  return text;
}

std::string describe_module(const std::string& path, uint64_t file_size, const Module& module,
                            const host::SongLength& length,
                            const std::vector<host::Subsong>& subsongs,
                            const host::SampleFit& fit) {
  std::string out;
  out += key_line("File", path);
  out += key_line("Size", std::to_string(file_size) + " bytes");
  out += key_line("Type", printable(module.module_type));
  out += key_line("Song name", printable(module.song_name));
  out += key_line("Channels", std::to_string(module.num_channels));
  out += key_line("Positions", std::to_string(module.num_positions));
  out += key_line("Patterns", std::to_string(module.num_patterns));
  out += key_line("Tracks", std::to_string(module.num_tracks));
  out += key_line("Instruments", std::to_string(module.num_instruments));
  out += key_line("Samples", sample_summary(module));
  if (fit.reduced) out += key_line("Card memory", describe_fit(fit));
  out += key_line("Pitch mode", pitch_mode(module.flags));
  out += key_line("Initial speed", std::to_string(module.initial_speed));
  out += key_line("Initial tempo", std::to_string(module.initial_tempo));
  out += key_line("Length", format_length(length));
  if (subsongs.size() > 1) {
    out += key_line("Subsongs", std::to_string(subsongs.size()));
    for (size_t i = 0; i < subsongs.size(); ++i) {
      // Numbered from 1, as choose() takes options.subsong, and indented to the column where
      // key_line puts its values.
      out += std::string(KEY_WIDTH + 2, ' ') + std::to_string(i + 1) + ": position " +
             std::to_string(subsongs[i].start_position) + ", " + format_length(subsongs[i].length) +
             "\n";
    }
  }
  std::vector<std::string> comment = comment_lines(module.comment);
  if (comment.empty()) {
    out += key_line("Comment", "(none)");
  } else {
    out += key_line("Comment", comment[0]);
    for (size_t i = 1; i < comment.size(); ++i) {
      out += std::string(KEY_WIDTH + 2, ' ') + comment[i] + "\n";
    }
  }
  return out;
}

std::string describe_instruments(const Module& module) {
  std::string out = "Instruments and samples:\n";
  const bool finetunes = module.flags & MODULE_FINETUNE_PITCH;
  for (uint16_t i = 0; i < module.num_instruments && module.instruments; ++i) {
    const Instrument& instrument = module.instruments[i];
    std::string name = printable(instrument.name);
    bool any_data = false;
    for (uint8_t s = 0; instrument.samples && s < instrument.num_samples; ++s) {
      any_data = any_data || instrument.samples[s].length != 0;
    }
    // A slot with neither a name nor data is left out, but the numbers still come from the slot's
    // index, so the listing can jump from 3 to 5. A name alone is enough to keep the slot.
    if (name.empty() && !any_data) continue;
    char head[64];
    // The name is both padded and cut to 22 characters, which keeps what follows in one column.
    std::snprintf(head, sizeof head, "%3u %-22.22s", i + 1u, name.c_str());
    std::vector<std::string> samples;
    for (uint8_t s = 0; instrument.samples && s < instrument.num_samples; ++s) {
      const Sample& sample = instrument.samples[s];
      if (sample.length == 0) continue;
      char text[160];
      std::snprintf(text, sizeof text, "%s, %u frames",
                    (sample.flags & SAMPLE_16BIT) ? "16-bit" : "8-bit", sample.length);
      std::string line = text;
      if (sample.flags & SAMPLE_LOOP) {
        std::snprintf(text, sizeof text, ", %s %u-%u",
                      (sample.flags & SAMPLE_PINGPONG) ? "ping-pong" : "loop", sample.loop_start,
                      sample.loop_end);
        line += text;
      }
      if (finetunes) {
        // With finetunes the rate field holds a signed value in its low 16 bits, so 65520 prints
        // as -16; without them it is printed as a rate in Hz.
        std::snprintf(text, sizeof text, ", volume %u, finetune %+d", sample.volume,
                      static_cast<int16_t>(sample.rate));
      } else {
        std::snprintf(text, sizeof text, ", volume %u, %u Hz", sample.volume, sample.rate);
      }
      line += text;
      std::string sample_name = printable(sample.name);
      // Compared with the instrument's whole name, not the 22 characters shown, so that a name is
      // not printed twice.
      if (!sample_name.empty() && sample_name != name) line += " \"" + sample_name + "\"";
      samples.push_back(line);
    }
    if (samples.empty()) {
      out += std::string(head) + " (no sample)\n";
    } else if (samples.size() == 1) {
      out += std::string(head) + " " + samples[0] + "\n";
    } else {
      out += std::string(head) + " " + std::to_string(samples.size()) + " samples\n";
      for (size_t s = 0; s < samples.size(); ++s) {
        char number[32];
        // The number counts the samples listed, not their slots: with data in the first and third
        // slots only, they show as 1 and 2.
        std::snprintf(number, sizeof number, "%9zu: ", s + 1);
        out += number + samples[s] + "\n";
      }
    }
  }
  return out;
}

}  // namespace tavrel::play
