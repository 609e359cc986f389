#include "loader/xm.h"

#include "loader/bytes.h"
#include "loader/track.h"
#include "loader/track_store.h"
#include "loader/xm_cells.h"
#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel {

namespace {

// The file starts with this text; FastTracker 2 wrote it exactly so, a few converters in
// other letter cases.
const char MAGIC[] = "extended module: ";
constexpr uint16_t MAGIC_BYTES = 17;

// The fixed part of the header: the magic, the song name (20 bytes at 17), 0x1A, the
// tracker's name (20 bytes at 38), the version (58), then the size of the rest of the
// header counted from offset 60, and the song fields from 64 on.
constexpr uint16_t SONG_NAME_AT = 17;
constexpr uint16_t NAME_BYTES = 20;
constexpr uint16_t TRACKER_AT = 38;
constexpr uint16_t VERSION_AT = 58;
constexpr uint16_t HEADER_SIZE_AT = 60;
constexpr uint16_t ORDERS_AT = 80;
// The header size counts itself (4 bytes) and the 16 bytes of song fields before the orders.
constexpr uint32_t SONG_FIELD_BYTES = 20;
constexpr uint16_t ORDER_ENTRIES = 256;
constexpr uint16_t HEADER_BYTES = ORDERS_AT + ORDER_ENTRIES;

// Versions before 0x0104 keep the instrument headers before the patterns and all the sample
// data after them; 0x0102 also stores a pattern's rows in one byte, less one.
constexpr uint16_t VERSION_0104 = 0x0104;
constexpr uint16_t VERSION_0103 = 0x0103;
constexpr uint16_t XM_LINEAR = 1;  // header flag: linear frequency table

constexpr uint16_t MAX_PATTERNS = 256;
constexpr uint16_t MAX_ROWS = 256;
constexpr uint16_t DEFAULT_ROWS = 64;
// A cell byte number is an instrument from 1; 255 instruments are all a cell can name.
constexpr uint16_t MAX_INSTRUMENTS = 255;
// A pattern's packed data: its 16-bit size.
constexpr uint32_t MAX_PATTERN_BYTES = 65535;

// Instrument header, offsets from its start: size (4), name (22 at 4), type (26), sample
// count (27), then with samples: sample header size (29), note map (33), volume envelope
// points (129), panning envelope points (177), point counts (225, 226), volume sustain, loop
// start and end (227..229), the same for panning (230..232), envelope flags (233, 234),
// vibrato type, sweep, depth, rate (235..238), fadeout (239). FastTracker 2 writes 263
// bytes, padding included.
constexpr uint16_t INSTRUMENT_NAME_AT = 4;
constexpr uint16_t INSTRUMENT_NAME_BYTES = 22;
constexpr uint16_t SAMPLE_COUNT_AT = 27;
constexpr uint16_t SAMPLE_HEADER_SIZE_AT = 29;
constexpr uint16_t NOTE_MAP_AT = 33;
constexpr uint16_t VOLUME_POINTS_AT = 129;
constexpr uint16_t PANNING_POINTS_AT = 177;
constexpr uint16_t POINT_COUNTS_AT = 225;
constexpr uint16_t VOLUME_LOOP_AT = 227;
constexpr uint16_t PANNING_LOOP_AT = 230;
constexpr uint16_t ENVELOPE_FLAGS_AT = 233;
constexpr uint16_t VIBRATO_AT = 235;
constexpr uint16_t FADEOUT_AT = 239;
constexpr uint16_t INSTRUMENT_FIELD_BYTES = 241;
constexpr uint32_t SIZE_FIELD_BYTES = 4;
constexpr uint16_t MAX_SAMPLES = 255;

// Sample header: length, loop start, loop length (bytes, 4 each), volume (12), finetune
// (13, signed), type (14), panning (15), relative note (16, signed), a reserved byte (17)
// and the name (22 at 18).
constexpr uint16_t SAMPLE_HEADER_BYTES = 40;
constexpr uint16_t SAMPLE_NAME_AT = 18;
constexpr uint16_t SAMPLE_NAME_BYTES = 22;
constexpr uint8_t TYPE_FORWARD_LOOP = 0x01;
constexpr uint8_t TYPE_PINGPONG_LOOP = 0x02;
constexpr uint8_t TYPE_16BIT = 0x10;
// OpenMPT's stereo samples hold the left channel's frames, then the right channel's.
constexpr uint8_t TYPE_STEREO = 0x20;
// ModPlug's 4-bit ADPCM samples mark the reserved byte: a 16-byte table, then two frames a
// byte. Nothing here decodes them; they are kept silent.
constexpr uint8_t RESERVED_ADPCM = 0xAD;
constexpr uint32_t ADPCM_TABLE_BYTES = 16;

constexpr uint8_t CENTRE = 128;
// Envelope values: volume 0..64 and panning 0..64 (32 the centre) become the player's
// 0..256 and 0..255 (128 the centre).
constexpr int16_t ENVELOPE_SCALE = 4;
constexpr int16_t PANNING_ENVELOPE_MAX = 255;

constexpr uint8_t PACKED = 0x80;

// A player rate of 128 is a finetune of 0 with linear frequencies.
constexpr int16_t LINEAR_RATE_CENTRE = 128;

using Cell = XmCell;

// One pattern, unpacked: up to 256 rows of up to 32 channels, and its packed bytes.
Cell cells[MAX_ROWS * MAX_CHANNELS];
uint8_t packed[MAX_PATTERN_BYTES];
uint8_t header[HEADER_BYTES];
uint8_t instrument_header[INSTRUMENT_FIELD_BYTES];
uint8_t sample_header[SAMPLE_HEADER_BYTES];

uint8_t lower(uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

// Reads `count` bytes at `offset` into `destination` and zeroes the rest up to `room`;
// false when the file does not hold all `count`.
bool read_at(uint32_t offset, uint8_t* destination, uint16_t count, uint16_t room) {
  for (uint16_t i = 0; i < room; ++i) destination[i] = 0;
  return loader_read_at(offset, destination, count);
}

bool copy_name(const uint8_t* field, uint16_t width, char*& text) {
  return loader_copy_field(field, width, &text) != 0;
}

// --- Patterns ----------------------------------------------------------------------------

struct Song {
  uint16_t version;
  uint16_t file_patterns;  // patterns stored in the file
  int32_t size;            // of the file, bytes
};

// Unpacks `bytes` of packed cells into `cells`; rows past the data stay empty.
void unpack(uint16_t rows, uint8_t channels, uint32_t bytes) {
  Cell* out = cells;
  const uint32_t count = static_cast<uint32_t>(rows) * channels;
  for (uint32_t i = 0; i < count; ++i) out[i] = Cell{};
  uint32_t at = 0;
  auto next = [&at, bytes]() -> uint8_t { return at < bytes ? packed[at++] : 0; };
  for (uint32_t i = 0; i < count && at < bytes; ++i) {
    Cell& c = out[i];
    uint8_t first = next();
    if (first & PACKED) {
      if (first & 0x01) c.note = next();
      if (first & 0x02) c.instrument = next();
      if (first & 0x04) c.volume = next();
      if (first & 0x08) c.effect = next();
      if (first & 0x10) c.parameter = next();
    } else {
      c.note = first;
      c.instrument = next();
      c.volume = next();
      c.effect = next();
      c.parameter = next();
    }
  }
}

// Builds the tracks of the pattern in `cells`.
bool store_pattern(uint16_t pattern, uint16_t rows) {
  Module& m = loader_module;
  for (uint8_t c = 0; c < m.num_channels; ++c) {
    track_writer_reset();
    for (uint16_t row = 0; row < rows; ++row) {
      xm_write_cell(cells[static_cast<uint32_t>(row) * m.num_channels + c]);
      track_end_row();
    }
    uint16_t number = 0;
    if (!track_store_finish(number)) return false;
    m.pattern_tracks[static_cast<uint32_t>(pattern) * m.num_channels + c] = number;
  }
  m.pattern_rows[pattern] = rows;
  return true;
}

// Reads the patterns from `at` on and leaves `at` after them.
bool load_patterns(const Song& song, uint32_t& at) {
  Module& m = loader_module;
  const bool old_header = song.version < VERSION_0103;
  for (uint16_t p = 0; p < song.file_patterns; ++p) {
    // Length (4), packing type (1), rows (2; 1 less one in 0x0102), packed bytes (2). The
    // length counts from the pattern's start and is followed whatever it says.
    uint8_t fields[9];
    uint32_t length = 0;
    if (!read_at(at, fields, 4, sizeof fields)) {
      error_message = ERROR_PATTERN;
      return false;
    }
    length = get_le32(fields);
    uint16_t wanted = static_cast<uint16_t>(length < sizeof fields ? length : sizeof fields);
    if (wanted > 4 && !read_at(at, fields, wanted, sizeof fields)) {
      error_message = ERROR_PATTERN;
      return false;
    }
    uint32_t rows = old_header ? fields[5] + 1u : get_le16(fields + 5);
    uint32_t bytes = old_header ? get_le16(fields + 6) : get_le16(fields + 7);
    if (rows == 0) rows = DEFAULT_ROWS;
    if (rows > MAX_ROWS) rows = MAX_ROWS;
    uint64_t data_at = static_cast<uint64_t>(at) + length;
    if (data_at + bytes > static_cast<uint64_t>(song.size)) {
      error_message = ERROR_PATTERN;
      return false;
    }
    if (bytes != 0 && !read_at(static_cast<uint32_t>(data_at), packed, static_cast<uint16_t>(bytes),
                               static_cast<uint16_t>(bytes))) {
      error_message = ERROR_PATTERN;
      return false;
    }
    unpack(static_cast<uint16_t>(rows), m.num_channels, bytes);
    if (!store_pattern(p, static_cast<uint16_t>(rows))) return false;
    at = static_cast<uint32_t>(data_at + bytes);
  }
  // Patterns the order table names past those stored are empty, of 64 rows.
  if (m.num_patterns > song.file_patterns) {
    unpack(DEFAULT_ROWS, m.num_channels, 0);
    for (uint16_t p = song.file_patterns; p < m.num_patterns; ++p) {
      if (!store_pattern(p, DEFAULT_ROWS)) return false;
    }
  }
  return true;
}

// --- Instruments -------------------------------------------------------------------------

void read_envelope(Envelope& envelope, const uint8_t* points, uint8_t count, const uint8_t* loop,
                   uint8_t flags, bool panning) {
  envelope.flags = static_cast<uint8_t>(flags & (ENVELOPE_ON | ENVELOPE_SUSTAIN | ENVELOPE_LOOP));
  envelope.num_points = count > ENVELOPE_POINTS ? ENVELOPE_POINTS : count;
  envelope.sustain_point = loop[0];
  envelope.loop_start = loop[1];
  envelope.loop_end = loop[2];
  // FastTracker 2 holds at a sustain point and loops back from a loop's end only when the
  // envelope reaches them: one past its points never is; an envelope of no points is none.
  if (envelope.sustain_point >= envelope.num_points) envelope.flags &= ~ENVELOPE_SUSTAIN;
  if (envelope.loop_end >= envelope.num_points || envelope.loop_start > envelope.loop_end) {
    envelope.flags &= ~ENVELOPE_LOOP;
  }
  if (envelope.num_points == 0) envelope.flags = 0;
  // The envelope step reads no point past the twelfth, whatever a looping envelope says.
  if (envelope.loop_end > ENVELOPE_POINTS - 1) envelope.loop_end = ENVELOPE_POINTS - 1;
  if (envelope.loop_start > ENVELOPE_POINTS - 2) envelope.loop_start = ENVELOPE_POINTS - 2;
  for (int i = 0; i < ENVELOPE_POINTS; ++i) {
    uint16_t x = get_le16(points + 4 * i);
    uint16_t y = get_le16(points + 4 * i + 2);
    int32_t value = static_cast<int32_t>(y > 64 ? 64 : y) * ENVELOPE_SCALE;
    if (panning && value > PANNING_ENVELOPE_MAX) value = PANNING_ENVELOPE_MAX;
    envelope.points[i].position = static_cast<int16_t>(x);
    envelope.points[i].value = static_cast<int16_t>(value);
  }
}

// The sample headers of one instrument, from `at`; `data_at` is where the first sample's data
// begins and moves past the data of all of them. Lengths are cut to the data the file holds.
bool load_samples_of(Instrument& instrument, uint32_t at, uint32_t header_size, uint64_t& data_at,
                     const Song& song, bool linear) {
  if (!allocate_samples(&instrument)) return false;
  const uint16_t wanted =
      static_cast<uint16_t>(header_size < SAMPLE_HEADER_BYTES ? header_size : SAMPLE_HEADER_BYTES);
  for (uint16_t s = 0; s < instrument.num_samples; ++s) {
    uint64_t header_at = static_cast<uint64_t>(at) + static_cast<uint64_t>(s) * header_size;
    if (header_at + wanted > static_cast<uint64_t>(song.size) ||
        !read_at(static_cast<uint32_t>(header_at), sample_header, wanted, SAMPLE_HEADER_BYTES)) {
      error_message = ERROR_SAMPLE;
      return false;
    }
    const uint8_t* h = sample_header;
    Sample& sample = instrument.samples[s];
    if (!copy_name(h + SAMPLE_NAME_AT, SAMPLE_NAME_BYTES, sample.name)) return false;
    uint32_t stored = get_le32(h);  // bytes in the file
    uint8_t type = h[14];
    const bool wide = (type & TYPE_16BIT) != 0;
    const bool adpcm = !wide && h[17] == RESERVED_ADPCM;
    if (adpcm)
      stored = static_cast<uint32_t>((static_cast<uint64_t>(stored) + 1) / 2 + ADPCM_TABLE_BYTES);
    uint64_t data = data_at;
    data_at += stored;
    if (adpcm) continue;

    const uint32_t width = wide ? 2 : 1;
    uint64_t present = data < static_cast<uint64_t>(song.size) ? song.size - data : 0;
    uint64_t bytes = stored < present ? stored : present;
    if (type & TYPE_STEREO) bytes = (stored / 2 < bytes) ? stored / 2 : bytes;
    uint32_t length = static_cast<uint32_t>(bytes / width);
    uint32_t loop_start = get_le32(h + 4) / width;
    uint64_t loop_end = static_cast<uint64_t>(loop_start) + get_le32(h + 8) / width;
    if (loop_end > length) loop_end = length;

    sample.length = length;
    sample.file_position = length != 0 ? static_cast<uint32_t>(data) : 0;
    sample.flags = static_cast<uint16_t>(SAMPLE_SIGNED | SAMPLE_DELTA | SAMPLE_OWN_PANNING |
                                         (wide ? SAMPLE_16BIT : 0));
    if ((type & (TYPE_FORWARD_LOOP | TYPE_PINGPONG_LOOP)) && loop_start < loop_end) {
      sample.flags |= SAMPLE_LOOP;
      if (type & TYPE_PINGPONG_LOOP) sample.flags |= SAMPLE_PINGPONG;
      sample.loop_start = loop_start;
      sample.loop_end = static_cast<uint32_t>(loop_end);
    }
    sample.volume = h[12] > VOLUME_MAX ? VOLUME_MAX : h[12];
    sample.rate = xm_finetune_rate(static_cast<int8_t>(h[13]), linear);
    sample.panning = h[15];
    sample.transpose = static_cast<int8_t>(h[16]);
  }
  return true;
}

// The sizes an instrument header gives, read with its fields into instrument_header.
struct InstrumentExtent {
  uint32_t size;         // of the header, bytes
  uint16_t samples;      // sample headers after it
  uint32_t sample_size;  // bytes of each
};

bool read_instrument_header(uint32_t at, const Song& song, InstrumentExtent& extent) {
  uint8_t* h = instrument_header;
  if (!read_at(at, h, SIZE_FIELD_BYTES, INSTRUMENT_FIELD_BYTES)) return false;
  extent.size = get_le32(h);
  const uint16_t wanted = static_cast<uint16_t>(
      extent.size < INSTRUMENT_FIELD_BYTES ? extent.size : INSTRUMENT_FIELD_BYTES);
  // The size counts its own field; the fields past the size are 0.
  if (extent.size < SIZE_FIELD_BYTES ||
      static_cast<uint64_t>(at) + extent.size > static_cast<uint64_t>(song.size) ||
      !read_at(at, h, wanted, INSTRUMENT_FIELD_BYTES)) {
    return false;
  }
  extent.samples = get_le16(h + SAMPLE_COUNT_AT);
  // A header too short to give the sample header size means the usual 40 bytes.
  extent.sample_size = get_le32(h + SAMPLE_HEADER_SIZE_AT);
  if (extent.sample_size == 0) extent.sample_size = SAMPLE_HEADER_BYTES;
  if (extent.samples == 0) extent.sample_size = 0;
  return extent.samples <= MAX_SAMPLES;
}

// One instrument at `at`; leaves `at` after its sample headers, and after its samples' data
// when that follows them. `data_at` is where that data begins and moves past it.
bool load_instrument(Instrument& instrument, uint32_t& at, uint64_t& data_at, const Song& song,
                     bool data_follows) {
  InstrumentExtent extent{};
  if (!read_instrument_header(at, song, extent)) {
    error_message = ERROR_INSTRUMENT;
    return false;
  }
  const uint8_t* h = instrument_header;
  if (!copy_name(h + INSTRUMENT_NAME_AT, INSTRUMENT_NAME_BYTES, instrument.name)) return false;
  at += extent.size;
  instrument.num_samples = static_cast<uint8_t>(extent.samples);
  if (extent.samples == 0) return true;

  for (int n = 0; n < NOTE_COUNT; ++n) instrument.note_samples[n] = h[NOTE_MAP_AT + n];
  const uint8_t* flags = h + ENVELOPE_FLAGS_AT;
  read_envelope(instrument.volume_envelope, h + VOLUME_POINTS_AT, h[POINT_COUNTS_AT],
                h + VOLUME_LOOP_AT, flags[0], false);
  read_envelope(instrument.panning_envelope, h + PANNING_POINTS_AT, h[POINT_COUNTS_AT + 1],
                h + PANNING_LOOP_AT, flags[1], true);
  instrument.fadeout = get_le16(h + FADEOUT_AT);
  instrument.vibrato_type = h[VIBRATO_AT];
  instrument.vibrato_sweep = h[VIBRATO_AT + 1];
  instrument.vibrato_depth = h[VIBRATO_AT + 2] > 15 ? 15 : h[VIBRATO_AT + 2];
  instrument.vibrato_rate = h[VIBRATO_AT + 3];

  uint64_t headers = static_cast<uint64_t>(extent.samples) * extent.sample_size;
  if (static_cast<uint64_t>(at) + headers > static_cast<uint64_t>(song.size)) {
    error_message = ERROR_SAMPLE;
    return false;
  }
  if (data_follows) data_at = at + headers;
  const bool linear = (loader_module.flags & MODULE_LINEAR_PITCH) != 0;
  if (!load_samples_of(instrument, at, extent.sample_size, data_at, song, linear)) return false;
  at = static_cast<uint32_t>(at + headers);
  if (data_follows) {
    const uint64_t end = static_cast<uint64_t>(song.size);
    at = static_cast<uint32_t>(data_at > end ? end : data_at);
  }
  return true;
}

// In 0x0104 each instrument's sample data follows its headers. The file may end in the
// middle of the data, or before the last instruments: they are kept silent, or empty.
bool load_instruments(const Song& song, uint32_t& at, bool data_follows, uint64_t& data_at) {
  Module& m = loader_module;
  for (uint16_t i = 0; i < m.num_instruments; ++i) {
    if (data_follows && at >= static_cast<uint32_t>(song.size)) break;
    if (!load_instrument(m.instruments[i], at, data_at, song, data_follows)) return false;
  }
  return true;
}

// Where the instrument headers of an older file end, and its patterns begin.
bool skip_instruments(const Song& song, uint32_t& at) {
  for (uint16_t i = 0; i < loader_module.num_instruments; ++i) {
    InstrumentExtent extent{};
    if (!read_instrument_header(at, song, extent)) {
      error_message = ERROR_INSTRUMENT;
      return false;
    }
    uint64_t end = static_cast<uint64_t>(at) + extent.size +
                   static_cast<uint64_t>(extent.samples) * extent.sample_size;
    if (end > static_cast<uint64_t>(song.size)) {
      error_message = ERROR_SAMPLE;
      return false;
    }
    at = static_cast<uint32_t>(end);
  }
  return true;
}

bool copy_module_type(uint16_t version) {
  // "XM 1.04 (the tracker's name)", or without the brackets when it has none.
  LoaderText type;
  type.add("XM ");
  type.add_number((version >> 8) & 0x0F, 16, 1);
  type.add(".");
  type.add_number(version & 0xFF, 16, 2);
  const uint8_t* tracker = header + TRACKER_AT;
  uint16_t width = loader_field_width(tracker, NAME_BYTES);
  while (width > 0 && tracker[width - 1] <= 0x20) --width;
  if (width > 0) {
    type.add(" (");
    type.add_bytes(tracker, width);
    type.add(")");
  }
  return type.copy_to(&loader_module.module_type);
}

bool has_magic(const uint8_t* bytes) {
  for (uint16_t i = 0; i < MAGIC_BYTES; ++i) {
    if (lower(bytes[i]) != static_cast<uint8_t>(MAGIC[i])) return false;
  }
  return true;
}
}  // namespace

uint16_t xm_finetune_rate(int8_t finetune, bool linear) {
  // FastTracker 2 keeps 1/16 of a semitone: the low three bits of the finetune are not
  // heard. With linear frequencies the player's rate is the finetune + 128.
  int16_t coarse = static_cast<int16_t>(finetune >> 3);
  if (linear) return static_cast<uint16_t>(coarse * 8 + LINEAR_RATE_CENTRE);
  // With Amiga frequencies: round(8363 × 2^(coarse / 192)) for coarse = -16..15, the rate
  // at which note 48 plays.
  static const uint16_t rates[32] = {7894, 7922, 7951, 7980, 8008, 8037, 8066, 8096,
                                     8125, 8154, 8184, 8213, 8243, 8273, 8303, 8333,
                                     8363, 8393, 8424, 8454, 8485, 8515, 8546, 8577,
                                     8608, 8639, 8670, 8702, 8733, 8765, 8797, 8828};
  return rates[coarse + 16];
}

}  // namespace tavrel

