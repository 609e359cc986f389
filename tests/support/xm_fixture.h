// Builds XM files in memory, cell by cell and sample by sample, for the loader's tests, the
// converter's test, the hostile inputs and the fuzz seeds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tavrel::testing_xm {

// A field of 0 counts as absent: the packed form leaves it out.
struct XmCell {
  uint8_t note = 0;  // 1..96, 97 key off
  uint8_t instrument = 0;
  uint8_t volume = 0;  // the volume column byte
  uint8_t effect = 0;
  uint8_t parameter = 0;
};

// Lengths and loop points are in frames here; instrument_bytes turns them into the byte counts
// that the file holds.
struct XmSample {
  std::string name;
  bool wide = false;        // 16-bit frames
  uint8_t loop = 0;         // 0 none, 1 forward, 2 ping-pong
  uint32_t frames = 0;      // of the data below, when it is left empty
  uint32_t loop_start = 0;  // frames
  uint32_t loop_length = 0;
  uint8_t volume = 64;
  int8_t finetune = 0;
  uint8_t panning = 128;
  int8_t relative_note = 0;
  // Frame values as a player plays them (the builder delta-codes them); empty: `frames`
  // frames of a ramp that differs per sample.
  std::vector<int16_t> data;
};

// The file has room for 12 points, so later ones are not written, while the count byte still gives
// points.size().
struct XmEnvelope {
  std::vector<std::pair<uint16_t, uint16_t>> points;  // (tick, value 0..64)
  uint8_t sustain = 0, loop_start = 0, loop_end = 0;
  uint8_t flags = 0;  // 1 on, 2 sustain, 4 loop
};

struct XmInstrument {
  std::string name;
  std::vector<XmSample> samples;
  std::vector<uint8_t> note_map;  // 96 entries; empty: every note plays sample 0
  XmEnvelope volume, panning;
  uint8_t vibrato_type = 0, vibrato_sweep = 0, vibrato_depth = 0, vibrato_rate = 0;
  uint16_t fadeout = 0;
  uint32_t header_size = 263;  // 0: FastTracker 2's 263, or 29 without samples
  uint32_t sample_header_size = 40;
};

struct XmPattern {
  uint16_t rows = 64;
  // 4 bytes for this size, 1 for the packing type, 2 for the row count and 2 for the data size.
  uint32_t header_size = 9;
  // (row, channel) -> cell; every other cell is empty.
  std::map<std::pair<int, int>, XmCell> cells;
};

// The builder takes these values as they are and checks none against another, so a test can make a
// file whose fields disagree. The counts of orders, patterns and instruments are the exception:
// they come from the vectors' sizes.
struct XmFile {
  std::string title = "fixture";
  std::string tracker = "FastTracker v2.00";
  uint16_t version = 0x0104;
  uint32_t header_size = 276;  // counted from offset 60: 20 + the order table's bytes
  uint16_t channels = 4;
  uint16_t restart = 0;
  bool linear = true;
  uint16_t speed = 6, tempo = 125;
  std::vector<uint8_t> orders = {0};
  std::vector<XmPattern> patterns = {XmPattern{}};
  std::vector<XmInstrument> instruments;
  bool pack_cells = true;  // false writes every cell as five plain bytes
};

