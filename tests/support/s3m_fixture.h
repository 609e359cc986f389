// Builds S3M files in memory, cell by cell, for the loader's tests, the converter's test and
// the fuzz seeds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tavrel::testing_s3m {

struct S3mInstrument {
  uint8_t type = 1;  // 1 sample, 2..7 Adlib, 0 empty
  std::string name;
  uint32_t length = 0;  // frames
  uint32_t loop_start = 0;
  uint32_t loop_end = 0;
  uint8_t volume = 64;
  uint8_t pack = 0;   // 4: ModPlug ADPCM
  uint8_t flags = 0;  // 1 loop, 2 stereo, 4 16-bit
  uint32_t c2spd = 8363;
  // Empty: the frames of a ramp that differs per instrument, in the header's width.
  std::vector<uint8_t> data;
  bool data_in_file = true;  // false: the pointer names a place past the end of the file
};

inline S3mInstrument sample_instrument(const std::string& name, uint32_t length) {
  S3mInstrument instrument;
  instrument.name = name;
  instrument.length = length;
  return instrument;
}

struct S3mCell {
  uint8_t note = 255;  // octave << 4 | semitone; 254 note cut; 255 none
  uint8_t instrument = 0;
  // Signed, so that 0 remains a real volume distinct from none.
  int16_t volume = -1;  // -1: none
  uint8_t command = 0;  // 'A'..'Z', or 0
  uint8_t info = 0;
};

struct S3mFile {
  std::string title = "fixture";
  uint16_t flags = 0;
  uint16_t version = 0x1320;
  uint16_t sample_format = 2;  // 1 signed, 2 unsigned
  uint8_t global_volume = 64;
  uint8_t speed = 6;
  uint8_t tempo = 125;
  uint8_t master_volume = 0xB0;  // stereo
  bool panning_table = true;
  // Channel settings; the rest of the 32 slots are 255 (unused).
  std::vector<uint8_t> channels = {0, 8, 1, 9};
  std::vector<uint8_t> pannings;  // table entries (0x20 | position); missing ones are 0
  std::vector<uint8_t> orders = {0, 255};
  std::vector<S3mInstrument> instruments;
  uint16_t patterns = 1;
  // Patterns stored with a pointer of 0 (no data).
  std::vector<uint16_t> empty_patterns;
  // (pattern, row, channel slot) -> cell.
  std::map<std::tuple<int, int, int>, S3mCell> cells;
};

// Stores the low byte first, over bytes that must already exist: `out` is not grown here.
inline void put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value & 0xFF);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}

// The low word goes first, so 0x00012345 is stored as 45 23 01 00.
inline void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  put16(out, at, static_cast<uint16_t>(value & 0xFFFF));
  put16(out, at + 2, static_cast<uint16_t>(value >> 16));
}

// File pointers count 16-byte units, so whatever they point at has to start on a multiple of 16. A
// size of 102 grows to 112; a size already on a boundary stays as it is.
inline void pad_to_paragraph(std::vector<uint8_t>& out) {
  while (out.size() % 16) out.push_back(0);
}

// Generated bytes wrap at 256 and start at a different value for each index: instrument 0 gives 3,
// 8, 13 and instrument 1 gives 40, 45, 50. The length is in frames, so 16-bit data takes twice as
// many bytes.
inline std::vector<uint8_t> sample_bytes(const S3mInstrument& instrument, size_t index) {
  if (!instrument.data.empty()) return instrument.data;
  size_t width = (instrument.flags & 4) ? 2 : 1;
  std::vector<uint8_t> bytes(instrument.length * width);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 5 + index * 37 + 3);
  return bytes;
}

