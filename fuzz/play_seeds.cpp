// Writes seeds for the play targets and the card ports target from real modules:
//   play_fuzz_seeds OUT MODULE...
// For each module (MOD or UNI): a short version of it as UNI in OUT/uni_play, for a MOD a
// short version as MOD in OUT/mod_play, and in OUT/card_ports the port traffic of the GUS
// driver loading and playing the short UNI, in the card target's encoding
// (fuzz/card_ports.h). Short means the first few positions with the patterns they use, and
// every sample cut to a few hundred frames, so that a seed stays within the targets'
// -max_len.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/sample_flags.h"
#include "driver/voice.h"
#include "gus/gus_driver.h"
#include "loader/loader.h"
#include "loader/sample_capture.h"
#include "loader/standard_loaders.h"
#include "loader/uni_writer.h"
#include "machine/gus_card.h"
#include "machine/machine.h"
#include "platform/dos.h"
#include "platform/error.h"
#include "player/player.h"

namespace tavrel {
namespace {

using Bytes = std::vector<uint8_t>;

// Both shorteners use these limits. short_uni counts KEEP_FRAMES in frames, so a 16-bit sample
// keeps 512 bytes. MOD lengths are in words of two 8-bit frames, so short_mod keeps 128 words, or
// 256 bytes.
constexpr uint16_t KEEP_POSITIONS = 3;
constexpr uint32_t KEEP_FRAMES = 256;
constexpr size_t CARD_SEED_LIMIT = 8192;
constexpr int RECORDED_TICKS = 24;
constexpr uint64_t TICK_GAP = 2048;
constexpr uint16_t CARD_PORT = 0x220;

// Driver numbers: the last registered comes first.
constexpr int16_t GUS_DEVICE = 1;
// These numbers depend on the order of the register_driver calls in run: the capture driver goes
// in first and the GUS driver second, which puts the GUS driver at the head. Swapping the calls
// swaps the numbers.
constexpr int16_t CAPTURE_DEVICE = 2;

bool read_file(const std::string& path, Bytes& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// An empty seed still makes an empty file and counts as written.
bool write_file(const std::string& path, const Bytes& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // fclose comes first in the test so that the file is closed even after a short write. It also
  // reports buffered bytes that could not be written out.
  return std::fclose(out) == 0 && ok;
}

// Drops the folders and the last extension only: "songs/a.b.mod" gives "a.b".
std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// --- A short UNI ----------------------------------------------------------------------------

// The module's first positions, the patterns they name (renumbered) with their tracks, and
// every sample cut short, written as UNI.
bool short_uni(const Module& module, Bytes& file, std::string& error) {
  // The copy still shares its tables with the module. Each table that changes is replaced below by
  // a local one, so the loaded module stays as it was for free_module.
  Module m = module;
  const uint16_t positions = std::min<uint16_t>(module.num_positions, KEEP_POSITIONS);
  // New numbers go by first use: positions 5, 2, 5 give 5 -> 0 and 2 -> 1, and the new order reads
  // 0, 1, 0.
  std::map<uint8_t, uint8_t> pattern_of;  // old -> new
  for (uint16_t p = 0; p < positions; ++p) {
    uint8_t old = module.positions[p];
    if (!pattern_of.count(old)) {
      uint8_t next = static_cast<uint8_t>(pattern_of.size());
      pattern_of[old] = next;
    }
  }
  m.num_positions = positions;
  for (uint16_t p = 0; p < MAX_POSITIONS; ++p) {
    // Entries past the kept positions must not go on naming old pattern numbers, which the short
    // module no longer has.
    m.positions[p] = p < positions ? pattern_of[module.positions[p]] : 0;
  }
  std::vector<uint16_t> rows(pattern_of.size());
  std::vector<uint16_t> pattern_tracks(pattern_of.size() * module.num_channels);
  std::vector<TrackStream*> tracks;
  std::map<uint16_t, uint16_t> track_of;
  // The map runs by old number, not new, so rows and pattern_tracks are sized beforehand and
  // filled by index. Appending would put patterns in the wrong place whenever the first use is not
  // in ascending order.
  for (const auto& [old, now] : pattern_of) {
    rows[now] = module.pattern_rows[old];
    for (uint8_t c = 0; c < module.num_channels; ++c) {
      uint16_t t = module.pattern_tracks[old * module.num_channels + c];
      // A track that several cells name is stored once, and each of them gets the same new number.
      if (!track_of.count(t)) {
        track_of[t] = static_cast<uint16_t>(tracks.size());
        // The stream itself is not copied: the module must stay loaded until uni_write has read
        // it.
        tracks.push_back(module.tracks[t]);
      }
      pattern_tracks[now * module.num_channels + c] = track_of[t];
    }
  }
  m.num_patterns = static_cast<uint16_t>(rows.size());
  m.num_tracks = static_cast<uint16_t>(tracks.size());
  m.pattern_rows = rows.data();
  m.pattern_tracks = pattern_tracks.data();
  m.tracks = tracks.data();

  // The instruments are copied because their sample pointers are redirected below to the shortened
  // samples.
  std::vector<Instrument> instruments(module.instruments,
                                      module.instruments + module.num_instruments);
  std::vector<std::vector<Sample>> samples(module.num_instruments);
  std::vector<Bytes> data;
  // The captured data is one flat list in instrument order, then sample order. The loops below
  // must take one entry for each sample, cut or not, or every later sample gets its neighbour's
  // data.
  std::vector<SampleBytes> captured = captured_sample_data(module);
  size_t next_captured = 0;
  for (uint16_t i = 0; i < module.num_instruments; ++i) {
    const Instrument& instrument = module.instruments[i];
    samples[i].assign(instrument.samples, instrument.samples + instrument.num_samples);
    for (Sample& s : samples[i]) {
      const bool wide = s.flags & SAMPLE_16BIT;
      Bytes bytes = std::move(captured[next_captured++]);
      if (s.length > KEEP_FRAMES) {
        s.length = KEEP_FRAMES;
        bytes.resize(KEEP_FRAMES * (wide ? 2 : 1));
      }
      // A loop is cut with its sample. With 256 frames kept, a loop of 100 to 1000 becomes 100 to
      // 256. One of 300 to 1000 becomes 300 to 256, which is empty, so the bounds are zeroed and
      // both loop flags go.
      if (s.loop_end > s.length) s.loop_end = s.length;
      if (s.loop_start >= s.loop_end) {
        s.loop_start = 0;
        s.loop_end = 0;
        s.flags &= static_cast<uint16_t>(~(SAMPLE_LOOP | SAMPLE_PINGPONG));
      }
      data.push_back(std::move(bytes));
    }
    instruments[i].samples = samples[i].empty() ? nullptr : samples[i].data();
  }
  m.instruments = instruments.data();
  // The tables m points to are locals of this function, so the file has to be written before it
  // returns.
  return uni_write(m, data, file, error);
}

// --- A short MOD ----------------------------------------------------------------------------

uint16_t get_be16(const Bytes& b, size_t at) {
  // Words in a MOD header are big-endian. There is no bounds check here: short_mod reads only
  // inside the 1084 header bytes whose presence mod_channels has checked.
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
void put_be16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Channels of a 31-sample file by its tag; 0 for one this cannot shorten.
int mod_channels(const Bytes& file) {
  // A 31-sample header is 20 bytes of title, 31 sample headers of 30, the song length, the restart
  // byte, 128 order entries and the 4-byte tag: 20 + 930 + 2 + 128 + 4 = 1084. The length is thus
  // at 950, the order table at 952 and the tag at 1080.
  if (file.size() < 1084) return 0;
  std::string tag(file.begin() + 1080, file.begin() + 1084);
  if (tag == "M.K." || tag == "M!K!" || tag == "M&K!" || tag == "FLT4") return 4;
  if (tag == "OKTA" || tag == "OCTA" || tag == "CD81") return 8;
  // One digit, as in "6CHN", gives 6 channels; the two-digit form below reads "32CH" as 32.
  if (tag[1] == 'C' && tag[2] == 'H' && tag[3] == 'N' && tag[0] >= '1' && tag[0] <= '9') {
    return tag[0] - '0';
  }
  if (tag[2] == 'C' && tag[3] == 'H' && isdigit(tag[0]) && isdigit(tag[1])) {
    return (tag[0] - '0') * 10 + (tag[1] - '0');
  }
  // FLT8 is among the tags that end here. run then writes no MOD seed for the file and does not
  // count that as a failure.
  return 0;
}

bool short_mod(const Bytes& file, Bytes& out) {
  const int channels = mod_channels(file);
  if (channels == 0 || channels > 32) return false;
  // A pattern is 64 rows of one 4-byte cell a channel: 1024 bytes for 4 channels.
  const size_t pattern_bytes = 64u * channels * 4;
  uint8_t highest = 0;
  // All 128 entries count, the unplayed ones too, since the file stores patterns up to the highest
  // number named anywhere. With 9 the highest on 4 channels, the samples begin at 1084 + 10 * 1024
  // = 11324.
  for (int p = 0; p < 128; ++p) highest = std::max(highest, file[952 + p]);
  const size_t samples_at = 1084 + (highest + 1u) * pattern_bytes;
  // Past this check every pattern the order table names lies wholly inside the file, so the copy
  // below needs no test of its own.
  if (file.size() < samples_at) return false;

  const uint16_t length = std::min<uint16_t>(file[950], KEEP_POSITIONS);
  std::map<uint8_t, uint8_t> pattern_of;
  for (uint16_t p = 0; p < length; ++p) {
    if (!pattern_of.count(file[952 + p])) {
      uint8_t next = static_cast<uint8_t>(pattern_of.size());
      pattern_of[file[952 + p]] = next;
    }
  }
  out.assign(file.begin(), file.begin() + 1084);
  out[950] = static_cast<uint8_t>(length);
  // The entries past the new length must be 0. A reader that takes the pattern count from the
  // highest of all 128 entries, as the scan above does, would otherwise expect patterns that were
  // dropped and look for the samples too far on.
  for (int p = 0; p < 128; ++p) out[952 + p] = p < length ? pattern_of[file[952 + p]] : 0;
  // The map turned round, new number to old, so that the patterns are written in their new order.
  // For the order 5, 2, 5 it holds 5, 2, and old pattern 5 comes first.
  std::vector<uint8_t> order(pattern_of.size());
  for (const auto& [old, now] : pattern_of) order[now] = old;
  for (uint8_t old : order) {
    auto from = file.begin() + static_cast<std::ptrdiff_t>(1084 + old * pattern_bytes);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(pattern_bytes));
  }
  // Walks the samples in the original file, so it moves on by each sample's full length, while the
  // output receives only the kept part.
  size_t data_at = samples_at;
  for (int s = 0; s < 31; ++s) {
    const size_t h = 20 + s * 30;
    const uint16_t words = get_be16(file, h + 22);
    const uint16_t keep = std::min<uint16_t>(words, KEEP_FRAMES / 2);
    uint16_t loop_start = get_be16(file, h + 26);
    uint16_t loop_words = get_be16(file, h + 28);
    // Lengths and loops are in words. With 128 words kept, a loop at 100 of 200 words shrinks to
    // 28. A loop starting at 150 becomes start 0 with one word, which in a MOD means no loop; an
    // empty sample ends the same way.
    if (loop_start >= keep) {
      loop_start = 0;
      loop_words = 1;
    } else if (loop_words > 1) {
      loop_words = std::min<uint16_t>(loop_words, static_cast<uint16_t>(keep - loop_start));
    }
    put_be16(out, h + 22, keep);
    put_be16(out, h + 26, loop_start);
    put_be16(out, h + 28, loop_words);
    for (size_t i = 0; i < keep * 2u; ++i) {
      // A file that ends inside its sample data is filled up with zeros, so that the seed holds as
      // many bytes as its header says.
      out.push_back(data_at + i < file.size() ? file[data_at + i] : 0);
    }
    data_at += words * 2u;
  }
  return true;
}

// --- Made modules ----------------------------------------------------------------------
// Modules no tracker wrote, for what the converted ones never reach: more samples than the
// GUS driver has handles, samples of every format, envelopes with sustain and loops, and
// every opcode of the TrackStream with a spread of parameters.

struct MadeModule {
  // Zeroed, so whatever a builder does not set, such as the order table of many_samples, is 0.
  Module module{};
  std::vector<Instrument> instruments;
  std::vector<std::vector<Sample>> samples;
  // One entry for each sample, in instrument order and then sample order.
  std::vector<Bytes> data;
  std::vector<Bytes> tracks;
  std::vector<TrackStream*> track_pointers;
  std::vector<uint16_t> rows;
  // Pattern after pattern, with num_channels entries for each.
  std::vector<uint16_t> pattern_tracks;

  // Sets the counts and pointers from the vectors as the last step. While a builder still appends,
  // a vector may move its contents, so a pointer taken earlier could be left dangling.
  bool write(Bytes& file, std::string& error) {
    track_pointers.clear();
    for (Bytes& t : tracks) track_pointers.push_back(t.data());
    for (size_t i = 0; i < instruments.size(); ++i) {
      instruments[i].num_samples = static_cast<uint8_t>(samples[i].size());
      instruments[i].samples = samples[i].empty() ? nullptr : samples[i].data();
    }
    module.num_instruments = static_cast<uint16_t>(instruments.size());
    module.instruments = instruments.data();
    module.num_tracks = static_cast<uint16_t>(tracks.size());
    module.tracks = track_pointers.data();
    module.num_patterns = static_cast<uint16_t>(rows.size());
    module.pattern_rows = rows.data();
    module.pattern_tracks = pattern_tracks.data();
    return uni_write(module, data, file, error);
  }
};

// One row entry: its opcodes and operands, repeated `repeat` + 1 rows.
void add_row(Bytes& track, std::initializer_list<uint8_t> bytes, uint8_t repeat = 0) {
  // The low 5 bits hold the entry's size with this byte included, the top 3 the repeat. Four bytes
  // repeated 6 times give 0xC0 | 5 = 0xC5 and cover 7 rows. An entry can thus carry at most 30
  // bytes and a repeat of 7.
  track.push_back(static_cast<uint8_t>((repeat << 5) | (bytes.size() + 1)));
  track.insert(track.end(), bytes);
}

Sample made_sample(uint32_t length, uint16_t flags, uint32_t loop_start, uint32_t loop_end) {
  Sample s{};
  s.rate = 8363;
  s.volume = 48;
  s.panning = 64;
  s.length = length;
  s.loop_start = loop_start;
  s.loop_end = loop_end;
  s.flags = flags;
  s.handle = -1;
  return s;
}

Bytes wave(uint32_t bytes, uint8_t seed) {
  Bytes b(bytes);
  // The sum wraps at 256. As 37 is odd, the bytes go through all 256 values before they repeat;
  // from seed 0 they run 0, 37, 74 and so on to 222, then 3.
  for (uint32_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(seed + i * 37);
  return b;
}

// 140 one-instrument samples: the card takes 128 and refuses the next.
bool many_samples(Bytes& file, std::string& error) {
  MadeModule m;
  m.module.num_channels = 2;
  m.module.num_positions = 1;
  m.module.initial_speed = 3;
  m.module.initial_tempo = 125;
  m.instruments.resize(1);
  m.samples.resize(1);
  for (int i = 0; i < 140; ++i) {
    m.samples[0].push_back(made_sample(4, SAMPLE_SIGNED, 0, 0));
    m.data.push_back(wave(4, static_cast<uint8_t>(i)));
  }
  for (int note = 0; note < NOTE_COUNT; ++note) {
    // Each note picks the sample of its own number, so the two notes of the track below play
    // different samples.
    m.instruments[0].note_samples[note] = static_cast<uint8_t>(note);
  }
  m.rows = {8};
  Bytes track;
  add_row(track, {TRACK_NOTE, 40, TRACK_INSTRUMENT, 0});
  // Repeat 6 makes 7 rows, which with the row before fill the pattern's 8.
  add_row(track, {TRACK_NOTE, 90, TRACK_INSTRUMENT, 0}, 6);
  track.push_back(TRACK_END);
  m.tracks = {track};
  // Both channels play the same track.
  m.pattern_tracks = {0, 0};
  return m.write(file, error);
}

// Every sample format the driver layer converts, envelopes with sustain and loops, and the
// opcodes with spread parameters, over 8 channels and two patterns.
bool every_format(Bytes& file, std::string& error, uint8_t flags) {
  MadeModule m;
  m.module.num_channels = 8;
  m.module.num_positions = 3;
  m.module.positions[0] = 0;
  m.module.positions[1] = 1;
  m.module.positions[2] = 0;
  m.module.initial_speed = 4;
  m.module.initial_tempo = 140;
  m.module.flags = flags;
  for (int c = 0; c < 8; ++c) m.module.panning[c] = static_cast<uint8_t>(c * 32);
  const uint16_t formats[] = {
      SAMPLE_SIGNED,
      SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_LOOP | SAMPLE_PINGPONG,
      SAMPLE_DELTA | SAMPLE_LOOP,
      SAMPLE_16BIT | SAMPLE_DELTA | SAMPLE_LOOP | SAMPLE_OWN_PANNING,
      SAMPLE_SIGNED | SAMPLE_LOOP | SAMPLE_PINGPONG | SAMPLE_OWN_PANNING,
      0,
  };
  m.instruments.resize(3);
  m.samples.resize(3);
  // Kept apart by instrument because the loop below deals the formats out in turn: instrument 0
  // gets formats 0 and 3, instrument 1 gets 1 and 4, instrument 2 gets 2 and 5.
  std::vector<Bytes> data[3];
  for (size_t f = 0; f < sizeof formats / sizeof formats[0]; ++f) {
    const uint32_t length = 96 + 32 * static_cast<uint32_t>(f);
    // Lengths run from 96 to 256 frames and the loop from frame 16 to 8 before the end. The bounds
    // are set for the formats without SAMPLE_LOOP as well.
    m.samples[f % 3].push_back(made_sample(length, formats[f], 16, length - 8));
    data[f % 3].push_back(
        wave(length * ((formats[f] & SAMPLE_16BIT) ? 2 : 1), static_cast<uint8_t>(f * 50)));
  }
  // The writer takes the data in instrument order, then sample order.
  for (const std::vector<Bytes>& instrument : data) {
    m.data.insert(m.data.end(), instrument.begin(), instrument.end());
  }
  for (int i = 0; i < 3; ++i) {
    Instrument& instrument = m.instruments[i];
    for (int note = 0; note < NOTE_COUNT; ++note) {
      // Even notes play an instrument's first sample, odd notes its second.
      instrument.note_samples[note] = static_cast<uint8_t>(note % 2);
    }
    instrument.fadeout = static_cast<uint16_t>(512 << i);
    Envelope& volume = instrument.volume_envelope;
    // Instrument 0 sustains at point 1 and the other two loop over points 1 to 3. The unused
    // fields are filled in as well, but only the flags turn them on.
    volume.flags = ENVELOPE_ON | (i == 0 ? ENVELOPE_SUSTAIN : ENVELOPE_LOOP);
    volume.num_points = 4;
    volume.sustain_point = 1;
    volume.loop_start = 1;
    volume.loop_end = 3;
    const int16_t volume_points[4][2] = {{0, 256}, {6, 160}, {12, 64}, {20, 200}};
    for (int k = 0; k < 4; ++k) volume.points[k] = {volume_points[k][0], volume_points[k][1]};
    Envelope& panning = instrument.panning_envelope;
    panning.flags = i == 2 ? 0 : ENVELOPE_ON | ENVELOPE_LOOP;
    panning.num_points = 3;
    panning.loop_start = 0;
    panning.loop_end = 2;
    const int16_t panning_points[3][2] = {{0, 0}, {8, 255}, {16, 128}};
    for (int k = 0; k < 3; ++k) panning.points[k] = {panning_points[k][0], panning_points[k][1]};
  }
  // Each of the eight tracks below fills the 32 rows of the first pattern: 1 row with the note, 15
  // with effects, 8 with the repeated command and 8 empty.
  m.rows = {32, 16};
  // Each channel's track tries a family of opcodes; the parameters run through their nibbles.
  const uint8_t E = TRACK_EFFECT_BASE;
  // Retrigger volume codes in the order the first rows should try them: the host's first
  // jump comes after a few rows.
  const uint8_t codes[15] = {4, 7, 6, 14, 15, 1, 2, 3, 5, 9, 10, 11, 12, 13, 8};
  for (uint8_t c = 0; c < 8; ++c) {
    Bytes track;
    // Notes 5 apart alternate between even and odd while the instrument goes round by 3. The first
    // six channels therefore give six different pairs and start all six sample formats.
    add_row(track, {TRACK_NOTE, static_cast<uint8_t>(36 + c * 5), TRACK_INSTRUMENT,
                    static_cast<uint8_t>(c % 3)});
    for (uint8_t r = 1; r < 16; ++r) {
      // Both nibbles hold r, from 0x11 to 0xFF; x below has it in the high nibble only.
      const uint8_t p = static_cast<uint8_t>(r * 0x11);
      const uint8_t x = static_cast<uint8_t>(r << 4);
      switch (c) {
        case 0:
          add_row(track, {TRACK_RETRIGGER_VOLUME, static_cast<uint8_t>((codes[r - 1] << 4) | 1)});
          break;
        case 1:
          add_row(track, {TRACK_TREMOR, p, static_cast<uint8_t>(E + 4), p});
          break;
        case 2:
          add_row(track, {TRACK_PANNING_SLIDE, p, static_cast<uint8_t>(E + 8), p});
          break;
        case 3:
          add_row(track, {TRACK_VOLUME_SLIDE_FINE, p, TRACK_SLIDE_UP_FINE, p});
          break;
        case 4:
          add_row(track, {TRACK_SLIDE_DOWN_FINE, p, static_cast<uint8_t>(E + 3), x});
          break;
        case 5:
          add_row(track, {static_cast<uint8_t>(E + 14), static_cast<uint8_t>(x | (r & 7)),
                          static_cast<uint8_t>(E + 7), p});
          break;
        case 6:
          add_row(track, {TRACK_VOLUME_SLIDE_MEMORY, p, static_cast<uint8_t>(E + 0), p});
          break;
        default:
          // Over the 15 rows the speed stays within 2 to 6 and the tempo climbs from 45 to 227.
          add_row(track,
                  {TRACK_NOTE, static_cast<uint8_t>(r == 8 ? 96 : 48 + r),
                   static_cast<uint8_t>(E + 9), p, TRACK_SPEED, static_cast<uint8_t>(2 + r % 5),
                   TRACK_TEMPO, static_cast<uint8_t>(32 + r * 13)});
          break;
      }
    }
    // In MOD numbering this is the pattern loop, E6x: channels 0 and 4 set the loop's start with
    // E60, the others ask for 1 to 3 repeats, all on the same rows.
    add_row(track, {static_cast<uint8_t>(E + 14), static_cast<uint8_t>(0x60 | (c & 3))}, 7);
    add_row(track, {}, 7);
    track.push_back(TRACK_END);
    m.tracks.push_back(track);
  }
  Bytes jumps;
  // Effects that each decide which row comes next share a row here: a pattern loop with a position
  // jump, then a pattern break with a pattern delay.
  add_row(jumps, {static_cast<uint8_t>(E + 14), 0x62, static_cast<uint8_t>(E + 11), 2});
  add_row(jumps, {static_cast<uint8_t>(E + 13), 0x10, static_cast<uint8_t>(E + 14), 0xE2}, 3);
  add_row(jumps, {TRACK_NOTE, 60, TRACK_INSTRUMENT, 7}, 7);
  jumps.push_back(TRACK_END);
  m.tracks.push_back(jumps);
  // The first pattern gives each channel its own track. In the second, channel 0 takes the jumps
  // and channels 1 to 6 take tracks 6 down to 1.
  for (uint8_t c = 0; c < 8; ++c) m.pattern_tracks.push_back(c);
  for (uint8_t c = 0; c < 8; ++c)
    m.pattern_tracks.push_back(static_cast<uint16_t>(c == 0 ? 8 : (c == 7 ? 20 : 7 - c)));
  return m.write(file, error);
}

// --- Card traffic ---------------------------------------------------------------------------

// The port log as card target operations: accesses to the card's ports, and the time
// between them beyond the tick each access takes.
Bytes card_operations(const std::vector<machine::PortAccess>& log) {
  Bytes ops;
  // Starting from the first access's own time leaves no wait at the head of a seed.
  uint64_t last = log.empty() ? 0 : log.front().time;
  for (const machine::PortAccess& a : log) {
    // A port below the card's wraps to a large offset and is skipped: 0x20 gives 0xFE00.
    uint16_t offset = static_cast<uint16_t>(a.port - CARD_PORT);
    uint8_t index;
    if (offset < 0x10) {
      index = static_cast<uint8_t>(offset);
    } else if (offset >= 0x100 && offset < 0x110) {
      // The two port ranges share a 5-bit index, 0 to 15 and 16 to 31: port 0x323 is offset 0x103
      // and becomes 19.
      index = static_cast<uint8_t>(16 + offset - 0x100);
    } else {
      // last stays as it is, so the time around a skipped access goes into the next wait.
      continue;
    }
    Bytes op;
    // Waits count in units of 4 ticks, less the one tick the access itself takes. From time 100 to
    // 2149 that is 2048 / 4 = 512, written as 0xA2 0x00. The comparison keeps the unsigned
    // subtraction from wrapping.
    for (uint64_t gap = a.time > last + 1 ? (a.time - last - 1) / 4 : 0; gap > 0;) {
      // A wait holds 13 bits, so a longer one is split: 10000 units become 8191 and 1809.
      uint64_t step = std::min<uint64_t>(gap, 0x1FFF);
      op.push_back(static_cast<uint8_t>(0xA0 | (step >> 8)));
      op.push_back(static_cast<uint8_t>(step));
      gap -= step;
    }
    last = a.time;
    // The top three bits of the first byte tell the operation: 0x00 and 0x20 write 8 and 16 bits,
    // 0x40 and 0x60 read them, 0xA0 waits. Writing 0x0E to port 0x323 gives 0x13 0x0E. A read
    // carries no value.
    if (a.write && a.width == 8) {
      op.push_back(index);
      op.push_back(static_cast<uint8_t>(a.value));
    } else if (a.write) {
      op.push_back(static_cast<uint8_t>(0x20 | index));
      op.push_back(static_cast<uint8_t>(a.value));
      op.push_back(static_cast<uint8_t>(a.value >> 8));
    } else {
      op.push_back(static_cast<uint8_t>((a.width == 8 ? 0x40 : 0x60) | index));
    }
    // An access goes in together with its wait or not at all, so a seed that reaches the limit is
    // still a whole number of operations.
    if (ops.size() + op.size() > CARD_SEED_LIMIT) break;
    ops.insert(ops.end(), op.begin(), op.end());
  }
  return ops;
}

// The GUS driver's traffic for the short UNI as three seeds: starting up (detection,
// reset, DRAM sizing), loading (the samples' upload) and playing its first ticks.
bool record_card(machine::Machine& machine, const Bytes& uni, std::vector<Bytes>& seeds) {
  int file = ::memfd_create("play_fuzz_seeds", 0);
  if (file < 0 || ::write(file, uni.data(), uni.size()) != static_cast<ssize_t>(uni.size())) {
    return false;
  }
  ::lseek(file, 0, SEEK_SET);
  std::vector<machine::PortAccess> log;
  machine.set_port_log(&log);
  driver_device = GUS_DEVICE;
  bool ok = driver_init();
  // The log is cleared after each part, so each seed has its own size limit and starts its time
  // afresh.
  seeds.push_back(card_operations(log));
  log.clear();
  Module* module = ok ? load_module(static_cast<int16_t>(file)) : nullptr;
  // Stored even when the load failed. The caller then gets two seeds along with the false result.
  seeds.push_back(card_operations(log));
  log.clear();
  ok = module != nullptr;
  if (ok) {
    player_start(module);
    // Must come before driver_play_start, so that the driver starts with one voice for each
    // channel of this song.
    voice_count = channel_count;
    driver_play_start();
    for (int tick = 0; tick < RECORDED_TICKS; ++tick) {
      player_tick();
      driver_update();
      // Moves the emulated clock on between ticks; this is what puts waits between their accesses
      // in the seed.
      machine.run_for(TICK_GAP);
    }
    driver_play_stop();
    seeds.push_back(card_operations(log));
    free_module(module);
    // The player would otherwise go on pointing into the freed module.
    player_start(nullptr);
  }
  // The log is a local vector while the machine lives on for the next module, so it has to be
  // detached before returning. The driver's shutdown is therefore not recorded.
  machine.set_port_log(nullptr);
  driver_exit();
  ::close(file);
  return ok;
}

// Returns 2 for a wrong command line, 1 if anything could not be read, loaded or written, and 0
// otherwise. A module that fails is reported and the rest still get their turn.
int run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: play_fuzz_seeds OUT MODULE...\n");
    return 2;
  }
  // The folders uni_play, mod_play and card_ports must already exist under it, since opening a
  // file for writing does not create them.
  const std::string out = argv[1];
  machine::Config config;
  config.gus_fitted = true;
  config.gus_port = CARD_PORT;
  config.memory_kb = 65536;
  config.environment = {"ULTRASND=220,1,1,5,5"};
  machine::Machine machine(config);
  register_driver(&sample_capture_driver);
  register_driver(&gus_driver_info);
  register_standard_loaders();

  int status = 0;
  struct Made {
    const char* name;
    bool ok;
    Bytes file;
  };
  Made made[3];
  std::string made_error;
  made[0].name = "many-samples";
  made[0].ok = many_samples(made[0].file, made_error);
  made[1].name = "every-format";
  made[1].ok = every_format(made[1].file, made_error, 0);
  made[2].name = "every-format-linear";
  made[2].ok = every_format(made[2].file, made_error, MODULE_LINEAR_PITCH);
  for (const Made& m : made) {
    if (!m.ok || !write_file(out + "/uni_play/" + m.name + ".uni", m.file)) {
      std::fprintf(stderr, "play_fuzz_seeds: %s: %s\n", m.name, made_error.c_str());
      status = 1;
    }
  }
  for (int i = 2; i < argc; ++i) {
    const std::string path = argv[i];
    const std::string name = base_name(path);
    Bytes file;
    if (!read_file(path, file)) {
      std::fprintf(stderr, "play_fuzz_seeds: cannot read %s\n", path.c_str());
      status = 1;
      continue;
    }
    Bytes mod;
    // A file that short_mod cannot shorten, a UNI for instance, is passed over quietly; only a
    // failed write counts.
    if (short_mod(file, mod) && !write_file(out + "/mod_play/" + name + ".mod", mod)) status = 1;

    // Drops the data of the module before, so that the captured list matches this module's samples
    // from its first entry.
    sample_capture_clear();
    // Needed for every module, because record_card leaves the GUS driver selected.
    driver_device = CAPTURE_DEVICE;
    driver_init();
    Module* module = load_module_file(path.c_str());
    if (!module) {
      std::fprintf(stderr, "play_fuzz_seeds: %s: %s\n", path.c_str(),
                   error_message ? error_message : "cannot load");
      driver_exit();
      status = 1;
      continue;
    }
    Bytes uni;
    std::string error;
    // Has to run before free_module: the short version still reads the module's own track streams.
    bool written = short_uni(*module, uni, error);
    free_module(module);
    driver_exit();
    if (!written || !write_file(out + "/uni_play/" + name + ".uni", uni)) {
      std::fprintf(stderr, "play_fuzz_seeds: %s: %s\n", path.c_str(), error.c_str());
      status = 1;
      continue;
    }
    std::vector<Bytes> seeds;
    // The capture driver has been shut down by now, as record_card starts the GUS driver in its
    // place.
    if (!record_card(machine, uni, seeds)) {
      std::fprintf(stderr, "play_fuzz_seeds: %s: no card traffic\n", path.c_str());
      status = 1;
    }
    const char* const parts[] = {"start", "load", "play"};
    // Runs over the seeds there are, so a module whose load failed on the card still leaves its
    // first two. The names follow the order in which record_card adds them.
    for (size_t k = 0; k < seeds.size(); ++k) {
      if (!write_file(out + "/card_ports/" + name + "-" + parts[k] + ".ports", seeds[k]))
        status = 1;
    }
  }
  return status;
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
  return tavrel::run(argc, argv);
}