// Keeps the low 8 bits only; the wider writers below are built on it and give little-endian order,
// 0x12345678 becoming 78 56 34 12.
inline void put8(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
}
inline void put16(std::vector<uint8_t>& out, uint32_t v) {
  put8(out, v & 0xFF);
  put8(out, (v >> 8) & 0xFF);
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
// Exactly `width` bytes: shorter texts are filled with zeros, longer ones cut, and a text that
// fills the field has no terminating zero.
inline void put_text(std::vector<uint8_t>& out, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i) put8(out, i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

// Explicit data wins and `frames` is then ignored. `index` is the sample's number in the whole
// file, not in its instrument.
inline std::vector<int16_t> frames_of(const XmSample& sample, size_t index) {
  if (!sample.data.empty()) return sample.data;
  std::vector<int16_t> frames(sample.frames);
  for (size_t i = 0; i < frames.size(); ++i) {
    // Runs from -100 to 99 and starts over after 40 frames; times 300 it stays within 16 bits
    // (-30000 to 29700). Sample 0 starts at -100, sample 1 at -83.
    int value = static_cast<int>((i * 5 + index * 17) % 200) - 100;
    frames[i] = static_cast<int16_t>(sample.wide ? value * 300 : value);
  }
  return frames;
}

// The sample's bytes in the file: differences of successive frames.
inline std::vector<uint8_t> sample_bytes(const XmSample& sample, size_t index) {
  std::vector<uint8_t> out;
  int16_t last = 0;
  for (int16_t v : frames_of(sample, index)) {
    // Differences wrap, and a reader that adds them up with the same wrap gets the frames back. In
    // an 8-bit ramp the step from 95 to -100 is -195, stored as 0x3D (61); 95 + 61 = 156, which is
    // -100 as a signed byte.
    auto d = static_cast<uint16_t>(v - last);
    last = v;
    if (sample.wide) {
      put16(out, d);
    } else {
      put8(out, d & 0xFF);
    }
  }
  return out;
}

inline std::vector<uint8_t> pattern_bytes(const XmFile& file, const XmPattern& pattern) {
  std::vector<uint8_t> data;
  // A pattern without cells gets no data at all and a data size of 0, with pack_cells off as well.
  bool any = !pattern.cells.empty();
  for (int row = 0; row < pattern.rows && any; ++row) {
    for (int c = 0; c < file.channels; ++c) {
      XmCell cell;
      // Cells are looked up only within the pattern's rows and the file's channels; one placed
      // outside them never reaches the file.
      auto it = pattern.cells.find({row, c});
      if (it != pattern.cells.end()) cell = it->second;
      if (!file.pack_cells) {
        // The top bit of a cell's first byte tells the two forms apart. Notes up to 97 leave it
        // clear, so these five bytes read as a plain cell.
        for (uint8_t b : {cell.note, cell.instrument, cell.volume, cell.effect, cell.parameter})
          put8(data, b);
        continue;
      }
      uint8_t mask = static_cast<uint8_t>((cell.note ? 1 : 0) | (cell.instrument ? 2 : 0) |
                                          (cell.volume ? 4 : 0) | (cell.effect ? 8 : 0) |
                                          (cell.parameter ? 16 : 0));
      // An empty cell is the single byte 0x80. The cell {0, 0, 0x65, 0x4, 0x46} has mask 4 + 8 +
      // 16 = 0x1C and becomes 9C 65 04 46.
      put8(data, 0x80 | mask);
      for (int bit = 0; bit < 5; ++bit) {
        const uint8_t fields[5] = {cell.note, cell.instrument, cell.volume, cell.effect,
                                   cell.parameter};
        if (mask & (1 << bit)) put8(data, fields[bit]);
      }
    }
  }
  std::vector<uint8_t> out;
  put32(out, pattern.header_size);
  put8(out, 0);
  // Versions below 0x0103 hold the row count less one in a single byte: 64 rows are stored as 63,
  // and 256 still fit.
  if (file.version < 0x0103) {
    put8(out, static_cast<uint8_t>(pattern.rows - 1));
  } else {
    put16(out, pattern.rows);
  }
  put16(out, static_cast<uint32_t>(data.size()));
  // The fields stay whole even when header_size claims fewer bytes: 5 still leaves all 9 in place,
  // while 20 adds 11 zeros.
  size_t fields = file.version < 0x0103 ? 8 : 9;
  while (out.size() < pattern.header_size) put8(out, 0);
  out.resize(pattern.header_size < fields ? fields : pattern.header_size);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Takes 48 bytes however many points there are, so the fields after it keep their offsets.
inline void put_envelope_points(std::vector<uint8_t>& out, const XmEnvelope& e) {
  for (size_t i = 0; i < 12; ++i) {
    put16(out, i < e.points.size() ? e.points[i].first : 0);
    put16(out, i < e.points.size() ? e.points[i].second : 0);
  }
}

// The instrument's header and sample headers; `data` gets its sample bytes.
inline std::vector<uint8_t> instrument_bytes(const XmInstrument& in, size_t first_sample,
                                             std::vector<uint8_t>& data) {
  std::vector<uint8_t> h;
  put32(h, in.header_size);
  put_text(h, in.name, 22);
  put8(h, 0);
  put16(h, static_cast<uint32_t>(in.samples.size()));
  put32(h, in.sample_header_size);
  // Notes past the end of a short map fall to sample 0.
  for (size_t n = 0; n < 96; ++n) put8(h, n < in.note_map.size() ? in.note_map[n] : 0);
  put_envelope_points(h, in.volume);
  put_envelope_points(h, in.panning);
  put8(h, static_cast<uint32_t>(in.volume.points.size()));
  put8(h, static_cast<uint32_t>(in.panning.points.size()));
  for (uint8_t b : {in.volume.sustain, in.volume.loop_start, in.volume.loop_end, in.panning.sustain,
                    in.panning.loop_start, in.panning.loop_end, in.volume.flags, in.panning.flags,
                    in.vibrato_type, in.vibrato_sweep, in.vibrato_depth, in.vibrato_rate})
    put8(h, b);
  // The fields end at 241 bytes here; zeros fill the header up to 263.
  put16(h, in.fadeout);
  while (h.size() < 263) put8(h, 0);
  // Unlike a pattern's header, this one is cut to the size it declares: 29 ends it right after the
  // sample count, 300 adds 37 zeros. The size field itself is kept in any case.
  h.resize(in.header_size < 4 ? 4 : in.header_size, 0);
  if (in.header_size >= 4) {
    h[0] = static_cast<uint8_t>(in.header_size);
    h[1] = static_cast<uint8_t>(in.header_size >> 8);
    h[2] = static_cast<uint8_t>(in.header_size >> 16);
    h[3] = static_cast<uint8_t>(in.header_size >> 24);
  }
  for (size_t s = 0; s < in.samples.size(); ++s) {
    const XmSample& sample = in.samples[s];
    // Counting on from first_sample keeps the generated ramps different across instruments, not
    // just within one.
    std::vector<uint8_t> bytes = sample_bytes(sample, first_sample + s);
    // The file counts loops in bytes: a 16-bit sample looping from frame 50 for 150 frames gets
    // 100 and 300.
    uint32_t width = sample.wide ? 2 : 1;
    std::vector<uint8_t> sh;
    put32(sh, static_cast<uint32_t>(bytes.size()));
    put32(sh, sample.loop_start * width);
    put32(sh, sample.loop_length * width);
    put8(sh, sample.volume);
    put8(sh, static_cast<uint8_t>(sample.finetune));
    // The loop kind sits in the low bits and 0x10 marks 16-bit frames, so a wide ping-pong sample
    // gets 0x12.
    put8(sh, static_cast<uint32_t>(sample.loop | (sample.wide ? 0x10 : 0)));
    put8(sh, sample.panning);
    put8(sh, static_cast<uint8_t>(sample.relative_note));
    put8(sh, 0);
    put_text(sh, sample.name, 22);
    // The fields above make 40 bytes; a smaller declared size cuts the name first, a larger one
    // adds zeros.
    sh.resize(in.sample_header_size, 0);
    h.insert(h.end(), sh.begin(), sh.end());
    // Collected apart, because the frames may only follow once all of the instrument's sample
    // headers are out.
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  return h;
}

// Writes the fixed header and order table, then the patterns and instruments, whose order depends
// on the version.
inline std::vector<uint8_t> build_xm(const XmFile& file) {
  std::vector<uint8_t> out;
  put_text(out, "Extended Module: ", 17);
  put_text(out, file.title, 20);
  put8(out, 0x1A);
  put_text(out, file.tracker, 20);
  put16(out, file.version);
  put32(out, file.header_size);
  put16(out, static_cast<uint32_t>(file.orders.size()));
  put16(out, file.restart);
  put16(out, file.channels);
  put16(out, static_cast<uint32_t>(file.patterns.size()));
  put16(out, static_cast<uint32_t>(file.instruments.size()));
  put16(out, file.linear ? 1 : 0);
  put16(out, file.speed);
  put16(out, file.tempo);
  // Adding 20 to i, rather than taking it from the unsigned header_size, gives an empty table for
  // sizes below 20 instead of a huge one. The default 276 gives 256 entries; orders past the table
  // are dropped.
  for (size_t i = 0; i + 20 < file.header_size; ++i) {
    put8(out, i < file.orders.size() ? file.orders[i] : 0);
  }
  std::vector<uint8_t> patterns;
  for (const XmPattern& p : file.patterns) {
    std::vector<uint8_t> bytes = pattern_bytes(file, p);
    patterns.insert(patterns.end(), bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> instruments, all_data;
  size_t first_sample = 0;
  for (const XmInstrument& in : file.instruments) {
    std::vector<uint8_t> data;
    std::vector<uint8_t> h = instrument_bytes(in, first_sample, data);
    first_sample += in.samples.size();
    instruments.insert(instruments.end(), h.begin(), h.end());
    // 0x0104 puts each instrument's data after its headers; older files put all of it last.
    if (file.version >= 0x0104) {
      instruments.insert(instruments.end(), data.begin(), data.end());
    } else {
      all_data.insert(all_data.end(), data.begin(), data.end());
    }
  }
  // From 0x0104 on the patterns come first; before that the instrument headers do, then the
  // patterns and last the gathered sample data.
  if (file.version >= 0x0104) {
    out.insert(out.end(), patterns.begin(), patterns.end());
    out.insert(out.end(), instruments.begin(), instruments.end());
  } else {
    out.insert(out.end(), instruments.begin(), instruments.end());
    out.insert(out.end(), patterns.begin(), patterns.end());
    out.insert(out.end(), all_data.begin(), all_data.end());
  }
  return out;
}

// One unlooped sample whose data stays empty, so its frames are the ramp from frames_of and depend
// on where the instrument stands in the file.
inline XmInstrument plain_instrument(const std::string& name, uint32_t frames, bool wide = false) {
  XmInstrument in;
  in.name = name;
  XmSample sample;
  sample.name = name;
  sample.frames = frames;
  sample.wide = wide;
  in.samples = {sample};
  return in;
}

// A 4-channel song of two patterns: two instruments (one of two 8-bit and 16-bit samples with
// envelopes, a ping-pong loop and a note map), notes, key offs, the volume column and effects
// that reach the opcodes from 28 up.
inline XmFile small_song() {
  XmFile f;
  f.title = "small xm";
  f.orders = {0, 1, 0};
  f.speed = 4;
  f.tempo = 140;
  f.restart = 1;
  XmInstrument lead;
  lead.name = "lead";
  XmSample a;
  a.name = "lead low";
  a.frames = 300;
  a.loop = 1;
  // 100 + 200 is the sample's 300 frames: the loop ends exactly at its end, as the other sample's
  // does with 50 + 150 = 200.
  a.loop_start = 100;
  a.loop_length = 200;
  a.finetune = -20;
  a.relative_note = 12;
  a.panning = 64;
  XmSample b;
  b.name = "lead high";
  b.wide = true;
  b.frames = 200;
  b.loop = 2;
  b.loop_start = 50;
  b.loop_length = 150;
  b.volume = 40;
  b.panning = 200;
  lead.samples = {a, b};
  lead.note_map.assign(96, 0);
  // Map entries count from 0 but notes from 1, so note 49 is the first to play "lead high"; the
  // note 25 in the second pattern plays "lead low".
  for (size_t n = 48; n < 96; ++n) lead.note_map[n] = 1;
  // After the points come sustain point 1, a loop from point 1 to 2, and the flags for on, sustain
  // and loop together.
  lead.volume = {{{0, 64}, {10, 32}, {20, 48}, {40, 0}}, 1, 1, 2, 1 | 2 | 4};
  lead.panning = {{{0, 32}, {16, 64}, {32, 0}}, 0, 0, 0, 1};
  lead.fadeout = 1024;
  lead.vibrato_type = 1;
  lead.vibrato_sweep = 8;
  lead.vibrato_depth = 4;
  lead.vibrato_rate = 20;
  // The hat is the third sample of the file, so its ramp starts at 2 x 17 - 100 = -66.
  f.instruments = {lead, plain_instrument("hat", 64)};
  XmPattern p0;
  p0.rows = 32;
  // Effect 0 with a parameter is a real command, an arpeggio; the mask drops the effect byte but
  // keeps the parameter: 97 31 01 40 37.
  p0.cells[{0, 0}] = {49, 1, 0x40, 0x0, 0x37};
  p0.cells[{0, 1}] = {37, 2, 0, 0xF, 0x03};
  p0.cells[{2, 0}] = {0, 0, 0x65, 0x4, 0x46};
  // Effects above 15 are the ones trackers show as letters, 16 being G; 33, the highest used here,
  // is X.
  p0.cells[{4, 2}] = {61, 1, 0xC8, 16, 0x30};
  p0.cells[{6, 2}] = {0, 0, 0xD3, 17, 0x02};
  p0.cells[{8, 0}] = {97, 0, 0, 0, 0};
  p0.cells[{10, 3}] = {60, 2, 0xF4, 20, 0x02};
  p0.cells[{12, 1}] = {0, 0, 0, 21, 0x08};
  p0.cells[{14, 3}] = {0, 0, 0xA3, 27, 0x42};
  p0.cells[{16, 0}] = {50, 1, 0xB5, 29, 0x21};
  p0.cells[{18, 1}] = {0, 0, 0, 33, 0x13};
  p0.cells[{20, 2}] = {0, 0, 0, 0xE, 0x54};
  XmPattern p1;
  p1.rows = 16;
  p1.cells[{0, 0}] = {25, 1, 0, 0x3, 0x10};
  p1.cells[{4, 1}] = {0, 0, 0x92, 0xE, 0xA2};
  p1.cells[{8, 2}] = {0, 0, 0, 25, 0x0F};
  // Row 15 is the last of the 16, so the pattern break falls where the pattern would end anyway.
  p1.cells[{15, 3}] = {0, 0, 0, 0xD, 0x00};
  f.patterns = {p0, p1};
  return f;
}

}  // namespace tavrel::testing_xm