namespace tavrel {

uint16_t xm_init() {
  return 1;
}

uint16_t xm_test() {
  uint8_t magic[MAGIC_BYTES];
  if (!read_at(0, magic, MAGIC_BYTES, MAGIC_BYTES)) return 0;
  return has_magic(magic) ? 1 : 0;
}

uint16_t xm_load() {
  Module& m = loader_module;
  Song song{};
  song.size = loader_file_size();
  // The header up to the orders must be there; the orders as far as its size says.
  if (!read_at(0, header, ORDERS_AT, HEADER_BYTES) || !has_magic(header)) {
    error_message = ERROR_HEADER;
    return 0;
  }
  song.version = get_le16(header + VERSION_AT);
  const uint32_t header_size = get_le32(header + HEADER_SIZE_AT);
  const uint16_t song_length = get_le16(header + 64);
  const uint16_t restart = get_le16(header + 66);
  const uint16_t channels = get_le16(header + 68);
  song.file_patterns = get_le16(header + 70);
  const uint16_t instruments = get_le16(header + 72);
  const uint16_t xm_flags = get_le16(header + 74);
  const uint16_t speed = get_le16(header + 76);
  const uint16_t tempo = get_le16(header + 78);
  if (header_size < SONG_FIELD_BYTES) {
    error_message = ERROR_HEADER;
    return 0;
  }
  uint32_t order_bytes = header_size - SONG_FIELD_BYTES;
  if (order_bytes > ORDER_ENTRIES) order_bytes = ORDER_ENTRIES;
  if (!read_at(0, header, static_cast<uint16_t>(ORDERS_AT + order_bytes), HEADER_BYTES)) {
    error_message = ERROR_HEADER;
    return 0;
  }
  if (channels > MAX_CHANNELS) {
    error_message = ERROR_TOO_MANY_CHANNELS;
    return 0;
  }
  if (channels == 0 || song.file_patterns > MAX_PATTERNS || instruments > MAX_INSTRUMENTS) {
    error_message = ERROR_HEADER;
    return 0;
  }

  m.num_channels = static_cast<uint8_t>(channels);
  m.num_positions = song_length < order_bytes ? song_length : static_cast<uint16_t>(order_bytes);
  uint16_t patterns = song.file_patterns;
  for (uint16_t i = 0; i < m.num_positions; ++i) {
    m.positions[i] = header[ORDERS_AT + i];
    if (m.positions[i] >= patterns) patterns = static_cast<uint16_t>(m.positions[i] + 1);
  }
  m.num_patterns = patterns;
  // Every channel of every pattern may have a track of its own.
  m.num_tracks = static_cast<uint16_t>(patterns * channels);
  m.num_instruments = instruments;
  m.initial_speed = static_cast<uint8_t>(speed == 0 || speed > 0xFF ? 6 : speed);
  m.initial_tempo = static_cast<uint8_t>(tempo > 0xFF ? 0xFF : tempo);
  // FastTracker 2 has no channel pannings: each sample brings its own.
  for (uint16_t c = 0; c < MAX_CHANNELS; ++c) m.panning[c] = CENTRE;
  // Amiga frequencies: periods over the sample's rate; linear ones from the finetune.
  m.flags = (xm_flags & XM_LINEAR) ? MODULE_FINETUNE_PITCH | MODULE_LINEAR_PITCH : 0;
  m.compat = COMPAT_FASTTRACKER2;
  // A restart past the song plays from its start, as FastTracker 2 does.
  m.restart_position = static_cast<uint8_t>(restart < m.num_positions ? restart : 0);
  track_define_known_opcodes(m);

  if (!copy_name(header + SONG_NAME_AT, NAME_BYTES, m.song_name) ||
      !copy_module_type(song.version)) {
    return 0;
  }
  if (!allocate_instruments() || !allocate_patterns() || !allocate_tracks()) return 0;
  track_store_reset();

  uint32_t at = HEADER_SIZE_AT + header_size;
  uint64_t data_at = 0;
  if (song.version >= VERSION_0104) {
    if (!load_patterns(song, at) || !load_instruments(song, at, true, data_at)) return 0;
  } else {
    // The instrument headers, the patterns, then the data of every sample in order.
    uint32_t instruments_at = at;
    if (!skip_instruments(song, at) || !load_patterns(song, at)) return 0;
    data_at = at;
    if (!load_instruments(song, instruments_at, false, data_at)) return 0;
  }
  m.num_tracks = track_store_count();
  return 1;
}

void xm_cleanup() {}

LoaderInfo* xm_loader_info() {
  static LoaderInfo info = {nullptr, "XM", "XM loader v1.0", xm_init, xm_test, xm_load, xm_cleanup};
  return &info;
}

}  // namespace tavrel
