// Scream Tracker 3's rules: each played in mode 2 against the player's own rules (mode 0),
// on the tick-by-tick voice settings that the rule changes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "tests/player/song.h"

namespace tavrel {
namespace {

using test::fx;
using test::ins;
using test::note;
using test::op;
using test::Song;
using test::start;
using test::Track;
using Ticks = std::vector<int>;

constexpr uint8_t KEY_OFF = 96;
// Rate mode, note 48 at 8363 Hz: period 1712.
constexpr uint32_t CLOCK = 14318184;

int voice_volume() {
  return voice_table[0].volume;
}
int voice_period() {
  return static_cast<int>(CLOCK / voice_table[0].frequency);
}
// 1 when this tick started the sample on voice 0 (cleared as a driver would).
int started() {
  int kick = voice_table[0].kick;
  voice_table[0].kick = 0;
  return kick;
}

Ticks each_tick(int ticks, const std::function<int()>& probe) {
  Ticks values;
  for (int i = 0; i < ticks; ++i) {
    player_tick();
    values.push_back(probe());
  }
  return values;
}

class ScreamTracker : public test::PlayerTest {
 protected:
  // The tracks on as many channels in one pattern of 16 rows, in the mode given; instrument
  // 0 plays a 10000-frame sample of volume 64 at 8363 Hz, instrument 1 a looping one.
  void play(uint8_t compat, const std::vector<Track>& tracks, uint8_t speed = 6,
            uint16_t compat_flags = 0) {
    song = std::make_unique<Song>(static_cast<uint8_t>(tracks.size()), speed);
    song->add_instrument({test::make_sample(0)});
    Sample looped = test::make_sample(1, 3000);
    looped.flags = SAMPLE_LOOP;
    looped.loop_start = 2000;
    looped.loop_end = 3000;
    song->add_instrument({looped});
    song->add_pattern(16, tracks);
    track_define_known_opcodes(song->module);
    song->module.compat = compat;
    song->module.compat_flags = compat_flags;
    song->module.initial_global_volume = GLOBAL_VOLUME_MAX;
    start(song->finish());
  }
  std::unique_ptr<Song> song;
};

const uint8_t ST3 = COMPAT_SCREAMTRACKER3;
const uint8_t OWN = COMPAT_NONE;

TEST_F(ScreamTracker, OneEffectMemoryForTheCommandsThatReadIt) {
  struct Case {
    const char* what;
    uint8_t compat;
    Track track;
    std::function<int()> probe;
    Ticks expected;  // row 1's six ticks
  };
  const Case cases[] = {
      // An empty command's parameter, then an arpeggio without one: 3 and 7 semitones.
      {"arpeggio after a parameter alone",
       ST3,
       {{note(48), ins(0), op(TRACK_EFFECT_MEMORY, 0x37)}, {fx(0x0, 0)}},
       voice_period,
       {1712, 1440, 1140, 1712, 1440, 1140}},
      {"the player's own: no arpeggio",
       OWN,
       {{note(48), ins(0), op(TRACK_EFFECT_MEMORY, 0x37)}, {fx(0x0, 0)}},
       voice_period,
       {1712, 1712, 1712, 1712, 1712, 1712}},
      // A volume slide down 4 remembered, taken by a slide of 0 on the next row.
      {"volume slide after a volume slide",
       ST3,
       {{note(48), ins(0), op(TRACK_VOLUME_SLIDE_FINE, 0x04)}, {op(TRACK_VOLUME_SLIDE_FINE, 0)}},
       voice_volume,
       {43, 39, 35, 31, 27, 23}},
      // The same memory: a retrigger after a volume slide's 0x04 retriggers every 4 ticks.
      {"retrigger after a volume slide",
       ST3,
       {{note(48), ins(0), op(TRACK_VOLUME_SLIDE_FINE, 0x04)}, {op(TRACK_RETRIGGER_VOLUME, 0)}},
       started,
       {0, 0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    play(c.compat, {c.track});
    each_tick(6, c.probe);
    EXPECT_EQ(each_tick(6, c.probe), c.expected) << c.what;
  }
}

TEST_F(ScreamTracker, PlainVolumeSlidesWaitForTheSecondTickUnlessFast) {
  const Track slide = {{note(48), ins(0), op(TRACK_VOLUME_SLIDE_FINE, 0x0F)}};
  struct Case {
    uint8_t compat;
    uint16_t flags;
    Ticks volumes;
  };
  const Case cases[] = {
      {ST3, 0, {63, 48, 33, 18}},
      {ST3, COMPAT_FLAG_FAST_VOLUME_SLIDES, {48, 33, 18, 3}},
      {OWN, 0, {48, 33, 18, 3}},  // the player's own slide acts on every tick
  };
  for (const Case& c : cases) {
    play(c.compat, {slide}, 4, c.flags);
    EXPECT_EQ(each_tick(4, voice_volume), c.volumes) << int(c.compat) << " " << c.flags;
  }
}

TEST_F(ScreamTracker, CombinedSlidesSlidePlainOnly) {
  struct Case {
    uint8_t compat;
    uint8_t parameter;
    Ticks volumes;
  };
  const Case cases[] = {
      {ST3, 0x0F, {63, 48, 33, 18}},  // never on the first tick, fast slides or not
      {ST3, 0xF1, {63, 63, 63, 63}},  // a fine slide: nothing
      {ST3, 0x12, {63, 63, 63, 63}},  // both nibbles: nothing
      {OWN, 0x12, {63, 62, 61, 60}},  // the player's own: up 1, down 2
  };
  for (const Case& c : cases) {
    play(c.compat, {{{note(48), ins(0), fx(0x6, c.parameter)}}}, 4, COMPAT_FLAG_FAST_VOLUME_SLIDES);
    EXPECT_EQ(each_tick(4, voice_volume), c.volumes) << int(c.compat) << " " << int(c.parameter);
  }
}

TEST_F(ScreamTracker, PeriodsStopAtZeroAndAreHeardFrom64) {
  // Portamento up by 0x40 × 4 a tick from 1712: 1456, 1200, ... 176, then at or below 0.
  play(ST3, {{{note(48), ins(0), op(TRACK_SLIDE_UP_FINE, 0x40)}, {op(TRACK_SLIDE_UP_FINE, 0x40)}}});
  Ticks volumes = each_tick(12, voice_volume);
  EXPECT_EQ(volumes, (Ticks{63, 63, 63, 63, 63, 63, 63, 63, 0, 0, 0, 0}));
  // The player's own: the period wraps and is clamped to 40..8000, and the note sounds on.
  play(OWN, {{{note(48), ins(0), op(TRACK_SLIDE_UP_FINE, 0x40)}, {op(TRACK_SLIDE_UP_FINE, 0x40)}}});
  EXPECT_EQ(each_tick(12, voice_volume), Ticks(12, 63));

  // A note slid above the highest pitch plays at period 64; a slide down stops at 32767.
  play(ST3, {{{note(95), ins(0), op(TRACK_SLIDE_UP_FINE, 0xFF)}}});
  player_tick();
  EXPECT_EQ(channel_table[0].base_period, 113 - 60);
  EXPECT_EQ(voice_table[0].frequency, CLOCK / 64);
  const Track down = {{note(0), ins(0), op(TRACK_SLIDE_DOWN_FINE, 0x7F)},
                      {op(TRACK_SLIDE_DOWN_FINE, 0x7F)},
                      {op(TRACK_SLIDE_DOWN_FINE, 0x7F)}};
  play(ST3, {down});
  each_tick(18, voice_volume);
  EXPECT_EQ(channel_table[0].base_period, 32767);
  EXPECT_EQ(voice_table[0].frequency, CLOCK / 32767);
  play(OWN, {down});
  each_tick(18, voice_volume);
  EXPECT_EQ(voice_table[0].frequency, CLOCK / PERIOD_MAX);

  // With Amiga limits the slide stops at B-5's period, and the note sounds on.
  play(ST3, {{{note(48), ins(0), op(TRACK_SLIDE_UP_FINE, 0x40)}, {op(TRACK_SLIDE_UP_FINE, 0x40)}}},
       6, COMPAT_FLAG_AMIGA_LIMITS);
  volumes = each_tick(12, voice_volume);
  EXPECT_EQ(volumes, Ticks(12, 63));
  EXPECT_EQ(channel_table[0].base_period, 453);
}

TEST_F(ScreamTracker, ANoteCutIsNotBroughtBackByVolumeOrRetrigger) {
  const Track cut = {{note(48), ins(0)},
                     {note(KEY_OFF)},
                     {fx(0xC, 32), op(TRACK_RETRIGGER_VOLUME, 0x01)},
                     {note(48)}};
  play(ST3, {cut});
  each_tick(12, started);
  EXPECT_EQ(each_tick(6, started), Ticks(6, 0));
  EXPECT_EQ(voice_volume(), 0);
  EXPECT_EQ(each_tick(1, voice_volume), Ticks{31});  // the next note sounds again
  play(OWN, {cut});
  each_tick(12, started);
  EXPECT_EQ(each_tick(6, started), Ticks(6, 1));
  // A note delayed after a cut: silent until its start, not the old voice at the new volume.
  play(ST3,
       {{{note(48), ins(1)}, {note(KEY_OFF)}, {note(48), ins(0), fx(0xC, 32), fx(0xE, 0xD3)}}});
  each_tick(12, voice_volume);
  EXPECT_EQ(each_tick(4, voice_volume), (Ticks{0, 0, 0, 31}));
  // The same after a cut by the extended command, from its tick on.
  play(ST3, {{{note(48), ins(0), fx(0xE, 0xC2)}, {fx(0xC, 32), op(TRACK_RETRIGGER_VOLUME, 0x01)}}});
  EXPECT_EQ(each_tick(6, voice_volume), (Ticks{63, 63, 0, 0, 0, 0}));
  started();
  EXPECT_EQ(each_tick(6, started), Ticks(6, 0));
}

TEST_F(ScreamTracker, NotesWithoutAnInstrumentStartAtTheLastOffset) {
  const Track track = {
      {note(48), ins(0), fx(0x9, 0x10)},   // 4096
      {note(48)},                          // again at 4096
      {op(TRACK_RETRIGGER_VOLUME, 0x03)},  // retriggers from the start, on tick 3 only
      {ins(0)},                            // an instrument number clears the offset
      {note(48)},
  };
  // Row × 10 + tick and the start frame of every start in five rows.
  auto starts = [] {
    Ticks found;
    for (int row = 0; row < 5; ++row) {
      for (int tick = 0; tick < 6; ++tick) {
        player_tick();
        if (started()) {
          found.push_back(row * 10 + tick);
          found.push_back(static_cast<int>(voice_table[0].start));
        }
      }
    }
    return found;
  };
  play(ST3, {track});
  EXPECT_EQ(starts(), (Ticks{0, 4096, 10, 4096, 23, 0, 40, 0}));
  // The player's own: notes start at 0, the retrigger fires on ticks 0 and 3 from the
  // row's start frame.
  play(OWN, {track});
  EXPECT_EQ(starts(), (Ticks{0, 4096, 10, 0, 20, 0, 23, 0, 40, 0}));
}

TEST_F(ScreamTracker, AnOffsetPastTheEnd) {
  // Past a looping sample's end: its loop start.
  play(ST3, {{{note(48), ins(1), fx(0x9, 0x20)}}});
  player_tick();
  EXPECT_EQ(voice_table[0].start, 2000u);
  EXPECT_EQ(voice_volume(), 63);
  // Past another's: silent, until a retrigger starts it from the beginning.
  play(ST3, {{{note(48), ins(0), fx(0x9, 0xFF)}, {op(TRACK_RETRIGGER_VOLUME, 0x03)}}});
  EXPECT_EQ(each_tick(9, voice_volume), (Ticks{0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(each_tick(1, voice_volume), Ticks{63});
  EXPECT_EQ(voice_table[0].start, 0u);
  // The player's own: the start is the sample's end, which starts nothing, and the channel
  // is heard.
  play(OWN, {{{note(48), ins(0), fx(0x9, 0xFF)}}});
  player_tick();
  EXPECT_EQ(voice_volume(), 63);
}

TEST_F(ScreamTracker, APortamentoAfterAnArpeggioSlidesFromItsLastNote) {
  // At speed 6 the arpeggio's last tick plays the note 12 semitones up: period 856.
  const Track track = {{note(48), ins(0), fx(0x0, 0xCC)}, {op(TRACK_SLIDE_UP_FINE, 0xF1)}};
  play(ST3, {track});
  each_tick(6, voice_period);
  EXPECT_EQ(each_tick(1, voice_period), Ticks{852});  // 856 less the fine slide's 4
  play(OWN, {track});
  each_tick(6, voice_period);
  EXPECT_EQ(each_tick(1, voice_period), Ticks{1708});
  // A tone portamento starts from the note the arpeggio was played on, also beside a new
  // note: its first tick plays that note, the next ones glide to the new one.
  play(ST3, {{{note(48), ins(0), fx(0x0, 0xCC)}, {note(36), fx(0x3, 0x10)}}});
  each_tick(6, voice_period);
  EXPECT_EQ(each_tick(3, voice_period), (Ticks{1712, 1776, 1840}));
  play(OWN, {{{note(48), ins(0), fx(0x0, 0xCC)}, {note(36), fx(0x3, 0x10)}}});
  each_tick(6, voice_period);
  EXPECT_EQ(each_tick(3, voice_period), (Ticks{856, 920, 984}));
}

TEST_F(ScreamTracker, OnlyTheFirstPatternDelayOfARowCounts) {
  struct Case {
    uint8_t compat;
    uint8_t first, second;  // the delays of channels 0 and 1
    int ticks;              // the row's ticks in all
  };
  const Case cases[] = {
      {ST3, 0xE1, 0xE3, 12},
      {ST3, 0xE0, 0xE2, 18},  // a delay of 0 delays nothing and does not count
      {OWN, 0xE1, 0xE3, 24},  // the player's own: the last one
  };
  for (const Case& c : cases) {
    Track left = {{note(48), ins(0), fx(0xE, c.first)}};
    Track right = {{fx(0xE, c.second)}, {note(50)}};
    play(c.compat, {left, right}, 6);
    int ticks = 1;
    player_tick();
    while (player_row == 0) {
      player_tick();
      ++ticks;
    }
    EXPECT_EQ(ticks - 1, c.ticks) << int(c.compat) << " " << int(c.first) << " " << int(c.second);
  }
}

TEST_F(ScreamTracker, TickDelaysOfARowAddUp) {
  Track left = {{note(48), ins(0), op(TRACK_TICK_DELAY, 2)}};
  Track right = {{op(TRACK_TICK_DELAY, 3)}};
  play(OWN, {left, right}, 4);
  int ticks = 1;
  player_tick();
  while (player_row == 0) {
    player_tick();
    ++ticks;
  }
  EXPECT_EQ(ticks - 1, 4 + 2 + 3);
}

TEST_F(ScreamTracker, ChannelsKeepTheirPanningThroughInstruments) {
  const Track track = {{note(48), ins(0)}, {fx(0x8, 200)}, {note(48), ins(0)}};
  play(ST3, {track});
  player_tick();
  EXPECT_EQ(voice_table[0].panning, 0);  // the song's panning of channel 0
  each_tick(12, voice_volume);
  EXPECT_EQ(voice_table[0].panning, 200);
  play(OWN, {track});
  each_tick(13, voice_volume);
  EXPECT_EQ(voice_table[0].panning, 0);
}

}  // namespace
}  // namespace tavrel
