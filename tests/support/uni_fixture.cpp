/*
 * Builds two sorts of module in host memory, a rich one with fixed contents and a minimal one
 * around a single track, and turns them into UNI files through uni_write. The storage vectors are
 * filled first, link() then aims the Module's tables at them, and file() serialises the result.
 * After a change to the vectors link() has to run again, because its pointers and counts describe
 * the storage as it was at the last call.
 */
#include "tests/support/uni_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "loader/uni_writer.h"

namespace tavrel::testing {

// Adding to a std::list moves no earlier string, so the pointers handed out before stay valid; in
// a vector, short strings would move with their elements.
char* FixtureModule::text(const std::string& value) {
  texts.push_back(value);
  return texts.back().data();
}

// samples is indexed by instrument and so needs an entry for each one, even an empty one.
void FixtureModule::link() {
  module.instruments = instruments.data();
  module.num_instruments = static_cast<uint16_t>(instruments.size());
  for (size_t i = 0; i < instruments.size(); ++i) {
    instruments[i].samples = samples[i].empty() ? nullptr : samples[i].data();
    instruments[i].num_samples = static_cast<uint8_t>(samples[i].size());
  }
  // Cleared first, so that a second link() replaces the pointers instead of adding to them.
  track_pointers.clear();
  for (auto& track : tracks) track_pointers.push_back(track.data());
  module.tracks = track_pointers.data();
  module.num_tracks = static_cast<uint16_t>(tracks.size());
  module.pattern_tracks = pattern_tracks.data();
  module.pattern_rows = pattern_rows.data();
  // The count comes from pattern_rows alone; pattern_tracks must hold num_channels entries for
  // each of these patterns.
  module.num_patterns = static_cast<uint16_t>(pattern_rows.size());
}

std::vector<uint8_t> FixtureModule::file() const {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!uni_write(module, sample_data, bytes, error)) {
    std::fprintf(stderr, "fixture module not writable: %s\n", error.c_str());
    std::abort();
  }
  return bytes;
}

namespace {

Envelope envelope(uint8_t flags, std::vector<EnvelopePoint> points, uint8_t sustain,
                  uint8_t loop_start, uint8_t loop_end) {
  Envelope e{};
  e.flags = flags;
  e.num_points = static_cast<uint8_t>(points.size());
  e.sustain_point = sustain;
  e.loop_start = loop_start;
  e.loop_end = loop_end;
  for (size_t i = 0; i < points.size(); ++i) e.points[i] = points[i];
  return e;
}

// Besides returning the header it appends the frames to f.sample_data, so the calls must come in
// file order. Inside a braced list they do: its elements are evaluated left to right.
Sample sample(FixtureModule& f, const char* name, uint16_t rate, int8_t transpose, uint8_t volume,
              uint8_t panning, uint32_t length, uint32_t loop_start, uint32_t loop_end,
              uint16_t flags) {
  Sample s{};
  s.rate = rate;
  s.transpose = transpose;
  s.volume = volume;
  s.panning = panning;
  s.length = length;
  s.loop_start = loop_start;
  s.loop_end = loop_end;
  s.flags = flags;
  s.name = name ? f.text(name) : nullptr;
  s.handle = -1;
  // Frames that differ from sample to sample, in the stored encoding.
  size_t bytes = static_cast<size_t>(length) * ((flags & SAMPLE_16BIT) ? 2 : 1);
  std::vector<uint8_t> data(bytes);
  // The vector's size is still this sample's own index here: the first sample starts 5, 42, 79,
  // the second starts at 16.
  for (size_t i = 0; i < bytes; ++i)
    data[i] = static_cast<uint8_t>(i * 37 + f.sample_data.size() * 11 + 5);
  // A sample of length 0 adds an empty entry too, which keeps the later ones matched to their
  // headers.
  f.sample_data.push_back(data);
  return s;
}

}  // namespace

