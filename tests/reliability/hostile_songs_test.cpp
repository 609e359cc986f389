// Hostile songs play safely and end as defined. Each song below takes one of the paths a
// broken or malicious song can take through the sequencer and the samples. With the song
// not to repeat (player_loop 0), the host library's song length (what tavrel-play shows
// and uses) must either end it at the tick worked out here by hand, or say that it loops;
// a looping song must then really never reach its end; and the render through the timer
// and the card must end within that length and one row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "host/tavrel_host.h"
#include "loader/uni_writer.h"
#include "player/player.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/song_file.h"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;

// Timer ticks of player ticks at tempo 125 and 255: 2.5 / bpm seconds each, at the timer's
// 1193181 Hz (the timer carries the fraction from tick to tick).
double timer_ticks(uint64_t at_125, uint64_t at_255) {
  return (static_cast<double>(at_125) * 2.5 / 125 + static_cast<double>(at_255) * 2.5 / 255) *
         1193181.0;
}

// --- Songs -------------------------------------------------------------------------------

// One channel; the rest as the shared song plan has it.
struct Plan : SongPlan {
  Plan() { channels = 1; }
};

// Two patterns of `rows` rows on one channel, a note on row 0 of each, and the extra
// commands at (pattern, row).
Plan two_patterns(std::vector<std::tuple<size_t, size_t, Row>> extra = {}) {
  Plan plan;
  plan.patterns = {{{hit()}}, {{hit()}}};
  for (auto& [pattern, row, commands] : extra) {
    Track& track = plan.patterns[pattern][0];
    if (track.size() <= row) track.resize(row + 1);
    track[row].insert(track[row].end(), commands.begin(), commands.end());
  }
  return plan;
}

std::vector<uint8_t> uni_file(const Plan& plan) {
  std::string error;
  std::vector<uint8_t> file = song_bytes(plan, error);
  EXPECT_FALSE(file.empty()) << error;
  return file;
}

// --- The cases ---------------------------------------------------------------------------

struct Case {
  const char* name;
  std::function<std::vector<uint8_t>()> file;
  bool looping;
  uint64_t ticks;       // player ticks from the first to the end, or to where the pass ends
  uint64_t fast_ticks;  // of those, the ticks at tempo 255; the others are at 125
  bool silent;          // nothing may sound
};

std::function<std::vector<uint8_t>()> uni(Plan plan) {
  return [plan] { return uni_file(plan); };
}

std::function<std::vector<uint8_t>()> mod(testing_mod::ModFile desc) {
  return [desc] { return testing_mod::build_mod(desc); };
}

// A one-pattern MOD: a note of sample 1 on row 0 and the extra cells.
testing_mod::ModFile one_pattern_mod(testing_mod::ModSample sample,
                                     std::vector<std::pair<int, testing_mod::ModCell>> cells = {}) {
  testing_mod::ModFile desc;
  desc.samples = {sample};
  desc.cells[{0, 0, 0}] = {428, 1, 0, 0};
  for (auto& [row, cell] : cells) desc.cells[{0, row, 0}] = cell;
  return desc;
}

Plan with_header(Plan plan, uint8_t speed, uint8_t tempo, uint16_t rows) {
  plan.speed = speed;
  plan.tempo = tempo;
  plan.rows = rows;
  return plan;
}

Plan with_instrument(Plan plan, SongInstrument instrument) {
  plan.instruments = {instrument};
  return plan;
}

