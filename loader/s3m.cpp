#include "loader/s3m.h"

#include "loader/bytes.h"
#include "loader/track.h"
#include "loader/track_store.h"
#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel {

namespace {

// The 96-byte file header. Offsets of its fields.
constexpr uint16_t HEADER_BYTES = 0x60;
constexpr uint16_t TITLE_BYTES = 28;
constexpr uint16_t ORDER_COUNT = 0x20;
constexpr uint16_t INSTRUMENT_COUNT = 0x22;
constexpr uint16_t PATTERN_COUNT = 0x24;
constexpr uint16_t SONG_FLAGS = 0x26;
constexpr uint16_t TRACKER_VERSION = 0x28;
constexpr uint16_t SAMPLE_FORMAT = 0x2A;  // 1: signed sample data, 2: unsigned
constexpr uint16_t TAG = 0x2C;            // "SCRM"
constexpr uint16_t GLOBAL_VOLUME = 0x30;
constexpr uint16_t INITIAL_SPEED = 0x31;
constexpr uint16_t INITIAL_TEMPO = 0x32;
constexpr uint16_t MASTER_VOLUME = 0x33;  // bit 7: stereo; the rest is the Sound Blaster's
constexpr uint16_t DEFAULT_PANNING = 0x35;
constexpr uint16_t CHANNEL_SETTINGS = 0x40;
constexpr uint16_t CHANNEL_SLOTS = 32;

// Song flags.
constexpr uint16_t FLAG_AMIGA_LIMITS = 0x10;
constexpr uint16_t FLAG_FAST_SLIDES = 0x40;
// Scream Tracker 3.00 slid volumes on every tick, whatever the flag says.
constexpr uint16_t VERSION_300 = 0x1300;

constexpr uint8_t STEREO = 0x80;
// With this byte at DEFAULT_PANNING a table of 32 pannings follows the pointers.
constexpr uint8_t PANNING_TABLE_FOLLOWS = 252;
constexpr uint8_t PANNING_GIVEN = 0x20;  // in a table entry; the low nibble is the panning

// Channel settings: bit 7 switches the channel off, 255 is an unused slot; 0..7 are the left
// channels L1..L8, 8..15 the right ones, 16 up the Adlib channels.
constexpr uint8_t CHANNEL_OFF = 0x80;
constexpr uint8_t FIRST_RIGHT = 8;
constexpr uint8_t FIRST_ADLIB = 16;
// Scream Tracker's own pannings on the GUS, of its 16 positions: left 3, right 12.
constexpr uint8_t LEFT_POSITION = 3;
constexpr uint8_t RIGHT_POSITION = 12;
constexpr uint8_t CENTRE = 128;

// Order table markers.
constexpr uint8_t ORDER_SKIP = 254;
constexpr uint8_t ORDER_END = 255;

// Instruments: an 80-byte header at its paragraph pointer.
constexpr uint16_t INSTRUMENT_BYTES = 0x50;
constexpr uint8_t TYPE_SAMPLE = 1;
constexpr uint8_t TYPE_FIRST_ADLIB = 2;
constexpr uint8_t TYPE_LAST_ADLIB = 7;
constexpr uint16_t INSTRUMENT_NAME = 0x30;
constexpr uint16_t PACK_NONE = 0;
constexpr uint16_t PACK_ADPCM = 4;  // ModPlug's 4-bit ADPCM
constexpr uint8_t SAMPLE_LOOPS = 0x01;
constexpr uint8_t SAMPLE_WIDE = 0x04;
constexpr uint16_t SIGNED_DATA = 1;
constexpr uint16_t DEFAULT_RATE = 8363;
// A cell names an instrument in one byte, 1 up.
constexpr uint16_t MAX_INSTRUMENTS = 255;

constexpr uint16_t ROWS = 64;
constexpr uint8_t NO_NOTE = 255;
constexpr uint8_t NOTE_CUT = 254;
constexpr uint8_t NO_VOLUME = 255;
constexpr uint8_t HIGHEST_OCTAVE = 7;

// A packed pattern: at most 64 rows of 32 cells of 6 bytes (a channel byte, note,
// instrument, volume, command, info) and 64 row ends.
constexpr uint16_t PATTERN_BYTES_MAX = ROWS * (CHANNEL_SLOTS * 6 + 1);

struct Cell {
  uint8_t note = NO_NOTE;
  uint8_t instrument = 0;
  uint8_t volume = NO_VOLUME;
  uint8_t command = 0;  // 1 = A .. 26 = Z
  uint8_t info = 0;
};

struct Song {
  uint16_t orders;
  uint16_t instruments;    // as the header counts them
  uint16_t patterns;       // as the header counts them
  uint16_t flags;          // song flags
  uint16_t version;        // tracker and version that saved the file
  uint16_t sample_format;  // SIGNED_DATA or unsigned
  bool stereo;
  uint8_t channels;                          // enabled channels: the song's channels
  uint8_t channel_of_slot[CHANNEL_SLOTS];    // the song's channel, or 255 when left out
  uint8_t position_of_order[MAX_POSITIONS];  // the position an order plays, for jumps
  uint16_t adlib_instruments;
};

uint8_t header[HEADER_BYTES];
Song song;
// One pattern's packed bytes, and the cells they unpack to.
uint8_t packed[PATTERN_BYTES_MAX];
Cell cells[ROWS][MAX_CHANNELS];

constexpr uint8_t LEFT_OUT = 255;

// A panning of Scream Tracker's 16 positions on the player's 0..255 scale; the GUS driver
// takes the top four bits, so every position comes back as itself.
uint8_t position_panning(uint8_t position) {
  return static_cast<uint8_t>((position & 0x0F) * 17);
}

// Offset in the file of the word tables and the panning table behind the order table.
uint32_t instrument_pointers() {
  return HEADER_BYTES + static_cast<uint32_t>(song.orders);
}
uint32_t pattern_pointers() {
  return instrument_pointers() + 2u * song.instruments;
}
uint32_t panning_table() {
  return pattern_pointers() + 2u * song.patterns;
}

void read_channels() {
  Module& m = loader_module;
  song.channels = 0;
  for (uint16_t slot = 0; slot < CHANNEL_SLOTS; ++slot) {
    uint8_t setting = header[CHANNEL_SETTINGS + slot];
    song.channel_of_slot[slot] = LEFT_OUT;
    if (setting & CHANNEL_OFF) continue;
    uint8_t n = song.channels++;
    song.channel_of_slot[slot] = n;
    uint8_t panning = CENTRE;
    if (song.stereo && setting < FIRST_ADLIB) {
      panning = position_panning(setting < FIRST_RIGHT ? LEFT_POSITION : RIGHT_POSITION);
    }
    m.panning[n] = panning;
  }
  // The rest of the table: the centre, for channels the song does not have.
  for (uint16_t n = song.channels; n < MAX_CHANNELS; ++n) m.panning[n] = CENTRE;
  if (!song.stereo || header[DEFAULT_PANNING] != PANNING_TABLE_FOLLOWS) return;
  uint8_t table[CHANNEL_SLOTS];
  // A table the file does not hold leaves the default pannings.
  if (!loader_read_at(panning_table(), table, CHANNEL_SLOTS)) return;
  for (uint16_t slot = 0; slot < CHANNEL_SLOTS; ++slot) {
    uint8_t n = song.channel_of_slot[slot];
    if (n != LEFT_OUT && (table[slot] & PANNING_GIVEN))
      m.panning[n] = position_panning(table[slot]);
  }
}

// The order table: skip markers are dropped, the first end marker ends the song. Gives the
// highest pattern played.
bool read_orders(uint16_t& highest) {
  Module& m = loader_module;
  uint8_t orders[MAX_POSITIONS];
  uint16_t count = song.orders < MAX_POSITIONS ? song.orders : MAX_POSITIONS;
  if (count != 0 && !loader_read_at(HEADER_BYTES, orders, count)) return false;
  uint16_t positions = 0;
  bool ended = false;
  highest = 0;
  for (uint16_t i = 0; i < MAX_POSITIONS; ++i) {
    // A jump to an order plays the first position at or after it; one at or past the end
    // marker ends the song.
    song.position_of_order[i] = static_cast<uint8_t>(positions > 255 ? 255 : positions);
    if (i >= count || orders[i] == ORDER_END) ended = true;
    if (ended || orders[i] == ORDER_SKIP) continue;
    m.positions[positions] = orders[i];
    if (orders[i] > highest) highest = orders[i];
    ++positions;
  }
  m.num_positions = positions;
  return true;
}

// The instrument at a paragraph pointer: a sample instrument gets its one sample, an Adlib
// or empty one none. A header the file does not hold is an empty instrument.
bool load_instrument(Instrument& instrument, uint16_t pointer, int32_t size) {
  uint8_t h[INSTRUMENT_BYTES];
  if (pointer == 0 || !loader_read_at(static_cast<uint32_t>(pointer) * 16, h, INSTRUMENT_BYTES))
    return true;
  if (!loader_copy_field(h + INSTRUMENT_NAME, TITLE_BYTES, &instrument.name)) return false;
  if (h[0] >= TYPE_FIRST_ADLIB && h[0] <= TYPE_LAST_ADLIB) ++song.adlib_instruments;
  if (h[0] != TYPE_SAMPLE) return true;
  instrument.num_samples = 1;  // note_samples stay all 0: every note plays this sample
  if (!allocate_samples(&instrument)) return false;
  Sample& sample = instrument.samples[0];
  if (!loader_copy_field(h + INSTRUMENT_NAME, TITLE_BYTES, &sample.name)) return false;

  // The data's paragraph pointer is 24 bits: the high byte, then the low word.
  uint32_t position = ((static_cast<uint32_t>(h[0x0D]) << 16) | get_le16(h + 0x0E)) * 16;
  uint32_t length = get_le32(h + 0x10);
  uint32_t loop_start = get_le32(h + 0x14);
  uint32_t loop_end = get_le32(h + 0x18);
  uint8_t pack = h[0x1E];
  uint8_t flags = h[0x1F];
  uint32_t rate = get_le32(h + 0x20);

  sample.rate = static_cast<uint16_t>(rate == 0           ? DEFAULT_RATE
                                      : rate > UINT16_MAX ? UINT16_MAX
                                                          : rate);
  sample.volume = h[0x1C] > VOLUME_MAX ? VOLUME_MAX : h[0x1C];
  sample.file_position = position;
  if (flags & SAMPLE_WIDE) sample.flags |= SAMPLE_16BIT;
  if (song.sample_format == SIGNED_DATA) sample.flags |= SAMPLE_SIGNED;
  if (pack == PACK_ADPCM && !(flags & SAMPLE_WIDE)) {
    // ModPlug packs signed frames, whatever the file's sample format says.
    sample.flags |= SAMPLE_ADPCM | SAMPLE_SIGNED;
  } else if (pack != PACK_NONE) {
    length = 0;  // a packing nothing here can decode: the sample is silent
  }
  // A stereo sample holds its left frames first: those are what plays. The frames the file
  // holds play; a sample cut short keeps what is there. Data at offset 0 would be the
  // header: a pointer of 0 means none.
  if (position == 0) length = 0;
  uint32_t available =
      position < static_cast<uint32_t>(size) ? static_cast<uint32_t>(size) - position : 0;
  uint32_t frames = 0;
  if (sample_is_adpcm(sample.flags)) {
    frames = available > SAMPLE_ADPCM_TABLE_BYTES ? (available - SAMPLE_ADPCM_TABLE_BYTES) * 2 : 0;
  } else {
    frames = (sample.flags & SAMPLE_16BIT) ? available / 2 : available;
  }
  sample.length = length < frames ? length : frames;
  if (loop_end > sample.length) loop_end = sample.length;
  if ((flags & SAMPLE_LOOPS) && loop_start < loop_end) {
    sample.flags |= SAMPLE_LOOP;
    sample.loop_start = loop_start;
    sample.loop_end = loop_end;
  }
  return true;
}

bool load_instruments(int32_t size) {
  Module& m = loader_module;
  if (!allocate_instruments()) return false;
  uint32_t table = instrument_pointers();
  for (uint16_t i = 0; i < m.num_instruments; ++i) {
    uint8_t pointer[2];
    if (!loader_read_at(table + 2u * i, pointer, 2)) {
      error_message = ERROR_INSTRUMENT;
      return false;
    }
    if (!load_instrument(m.instruments[i], get_le16(pointer), size)) return false;
  }
  return true;
}

// Unpacks one pattern into `cells`. A pattern that is not in the file, or ends early, has
// empty rows for what it lacks.
void unpack_pattern(uint16_t pattern) {
  for (auto& row : cells) {
    for (Cell& cell : row) cell = Cell{};
  }
  if (pattern >= song.patterns) return;
  uint8_t pointer[2];
  if (!loader_read_at(pattern_pointers() + 2u * pattern, pointer, 2) || get_le16(pointer) == 0)
    return;
  int32_t offset = static_cast<int32_t>(get_le16(pointer)) * 16;
  if (file_seek(loader_file, offset, SEEK_FROM_START) != offset) return;
  // The packed length that leads the data is not relied on: the rows end the pattern.
  uint16_t got = file_read(loader_file, packed, sizeof packed);
  uint16_t q = 2;
  uint16_t row = 0;
  while (row < ROWS && q < got) {
    uint8_t what = packed[q++];
    if (what == 0) {
      ++row;
      continue;
    }
    uint16_t need = static_cast<uint16_t>(((what & 0x20) ? 2 : 0) + ((what & 0x40) ? 1 : 0) +
                                          ((what & 0x80) ? 2 : 0));
    if (got - q < need) break;
    Cell cell;
    if (what & 0x20) {
      cell.note = packed[q++];
      cell.instrument = packed[q++];
    }
    if (what & 0x40) cell.volume = packed[q++];
    if (what & 0x80) {
      cell.command = packed[q++];
      cell.info = packed[q++];
    }
    uint8_t n = song.channel_of_slot[what & 0x1F];
    if (n != LEFT_OUT) cells[row][n] = cell;
  }
}

void put(uint8_t opcode, uint8_t operand) {
  track_write_command(opcode, operand);
}

constexpr uint8_t effect(uint8_t number) {
  return static_cast<uint8_t>(TRACK_EFFECT_BASE + number);
}

// The commands that take their parameter from the channel's effect memory when it is 0,
// and store it there when it is not: the player does both for their opcodes.
bool reads_memory(uint8_t command) {
  switch (command) {
    case 'D' - '@':
    case 'E' - '@':
    case 'F' - '@':
    case 'I' - '@':
    case 'J' - '@':
    case 'K' - '@':
    case 'L' - '@':
    case 'Q' - '@':
    case 'R' - '@':
      return true;
    default:
      return false;
  }
}

// The effect column's command, as the player's opcodes say it.
void write_command(uint8_t command, uint8_t info) {
  uint8_t x = info >> 4;
  uint8_t y = info & 0x0F;
  // Every other cell's parameter, that of an empty command included, is remembered too.
  if (info != 0 && !reads_memory(command)) put(TRACK_EFFECT_MEMORY, info);
  switch (command) {
    case 'A' - '@':
      // Speed 0 does nothing.
      if (info != 0) put(TRACK_SPEED, info);
      break;
    case 'B' - '@':
      put(effect(0xB), song.position_of_order[info]);
      break;
    case 'C' - '@': {
      // The row is read as two decimal digits; one past the pattern is its first row.
      uint16_t row = static_cast<uint16_t>(10 * x + y);
      if (row >= ROWS) row = 0;
      put(effect(0xD), static_cast<uint8_t>(((row / 10) << 4) | (row % 10)));
      break;
    }
    case 'D' - '@':
      put(TRACK_VOLUME_SLIDE_FINE, info);
      break;
    case 'E' - '@':
      put(TRACK_SLIDE_DOWN_FINE, info);
      break;
    case 'F' - '@':
      put(TRACK_SLIDE_UP_FINE, info);
      break;
    case 'G' - '@':
      put(effect(0x3), info);
      break;
    case 'H' - '@':
      put(effect(0x4), info);
      break;
    case 'I' - '@':
      put(TRACK_TREMOR, info);
      break;
    case 'J' - '@':
      put(effect(0x0), info);
      break;
    case 'K' - '@':
      put(effect(0x6), info);
      break;
    case 'L' - '@':
      put(effect(0x5), info);
      break;
    case 'O' - '@':
      put(effect(0x9), info);
      break;
    case 'Q' - '@':
      put(TRACK_RETRIGGER_VOLUME, info);
      break;
    case 'R' - '@':
      put(effect(0x7), info);
      break;
    case 'S' - '@':
      switch (x) {
        case 0x2:  // finetune: nibble 8 is none, each step up or down 1/8 semitone
          put(TRACK_SET_FINETUNE, static_cast<uint8_t>((y - 8) & 0x0F));
          break;
        case 0x6:  // the row lasts y ticks more (Impulse Tracker's, which files saved as
                   // S3M by its followers use; Scream Tracker 3 itself does nothing)
          if (y != 0) put(TRACK_TICK_DELAY, y);
          break;
        case 0x3:  // vibrato waveform
          put(effect(0xE), static_cast<uint8_t>(0x40 | y));
          break;
        case 0x4:  // tremolo waveform
          put(effect(0xE), static_cast<uint8_t>(0x70 | y));
          break;
        case 0x8:  // panning, of 16 positions; a mono song has none
          if (song.stereo) put(effect(0x8), position_panning(y));
          break;
        case 0xB:  // pattern loop
          put(effect(0xE), static_cast<uint8_t>(0x60 | y));
          break;
        case 0xC:  // note cut
        case 0xD:  // note delay
        case 0xE:  // pattern delay
          put(effect(0xE), info);
          break;
        default:  // filter, glissando, stereo control, funk repeat: nothing on a GUS
          break;
      }
      break;
    case 'U' - '@':
      put(TRACK_FINE_VIBRATO, info);
      break;
    case 'V' - '@':
      put(TRACK_GLOBAL_VOLUME, info);
      break;
    case 'T' - '@':
      // Tempos start at 32; smaller values do nothing.
      if (info >= 0x20) put(TRACK_TEMPO, info);
      break;
    case 'X' - '@':
      // 0x00 left to 0x80 right; beyond it (0xA4 is surround) nothing a GUS can do.
      if (song.stereo && info <= 0x80) {
        put(effect(0x8), static_cast<uint8_t>(info == 0x80 ? 255 : 2 * info));
      }
      break;
    default:
      break;
  }
}

void write_cell(const Cell& cell) {
  uint8_t note = 0;
  // The note comes first: the instrument command picks its sample by the row's note.
  if (cell.note == NOTE_CUT) {
    put(TRACK_NOTE, NOTE_KEY_OFF);
  } else if (s3m_note(cell.note, note)) {
    put(TRACK_NOTE, note);
  }
  if (cell.instrument != 0 && cell.instrument <= loader_module.num_instruments) {
    put(TRACK_INSTRUMENT, static_cast<uint8_t>(cell.instrument - 1));
  }
  if (cell.volume != NO_VOLUME) {
    put(effect(0xC), cell.volume > VOLUME_MAX ? VOLUME_MAX : cell.volume);
  }
  write_command(cell.command, cell.info);
}

// Every channel of every pattern, each an identical track stored once (the channels
// without a cell share the one empty track).
bool load_patterns() {
  Module& m = loader_module;
  track_store_reset();
  for (uint16_t p = 0; p < m.num_patterns; ++p) {
    unpack_pattern(p);
    for (uint16_t n = 0; n < m.num_channels; ++n) {
      track_writer_reset();
      for (uint16_t row = 0; row < ROWS; ++row) {
        write_cell(cells[row][n]);
        track_end_row();
      }
      uint16_t& entry = m.pattern_tracks[static_cast<uint32_t>(p) * m.num_channels + n];
      if (!track_store_finish(entry)) return false;
    }
  }
  m.num_tracks = track_store_count();
  return true;
}

// The tracker that saved the file (the high nibble of the version word) and its version, as
// the tracker shows it; then how many Adlib instruments stay silent.
bool copy_module_type() {
  static const char* const trackers[] = {nullptr,           "Scream Tracker", "Imago Orpheus",
                                         "Impulse Tracker", "Schism Tracker", "OpenMPT",
                                         "BeRoTracker",     "CreamTracker"};
  LoaderText type;
  uint16_t kind = song.version >> 12;
  if (kind < sizeof trackers / sizeof trackers[0] && trackers[kind]) {
    type.add(trackers[kind]);
    if (kind == 1 || kind == 3) {
      // The version in hexadecimal digits: 0x1320 is 3.20.
      type.add(" ");
      type.add_number((song.version >> 8) & 0x0F, 16, 1);
      type.add(".");
      type.add_number(song.version & 0xFF, 16, 2);
    }
    type.add(" (S3M)");
  } else {
    type.add("S3M");
  }
  if (song.adlib_instruments != 0) {
    type.add(", ");
    type.add_number(song.adlib_instruments, 10, 1);
    type.add(song.adlib_instruments == 1 ? " Adlib instrument (silent)"
                                         : " Adlib instruments (silent)");
  }
  return type.copy_to(&loader_module.module_type);
}

bool read_header() {
  if (!loader_read_at(0, header, HEADER_BYTES)) return false;
  return header[TAG] == 'S' && header[TAG + 1] == 'C' && header[TAG + 2] == 'R' &&
         header[TAG + 3] == 'M';
}

}  // namespace

