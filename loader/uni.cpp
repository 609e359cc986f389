#include "loader/uni.h"

#include "loader/bytes.h"
#include "loader/track.h"
#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel {

namespace {

const char MAGIC[4] = {'U', 'N', '0', '4'};
// The extended file: UN04 with extension blocks after the header, each instrument's name
// and each sample's name.
const char MAGIC_EXTENDED[4] = {'U', 'N', '0', '5'};

// Block sizes in the file, in bytes.
constexpr uint16_t MAGIC_BYTES = 4;
constexpr uint16_t HEADER_BYTES = 300;
constexpr uint16_t INSTRUMENT_BYTES = 209;
constexpr uint16_t SAMPLE_BYTES = 19;
constexpr uint16_t ENVELOPE_POINT_BYTES = 4;

constexpr uint8_t TRACK_LENGTH_BITS = 0x1F;

// The fields of the extension blocks this loader knows, in bytes from the block's start.
constexpr uint16_t MODULE_EXTENSION_FIXED = 6;  // before the operand counts
constexpr uint16_t MODULE_EXTENSION_BYTES = MODULE_EXTENSION_FIXED + EXTENDED_OPCODES;
constexpr uint16_t INSTRUMENT_EXTENSION_BYTES = 4;

// Whether the file being loaded is the extended kind.
bool extended_file = false;

// Every read after the header must arrive whole: a count or a length that was not read is
// never used.
bool read_exact(void* destination, uint16_t count) {
  if (file_read(loader_file, destination, count) == count) return true;
  error_message = ERROR_END_OF_FILE;
  return false;
}

bool read_u16(uint16_t& value) {
  uint8_t bytes[2];
  if (!read_exact(bytes, 2)) return false;
  value = get_le16(bytes);
  return true;
}

// A table of 16-bit little-endian numbers, read into its own storage.
bool read_u16_table(uint16_t* table, uint32_t entries) {
  // The table was allocated with this many entries, so 2 × entries fits one block.
  auto* bytes = reinterpret_cast<uint8_t*>(table);
  if (!read_exact(bytes, static_cast<uint16_t>(entries * 2))) return false;
  for (uint32_t i = 0; i < entries; ++i) table[i] = get_le16(bytes + 2 * i);
  return true;
}

// One length-prefixed text: nil for length 0. A length that cannot be read counts as 0; the
// text bytes a length promised must all be there.
bool read_text(char*& text) {
  text = nullptr;
  uint8_t bytes_of_length[2];
  if (file_read(loader_file, bytes_of_length, 2) != 2) return true;
  const uint16_t length = get_le16(bytes_of_length);
  if (length == 0) return true;
  // length + 1 bytes with the NUL. For 65535 that would wrap to 0; no block holds 65536
  // bytes, and asking for 65535 fails just the same.
  auto* bytes = static_cast<uint8_t*>(
      loader_allocate(length < UINT16_MAX ? static_cast<uint16_t>(length + 1) : UINT16_MAX));
  if (!bytes) return false;
  if (!read_exact(bytes, length)) {
    mem_free(bytes);
    return false;
  }
  bytes[length] = 0;
  text = reinterpret_cast<char*>(bytes);
  return true;
}

// True when the L bytes hold whole row entries ending in the 0 terminator, so that neither
// track_find_row nor track_length can step past them. A header whose length bits are 0 but
// whose repeat bits are not would never advance.
bool track_is_complete(const uint8_t* bytes, uint16_t length) {
  uint32_t position = 0;
  while (position < length) {
    uint8_t header = bytes[position];
    if (header == TRACK_END) return true;
    uint8_t entry = header & TRACK_LENGTH_BITS;
    if (entry == 0) return false;
    position += entry;
  }
  return false;
}

bool read_track(TrackStream*& track) {
  track = nullptr;
  uint16_t length;
  if (!read_u16(length)) return false;
  // A track stored without bytes has no rows: it becomes the lone terminator.
  auto* bytes = static_cast<uint8_t*>(loader_allocate(length ? length : 1));
  if (!bytes) return false;
  if (length == 0) {
    bytes[0] = TRACK_END;
    track = bytes;
    return true;
  }
  if (!read_exact(bytes, length)) {
    mem_free(bytes);
    return false;
  }
  if (!track_is_complete(bytes, length)) {
    mem_free(bytes);
    error_message = ERROR_BAD_TRACK;
    return false;
  }
  track = bytes;
  return true;
}

// One extension block: its 16-bit size S, then S bytes, of which the first `known` (at
// most) are copied into `fields`; the rest is stepped over. Fields past S keep the zeros
// `fields` holds on entry. Returns the bytes copied, or -1 when the file ends first.
int32_t read_extension(uint8_t* fields, uint16_t known) {
  uint16_t size;
  if (!read_u16(size)) return -1;
  uint16_t taken = size < known ? size : known;
  if (!read_exact(fields, taken)) return -1;
  if (size > taken) {
    int32_t here = file_seek(loader_file, 0, SEEK_FROM_CURRENT);
    int32_t end = file_seek(loader_file, 0, SEEK_FROM_END);
    if (here < 0 || end - here < size - taken) {
      error_message = ERROR_END_OF_FILE;
      return -1;
    }
    file_seek(loader_file, here + (size - taken), SEEK_FROM_START);
  }
  return taken;
}

bool read_module_extension(Module& module) {
  uint8_t block[MODULE_EXTENSION_BYTES] = {};
  // Fields the block does not reach take their defaults.
  block[1] = GLOBAL_VOLUME_MAX;
  int32_t taken = read_extension(block, MODULE_EXTENSION_BYTES);
  if (taken < 0) return false;
  module.compat = block[0];
  module.initial_global_volume = block[1] > GLOBAL_VOLUME_MAX ? GLOBAL_VOLUME_MAX : block[1];
  module.restart_position = block[2];
  module.compat_flags = get_le16(block + 3);
  // Opcodes whose counts the block does not hold are not defined.
  int32_t counts = taken > MODULE_EXTENSION_FIXED ? taken - MODULE_EXTENSION_FIXED : 0;
  module.extended_opcodes = static_cast<uint8_t>(block[5] < counts ? block[5] : counts);
  for (int i = 0; i < EXTENDED_OPCODES; ++i) {
    module.extended_operands[i] =
        i < module.extended_opcodes ? block[MODULE_EXTENSION_FIXED + i] : 0;
  }
  return true;
}

bool read_instrument_extension(Instrument& instrument) {
  uint8_t block[INSTRUMENT_EXTENSION_BYTES] = {};
  if (read_extension(block, INSTRUMENT_EXTENSION_BYTES) < 0) return false;
  instrument.vibrato_type = block[0];
  instrument.vibrato_sweep = block[1];
  instrument.vibrato_depth = block[2];
  instrument.vibrato_rate = block[3];
  return true;
}

void decode_envelope(Envelope& envelope, const uint8_t* block) {
  envelope.flags = block[0];
  envelope.num_points = block[1];
  envelope.sustain_point = block[2];
  envelope.loop_start = block[3];
  envelope.loop_end = block[4];
  for (int i = 0; i < ENVELOPE_POINTS; ++i) {
    const uint8_t* point = block + 5 + i * ENVELOPE_POINT_BYTES;
    envelope.points[i].position = static_cast<int16_t>(get_le16(point));
    envelope.points[i].value = static_cast<int16_t>(get_le16(point + 2));
  }
}

void decode_instrument(Instrument& instrument, const uint8_t* block) {
  instrument.num_samples = block[0];
  for (int note = 0; note < NOTE_COUNT; ++note) {
    uint8_t entry = block[1 + note];
    // A note mapped past the instrument's samples plays its last one.
    if (instrument.num_samples && entry >= instrument.num_samples) {
      entry = static_cast<uint8_t>(instrument.num_samples - 1);
    }
    instrument.note_samples[note] = entry;
  }
  decode_envelope(instrument.volume_envelope, block + 97);
  decode_envelope(instrument.panning_envelope, block + 150);
  envelope_limit_points(instrument.volume_envelope);
  envelope_limit_points(instrument.panning_envelope);
  for (int i = 0; i < 4; ++i) instrument.reserved[i] = block[203 + i];
  instrument.fadeout = get_le16(block + 207);
}

void decode_sample(Sample& sample, const uint8_t* block) {
  sample.rate = get_le16(block);
  sample.transpose = static_cast<int8_t>(block[2]);
  sample.volume = block[3];
  sample.panning = block[4];
  sample.length = get_le32(block + 5);
  sample.loop_start = get_le32(block + 9);
  sample.loop_end = get_le32(block + 13);
  // A UNI file stores every sample's frames as they play: the bit that marks packed data in
  // other formats has no meaning here, as in every UN04 file before it.
  sample.flags = static_cast<uint16_t>(get_le16(block + 17) & ~SAMPLE_ADPCM);
  // A driver plays the loop from its own copy of the sample, so a loop lies within the
  // sample. The flags stay as stored, whatever the order of the two points.
  if (sample.flags & SAMPLE_LOOP) {
    if (sample.loop_end > sample.length) sample.loop_end = sample.length;
    if (sample.loop_start > sample.length) sample.loop_start = sample.length;
  }
  // The data follows the tracks in sample order, so each sample is read where the last ended.
  sample.file_position = 0;
}

bool decode_header(Module& module, const uint8_t* block) {
  module.num_channels = block[0];
  module.num_positions = get_le16(block + 1);
  module.num_patterns = get_le16(block + 3);
  module.num_tracks = get_le16(block + 5);
  module.num_instruments = get_le16(block + 7);
  module.initial_speed = block[9];
  module.initial_tempo = block[10];
  for (int i = 0; i < MAX_POSITIONS; ++i) module.positions[i] = block[11 + i];
  for (int i = 0; i < MAX_CHANNELS; ++i) module.panning[i] = block[267 + i];
  module.flags = block[299];
  if (module.num_channels > MAX_CHANNELS) {
    error_message = ERROR_TOO_MANY_CHANNELS;
    return false;
  }
  // The file holds 256 positions; a longer song cannot be in it.
  if (module.num_positions > MAX_POSITIONS) module.num_positions = MAX_POSITIONS;
  for (uint16_t i = 0; i < module.num_positions; ++i) {
    if (module.positions[i] >= module.num_patterns) {
      error_message = ERROR_BAD_POSITION;
      return false;
    }
  }
  return true;
}

bool read_instruments() {
  uint8_t block[INSTRUMENT_BYTES];
  for (uint16_t i = 0; i < loader_module.num_instruments; ++i) {
    Instrument& instrument = loader_module.instruments[i];
    // Decoded only once it has arrived whole, so num_samples is always a count that was read.
    if (!read_exact(block, INSTRUMENT_BYTES)) return false;
    decode_instrument(instrument, block);
    if (!read_text(instrument.name)) return false;
    if (extended_file && !read_instrument_extension(instrument)) return false;
    if (!allocate_samples(&instrument)) return false;
    for (uint16_t s = 0; s < instrument.num_samples; ++s) {
      uint8_t sample_block[SAMPLE_BYTES];
      if (!read_exact(sample_block, SAMPLE_BYTES)) return false;
      decode_sample(instrument.samples[s], sample_block);
      if (!read_text(instrument.samples[s].name)) return false;
      // The sample extension holds no field yet.
      if (extended_file && read_extension(nullptr, 0) < 0) return false;
    }
  }
  return true;
}

// The sample data must be all there: a driver reads it without looking at what arrived.
bool sample_data_present() {
  uint64_t needed = 0;
  for (uint16_t i = 0; i < loader_module.num_instruments; ++i) {
    const Instrument& instrument = loader_module.instruments[i];
    for (uint16_t s = 0; s < instrument.num_samples; ++s) {
      const Sample& sample = instrument.samples[s];
      needed += sample_data_bytes(sample.length, sample.flags);
    }
  }
  int32_t here = file_seek(loader_file, 0, SEEK_FROM_CURRENT);
  int32_t end = file_seek(loader_file, 0, SEEK_FROM_END);
  file_seek(loader_file, here, SEEK_FROM_START);
  if (here < 0 || end < here || needed > static_cast<uint64_t>(end - here)) {
    error_message = ERROR_END_OF_FILE;
    return false;
  }
  return true;
}

LoaderInfo uni_info = {
    nullptr, "UNI", "UNI loader v0.2", uni_init, uni_test, uni_load, uni_cleanup,
};

}  // namespace