std::vector<Case> cases() {
  // Six ticks a row (the start-up ticks take no song time): a plain song of 32 rows lasts
  // 192.
  const uint64_t plain = 32 * 6;

  SongSample short_sample = square(100);
  SongInstrument envelopes = plain_instrument();
  for (Envelope* e :
       {&envelopes.instrument.volume_envelope, &envelopes.instrument.panning_envelope}) {
    e->flags = ENVELOPE_ON | ENVELOPE_SUSTAIN | ENVELOPE_LOOP;
    e->num_points = 255;
    e->sustain_point = 200;
    e->loop_start = 254;
    e->loop_end = 255;
    for (int p = 0; p < ENVELOPE_POINTS; ++p) e->points[p] = {static_cast<int16_t>(p * 4), 128};
  }
  envelopes.instrument.volume_envelope.points[0].value = 256;
  SongSample empty = square(0);
  SongSample past_end = square(64);
  past_end.sample.loop_start = 10;
  past_end.sample.loop_end = 5000;

  testing_mod::ModSample mod_loop_past_end{"loop", 32, 0, 64, 16, 100, {}};  // words
  testing_mod::ModSample mod_plain{"plain", 32, 0, 64, 0, 1, {}};

  return {
      // B00 on the very first row: position 0 row 0 for ever, each pass one row long.
      {"B00 on the first row", uni(two_patterns({{0, 0, {fx(0xB, 0)}}})), true, 6, 0, false},
      // Three positions, B01 on the last row of the last: positions 1 and 2 for ever.
      {"B01 back-jump from the last row", uni([] {
         Plan p = two_patterns({{1, 15, {fx(0xB, 1)}}});
         p.positions = {0, 0, 1};
         return p;
       }()),
       true, 48 * 6, 0, false},
      // D32 into 16-row patterns: row 32 of position 1 is no row; the next boundary passes
      // the pattern's end, and so the song's.
      {"break past the last row", uni(two_patterns({{0, 0, {fx(0xD, 0x32)}}})), false, 2 * 6, 0,
       false},
      // D99 is held at row 64, far past the 16 there are.
      {"break 99 past the last row", uni(two_patterns({{0, 3, {fx(0xD, 0x99)}}})), false, 5 * 6, 0,
       false},
      // A break on the last position ends the song.
      {"break on the last position", uni(two_patterns({{1, 0, {fx(0xD, 0)}}})), false, 17 * 6, 0,
       false},
      // E60 on rows 2 and 4, E62 on rows 6 and 8: one loop state for both, so row 8 sends
      // play back to row 4 for ever. Rows 0..6, 4..6 twice, 7 and 8; then row 4 comes
      // round with the loop count of its second time.
      {"nested pattern loops",
       uni(two_patterns({{0, 2, {fx(0xE, 0x60)}},
                         {0, 4, {fx(0xE, 0x60)}},
                         {0, 6, {fx(0xE, 0x62)}},
                         {0, 8, {fx(0xE, 0x62)}}})),
       true, 15 * 6, 0, false},
      // E63 with no E60: back to row 1 three times, rows 1..3 nine times more in all.
      {"loop end without a start", uni(two_patterns({{0, 3, {fx(0xE, 0x63)}}})), false,
       (32 + 9) * 6, 0, false},
      // E60 on row 8 of the first pattern, E61 on row 4 of the second: once more from row 8
      // of the second, skipping its rows 5..7.
      {"loop across patterns",
       uni(two_patterns({{0, 8, {fx(0xE, 0x60)}}, {1, 4, {fx(0xE, 0x61)}}})), false, 29 * 6, 0,
       false},
      // B05 and BFF on two positions: the first boundary is past the end.
      {"jump past the end", uni(two_patterns({{0, 0, {fx(0xB, 5)}}})), false, 6, 0, false},
      {"jump to position 255", uni(two_patterns({{0, 0, {fx(0xB, 0xFF)}}})), false, 6, 0, false},
      // Row 0 has E60 (loop start at row -1, that is 65535) and EE2; row 2 has E61. Row 0
      // plays three times, rows 1 and 2, then the loop wraps back to row 0, which plays
      // three times again; then rows 1..15 and the second pattern.
      {"pattern delay with a loop on row 0",
       uni(two_patterns({{0, 0, {fx(0xE, 0x60), fx(0xE, 0xE2)}}, {0, 2, {fx(0xE, 0x61)}}})), false,
       (3 + 2 + 3 + 15 + 16) * 6, 0, false},
      // Speed 0: every tick is a row.
      {"speed 0 in the header", uni(with_header(two_patterns(), 0, 125, 16)), false, 32, 0, false},
      // Tempo 0 cannot arm the timer: the song plays at 125.
      {"tempo 0 in the header", uni(with_header(two_patterns(), 6, 0, 16)), false, plain, 0, false},
      {"speed and tempo 255 in the header", uni(with_header(two_patterns(), 255, 255, 4)), false,
       8 * 255, 8 * 255, false},
      // F00 and a tempo of 0 change nothing.
      {"speed and tempo 0 from effects",
       uni(two_patterns({{0, 0, {fx(0xF, 0), op(TRACK_TEMPO, 0)}}})), false, plain, 0, false},
      // Speed 255 and tempo 255 from row 0: the first tick already lasts as long as the new
      // tempo says.
      {"speed and tempo 255 from effects",
       uni(with_header(two_patterns({{0, 0, {op(TRACK_SPEED, 255), fx(0xF, 0xFF)}}}), 6, 125, 4)),
       false, 8 * 255, 8 * 255, false},
      // 9FF asks for frame 65280 of a 100-frame sample: held at its end, it never starts.
      {"sample offset past the end",
       uni(with_instrument(two_patterns({{0, 0, {fx(0x9, 0xFF)}}, {1, 0, {fx(0x9, 0xFF)}}}),
                           plain_instrument(short_sample))),
       false, plain, 0, true},
      {"envelopes of 255 points", uni(with_instrument(two_patterns(), envelopes)), false, plain, 0,
       false},
      {"a sample of no frames", uni(with_instrument(two_patterns(), plain_instrument(empty))),
       false, plain, 0, true},
      {"a loop past the sample's end",
       uni(with_instrument(two_patterns(), plain_instrument(past_end))), false, plain, 0, false},
      // MOD: one pattern of 64 rows.
      {"MOD loop past the sample's end", mod(one_pattern_mod(mod_loop_past_end)), false, 64 * 6, 0,
       false},
      {"MOD B00 back-jump", mod(one_pattern_mod(mod_plain, {{63, {0, 0, 0xB, 0}}})), true, 64 * 6,
       0, false},
      {"MOD break 99", mod(one_pattern_mod(mod_plain, {{10, {0, 0, 0xD, 0x99}}})), false, 11 * 6, 0,
       false},
      // ProTracker times the new tempo from the row's second tick: one tick at 125 first.
      {"MOD speed 0 and tempo 255",
       mod(one_pattern_mod(mod_plain, {{0, {428, 1, 0xF, 0xFF}}, {1, {0, 0, 0xF, 0}}})), false,
       64 * 6, 64 * 6 - 1, false},
  };
}

