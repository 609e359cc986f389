#include "loader/mod.h"

#include "loader/bytes.h"
#include "loader/track.h"
#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel {

namespace {

// File layout. Both kinds start with a 20-byte title and 30-byte sample headers; then the
// song length, one byte that nothing here reads (restart position or Soundtracker tempo),
// and the 128-entry order table. Only the 31-sample kind has the tag after it.
constexpr uint16_t TITLE_BYTES = 20;
constexpr uint16_t NAME_BYTES = 22;
constexpr uint16_t SAMPLE_HEADER_BYTES = 30;
constexpr uint16_t ORDER_ENTRIES = 128;
constexpr uint16_t TAG_BYTES = 4;
constexpr uint16_t ROWS = 64;
constexpr uint16_t CELL_BYTES = 4;

constexpr uint16_t header_bytes(uint16_t samples) {
  return static_cast<uint16_t>(TITLE_BYTES + samples * SAMPLE_HEADER_BYTES + 2 + ORDER_ENTRIES);
}
constexpr uint16_t HEADER_BYTES_31 = header_bytes(31) + TAG_BYTES;  // 1084
constexpr uint16_t HEADER_BYTES_15 = header_bytes(15);              // 600
constexpr uint16_t TAG_OFFSET = header_bytes(31);                   // 1080

// Soundtracker files held at most 64 patterns of 4 channels.
constexpr uint16_t SOUNDTRACKER_PATTERNS = 64;
// The periods Soundtracker could write: B-3 (113) up to C-1 (856), with room for the
// tuned variants of its successors.
constexpr uint16_t SOUNDTRACKER_PERIOD_MIN = 100;
constexpr uint16_t SOUNDTRACKER_PERIOD_MAX = 1000;

constexpr uint8_t INITIAL_SPEED = 6;    // ticks per row
constexpr uint8_t INITIAL_TEMPO = 125;  // beats per minute: 50 ticks a second

enum class Layout : uint8_t { none, soundtracker, protracker, startrekker8 };

struct Format {
  Layout layout;
  uint8_t samples;   // 15 or 31
  uint8_t channels;  // 1..32
  const char* tracker;
  // Bytes between the tag and the first pattern: Digital Tracker writes four (00 40 00 00)
  // that mean nothing to a player.
  uint8_t gap = 0;
};

// Everything the header says, as read by the last detect().
uint8_t header[HEADER_BYTES_31];
uint16_t header_got = 0;
// One pattern: 64 rows of up to 32 channels of 4-byte cells.
uint8_t pattern_buffer[ROWS * MAX_CHANNELS * CELL_BYTES];

bool is_digit(uint8_t c) {
  return c >= '0' && c <= '9';
}

bool tag_is(const uint8_t* tag, const char* text) {
  for (uint16_t i = 0; i < TAG_BYTES; ++i) {
    if (tag[i] != static_cast<uint8_t>(text[i])) return false;
  }
  return true;
}

// The channel count and tracker a 31-sample tag names; layout none for an unknown tag.
Format tag_format(const uint8_t* tag) {
  struct Known {
    const char* tag;
    uint8_t channels;
    Layout layout;
    const char* tracker;
    uint8_t gap;
  };
  static const Known known[] = {
      {"M.K.", 4, Layout::protracker, "Protracker", 0},
      // ProTracker writes M!K! when the song has more than 64 patterns.
      {"M!K!", 4, Layout::protracker, "Protracker", 0},
      {"M&K!", 4, Layout::protracker, "Noisetracker", 0},
      {"N.T.", 4, Layout::protracker, "Noisetracker", 0},
      {"NSMS", 4, Layout::protracker, "Protracker-compatible", 0},
      {"FEST", 4, Layout::protracker, "His Master's Noise", 0},
      {"FLT4", 4, Layout::protracker, "Startrekker", 0},
      {"EXO4", 4, Layout::protracker, "Startrekker", 0},
      // StarTrekker's 8-channel modes keep each pattern as two 4-channel halves.
      {"FLT8", 8, Layout::startrekker8, "Startrekker", 0},
      {"EXO8", 8, Layout::startrekker8, "Startrekker", 0},
      {"TDZ4", 4, Layout::protracker, "TakeTracker", 0},
      {"OKTA", 8, Layout::protracker, "Oktalyzer", 0},
      {"OCTA", 8, Layout::protracker, "Octalyser", 0},
      {"CD61", 6, Layout::protracker, "Octalyser", 0},
      {"CD81", 8, Layout::protracker, "Octalyser", 0},
      {"FA04", 4, Layout::protracker, "Digital Tracker", 4},
      {"FA06", 6, Layout::protracker, "Digital Tracker", 4},
      {"FA08", 8, Layout::protracker, "Digital Tracker", 4},
  };
  for (const Known& k : known) {
    if (tag_is(tag, k.tag)) return {k.layout, 31, k.channels, k.tracker, k.gap};
  }
  // "1CHN".."9CHN" and "10CH".."32CH", as FastTracker and its followers write them.
  uint16_t channels = 0;
  if (is_digit(tag[0]) && tag[1] == 'C' && tag[2] == 'H' && tag[3] == 'N') {
    channels = static_cast<uint16_t>(tag[0] - '0');
  } else if (is_digit(tag[0]) && is_digit(tag[1]) && tag[2] == 'C' && tag[3] == 'H') {
    channels = static_cast<uint16_t>((tag[0] - '0') * 10 + (tag[1] - '0'));
  }
  if (channels >= 1 && channels <= MAX_CHANNELS) {
    return {Layout::protracker, 31, static_cast<uint8_t>(channels), "Fasttracker"};
  }
  return {Layout::none, 0, 0, nullptr};
}

const uint8_t* sample_header(uint16_t index) {
  return header + TITLE_BYTES + index * SAMPLE_HEADER_BYTES;
}

// Printable ASCII up to the first NUL: every Soundtracker wrote its names so.
bool plain_text(const uint8_t* field, uint16_t width) {
  uint16_t n = loader_field_width(field, width);
  for (uint16_t i = 0; i < n; ++i) {
    if (field[i] < 0x20 || field[i] > 0x7E) return false;
  }
  return true;
}

bool copy_text(const uint8_t* field, uint16_t width, char*& text) {
  return loader_copy_field(field, width, &text) != 0;
}

int32_t file_size() {
  return loader_file_size();
}

uint32_t pattern_bytes(uint8_t channels) {
  return static_cast<uint32_t>(ROWS) * channels * CELL_BYTES;
}

// The song length, the restart byte and the 128-entry order table of a header.
const uint8_t* song_bytes(uint8_t samples) {
  return header + header_bytes(samples) - ORDER_ENTRIES - 2;
}

// A file without a tag is taken for a 15-sample Soundtracker file only when everything in
// its header and patterns is something Soundtracker could have written: there is no magic
// to go by, and anything else (text, pictures, other formats) must not slip through.
bool soundtracker_plausible(int32_t size) {
  if (header_got < HEADER_BYTES_15) return false;
  if (!plain_text(header, TITLE_BYTES)) return false;
  for (uint16_t s = 0; s < 15; ++s) {
    const uint8_t* h = sample_header(s);
    if (!plain_text(h, NAME_BYTES)) return false;
    // No finetune yet: the byte is 0. Volumes are 0..64; lengths at most 32768 words.
    if (h[24] != 0 || h[25] > VOLUME_MAX) return false;
    if (get_be16(h + 22) > 0x8000) return false;
  }
  const uint8_t* song = song_bytes(15);
  if (song[0] == 0 || song[0] > ORDER_ENTRIES) return false;
  uint16_t highest = 0;
  for (uint16_t i = 0; i < ORDER_ENTRIES; ++i) {
    uint8_t pattern = song[2 + i];
    if (pattern >= SOUNDTRACKER_PATTERNS) return false;
    if (pattern > highest) highest = pattern;
  }
  uint32_t patterns = highest + 1u;
  if (static_cast<uint32_t>(size) < HEADER_BYTES_15 + patterns * pattern_bytes(4)) return false;
  // Every cell: a sample number of at most 15 (the high nibble of its first byte is 0) and
  // either no period or one from Soundtracker's range.
  if (file_seek(loader_file, HEADER_BYTES_15, SEEK_FROM_START) != HEADER_BYTES_15) return false;
  for (uint32_t p = 0; p < patterns; ++p) {
    uint16_t bytes = static_cast<uint16_t>(pattern_bytes(4));
    if (file_read(loader_file, pattern_buffer, bytes) != bytes) return false;
    for (uint16_t c = 0; c < bytes; c = static_cast<uint16_t>(c + CELL_BYTES)) {
      if (pattern_buffer[c] & 0xF0) return false;
      uint16_t period = get_be16(pattern_buffer + c);
      if (period != 0 && (period < SOUNDTRACKER_PERIOD_MIN || period > SOUNDTRACKER_PERIOD_MAX)) {
        return false;
      }
    }
  }
  return true;
}

// The pattern that order entry `entry` plays. FLT8 counts its 4-channel halves: pattern n of
// 8 channels is entry 2n.
uint8_t order_pattern(const Format& format, uint16_t entry) {
  uint8_t pattern = song_bytes(format.samples)[2 + entry];
  return format.layout == Layout::startrekker8 ? static_cast<uint8_t>(pattern / 2) : pattern;
}

// Every pattern the order table names is stored, the unplayed entries included.
uint16_t stored_patterns(const Format& format) {
  uint16_t highest = 0;
  for (uint16_t i = 0; i < ORDER_ENTRIES; ++i) {
    uint8_t pattern = order_pattern(format, i);
    if (pattern > highest) highest = pattern;
  }
  return static_cast<uint16_t>(highest + 1);
}

uint32_t first_pattern_offset(const Format& format) {
  return format.samples == 31 ? HEADER_BYTES_31 + format.gap : HEADER_BYTES_15;
}

// The sample data the header declares, in bytes.
uint32_t declared_sample_bytes(uint8_t samples) {
  uint32_t bytes = 0;
  for (uint16_t s = 0; s < samples; ++s) bytes += get_be16(sample_header(s) + 22) * 2u;
  return bytes;
}

// Mod's Grave and a few converters write 8-channel songs under ProTracker's own tag, with the
// restart byte 0. Only the file's length tells them apart: 8-channel patterns and the
// declared samples fill it exactly (a byte more is tolerated, as by the players that read
// these files).
bool eight_channels_tagged_mk(Format& format, int32_t size) {
  if (!tag_is(header + TAG_OFFSET, "M.K.") || song_bytes(31)[1] != 0) return false;
  uint32_t expected =
      HEADER_BYTES_31 + stored_patterns(format) * pattern_bytes(8) + declared_sample_bytes(31);
  uint32_t actual = static_cast<uint32_t>(size);
  return actual == expected || actual == expected + 1;
}

// Reads the header and names the kind of file; leaves the header in `header`.
Format detect() {
  int32_t size = file_size();
  header_got = 0;
  if (file_seek(loader_file, 0, SEEK_FROM_START) != 0) return {Layout::none, 0, 0, nullptr};
  header_got = file_read(loader_file, header, HEADER_BYTES_31);
  if (header_got >= HEADER_BYTES_31) {
    Format format = tag_format(header + TAG_OFFSET);
    if (eight_channels_tagged_mk(format, size)) format.channels = 8;
    if (format.layout != Layout::none) return format;
  }
  if (soundtracker_plausible(size)) return {Layout::soundtracker, 15, 4, nullptr};
  return {Layout::none, 0, 0, nullptr};
}

// The Amiga periods of notes 0..11 (octave 0, C to B, finetune 0); each octave up halves
// them. Note 48, C of octave 4, is period 428.
const uint16_t OCTAVE_0_PERIODS[12] = {6848, 6464, 6096, 5760, 5424, 5120,
                                       4832, 4560, 4304, 4064, 3840, 3628};
constexpr uint8_t HIGHEST_NOTE = NOTE_COUNT - 1;
// ProTracker's notes: C-1 (period 856) to B-3 (113).
constexpr uint8_t PROTRACKER_FIRST_NOTE = 36;
constexpr uint8_t PROTRACKER_LAST_NOTE = 71;
// Periods are compared in 1/128 units, so that the halvings of octave 7 stay exact.
constexpr uint16_t PERIOD_SCALE_SHIFT = 7;

uint64_t scaled_note_period(uint8_t note) {
  return static_cast<uint64_t>(OCTAVE_0_PERIODS[note % 12]) << (PERIOD_SCALE_SHIFT - note / 12);
}

// How a cell's effect reaches the player, which reads the opcodes 3..18 with MOD's meaning
// except where ProTracker and the player's shared code part ways.
void write_effect(uint8_t effect, uint8_t parameter) {
  uint8_t x = static_cast<uint8_t>(parameter >> 4);
  uint8_t y = static_cast<uint8_t>(parameter & 0x0F);
  switch (effect) {
    case 0x1:
    case 0x2:
      // ProTracker's portamentos have no memory: 100 and 200 do nothing, while the player
      // would repeat the last slide.
      if (parameter == 0) return;
      break;
    case 0x5:
    case 0x6:
    case 0xA:
      // With both nibbles set ProTracker slides up only; the player would apply both.
      if (x != 0 && y != 0) parameter = static_cast<uint8_t>(x << 4);
      break;
    case 0xD:
      // A break to a row past 63 lands on row 0 in ProTracker.
      if (x * 10 + y >= ROWS) parameter = 0;
      break;
    case 0xE:
      if (x == 0x5) {
        // E5x: the channel's finetune, the nibble as the sample header has it.
        track_write_command(TRACK_SET_FINETUNE, y);
        return;
      }
      if (x == 0x4 || x == 0x7) {
        // ProTracker's waveform bit 2 keeps the phase on a new note; the player's is bit 3.
        parameter = static_cast<uint8_t>((x << 4) | (y & 3) | ((y & 4) << 1));
      }
      break;
    default:
      break;
  }
  track_write_effect(effect, parameter);
}

// Offset in pattern_buffer of one cell. StarTrekker's FLT8 stores an 8-channel pattern as
// two 4-channel patterns: channels 0..3 for all 64 rows, then channels 4..7.
uint16_t cell_offset(const Format& format, uint16_t row, uint16_t channel) {
  if (format.layout == Layout::startrekker8) {
    uint16_t half = channel / 4;
    return static_cast<uint16_t>(((half * ROWS + row) * 4 + channel % 4) * CELL_BYTES);
  }
  return static_cast<uint16_t>((row * format.channels + channel) * CELL_BYTES);
}

uint16_t load_patterns(const Format& format) {
  Module& m = loader_module;
  // Whether some note lies outside ProTracker's three octaves: then the song was not made
  // for them, and its periods are not held to them.
  bool outside_amiga = false;
  uint16_t bytes = static_cast<uint16_t>(pattern_bytes(format.channels));
  int32_t first = static_cast<int32_t>(first_pattern_offset(format));
  if (file_seek(loader_file, first, SEEK_FROM_START) != first) {
    error_message = ERROR_PATTERN;
    return 0;
  }
  for (uint16_t p = 0; p < m.num_patterns; ++p) {
    if (file_read(loader_file, pattern_buffer, bytes) != bytes) {
      error_message = ERROR_PATTERN;
      return 0;
    }
    for (uint16_t c = 0; c < format.channels; ++c) {
      track_writer_reset();
      for (uint16_t row = 0; row < ROWS; ++row) {
        const uint8_t* cell = pattern_buffer + cell_offset(format, row, c);
        uint16_t period = static_cast<uint16_t>(((cell[0] & 0x0F) << 8) | cell[1]);
        uint8_t sample = static_cast<uint8_t>((cell[0] & 0xF0) | (cell[2] >> 4));
        // The note comes first: the instrument command picks its sample by the row's note.
        if (period != 0) {
          uint8_t note = mod_period_to_note(period);
          if (note < PROTRACKER_FIRST_NOTE || note > PROTRACKER_LAST_NOTE) outside_amiga = true;
          track_write_note(note);
        }
        // Sample numbers past the header's samples name nothing; ProTracker ignores them.
        if (sample != 0 && sample <= format.samples) {
          track_write_instrument(static_cast<uint8_t>(sample - 1));
        }
        write_effect(cell[2] & 0x0F, cell[3]);
        track_end_row();
      }
      TrackStream* track = track_finish();
      if (!track) return 0;
      m.tracks[m.pattern_tracks[static_cast<uint32_t>(p) * format.channels + c]] = track;
    }
  }
  if (!outside_amiga)
    m.compat_flags = static_cast<uint16_t>(m.compat_flags | COMPAT_FLAG_AMIGA_LIMITS);
  return 1;
}

// Fills one instrument's single sample from its 30-byte header, and says where its data
// lies. `data_position` is where the declared data begins; the file may hold less.
uint16_t load_sample(const Format& format, uint16_t index, uint32_t data_position, int32_t size) {
  const uint8_t* h = sample_header(index);
  Instrument& instrument = loader_module.instruments[index];
  instrument.num_samples = 1;  // note_samples stay all 0: every note plays this sample
  if (!allocate_samples(&instrument)) return 0;
  Sample& sample = instrument.samples[0];
  if (!copy_text(h, NAME_BYTES, instrument.name) || !copy_text(h, NAME_BYTES, sample.name)) {
    return 0;
  }

  // Lengths and loop points are stored in words of two 8-bit frames.
  uint32_t length = static_cast<uint32_t>(get_be16(h + 22)) * 2;
  uint32_t repeat = get_be16(h + 26);
  uint32_t repeat_length = static_cast<uint32_t>(get_be16(h + 28)) * 2;
  sample.rate = mod_finetune_value(h[24]);
  sample.volume = h[25] > VOLUME_MAX ? VOLUME_MAX : h[25];
  sample.flags = SAMPLE_SIGNED;
  sample.file_position = data_position;

  // A loop length of one word (or none) means the sample does not loop.
  bool loops = repeat_length > 2;
  uint32_t loop_start = 0;
  uint32_t loop_end = 0;
  if (format.layout == Layout::soundtracker) {
    // Soundtracker counts the loop start in bytes, and a looping sample plays its loop
    // only: the part before it is never heard.
    if (loops && repeat < length) {
      sample.file_position = data_position + repeat;
      length -= repeat;
      if (repeat_length < length) length = repeat_length;
      loop_end = length;
    } else {
      loops = false;
    }
  } else {
    loop_start = repeat * 2;
    loop_end = loop_start + repeat_length;
  }

  // The data present in the file: a sample cut short by the end of the file keeps what is
  // there, and one that begins at or past the end is empty. The song still plays.
  uint32_t end = static_cast<uint32_t>(size);
  uint32_t present = sample.file_position < end ? end - sample.file_position : 0;
  if (present < length) {
    length = present;
    ++loader_samples_short;
  }
  sample.length = length;
  if (loop_end > length) loop_end = length;
  if (loops && loop_start < loop_end && loop_end - loop_start > 2) {
    sample.flags |= SAMPLE_LOOP;
    sample.loop_start = loop_start;
    sample.loop_end = loop_end;
  }
  return 1;
}

bool copy_module_type(const Format& format) {
  if (format.layout == Layout::soundtracker) {
    static const char text[] = "15-sample Soundtracker";
    return copy_text(reinterpret_cast<const uint8_t*>(text), sizeof(text) - 1,
                     loader_module.module_type);
  }
  // "<tracker> (<tag>)"; the tag is four printable bytes, or it would not be known.
  LoaderText type;
  type.add(format.tracker);
  type.add(" (");
  type.add_bytes(header + TAG_OFFSET, TAG_BYTES);
  type.add(")");
  return type.copy_to(&loader_module.module_type);
}

}  // namespace

