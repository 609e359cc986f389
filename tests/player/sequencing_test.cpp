// Rows, positions, song end and looping, pattern delay and loop, jumps and breaks, and the
// limits that keep a broken module inside its tables.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/player/song.h"

namespace tavrel {
namespace {

using test::fx;
using test::ins;
using test::note;
using test::op;
using test::PlayerTest;
using test::Song;
using test::start;
using Place = std::pair<int, int>;  // position, row

// Plays `ticks` ticks and records where each one left the player.
std::vector<Place> trace(int ticks) {
  std::vector<Place> places;
  for (int i = 0; i < ticks; ++i) {
    player_tick();
    places.emplace_back(player_position, player_row);
  }
  return places;
}

// A track whose row r holds note r, so that the note shows which row played even where an
// effect moves player_row in the middle of the row; `extra` adds commands to some rows.
test::Track marked_rows(uint16_t rows, const std::vector<std::pair<int, test::Command>>& extra) {
  test::Track track;
  for (uint16_t r = 0; r < rows; ++r) track.push_back({note(static_cast<uint8_t>(r))});
  for (const auto& e : extra) track[e.first].push_back(e.second);
  return track;
}

std::vector<int> played_rows(int ticks) {
  std::vector<int> rows;
  for (int i = 0; i < ticks; ++i) {
    player_tick();
    rows.push_back(channel_table[0].note);
  }
  return rows;
}

using PlayerSequencing = PlayerTest;

TEST_F(PlayerSequencing, FirstRowPlaysOnTheThirdTickThenRowsLastSpeedTicks) {
  Song song(1, 6);
  song.add_instrument({test::make_sample(0)});
  song.add_pattern(4, {{{note(48), ins(0)}}});
  player_start(song.finish());
  player_tick();
  player_tick();
  EXPECT_EQ(voice_table[0].kick, 0);
  EXPECT_EQ(player_row, 0);
  player_tick();
  EXPECT_EQ(voice_table[0].kick, 1);
  EXPECT_EQ(player_tempo, 125);
  for (int k = 1; k < 24; ++k) {
    player_tick();
    EXPECT_EQ(player_row, k / 6) << "tick " << k;
    EXPECT_EQ(player_tick_count, k % 6) << "tick " << k;
  }
}

TEST_F(PlayerSequencing, PatternEndMovesToRowZeroOfTheNextPosition) {
  Song song(1, 1);
  song.add_pattern(64, {});
  song.add_pattern(64, {});
  start(song.finish());
  std::vector<Place> places = trace(128);
  const struct {
    int tick;
    Place place;
  } cases[] = {{0, {0, 0}}, {63, {0, 63}}, {64, {1, 0}}, {127, {1, 63}}};
  for (const auto& c : cases) EXPECT_EQ(places[c.tick], c.place) << "tick " << c.tick;
}

TEST_F(PlayerSequencing, SongEndStopsEverythingUnlessItLoops) {
  for (uint16_t loop : {0, 1}) {
    SCOPED_TRACE(loop);
    Song song(1, 1);
    song.add_instrument({test::make_sample(0)});
    song.add_pattern(2, {{{note(48), ins(0)}}});
    song.add_pattern(2, {});
    player_loop = loop;
    start(song.finish());
    EXPECT_EQ(trace(4), (std::vector<Place>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
    EXPECT_EQ(player_song_ended(), 0);
    voice_table[0].frequency = 1;
    voice_table[0].kick = 0;
    player_tick();
    if (loop == 0) {
      // The boundary tick returns before effects and output; so does every later one.
      EXPECT_EQ(player_song_ended(), 1);
      EXPECT_EQ(player_position, 2);
      EXPECT_EQ(voice_table[0].frequency, 1u);
      trace(5);
      EXPECT_EQ(voice_table[0].frequency, 1u);
      EXPECT_EQ(voice_table[0].kick, 0);
    } else {
      EXPECT_EQ(Place(player_position, player_row), Place(0, 0));
      EXPECT_EQ(voice_table[0].frequency, 8363u);
      EXPECT_EQ(voice_table[0].kick, 1);
    }
  }
}

TEST_F(PlayerSequencing, SongWithoutPositionsHasEnded) {
  Song song(1, 1);
  song.add_pattern(2, {});
  song.finish();
  song.module.num_positions = 0;
  start(&song.module);
  EXPECT_EQ(player_song_ended(), 1);
  trace(3);
  EXPECT_EQ(player_row, 0);
}

// A break in one channel and a jump in another on the same row: the later channel acts
// later on every tick, so its break row stands.
TEST_F(PlayerSequencing, JumpAndBreakOnOneRowInBothChannelOrders) {
  const struct {
    test::Command channel0;
    test::Command channel1;
    Place landing;
  } cases[] = {
      {fx(0xD, 0x02), fx(0xB, 2), {2, 0}},
      {fx(0xB, 2), fx(0xD, 0x02), {2, 2}},
      {fx(0xD, 0x12), op(0xFF, 0), {1, 12}},
      {fx(0xD, 0x99), op(0xFF, 0), {1, 64}},  // 99 is limited to 64
      {fx(0xB, 0), op(0xFF, 0), {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.channel0.opcode) << "/" << int(c.channel1.opcode));
    Song song(2, 1);
    song.add_pattern(4, {{{}, {c.channel0}}, {{}, {c.channel1}}});
    song.add_pattern(100, {});
    song.add_pattern(4, {});
    start(song.finish());
    trace(2);
    player_tick();
    EXPECT_EQ(Place(player_position, player_row), c.landing);
  }
}

TEST_F(PlayerSequencing, JumpToPositionZeroPassesThroughMinusOne) {
  Song song(1, 2);
  song.add_pattern(4, {{{}, {fx(0xB, 0)}}});
  start(song.finish());
  trace(3);  // row 0, then the first tick of row 1
  EXPECT_EQ(player_position, -1);
  EXPECT_EQ(player_song_ended(), 0);
  trace(1);
  EXPECT_EQ(player_position, -1);
  trace(1);
  EXPECT_EQ(Place(player_position, player_row), Place(0, 0));
}

TEST_F(PlayerSequencing, JumpPastTheLastPositionEndsAtTheBoundary) {
  for (uint16_t loop : {0, 1}) {
    SCOPED_TRACE(loop);
    Song song(1, 3);
    song.add_pattern(4, {{{}, {fx(0xB, 9)}}});
    song.add_pattern(4, {});
    player_loop = loop;
    start(song.finish());
    trace(4);
    // The rest of the row still plays.
    for (int t = 0; t < 2; ++t) {
      trace(1);
      EXPECT_EQ(player_song_ended(), 0);
      EXPECT_EQ(player_tick_count, t + 1);
    }
    trace(1);
    if (loop) {
      EXPECT_EQ(Place(player_position, player_row), Place(0, 0));
    } else {
      EXPECT_EQ(player_song_ended(), 1);
    }
  }
}

// A host asks before each tick whether it will take play past the last position; the
// answer must name exactly the tick at which the song then ends (with player_loop off) or
// wraps to position 0 (with it on), whatever leads there.
TEST_F(PlayerSequencing, NextTickPassesEndNamesTheTickThatEndsTheSong) {
  struct Case {
    const char* name;
    std::vector<test::Track> first;   // position 0's pattern, one track
    std::vector<test::Track> second;  // position 1's
    int end_tick;                     // the tick (counted from 1) that passes the end
  };
  // Speed 2, four-row patterns: after the start-up ticks the first tick plays row 0 and
  // rows last two ticks.
  const Case cases[] = {
      {"the last pattern's end", {{}}, {{}}, 1 + 2 * 8},
      {"a break on the last position", {{}}, {{{}, {fx(0xD, 0x00)}}}, 1 + 2 * 6},
      {"a jump past the last position", {{{}, {fx(0xB, 0x05)}}}, {{}}, 1 + 2 * 2},
      {"a delay on the last row", {{}}, {{{}, {}, {}, {fx(0xE, 0xE2)}}}, 1 + 2 * 10},
      // The jump is applied at the row's first boundary, delay or not.
      {"a delay and a jump on one row", {{{fx(0xE, 0xE1), fx(0xB, 0x07)}}}, {{}}, 1 + 2 * 1},
      {"a speed change on the last row", {{}}, {{{}, {}, {}, {fx(0xF, 0x05)}}}, 1 + 2 * 7 + 5},
  };
  for (const Case& c : cases) {
    for (uint16_t loop : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << ", loop " << loop);
      Song song(1, 2);
      song.add_pattern(4, c.first);
      song.add_pattern(4, c.second);
      song.set_positions({0, 1});
      player_loop = loop;
      start(song.finish());
      int predicted = 0;
      int ended = 0;
      for (int tick = 1; tick <= 60 && ended == 0; ++tick) {
        if (player_next_tick_passes_end() && predicted == 0) predicted = tick;
        player_tick();
        if (player_song_ended()) ended = tick;
      }
      EXPECT_EQ(predicted, c.end_tick);
      EXPECT_EQ(ended, loop == 0 ? c.end_tick : 0);
      // Nothing is left to pass once the song has ended.
      if (loop == 0) {
        EXPECT_EQ(player_next_tick_passes_end(), 0);
      }
    }
  }
}

TEST_F(PlayerSequencing, HostStepsPositionsAndWrapsBackwards) {
  Song song(1, 4);
  song.add_pattern(8, {});
  song.add_pattern(8, {});
  song.add_pattern(8, {});
  start(song.finish());
  trace(9);  // row 2, tick 0
  player_next_position();
  trace(1);
  EXPECT_EQ(Place(player_position, player_row), Place(1, 0));
  EXPECT_EQ(player_tick_count, 0);
  player_prev_position();
  trace(1);
  EXPECT_EQ(Place(player_position, player_row), Place(0, 0));
  player_prev_position();
  trace(1);
  EXPECT_EQ(Place(player_position, player_row), Place(2, 0));
}

TEST_F(PlayerSequencing, HoldFreezesTheTick) {
  Song song(1, 2);
  song.add_pattern(8, {});
  start(song.finish());
  trace(3);
  player_hold = 1;
  trace(10);
  EXPECT_EQ(Place(player_row, player_tick_count), Place(1, 0));
  player_hold = 0;
  trace(1);
  EXPECT_EQ(Place(player_row, player_tick_count), Place(1, 1));
}

// EE2 with a volume slide: the row's ticks run three times with the tick count from 0, so
// the slide acts on six later ticks; the note starts once.
TEST_F(PlayerSequencing, PatternDelayRepeatsTheRowsTicksNotItsNotes) {
  Song song(1, 3);
  song.add_instrument({test::make_sample(0)});
  song.add_pattern(4, {{{note(48), ins(0), fx(0xE, 0xE2), fx(0xA, 0x01)}}});
  start(song.finish());
  int starts = 0;
  for (int k = 0; k < 9; ++k) {
    player_tick();
    starts += voice_table[0].kick;
    voice_table[0].kick = 0;
    EXPECT_EQ(Place(player_row, player_tick_count), Place(0, k % 3)) << "tick " << k;
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(channel_table[0].base_volume, 64 - 6);
  player_tick();
  EXPECT_EQ(Place(player_row, player_tick_count), Place(1, 0));
}

// A break on a delayed row is applied at the row's first boundary; the repeats of the
// delayed row then stand in for the rows of the new place, so the break's own row is passed
// over (ProTracker's DelayBreak case). The marks show which row's notes played.
TEST_F(PlayerSequencing, BreakOnADelayedRowPassesOverItsTargetRow) {
  Song song(1, 1);
  song.add_pattern(4, {marked_rows(4, {{0, fx(0xE, 0xE1)}, {0, fx(0xD, 0x01)}})});
  song.add_pattern(4, {marked_rows(4, {})});
  start(song.finish());
  std::vector<Place> places;
  std::vector<int> notes;
  for (int i = 0; i < 4; ++i) {
    player_tick();
    places.emplace_back(player_position, player_row);
    notes.push_back(channel_table[0].note);
  }
  EXPECT_EQ(places, (std::vector<Place>{{0, 0}, {1, 1}, {1, 2}, {1, 3}}));
  EXPECT_EQ(notes, (std::vector<int>{0, 0, 2, 3}));
}

TEST_F(PlayerSequencing, HostStepCancelsAPatternDelay) {
  Song song(1, 1);
  song.add_pattern(4, {{{fx(0xE, 0xE8)}}});
  song.add_pattern(4, {});
  start(song.finish());
  trace(2);
  player_next_position();
  EXPECT_EQ(trace(2), (std::vector<Place>{{1, 0}, {1, 1}}));
}

TEST_F(PlayerSequencing, PatternLoopPlaysItsRowsThreeTimes) {
  Song song(1, 1);
  song.add_pattern(10, {marked_rows(10, {{4, fx(0xE, 0x60)}, {7, fx(0xE, 0x62)}})});
  start(song.finish());
  EXPECT_EQ(played_rows(18),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 8, 9}));
}

TEST_F(PlayerSequencing, LoopWithoutStartReturnsToRowOne) {
  Song song(1, 1);
  song.add_pattern(6, {marked_rows(6, {{2, fx(0xE, 0x61)}})});
  start(song.finish());
  EXPECT_EQ(played_rows(7), (std::vector<int>{0, 1, 2, 1, 2, 3, 4}));
}

// Wherever play goes (on, back through a loop, into the same pattern at a break row), each
// channel gets the entry that covers the row, also inside entries that fold several rows.
TEST_F(PlayerSequencing, RowsAreFoundWhereverPlayGoes) {
  Song song(2, 1);
  test::Track folded(16, {note(5)});  // rows 0-9 fold into two entries
  for (uint8_t r = 10; r < 16; ++r) folded[r] = {note(r)};
  test::Track effects(16);
  effects[4] = {fx(0xE, 0x60)};
  effects[11] = {fx(0xE, 0x61)};
  effects[13] = {fx(0xD, 0x05)};
  song.add_pattern(16, {folded, effects});
  song.set_positions({0, 0});
  Module* module = song.finish();
  const TrackStream* track = module->tracks[module->pattern_tracks[0]];
  std::vector<int> expected;
  auto rows = [&expected](int first, int last) {
    for (int r = first; r <= last; ++r) expected.push_back(r);
  };
  rows(0, 11);
  rows(4, 13);
  rows(5, 11);
  rows(4, 13);
  player_loop = 0;
  start(module);
  for (size_t t = 0; t < expected.size(); ++t) {
    player_tick();
    ASSERT_EQ(channel_table[0].row, track_find_row(track, static_cast<uint16_t>(expected[t])))
        << "tick " << t << ", row " << expected[t];
  }
  player_tick();
  EXPECT_EQ(player_song_ended(), 1);
}

// Rows that a pattern does not have: each such pattern ends at the next row boundary.
TEST_F(PlayerSequencing, PatternsEndAtTheNextBoundaryPastTheirRows) {
  {
    SCOPED_TRACE("pattern of 0 rows");
    Song song(1, 1);
    song.add_pattern(2, {});
    song.add_pattern(0, {});
    song.add_pattern(2, {});
    start(song.finish());
    EXPECT_EQ(trace(5), (std::vector<Place>{{0, 0}, {0, 1}, {1, 0}, {2, 0}, {2, 1}}));
  }
  {
    SCOPED_TRACE("position naming no pattern");
    Song song(1, 1);
    song.add_pattern(2, {});
    song.set_positions({0, 7, 0});
    start(song.finish());
    EXPECT_EQ(trace(3), (std::vector<Place>{{0, 0}, {0, 1}, {1, 0}}));
    EXPECT_EQ(channel_table[0].row, nullptr);
    EXPECT_EQ(trace(2), (std::vector<Place>{{2, 0}, {2, 1}}));
  }
  {
    SCOPED_TRACE("break past the rows of the next pattern");
    Song song(1, 1);
    song.add_instrument({test::make_sample(0)});
    song.add_pattern(2, {{{fx(0xD, 0x10)}}});
    // The track goes on past the pattern's 4 rows; its row 10 is not played.
    test::Track longer(11);
    longer[10] = {note(50), ins(0)};
    song.add_pattern(4, {longer}, 12);
    song.add_pattern(2, {});
    start(song.finish());
    EXPECT_EQ(trace(2), (std::vector<Place>{{0, 0}, {1, 10}}));
    EXPECT_EQ(channel_table[0].row, nullptr);
    EXPECT_EQ(voice_table[0].kick, 0);
    EXPECT_EQ(trace(1), (std::vector<Place>{{2, 0}}));
  }
  {
    SCOPED_TRACE("loop back to a row past the pattern's rows");
    // The loop starts at row 5 of an 8-row pattern; a 3-row pattern loops back to it.
    Song song(1, 1);
    song.add_pattern(8, {marked_rows(8, {{5, fx(0xE, 0x60)}})});
    song.add_pattern(3, {{{}, {fx(0xE, 0x61)}}});
    song.add_pattern(2, {});
    start(song.finish());
    std::vector<Place> places = trace(11);
    EXPECT_EQ(std::vector<Place>(places.begin() + 8, places.end()),
              (std::vector<Place>{{1, 0}, {1, 4}, {2, 0}}));
  }
}

TEST_F(PlayerSequencing, OnlyTheFirst256PositionsExist) {
  for (uint16_t loop : {0, 1}) {
    SCOPED_TRACE(loop);
    Song song(1, 1);
    song.add_pattern(2, {{{}, {fx(0xB, 255)}}});
    song.add_pattern(2, {});
    song.set_positions({0});
    song.finish();
    song.module.num_positions = 300;
    song.module.positions[255] = 1;
    player_loop = loop;
    start(&song.module);
    EXPECT_EQ(player_song_length(), 256);
    EXPECT_EQ(trace(4), (std::vector<Place>{{0, 0}, {254, 1}, {255, 0}, {255, 1}}));
    player_tick();
    if (loop) {
      EXPECT_EQ(Place(player_position, player_row), Place(0, 0));
    } else {
      EXPECT_EQ(player_song_ended(), 1);
      EXPECT_EQ(player_position, 256);
    }
  }
}

// The pattern table holds num_channels tracks per pattern; the player drives the first 32.
TEST_F(PlayerSequencing, ModulesOfMoreThan32ChannelsPlayTheirFirst32) {
  constexpr uint8_t CHANNELS = 40;
  Song song(CHANNELS, 1);
  song.add_instrument({test::make_sample(0)});
  for (uint8_t base : {24, 60}) {
    std::vector<test::Track> tracks;
    for (uint8_t c = 0; c < CHANNELS; ++c) {
      tracks.push_back({{note(static_cast<uint8_t>(base + (c % 32))), ins(0)}});
    }
    song.add_pattern(1, tracks);
  }
  start(song.finish());
  EXPECT_EQ(channel_count, 32);
  for (uint8_t base : {24, 60}) {
    player_tick();
    for (uint8_t v : {0, 5, 31}) {
      EXPECT_EQ(voice_table[v].frequency,
                14318184u / rate_period(static_cast<uint8_t>(base + v), 8363))
          << "voice " << int(v);
    }
  }
}

TEST_F(PlayerSequencing, TempoIsNeverZero) {
  Song song(1, 1, 0);
  song.add_pattern(4, {{{op(TRACK_TEMPO, 150)}, {op(TRACK_TEMPO, 0)}, {fx(0xF, 0)}}});
  start(song.finish());
  EXPECT_EQ(player_tempo, 125);
  player_tick();
  EXPECT_EQ(player_tempo, 150);
  player_tick();
  EXPECT_EQ(player_tempo, 150);
  player_tick();
  EXPECT_EQ(player_tempo, 150);
  EXPECT_EQ(player_speed, 1);
}

// A track index at or past num_tracks: the channel has no row, and the output pass sends
// its last period and volume again.
TEST_F(PlayerSequencing, MissingTrackGivesAnEmptyRow) {
  Song song(1, 1);
  song.add_instrument({test::make_sample(0)});
  song.add_pattern(1, {{{note(48), ins(0), fx(0xC, 40)}}});
  song.add_pattern(2, {});
  Module* module = song.finish();
  module->pattern_tracks[1] = module->num_tracks;
  start(module);
  player_tick();
  uint8_t volume = voice_table[0].volume;
  player_tick();
  EXPECT_EQ(channel_table[0].row, nullptr);
  EXPECT_EQ(voice_table[0].frequency, 8363u);
  EXPECT_EQ(voice_table[0].volume, volume);
}

}  // namespace
}  // namespace tavrel