// --- The test ----------------------------------------------------------------------------

TEST(HostileSongs, EachEndsAsDefinedOrIsReportedAsLooping) {
  fs::path folder =
      fs::temp_directory_path() / ("tavrel-hostile-songs-" + std::to_string(getpid()));
  fs::create_directories(folder);
  std::string error;
  auto engine = host::Engine::create({}, error);
  ASSERT_TRUE(engine) << error;
  int n = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.file();
    std::string path = (folder / ("song" + std::to_string(n++))).string();
    ASSERT_TRUE(testing_mod::write_file(path, bytes));
    ASSERT_TRUE(engine->load(path, error)) << error;

    host::SongLength length = engine->measure();
    EXPECT_EQ(length.looping, c.looping);
    EXPECT_FALSE(length.unfinished);
    if (c.ticks) {
      EXPECT_EQ(length.ticks, c.ticks);
      EXPECT_NEAR(static_cast<double>(length.pit_ticks),
                  timer_ticks(c.ticks - c.fast_ticks, c.fast_ticks), 2.0);
    }

    // The player on its own, with player_loop 0: the timer can always be armed from its
    // tempo, and a looping song never reaches its end, over three passes and more.
    {
      for (ChannelControl& control : channel_table) control = ChannelControl{};
      uint16_t saved = player_loop;
      player_loop = 0;
      player_start(engine->module());
      uint64_t zero_tempo_ticks = 0;
      for (uint64_t t = 0; t < 3 * length.ticks + 1000; ++t) {
        player_tick();
        zero_tempo_ticks += player_tempo == 0;
      }
      EXPECT_EQ(zero_tempo_ticks, 0u) << "ticks that left a tempo of 0";
      EXPECT_EQ(player_song_ended() != 0, !length.looping);
      player_loop = saved;
    }

    // Rendered with no repeat, through the timer and the card: it ends at the frame the
    // length gives.
    host::PlaySettings settings;
    settings.repeat = 0;
    ASSERT_TRUE(engine->start(settings, error)) << error;
    std::vector<int16_t> block(2 * 4096);
    uint64_t frames = 0;
    int peak = 0;
    const uint64_t limit = length.frames() + 44100;
    for (;;) {
      size_t got = engine->render(block.data(), 4096);
      for (size_t i = 0; i < 2 * got; ++i)
        peak = std::max(peak, std::abs(static_cast<int>(block[i])));
      frames += got;
      if (got < 4096 || frames > limit) break;
    }
    EXPECT_TRUE(engine->finished());
    EXPECT_EQ(frames, length.frames());
    if (c.silent) {
      EXPECT_EQ(peak, 0) << "nothing should sound";
    } else {
      EXPECT_GT(peak, 1000) << "the note should sound";
    }
    engine->unload();
  }
  engine.reset();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tavrel::testing