bool s3m_note(uint8_t value, uint8_t& note) {
  uint8_t octave = value >> 4;
  uint8_t semitone = value & 0x0F;
  if (value == NO_NOTE || value == NOTE_CUT || semitone > 11 || octave > HIGHEST_OCTAVE) {
    return false;
  }
  note = static_cast<uint8_t>(octave * 12 + semitone);
  return true;
}

uint16_t s3m_init() {
  return 1;
}

uint16_t s3m_test() {
  return read_header() ? 1 : 0;
}

uint16_t s3m_load() {
  if (!read_header()) {
    error_message = ERROR_HEADER;
    return 0;
  }
  Module& m = loader_module;
  int32_t size = loader_file_size();
  song = Song{};
  song.orders = get_le16(header + ORDER_COUNT);
  song.instruments = get_le16(header + INSTRUMENT_COUNT);
  song.patterns = get_le16(header + PATTERN_COUNT);
  song.flags = get_le16(header + SONG_FLAGS);
  song.version = get_le16(header + TRACKER_VERSION);
  song.sample_format = get_le16(header + SAMPLE_FORMAT);
  song.stereo = (header[MASTER_VOLUME] & STEREO) != 0;

  read_channels();
  if (song.channels == 0) {
    error_message = ERROR_NO_CHANNELS;
    return 0;
  }
  uint16_t highest = 0;
  if (!read_orders(highest)) {
    error_message = ERROR_HEADER;
    return 0;
  }
  m.num_channels = song.channels;
  // Every pattern the song plays; a pattern number the file does not hold is empty.
  m.num_patterns = m.num_positions == 0 ? 0 : static_cast<uint16_t>(highest + 1);
  m.num_tracks = static_cast<uint16_t>(m.num_patterns * m.num_channels);
  m.num_instruments = song.instruments > MAX_INSTRUMENTS ? MAX_INSTRUMENTS : song.instruments;
  // Speed 0 would be no rows; the tempo starts at 32 as the command's does.
  m.initial_speed = header[INITIAL_SPEED] == 0 ? 6 : header[INITIAL_SPEED];
  uint8_t tempo = header[INITIAL_TEMPO];
  m.initial_tempo = tempo == 0 ? 125 : tempo < 32 ? 32 : tempo;
  // Sample rates over periods, as Scream Tracker computes them.
  m.flags = 0;
  m.compat = COMPAT_SCREAMTRACKER3;
  if (song.flags & FLAG_AMIGA_LIMITS) m.compat_flags |= COMPAT_FLAG_AMIGA_LIMITS;
  if ((song.flags & FLAG_FAST_SLIDES) || song.version == VERSION_300) {
    m.compat_flags |= COMPAT_FLAG_FAST_VOLUME_SLIDES;
  }
  m.initial_global_volume =
      header[GLOBAL_VOLUME] > GLOBAL_VOLUME_MAX ? GLOBAL_VOLUME_MAX : header[GLOBAL_VOLUME];
  m.restart_position = 0;
  track_define_known_opcodes(m);

  if (!loader_copy_field(header, TITLE_BYTES, &m.song_name)) return 0;
  if (!load_instruments(size) || !copy_module_type()) return 0;
  if (!allocate_patterns() || !allocate_tracks()) return 0;
  return load_patterns() ? 1 : 0;
}

void s3m_cleanup() {}

LoaderInfo* s3m_loader_info() {
  static LoaderInfo info = {nullptr,  "S3M",    "S3M loader v1.0", s3m_init,
                            s3m_test, s3m_load, s3m_cleanup};
  return &info;
}

}  // namespace tavrel