uint8_t mod_period_to_note(uint16_t period) {
  uint64_t p = static_cast<uint64_t>(period) << PERIOD_SCALE_SHIFT;
  // Periods fall as notes rise: find the first note at or below the period, then take the
  // note above it instead when the period lies nearer to that one in pitch (the geometric
  // mean of two neighbours is the halfway point between them).
  // The periods fall strictly from note to note, so the first one halves its way there.
  uint8_t note = 0;
  uint8_t last = HIGHEST_NOTE;
  while (note < last) {
    const auto middle = static_cast<uint8_t>((note + last) / 2);
    if (scaled_note_period(middle) > p) {
      note = static_cast<uint8_t>(middle + 1);
    } else {
      last = middle;
    }
  }
  if (note > 0 && scaled_note_period(note) <= p) {
    uint64_t upper = scaled_note_period(static_cast<uint8_t>(note - 1));
    if (p * p > upper * scaled_note_period(note)) --note;
  }
  return note;
}

uint16_t mod_finetune_value(uint8_t finetune) {
  // The signed nibble -8..7 in steps of 16 around 128, the finetune value of
  // MODULE_FINETUNE_PITCH.
  int nibble = finetune & 0x0F;
  return static_cast<uint16_t>(128 + 16 * (nibble < 8 ? nibble : nibble - 16));
}