// Packs one pattern as a two-byte length followed by 64 rows. Cells missing from the map take no
// space, and each stored cell begins with a byte that tells which fields follow it.
inline std::vector<uint8_t> pack_pattern(const S3mFile& desc, int pattern) {
  std::vector<uint8_t> out = {0, 0};
  for (int row = 0; row < 64; ++row) {
    for (int slot = 0; slot < 32; ++slot) {
      auto it = desc.cells.find({pattern, row, slot});
      if (it == desc.cells.end()) continue;
      const S3mCell& cell = it->second;
      // The slot number, 0 to 31, fits the low five bits, which leaves the top three free for the
      // field flags.
      uint8_t what = static_cast<uint8_t>(slot);
      // Note and instrument share one flag and are written as a pair, so an instrument without a
      // note still writes 255 in the note's place.
      bool note = cell.note != 255 || cell.instrument != 0;
      if (note) what |= 0x20;
      if (cell.volume >= 0) what |= 0x40;
      if (cell.command != 0 || cell.info != 0) what |= 0x80;
      out.push_back(what);
      if (note) {
        out.push_back(cell.note);
        out.push_back(cell.instrument);
      }
      if (cell.volume >= 0) out.push_back(static_cast<uint8_t>(cell.volume));
      if (what & 0x80) {
        // Letters become numbers from 1: 'A' is 1 and 'D' is 4. A cell in slot 0 with only command
        // 'D' and info 0x04 packs to 80 04 04.
        out.push_back(cell.command ? static_cast<uint8_t>(cell.command - '@') : 0);
        out.push_back(cell.info);
      }
    }
    // A zero byte closes the row, even when the row has no cells.
    out.push_back(0);
  }
  // The length includes its own two bytes, so a pattern without cells stores 2 + 64 = 66.
  put16(out, 0, static_cast<uint16_t>(out.size()));
  return out;
}