LoaderInfo* uni_loader_info() {
  return &uni_info;
}

uint16_t uni_init() {
  return 1;
}

void uni_cleanup() {}

uint16_t uni_test() {
  char magic[MAGIC_BYTES];
  file_seek(loader_file, 0, SEEK_FROM_START);
  if (file_read(loader_file, magic, MAGIC_BYTES) != MAGIC_BYTES) return 0;
  return mem_compare(magic, MAGIC, MAGIC_BYTES) == 0 ||
         mem_compare(magic, MAGIC_EXTENDED, MAGIC_BYTES) == 0;
}

uint16_t uni_load() {
  char magic[MAGIC_BYTES];
  file_seek(loader_file, 0, SEEK_FROM_START);
  extended_file = file_read(loader_file, magic, MAGIC_BYTES) == MAGIC_BYTES &&
                  mem_compare(magic, MAGIC_EXTENDED, MAGIC_BYTES) == 0;
  uint8_t header[HEADER_BYTES];
  if (file_read(loader_file, header, HEADER_BYTES) != HEADER_BYTES) {
    error_message = ERROR_HEADER;
    return 0;
  }
  if (!decode_header(loader_module, header)) return 0;
  if (extended_file && !read_module_extension(loader_module)) return 0;
  if (!read_text(loader_module.song_name) || !read_text(loader_module.module_type) ||
      !read_text(loader_module.comment)) {
    return 0;
  }
  if (!allocate_instruments() || !allocate_tracks() || !allocate_patterns()) return 0;
  if (!read_instruments()) return 0;
  if (!read_u16_table(loader_module.pattern_rows, loader_module.num_patterns)) return 0;
  if (!read_u16_table(
          loader_module.pattern_tracks,
          static_cast<uint32_t>(loader_module.num_patterns) * loader_module.num_channels)) {
    return 0;
  }
  for (uint16_t t = 0; t < loader_module.num_tracks; ++t) {
    if (!read_track(loader_module.tracks[t])) return 0;
  }
  return sample_data_present();
}

char* uni_read_string() {
  char* text;
  read_text(text);
  return text;
}

TrackStream* uni_read_track() {
  TrackStream* track;
  read_track(track);
  return track;
}

}  // namespace tavrel
