// Hostile files for the loaders. Valid files of each format are cut short, have their
// count and length fields set to 0, 1, their limit, one past it and their largest value,
// and have each allocation of their load fail in turn. Every one of them must end in a
// text the library defines, or load into a song that plays through the card's driver; and
// either way conventional memory and the card's memory and handles must be as they were.
//
// The UNI writer's fixture has its cuts and failed allocations swept in the loader's own
// tests (tests/loader/uni_test.cpp); here it has its fields changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "loader/track.h"
#include "platform/dos.h"
#include "tests/reliability/rig.h"
#include "tests/support/corpus.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/s3m_fixture.h"
#include "tests/support/uni_fixture.h"
#include "tests/support/xm_fixture.h"

namespace tavrel::reliability {
namespace {

// Ticks each loaded song plays for: start-up, then the first rows at speed 6.
constexpr int PLAY_TICKS = 40;
// A file is cut at every length through everything the loader parses (the header, texts,
// instruments, tables, tracks or patterns) and the first KiB of its sample data, up to
// 64 KiB at most; the rest, where only the length of the last sample read changes, at
// 4096 evenly spaced lengths.
constexpr size_t EVERY_PREFIX_LIMIT = 64 * 1024;
constexpr size_t EVERY_PREFIX_INTO_DATA = 1024;
constexpr size_t SPACED_CUTS = 4096;

// --- The files ---------------------------------------------------------------------------------

// Every count at its largest, nearly: 32 channels, all 256 positions, a pattern of one row
// and one of 256, a 16-bit ping-pong sample, an envelope of all 12 points looping on the
// last two, a note map that reaches past its samples, a sample offset past the end.
Bytes uni_limits_file() {
  testing::FixtureModule f;
  Module& m = f.module;
  m.num_channels = 32;
  m.num_positions = 256;
  m.initial_speed = 3;
  m.initial_tempo = 255;
  for (int p = 0; p < 256; ++p) m.positions[p] = static_cast<uint8_t>(p % 2);
  for (int c = 0; c < 32; ++c) m.panning[c] = static_cast<uint8_t>(c * 8);
  m.flags = MODULE_FINETUNE_PITCH;
  m.song_name = f.text("limits");
  f.tracks = {
      // note 48, instrument 0, sample offset 0x10 (4096 frames: past the 3000 there are)
      {0x07, 0x01, 0x30, 0x02, 0x00, 0x0C, 0x10, 0x00},
      // note 24 on instrument 1, eight rows of it
      {0xE5, 0x01, 0x18, 0x02, 0x01, 0x00},
      {0x00},
      // speed 3, tempo 255
      {0x05, 0x13, 0x03, 0x19, 0xFF, 0x00},
  };
  f.pattern_rows = {1, 256};
  for (int p = 0; p < 2; ++p) {
    for (int c = 0; c < 32; ++c) f.pattern_tracks.push_back(static_cast<uint16_t>((c + p) % 4));
  }
  auto data = [&f](size_t bytes, uint8_t seed) {
    std::vector<uint8_t> d(bytes);
    for (size_t i = 0; i < bytes; ++i) d[i] = static_cast<uint8_t>(i * 13 + seed);
    f.sample_data.push_back(d);
  };
  Instrument wide{};
  wide.volume_envelope.flags = ENVELOPE_ON | ENVELOPE_LOOP | ENVELOPE_SUSTAIN;
  wide.volume_envelope.num_points = ENVELOPE_POINTS;
  wide.volume_envelope.sustain_point = ENVELOPE_POINTS - 1;
  wide.volume_envelope.loop_start = ENVELOPE_POINTS - 2;
  wide.volume_envelope.loop_end = ENVELOPE_POINTS - 1;
  for (int i = 0; i < ENVELOPE_POINTS; ++i) {
    wide.volume_envelope.points[i] = {static_cast<int16_t>(i * 3),
                                      static_cast<int16_t>(64 - i * 5)};
  }
  wide.panning_envelope = wide.volume_envelope;
  wide.fadeout = 65535;
  Sample s{};
  s.rate = 7;
  s.volume = 64;
  s.panning = 128;
  s.length = 3000;
  s.loop_start = 100;
  s.loop_end = 3000;
  s.flags = SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_LOOP | SAMPLE_PINGPONG;
  s.handle = -1;
  f.samples.push_back({s});
  data(6000, 1);
  f.instruments.push_back(wide);

  Instrument narrow{};
  for (int n = 0; n < NOTE_COUNT; ++n) narrow.note_samples[n] = static_cast<uint8_t>(n);
  Sample a{}, b{};
  a.rate = 0xFFFF;
  a.volume = 64;
  a.length = 1;  // one frame
  a.flags = SAMPLE_DELTA;
  b.rate = 1;
  b.volume = 0;
  b.length = 0;  // nothing at all
  b.loop_end = 10;
  b.flags = SAMPLE_LOOP;
  a.handle = b.handle = -1;
  f.samples.push_back({a, b});
  data(1, 0x80);
  data(0, 0);
  f.instruments.push_back(narrow);
  f.link();
  return f.file();
}

// ProTracker's layout, from the MOD fixture's small song.
Bytes mod_small_song() {
  return testing_mod::build_mod(testing_mod::small_song());
}

// The older 15-sample layout: no tag, a looping sample whose loop start counts bytes.
Bytes mod_soundtracker() {
  testing_mod::ModFile desc;
  desc.title = "soundtracker";
  desc.fifteen_samples = true;
  desc.song_length = 2;
  desc.orders = {0, 1};
  desc.stored_patterns = 2;
  desc.samples = {
      {"loop", 300, 0, 64, 40, 100, {}},
      {"plain", 64, 0, 32, 0, 1, {}},
  };
  desc.cells[{0, 0, 0}] = {428, 1, 0xF, 0x03};
  desc.cells[{0, 0, 1}] = {214, 2, 0x9, 0x02};
  desc.cells[{0, 8, 2}] = {856, 1, 0xA, 0x0F};
  desc.cells[{1, 0, 3}] = {320, 2, 0xB, 0x00};
  return testing_mod::build_mod(desc);
}

// The S3M fixture's small song, with a 16-bit sample and an ADPCM one added.
Bytes s3m_small_song() {
  testing_s3m::S3mFile desc = testing_s3m::small_song();
  testing_s3m::S3mInstrument wide = testing_s3m::sample_instrument("wide", 200);
  wide.flags = 4 | 1;
  wide.loop_start = 10;
  wide.loop_end = 190;
  testing_s3m::S3mInstrument packed = testing_s3m::sample_instrument("packed", 301);
  packed.pack = 4;
  packed.data = Bytes(16 + 151, 0x1F);
  desc.instruments.push_back(wide);
  desc.instruments.push_back(packed);
  desc.cells[{0, 1, 3}] = {0x30, 4, -1, 'O', 0x01};
  desc.cells[{1, 1, 0}] = {0x42, 5, -1, 0, 0};
  return testing_s3m::build_s3m(desc);
}

// FastTracker 2's layout, from the XM fixture's small song with short samples; and the older
// layout of 0x0102, the instrument headers first and all the sample data last.
Bytes xm_small_song(uint16_t version) {
  testing_xm::XmFile f = testing_xm::small_song();
  f.version = version;
  if (version < 0x0103) {
    for (testing_xm::XmPattern& p : f.patterns) p.header_size = 8;
  }
  f.instruments[0].samples[0].frames = 40;
  f.instruments[0].samples[0].loop_start = 10;
  f.instruments[0].samples[0].loop_length = 30;
  f.instruments[0].samples[1].frames = 30;
  f.instruments[0].samples[1].loop_start = 10;
  f.instruments[0].samples[1].loop_length = 20;
  f.instruments[1].samples[0].frames = 20;
  return testing_xm::build_xm(f);
}

// The smallest MOD of the corpus, when there is one.
std::string corpus_mod_path() {
  std::string best;
  size_t best_size = 0;
  for (const std::string& path : testing::corpus_files(".mod")) {
    size_t size = read_file(path).size();
    if (size > 0 && (best.empty() || size < best_size)) {
      best = path;
      best_size = size;
    }
  }
  return best;
}

// --- The fields --------------------------------------------------------------------------------

struct Field {
  std::string name;
  size_t offset;
  uint8_t width;  // bytes
  bool big_endian;
  uint64_t limit;  // the largest value that means something
  uint64_t max;    // the largest the field holds
};

void put(Bytes& b, const Field& f, uint64_t value) {
  for (uint8_t i = 0; i < f.width; ++i) {
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    b[f.offset + (f.big_endian ? f.width - 1 - i : i)] = byte;
  }
}

// The values a field is tried with.
std::vector<uint64_t> trial_values(const Field& f) {
  std::vector<uint64_t> values = {0, 1, f.limit};
  if (f.limit < f.max) values.push_back(f.limit + 1);
  values.push_back(f.max);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Walks a UNI file as the loader reads it and names every count and length in it, and the
// indexes the loader keeps within their tables (envelope points, the note map);
// `end` gets where the tracks end and the sample data begins.
std::vector<Field> uni_fields(const Bytes& b, size_t* end = nullptr) {
  std::vector<Field> fields;
  auto u8 = [&b](size_t at) { return static_cast<uint64_t>(b[at]); };
  auto u16 = [&b](size_t at) { return static_cast<uint64_t>(b[at] | (b[at + 1] << 8)); };
  auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
  const uint64_t channels = u8(4);
  const uint64_t patterns = u16(7);
  const uint64_t tracks = u16(9);
  const uint64_t instruments = u16(11);
  uint64_t data = 0;  // sample data bytes, after the tracks
  fields.push_back({"channels", 4, 1, false, MAX_CHANNELS, 0xFF});
  fields.push_back({"positions", 5, 2, false, MAX_POSITIONS, 0xFFFF});
  // The pattern table holds patterns × channels 16-bit entries in one block.
  fields.push_back({"patterns", 7, 2, false, 65520 / 2 / (channels ? channels : 1), 0xFFFF});
  // The track table holds far pointers, 4 bytes each on DOS, in one block.
  fields.push_back({"tracks", 9, 2, false, 65520 / FAR_POINTER_BYTES, 0xFFFF});
  fields.push_back({"instruments", 11, 2, false, 65520 / sizeof(Instrument), 0xFFFF});
  fields.push_back({"speed", 13, 1, false, 31, 0xFF});
  fields.push_back({"tempo", 14, 1, false, 255, 0xFF});
  size_t at = 4 + 300;
  auto text = [&](const std::string& name) {
    fields.push_back({name + " length", at, 2, false, 65519, 0xFFFF});
    at += 2 + u16(at);
  };
  text("song name");
  text("module type");
  text("comment");
  for (uint64_t i = 0; i < instruments; ++i) {
    std::string in = "instrument " + std::to_string(i);
    const uint64_t samples = u8(at);
    fields.push_back({in + " samples", at, 1, false, 0xFF, 0xFF});
    for (size_t envelope : {size_t{97}, size_t{150}}) {
      std::string e = in + (envelope == 97 ? " volume" : " panning") + " envelope";
      fields.push_back({e + " points", at + envelope + 1, 1, false, ENVELOPE_POINTS, 0xFF});
      fields.push_back({e + " sustain", at + envelope + 2, 1, false, ENVELOPE_POINTS - 1, 0xFF});
      fields.push_back({e + " loop start", at + envelope + 3, 1, false, ENVELOPE_POINTS - 1, 0xFF});
      fields.push_back({e + " loop end", at + envelope + 4, 1, false, ENVELOPE_POINTS - 1, 0xFF});
    }
    fields.push_back({in + " note map", at + 1 + 48, 1, false, samples ? samples - 1 : 0, 0xFF});
    at += 209;
    text(in + " name");
    for (uint64_t s = 0; s < samples; ++s) {
      std::string sn = in + " sample " + std::to_string(s);
      const uint64_t length = u32(at + 5);
      const uint64_t width = (u16(at + 17) & SAMPLE_16BIT) ? 2 : 1;
      data += length * width;
      // The card holds 1 MB less the 32 bytes it keeps to itself.
      fields.push_back(
          {sn + " length", at + 5, 4, false, (1024 * 1024 - 32 - 8) / width, 0xFFFFFFFF});
      fields.push_back({sn + " loop start", at + 9, 4, false, length, 0xFFFFFFFF});
      fields.push_back({sn + " loop end", at + 13, 4, false, length, 0xFFFFFFFF});
      at += 19;
      text(sn + " name");
    }
  }
  for (uint64_t p = 0; p < patterns; ++p) {
    fields.push_back({"pattern " + std::to_string(p) + " rows", at, 2, false, 256, 0xFFFF});
    at += 2;
  }
  // The pattern table's entries are track numbers, not counts; the player looks at each
  // before it uses it.
  at += 2 * patterns * channels;
  for (uint64_t t = 0; t < tracks; ++t) {
    fields.push_back({"track " + std::to_string(t) + " length", at, 2, false, 65520, 0xFFFF});
    at += 2 + u16(at);
  }
  // The walk read the file as the loader does: the sample data fills the rest exactly.
  EXPECT_EQ(at + data, b.size()) << "the walk lost its way";
  if (end) *end = at;
  return fields;
}

// The same for a MOD: the song length, every order entry, and each sample header's length,
// volume and loop. A 31-sample file's tag is handled apart (it is text).
std::vector<Field> mod_fields(const Bytes& b, bool fifteen) {
  std::vector<Field> fields;
  const size_t samples = fifteen ? 15 : 31;
  const size_t song = 20 + samples * 30;
  uint64_t highest = 0;
  for (size_t i = 0; i < 128; ++i) highest = std::max<uint64_t>(highest, b[song + 2 + i]);
  for (size_t s = 0; s < samples; ++s) {
    size_t h = 20 + s * 30;
    std::string sn = "sample " + std::to_string(s + 1);
    uint64_t length = static_cast<uint64_t>(b[h + 22] << 8 | b[h + 23]);
    uint64_t repeat = static_cast<uint64_t>(b[h + 26] << 8 | b[h + 27]);
    fields.push_back({sn + " length", h + 22, 2, true, 0x8000, 0xFFFF});
    fields.push_back({sn + " volume", h + 25, 1, false, 64, 0xFF});
    fields.push_back({sn + " repeat", h + 26, 2, true, fifteen ? 2 * length : length, 0xFFFF});
    fields.push_back(
        {sn + " repeat length", h + 28, 2, true, length > repeat ? length - repeat : 0, 0xFFFF});
  }
  fields.push_back({"song length", song, 1, false, 128, 0xFF});
  for (size_t i = 0; i < 128; ++i) {
    fields.push_back({"order " + std::to_string(i), song + 2 + i, 1, false, highest, 0xFF});
  }
  return fields;
}

// The same for an S3M: the header's counts, speed and tempo, every order, every pointer,
// and each sample instrument's data pointer, length, loop and volume.
std::vector<Field> s3m_fields(const Bytes& b) {
  std::vector<Field> fields;
  auto u16 = [&b](size_t at) { return static_cast<uint64_t>(b[at] | (b[at + 1] << 8)); };
  const uint64_t orders = u16(0x20);
  const uint64_t instruments = u16(0x22);
  const uint64_t patterns = u16(0x24);
  fields.push_back({"orders", 0x20, 2, false, 256, 0xFFFF});
  fields.push_back({"instruments", 0x22, 2, false, 255, 0xFFFF});
  fields.push_back({"patterns", 0x24, 2, false, 254, 0xFFFF});
  fields.push_back({"speed", 0x31, 1, false, 31, 0xFF});
  fields.push_back({"tempo", 0x32, 1, false, 255, 0xFF});
  for (uint64_t i = 0; i < orders; ++i) {
    fields.push_back({"order " + std::to_string(i), 0x60 + i, 1, false, patterns, 0xFF});
  }
  const size_t file_paragraphs = (b.size() + 15) / 16;
  for (uint64_t i = 0; i < instruments; ++i) {
    size_t at = 0x60 + orders + 2 * i;
    std::string in = "instrument " + std::to_string(i + 1);
    fields.push_back({in + " pointer", at, 2, false, file_paragraphs, 0xFFFF});
    size_t h = u16(at) * 16;
    if (h + 0x50 > b.size() || b[h] != 1) continue;
    uint64_t length = u16(h + 0x10) | (u16(h + 0x12) << 16);
    fields.push_back({in + " data pointer", h + 0x0E, 2, false, file_paragraphs, 0xFFFF});
    fields.push_back({in + " length", h + 0x10, 4, false, length, 0xFFFFFFFF});
    fields.push_back({in + " loop start", h + 0x14, 4, false, length, 0xFFFFFFFF});
    fields.push_back({in + " loop end", h + 0x18, 4, false, length, 0xFFFFFFFF});
    fields.push_back({in + " volume", h + 0x1C, 1, false, 64, 0xFF});
    fields.push_back({in + " rate", h + 0x20, 4, false, 65535, 0xFFFFFFFF});
  }
  for (uint64_t p = 0; p < patterns; ++p) {
    size_t at = 0x60 + orders + 2 * instruments + 2 * p;
    fields.push_back(
        {"pattern " + std::to_string(p) + " pointer", at, 2, false, file_paragraphs, 0xFFFF});
  }
  return fields;
}

// The same for an XM: the header's counts, every order entry, each pattern's header, each
// instrument's sizes, counts and envelope indexes, and each sample's length, loop and
// volume; `end` gets where the last sample headers end.
std::vector<Field> xm_fields(const Bytes& b, size_t* end = nullptr) {
  std::vector<Field> fields;
  auto u16 = [&b](size_t at) { return static_cast<uint64_t>(b[at] | (b[at + 1] << 8)); };
  auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
  const uint64_t version = u16(58);
  const uint64_t header_size = u32(60);
  const uint64_t length = u16(64);
  const uint64_t patterns = u16(70);
  const uint64_t instruments = u16(72);
  fields.push_back({"header size", 60, 4, false, 20 + 256, 0xFFFFFFFF});
  fields.push_back({"song length", 64, 2, false, 256, 0xFFFF});
  fields.push_back({"restart", 66, 2, false, length ? length - 1 : 0, 0xFFFF});
  fields.push_back({"channels", 68, 2, false, MAX_CHANNELS, 0xFFFF});
  fields.push_back({"patterns", 70, 2, false, 256, 0xFFFF});
  fields.push_back({"instruments", 72, 2, false, 255, 0xFFFF});
  fields.push_back({"speed", 76, 2, false, 31, 0xFFFF});
  fields.push_back({"tempo", 78, 2, false, 255, 0xFFFF});
  for (uint64_t i = 0; i < length && i + 20 < header_size; ++i) {
    fields.push_back(
        {"order " + std::to_string(i), 80 + i, 1, false, patterns ? patterns - 1 : 0, 0xFF});
  }
  size_t at = 60 + header_size;
  auto walk_patterns = [&] {
    for (uint64_t p = 0; p < patterns; ++p) {
      std::string pn = "pattern " + std::to_string(p);
      const uint64_t hl = u32(at);
      const bool old = version < 0x0103;
      const uint64_t size = old ? u16(at + 6) : u16(at + 7);
      fields.push_back({pn + " header size", at, 4, false, 9, 0xFFFFFFFF});
      if (old) {
        fields.push_back({pn + " rows", at + 5, 1, false, 255, 0xFF});
        fields.push_back({pn + " size", at + 6, 2, false, size, 0xFFFF});
      } else {
        fields.push_back({pn + " rows", at + 5, 2, false, 256, 0xFFFF});
        fields.push_back({pn + " size", at + 7, 2, false, size, 0xFFFF});
      }
      at += hl + size;
    }
  };
  if (version >= 0x0104) walk_patterns();
  uint64_t data = 0;
  for (uint64_t i = 0; i < instruments; ++i) {
    std::string in = "instrument " + std::to_string(i);
    const uint64_t size = u32(at);
    const uint64_t samples = u16(at + 27);
    const uint64_t sample_size = samples ? u32(at + 29) : 0;
    fields.push_back({in + " header size", at, 4, false, 263, 0xFFFFFFFF});
    fields.push_back({in + " samples", at + 27, 2, false, 16, 0xFFFF});
    if (samples) {
      fields.push_back({in + " sample header size", at + 29, 4, false, 40, 0xFFFFFFFF});
      for (size_t k = 0; k < 2; ++k) {
        std::string e = in + (k == 0 ? " volume" : " panning") + " envelope";
        fields.push_back({e + " points", at + 225 + k, 1, false, ENVELOPE_POINTS, 0xFF});
        fields.push_back({e + " sustain", at + 227 + 3 * k, 1, false, ENVELOPE_POINTS - 1, 0xFF});
        fields.push_back(
            {e + " loop start", at + 228 + 3 * k, 1, false, ENVELOPE_POINTS - 1, 0xFF});
        fields.push_back({e + " loop end", at + 229 + 3 * k, 1, false, ENVELOPE_POINTS - 1, 0xFF});
      }
    }
    at += size;
    uint64_t own = 0;
    for (uint64_t s = 0; s < samples; ++s) {
      std::string sn = in + " sample " + std::to_string(s);
      const uint64_t bytes = u32(at);
      fields.push_back({sn + " length", at, 4, false, bytes, 0xFFFFFFFF});
      fields.push_back({sn + " loop start", at + 4, 4, false, bytes, 0xFFFFFFFF});
      fields.push_back({sn + " loop length", at + 8, 4, false, bytes, 0xFFFFFFFF});
      fields.push_back({sn + " volume", at + 12, 1, false, 64, 0xFF});
      fields.push_back({sn + " type", at + 14, 1, false, 0x12, 0xFF});
      own += bytes;
      at += sample_size;
    }
    if (end) *end = at;
    if (version >= 0x0104) {
      at += own;
    } else {
      data += own;
    }
  }
  if (version < 0x0104) walk_patterns();
  EXPECT_EQ(at + data, b.size()) << "the walk lost its way";
  return fields;
}

enum class Format { uni, mod, soundtracker, s3m, xm };

// Where the sample data begins: everything before it is parsed by the loader.
size_t structure_bytes(const Bytes& b, Format format) {
  if (format == Format::uni || format == Format::xm) {
    size_t end = 0;
    if (format == Format::uni) {
      uni_fields(b, &end);
    } else {
      xm_fields(b, &end);
    }
    return end;
  }
  if (format == Format::s3m) {
    // The first sample's data: headers and patterns lie before it.
    auto u16 = [&b](size_t at) { return static_cast<size_t>(b[at] | (b[at + 1] << 8)); };
    size_t first = b.size();
    for (size_t i = 0; i < u16(0x22); ++i) {
      size_t h = u16(0x60 + u16(0x20) + 2 * i) * 16;
      if (h + 0x50 <= b.size() && b[h] == 1) first = std::min(first, u16(h + 0x0E) * 16);
    }
    return first;
  }
  const size_t samples = format == Format::soundtracker ? 15 : 31;
  const size_t song = 20 + samples * 30;
  size_t highest = 0;
  for (size_t i = 0; i < 128; ++i) highest = std::max<size_t>(highest, b[song + 2 + i]);
  const size_t header = song + 2 + 128 + (format == Format::soundtracker ? 0 : 4);
  const size_t channels = 4;  // every file here has four
  return std::min(b.size(), header + (highest + 1) * 64 * channels * 4);
}

// --- The sweeps --------------------------------------------------------------------------------

struct Subject {
  const char* name;
  Format format;
  std::function<Bytes()> make;  // empty bytes: not present here (skipped)
};

void PrintTo(const Subject& subject, std::ostream* out) {
  *out << subject.name;
}

class HostileInput : public ::testing::TestWithParam<Subject> {
 protected:
  void SetUp() override {
    bytes_ = GetParam().make();
    if (bytes_.empty()) GTEST_SKIP() << GetParam().name << " is not here";
    start_ = rig_.footprint();
  }

  // Loads what the file holds now: a defined error, or a song that plays; then the
  // footprint is as at the start. False (with the failure recorded) otherwise.
  bool expect_clean(const std::string& what) {
    Module* module = rig_.load(file_);
    if (module) {
      expect_playable(*module, what);
      Rig::play(module, PLAY_TICKS);
      free_module(module);
      ++loaded_;
    } else {
      EXPECT_TRUE(defined_load_error(error_message))
          << what << ": " << (error_message ? error_message : "no error text");
      ++refused_;
    }
    Footprint now = rig_.footprint();
    EXPECT_EQ(now, start_) << what << (module ? " (loaded)" : " (refused)");
    return !HasFailure();
  }

  Rig rig_;
  MemoryFile file_;
  Bytes bytes_;
  Footprint start_;
  size_t loaded_ = 0;
  size_t refused_ = 0;
};

class Cuts : public HostileInput {};
class Fields : public HostileInput {};
class FailedAllocations : public HostileInput {};

// Every prefix through the parsed part, each one byte longer than the last; past that,
// lengths spread evenly up to the whole file. The whole file loads and plays.
TEST_P(Cuts, EveryPrefixIsAnErrorOrASong) {
  file_.set(nullptr, 0);
  const size_t parsed = structure_bytes(bytes_, GetParam().format);
  ASSERT_LE(parsed, bytes_.size());
  const size_t every =
      std::min({bytes_.size(), parsed + EVERY_PREFIX_INTO_DATA, EVERY_PREFIX_LIMIT});
  for (size_t size = 0; size < every; ++size) {
    if (!expect_clean("prefix of " + std::to_string(size) + " bytes")) return;
    file_.append(bytes_[size]);
  }
  if (bytes_.size() > every) {
    const size_t rest = bytes_.size() - every;
    for (size_t k = 0; k < SPACED_CUTS; ++k) {
      size_t size = every + rest * k / SPACED_CUTS;
      file_.set(bytes_.data(), size);
      if (!expect_clean("prefix of " + std::to_string(size) + " bytes")) return;
    }
  }
  file_.set(bytes_);
  size_t loaded = loaded_;
  ASSERT_TRUE(expect_clean("the whole file"));
  EXPECT_EQ(loaded_, loaded + 1) << "the whole file does not load: " << error_message;
  // UNI needs every byte; a MOD, an S3M or an XM plays what arrived of its samples.
  if (GetParam().format == Format::uni) {
    EXPECT_EQ(loaded, 0u);
  } else {
    EXPECT_GT(loaded, 0u);
  }
}

TEST_P(Fields, EveryCountAndLengthAtItsEdges) {
  std::vector<Field> fields;
  switch (GetParam().format) {
    case Format::uni:
      fields = uni_fields(bytes_);
      break;
    case Format::s3m:
      fields = s3m_fields(bytes_);
      break;
    case Format::xm:
      fields = xm_fields(bytes_);
      break;
    default:
      fields = mod_fields(bytes_, GetParam().format == Format::soundtracker);
      break;
  }
  ASSERT_FALSE(HasFailure());
  for (const Field& f : fields) {
    for (uint64_t value : trial_values(f)) {
      Bytes changed = bytes_;
      put(changed, f, value);
      file_.set(changed);
      if (!expect_clean(f.name + " = " + std::to_string(value))) return;
    }
  }
  if (GetParam().format == Format::mod) {
    // The tag names the channel count: 0, 1, 32, 33 and 99 of them.
    for (const char* tag : {"0CHN", "1CHN", "32CH", "33CH", "99CH"}) {
      Bytes changed = bytes_;
      std::copy(tag, tag + 4, changed.begin() + 1080);
      file_.set(changed);
      if (!expect_clean(std::string("tag ") + tag)) return;
    }
  }
  // Somewhere among the changes some loads fail and some still play.
  EXPECT_GT(loaded_, 0u);
  EXPECT_GT(refused_, 0u);
}

// Allocation n of the load fails, for n = 1, 2, ... until the load succeeds: each failure
// is the allocation error, and nothing is left behind.
TEST_P(FailedAllocations, EachIsReportedAndUndone) {
  file_.set(bytes_);
  machine::Arena& arena = rig_.machine().memory();
  const uint64_t before = arena.allocations();
  Module* clean = rig_.load(file_);
  ASSERT_NE(clean, nullptr) << error_message;
  free_module(clean);
  const uint64_t clean_allocations = arena.allocations() - before;
  ASSERT_EQ(rig_.footprint(), start_);
  for (uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 100000u) << "the load never succeeds";
    arena.fail_allocation(n);
    Module* module = rig_.load(file_);
    arena.fail_allocation(0);
    if (module) {
      expect_playable(*module, "the load that succeeded");
      Rig::play(module, PLAY_TICKS);
      free_module(module);
      EXPECT_EQ(rig_.footprint(), start_) << "after the load that succeeded";
      // Each of the clean load's allocations failed once, in turn.
      EXPECT_EQ(n, clean_allocations + 1);
      break;
    }
    const char* text = error_message ? error_message : "";
    ASSERT_TRUE(std::string(text) == "Error allocating structure" ||
                std::string(text) == "error allocating track")
        << "allocation " << n << ": " << text;
    ASSERT_EQ(rig_.footprint(), start_) << "allocation " << n;
  }
}

const Subject UNI_WRITER_FIXTURE = {"UniWriterFixture", Format::uni,
                                    [] { return testing::make_fixture_module()->file(); }};
const Subject DEFAULT_MODULE = {"DefaultModule", Format::uni,
                                [] { return read_file(default_module_path()); }};
const Subject UNI_AT_THE_LIMITS = {"UniAtTheLimits", Format::uni, uni_limits_file};
const Subject MOD_SMALL_SONG = {"ModSmallSong", Format::mod, mod_small_song};
const Subject MOD_SOUNDTRACKER = {"ModSoundtracker", Format::soundtracker, mod_soundtracker};
const Subject CORPUS_MOD = {"CorpusMod", Format::mod, [] {
                              std::string path = corpus_mod_path();
                              return path.empty() ? Bytes{} : read_file(path);
                            }};
const Subject S3M_SMALL_SONG = {"S3mSmallSong", Format::s3m, s3m_small_song};
// A whole song of the corpus, with ADPCM samples; empty when the corpus is not here.
const Subject CORPUS_S3M = {"CorpusS3m", Format::s3m, [] {
                              std::string path = testing::corpus_file("songs/mm2flash.s3m");
                              return path.empty() ? Bytes{} : read_file(path);
                            }};

const Subject XM_SMALL_SONG = {"XmSmallSong", Format::xm, [] { return xm_small_song(0x0104); }};
const Subject XM_OLD_LAYOUT = {"XmOldLayout", Format::xm, [] { return xm_small_song(0x0102); }};
// A small XM of the suite, written by another tracker: a cut at every length of a whole
// game song would take minutes, each one uploading what arrived of its samples.
const Subject CORPUS_XM = {"CorpusXm", Format::xm, [] {
                             std::string path =
                                 testing::corpus_file("suite/xm/PortaJustStoppedNote.xm");
                             return path.empty() ? Bytes{} : read_file(path);
                           }};

std::string subject_name(const ::testing::TestParamInfo<Subject>& subject) {
  return subject.param.name;
}

// The UNI writer's fixture is cut, and has its allocations failed, in the UNI loader's
// tests; the small song has its allocations failed in the MOD loader's.
INSTANTIATE_TEST_SUITE_P(Files, Cuts,
                         ::testing::Values(DEFAULT_MODULE, UNI_AT_THE_LIMITS, MOD_SMALL_SONG,
                                           MOD_SOUNDTRACKER, CORPUS_MOD, S3M_SMALL_SONG, CORPUS_S3M,
                                           XM_SMALL_SONG, XM_OLD_LAYOUT, CORPUS_XM),
                         subject_name);
INSTANTIATE_TEST_SUITE_P(Files, Fields,
                         ::testing::Values(UNI_WRITER_FIXTURE, DEFAULT_MODULE, UNI_AT_THE_LIMITS,
                                           MOD_SMALL_SONG, MOD_SOUNDTRACKER, CORPUS_MOD,
                                           S3M_SMALL_SONG, CORPUS_S3M, XM_SMALL_SONG, XM_OLD_LAYOUT,
                                           CORPUS_XM),
                         subject_name);
INSTANTIATE_TEST_SUITE_P(Files, FailedAllocations,
                         ::testing::Values(DEFAULT_MODULE, UNI_AT_THE_LIMITS, MOD_SOUNDTRACKER,
                                           CORPUS_MOD, S3M_SMALL_SONG, CORPUS_S3M, XM_SMALL_SONG,
                                           CORPUS_XM),
                         subject_name);

}  // namespace
}  // namespace tavrel::reliability