std::unique_ptr<FixtureModule> make_fixture_module() {
  auto f = std::make_unique<FixtureModule>();
  Module& m = f->module;
  m.num_channels = 4;
  m.num_positions = 3;
  m.initial_speed = 6;
  m.initial_tempo = 125;
  m.positions[0] = 0;
  m.positions[1] = 1;
  m.positions[2] = 0;
  m.positions[3] = 200;  // past num_positions: never played, so any value is allowed
  // Neighbouring channels differ (255, 248, 241), so a shifted table would show.
  for (int i = 0; i < MAX_CHANNELS; ++i) m.panning[i] = static_cast<uint8_t>(255 - i * 7);
  m.flags = MODULE_LINEAR_PITCH;
  m.song_name = f->text("Fixture song \xE9");
  m.module_type = f->text("Tavrel fixture");
  m.comment = f->text("Two patterns,\nthree instruments\x01");

  // Three rows of note 48 then an empty row; 64 empty rows; a full row then two empty
  // rows; no rows; a speed command.
  f->tracks = {
      {0x43, 0x01, 0x30, 0x01, 0x00},
      {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x00},
      {0x07, 0x01, 0x30, 0x02, 0x00, 0x0F, 0x40, 0x21, 0x00},
      {0x00},
      {0x03, 0x13, 0x06, 0x00},
  };
  // The track table below runs pattern by pattern, four channels each: pattern 0 takes tracks 0 to
  // 3, pattern 1 takes 4, 5, 1 and 0, sharing the last two with pattern 0.
  f->pattern_rows = {64, 32};
  // Track 5 is num_tracks: that channel has no data in pattern 1.
  f->pattern_tracks = {0, 1, 2, 3, 4, 5, 1, 0};

  Instrument lead{};
  for (int note = 0; note < NOTE_COUNT; ++note) lead.note_samples[note] = note < 48 ? 0 : 1;
  lead.volume_envelope =
      envelope(ENVELOPE_ON | ENVELOPE_SUSTAIN, {{0, 256}, {10, 128}, {20, 0}}, 1, 0, 0);
  // The values run from -3 to 255, so the sign has to survive as well.
  lead.panning_envelope =
      envelope(ENVELOPE_ON | ENVELOPE_LOOP, {{0, 128}, {5, 0}, {10, 255}, {15, -3}}, 0, 1, 3);
  lead.reserved[0] = 1;
  lead.reserved[1] = 2;
  lead.reserved[2] = 3;
  lead.reserved[3] = 0xFE;
  lead.fadeout = 1024;
  lead.name = f->text("Lead");
  f->samples.push_back({
      sample(*f, "8-bit unsigned", 8363, -12, 64, 128, 16, 0, 0, 0),
      sample(*f, "16-bit signed loop", 22050, 0, 40, 200, 12, 4, 12,
             SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_LOOP | SAMPLE_OWN_PANNING),
  });
  f->instruments.push_back(lead);

  Instrument empty{};
  empty.name = f->text("Empty");
  empty.fadeout = 7;
  // Keeps samples in step with instruments; without it the kit's samples would be linked to this
  // instrument.
  f->samples.push_back({});
  f->instruments.push_back(empty);

  Instrument kit{};
  for (int note = 0; note < NOTE_COUNT; ++note)
    kit.note_samples[note] = static_cast<uint8_t>(note % 3);
  kit.volume_envelope = envelope(ENVELOPE_ON | ENVELOPE_SUSTAIN | ENVELOPE_LOOP,
                                 {{0, 0}, {2, 64}, {4, 32}, {8, 16}, {16, 0}}, 2, 1, 3);
  kit.name = nullptr;
  f->samples.push_back({
      sample(*f, nullptr, 8363, 0, 64, 128, 0, 0, 0, 0),
      sample(*f, "delta", 11025, 5, 30, 0, 20, 2, 18,
             SAMPLE_SIGNED | SAMPLE_DELTA | SAMPLE_LOOP | SAMPLE_PINGPONG),
      sample(*f, "16-bit unsigned delta", 44100, -1, 0, 255, 8, 0, 0, SAMPLE_16BIT | SAMPLE_DELTA),
  });
  f->instruments.push_back(kit);

  f->link();
  return f;
}

std::vector<uint8_t> single_track_file(uint16_t stored_length, const std::vector<uint8_t>& bytes) {
  FixtureModule f;
  f.module.num_channels = 1;
  f.module.num_positions = 1;
  f.module.initial_speed = 6;
  f.module.initial_tempo = 125;
  f.tracks = {{0x00}};
  f.pattern_rows = {64};
  f.pattern_tracks = {0};
  f.link();
  std::vector<uint8_t> file = f.file();
  // The file ends in the lone track: its count and its terminator byte.
  file.resize(file.size() - 3);
  // Low byte first and independent of bytes.size(): 0x0123 goes in as 0x23, 0x01 whatever follows.
  file.push_back(static_cast<uint8_t>(stored_length & 0xFF));
  file.push_back(static_cast<uint8_t>(stored_length >> 8));
  file.insert(file.end(), bytes.begin(), bytes.end());
  return file;
}

}  // namespace tavrel::testing