// Lays the file out in one pass and fills in pointers as places become known. The header, orders
// and zeroed pointer tables come first; instrument headers and patterns then write their paragraph
// numbers back into the tables. Sample data goes last, so the instrument headers are reserved
// early and filled in only at the end.
inline std::vector<uint8_t> build_s3m(const S3mFile& desc) {
  std::vector<uint8_t> out(0x60, 0);
  // Longer titles are cut at 28 characters; shorter ones keep the zeros the buffer was created
  // with.
  for (size_t i = 0; i < 28 && i < desc.title.size(); ++i)
    out[i] = static_cast<uint8_t>(desc.title[i]);
  out[0x1C] = 0x1A;
  out[0x1D] = 16;
  put16(out, 0x20, static_cast<uint16_t>(desc.orders.size()));
  put16(out, 0x22, static_cast<uint16_t>(desc.instruments.size()));
  put16(out, 0x24, desc.patterns);
  put16(out, 0x26, desc.flags);
  put16(out, 0x28, desc.version);
  put16(out, 0x2A, desc.sample_format);
  out[0x2C] = 'S';
  out[0x2D] = 'C';
  out[0x2E] = 'R';
  out[0x2F] = 'M';
  out[0x30] = desc.global_volume;
  out[0x31] = desc.speed;
  out[0x32] = desc.tempo;
  out[0x33] = desc.master_volume;
  out[0x34] = 16;
  out[0x35] = desc.panning_table ? 252 : 0;
  for (size_t c = 0; c < 32; ++c) out[0x40 + c] = c < desc.channels.size() ? desc.channels[c] : 255;
  out.insert(out.end(), desc.orders.begin(), desc.orders.end());
  size_t instrument_table = out.size();
  // Reserves both tables as zeros. A pattern listed in empty_patterns is skipped below and so
  // keeps its pointer of 0.
  out.resize(out.size() + 2 * desc.instruments.size() + 2 * desc.patterns);
  size_t pattern_table = instrument_table + 2 * desc.instruments.size();
  if (desc.panning_table) {
    for (size_t c = 0; c < 32; ++c) out.push_back(c < desc.pannings.size() ? desc.pannings[c] : 0);
  }
  // Instrument headers, then patterns, then sample data, each at a paragraph.
  std::vector<size_t> headers;
  for (size_t i = 0; i < desc.instruments.size(); ++i) {
    pad_to_paragraph(out);
    headers.push_back(out.size());
    // For small_song() the 96-byte header, 6 orders, 10 table bytes and 32 pannings end at 144, so
    // the first instrument's pointer is 9. Its header takes 80 bytes, which puts the second at
    // 224, pointer 14.
    put16(out, instrument_table + 2 * i, static_cast<uint16_t>(out.size() / 16));
    out.resize(out.size() + 0x50, 0);
  }
  for (uint16_t p = 0; p < desc.patterns; ++p) {
    bool empty = false;
    for (uint16_t e : desc.empty_patterns) empty = empty || e == p;
    if (empty) continue;
    pad_to_paragraph(out);
    put16(out, pattern_table + 2 * p, static_cast<uint16_t>(out.size() / 16));
    std::vector<uint8_t> packed = pack_pattern(desc, p);
    out.insert(out.end(), packed.begin(), packed.end());
  }
  std::vector<size_t> data_at(desc.instruments.size(), 0);
  for (size_t i = 0; i < desc.instruments.size(); ++i) {
    const S3mInstrument& instrument = desc.instruments[i];
    // Other types and samples marked as not in the file get no data, and their data_at entry stays
    // 0.
    if (instrument.type != 1 || !instrument.data_in_file) continue;
    pad_to_paragraph(out);
    data_at[i] = out.size();
    std::vector<uint8_t> bytes = sample_bytes(instrument, i);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // Headers are reached by offset because `out` has grown since they were reserved, and growth can
  // move its storage.
  for (size_t i = 0; i < desc.instruments.size(); ++i) {
    const S3mInstrument& instrument = desc.instruments[i];
    size_t h = headers[i];
    out[h] = instrument.type;
    // Rounding down and adding 4 paragraphs always lands beyond the last byte: a 1000-byte file
    // gives 62 + 4 = 66, which is offset 1056. An instrument of another type with data_in_file set
    // gets 0.
    uint32_t paragraph =
        static_cast<uint32_t>(instrument.data_in_file ? data_at[i] / 16 : out.size() / 16 + 4);
    // The paragraph number has 24 bits, with the high byte stored ahead of a low-byte-first word:
    // 0x012345 becomes 01 45 23.
    out[h + 0x0D] = static_cast<uint8_t>(paragraph >> 16);
    put16(out, h + 0x0E, static_cast<uint16_t>(paragraph & 0xFFFF));
    put32(out, h + 0x10, instrument.length);
    put32(out, h + 0x14, instrument.loop_start);
    put32(out, h + 0x18, instrument.loop_end);
    out[h + 0x1C] = instrument.volume;
    out[h + 0x1E] = instrument.pack;
    out[h + 0x1F] = instrument.flags;
    put32(out, h + 0x20, instrument.c2spd);
    for (size_t c = 0; c < 28 && c < instrument.name.size(); ++c) {
      out[h + 0x30 + c] = static_cast<uint8_t>(instrument.name[c]);
    }
    // Types 0 and 1 both carry the sample tag; 2 and up carry the Adlib one.
    const char* tag = instrument.type >= 2 ? "SCRI" : "SCRS";
    for (size_t c = 0; c < 4; ++c) out[h + 0x4C + c] = static_cast<uint8_t>(tag[c]);
  }
  return out;
}

// Two patterns on four channels (one switched off), three instruments (one Adlib), and the
// commands a song uses most.
inline S3mFile small_song() {
  S3mFile desc;
  desc.title = "small song";
  desc.channels = {0, 8, 0x81, 9};
  desc.pannings = {0x22, 0x2D, 0x20, 0x27};
  // Besides the two patterns, the list holds a 254 marker to step over and an entry after the 255
  // that ends the song.
  desc.orders = {0, 254, 1, 0, 255, 1};
  desc.patterns = 2;
  S3mInstrument bass = sample_instrument("bass", 300);
  bass.volume = 48;
  S3mInstrument lead = sample_instrument("lead", 500);
  lead.flags = 1;
  lead.loop_start = 100;
  lead.loop_end = 400;
  lead.c2spd = 16726;
  S3mInstrument organ;
  organ.type = 2;
  organ.name = "organ";
  desc.instruments = {bass, lead, organ};
  desc.cells[{0, 0, 0}] = {0x40, 1, -1, 'A', 5};
  // Note 0x52 is octave 5, semitone 2. This cell has every field set, so it packs to the full six
  // bytes.
  desc.cells[{0, 0, 1}] = {0x52, 2, 40, 'J', 0x37};
  desc.cells[{0, 2, 3}] = {0x47, 3, -1, 0, 0};
  desc.cells[{0, 4, 0}] = {255, 0, -1, 'D', 0x04};
  desc.cells[{0, 8, 1}] = {254, 0, -1, 0, 0};
  desc.cells[{0, 16, 2}] = {0x40, 1, -1, 'T', 0x90};  // on the channel that is off
  desc.cells[{1, 0, 0}] = {0x37, 1, -1, 'G', 0x08};
  desc.cells[{1, 3, 1}] = {255, 0, -1, 'S', 0xC3};
  desc.cells[{1, 32, 3}] = {255, 0, -1, 'C', 0x16};
  return desc;
}

}  // namespace tavrel::testing_s3m