uint16_t mod_init() {
  return 1;
}

uint16_t mod_test() {
  return detect().layout != Layout::none;
}

uint16_t mod_load() {
  Format format = detect();
  if (format.layout == Layout::none) {
    error_message = header_got < HEADER_BYTES_15 ? ERROR_HEADER : ERROR_UNKNOWN_FORMAT;
    return 0;
  }
  int32_t size = file_size();
  Module& m = loader_module;
  const uint8_t* song = song_bytes(format.samples);

  m.num_channels = format.channels;
  m.num_positions = song[0] > ORDER_ENTRIES ? ORDER_ENTRIES : song[0];
  for (uint16_t i = 0; i < ORDER_ENTRIES; ++i) m.positions[i] = order_pattern(format, i);
  m.num_patterns = stored_patterns(format);
  m.num_tracks = static_cast<uint16_t>(m.num_patterns * m.num_channels);
  m.num_instruments = format.samples;
  m.initial_speed = INITIAL_SPEED;
  m.initial_tempo = INITIAL_TEMPO;
  // The Amiga's channels are hard left, right, right, left.
  for (uint16_t c = 0; c < MAX_CHANNELS; ++c) m.panning[c] = ((c + 1) & 2) ? 255 : 0;
  // ProTracker's rules, with its own periods for each sample's finetune.
  m.flags = MODULE_FINETUNE_PITCH;
  m.compat = COMPAT_PROTRACKER;
  track_define_known_opcodes(m);

  uint32_t data_position =
      first_pattern_offset(format) + m.num_patterns * pattern_bytes(format.channels);
  // All stored patterns must be there before anything is built from them.
  if (data_position > static_cast<uint32_t>(size)) {
    error_message = ERROR_PATTERN;
    return 0;
  }

  if (!copy_text(header, TITLE_BYTES, m.song_name) || !copy_module_type(format)) return 0;
  if (!allocate_instruments()) return 0;
  for (uint16_t s = 0; s < format.samples; ++s) {
    if (!load_sample(format, s, data_position, size)) return 0;
    data_position += static_cast<uint32_t>(get_be16(sample_header(s) + 22)) * 2;
  }
  if (!allocate_patterns() || !allocate_tracks()) return 0;
  return load_patterns(format);
}

void mod_cleanup() {}

LoaderInfo* mod_loader_info() {
  static LoaderInfo info = {nullptr,  "MOD",    "MOD loader v1.0", mod_init,
                            mod_test, mod_load, mod_cleanup};
  return &info;
}

}  // namespace tavrel
