// ProTracker's rules (compatibility mode 1): its periods at the PAL clock, its period
// limits, the instrument swap at the loop end, vibrato and tremolo on a row's first tick,
// the portamento target and the pattern loop per channel. Each case plays the same rows
// with the mode off too, where the player's own rule must still hold.
#include <gtest/gtest.h>

#include <vector>

#include "player/rules.h"
#include "tests/player/song.h"

namespace tavrel {
namespace {

using test::fx;
using test::ins;
using test::note;
using test::Song;
using test::start;

constexpr uint16_t FINETUNE_NONE = 128;  // a finetune value: 128 none, 16 a step

// Sample s of a song whose rates are finetune values.
Sample tuned_sample(int16_t handle, int finetune = 0, uint8_t volume = 64) {
  return test::make_sample(handle, 10000, volume,
                           static_cast<uint16_t>(FINETUNE_NONE + 16 * finetune));
}

class ProTracker : public test::PlayerTest {
 protected:
  // A song as the MOD loader makes it: finetune values, mode 1, the song's notes within
  // ProTracker's octaves.
  static void protracker(Song& song, bool on = true) {
    song.module.flags = MODULE_FINETUNE_PITCH;
    song.module.compat = on ? COMPAT_PROTRACKER : COMPAT_NONE;
    song.module.compat_flags = on ? COMPAT_FLAG_AMIGA_LIMITS : 0;
  }
  // The period of channel 0 after each of `ticks` ticks.
  static std::vector<int> periods(int ticks, uint8_t channel = 0) {
    std::vector<int> out;
    for (int i = 0; i < ticks; ++i) {
      player_tick();
      out.push_back(channel_table[channel].period);
    }
    return out;
  }
};

TEST(ProTrackerPitch, NotesPlayProTrackersPeriodsAtThePalClock) {
  struct Case {
    uint8_t note;
    int finetune;
    uint16_t amiga_period;
  };
  const Case cases[] = {
      {36, 0, 856},
      {48, 0, 428},
      {71, 0, 113},
      {60, 1, 213},
      {48, 7, 407},
      {48, -8, 453},
      {48, -1, 431},
      {71, -8, 120},
      {36, 4, 832},
      // The table's own values, not the even temperament's: F-1 is 640, not 641.
      {41, 0, 640},
      // Outside the three octaves: by whole octaves.
      {24, 0, 1712},
      {0, 0, 6848},
  };
  for (const Case& c : cases) {
    uint16_t rate = static_cast<uint16_t>(FINETUNE_NONE + 16 * c.finetune);
    EXPECT_EQ(protracker_period(c.note, rate), 4 * c.amiga_period)
        << int(c.note) << " finetune " << c.finetune;
  }
  // Above B-3 the period halves from B-3's four times 113.
  EXPECT_EQ(protracker_period(83, FINETUNE_NONE), 4 * 113 / 2);
  // The PAL Amiga plays period p at 3546895 / p Hz: C-2 at 8287 Hz.
  EXPECT_EQ(protracker_frequency(4 * 428), 3546895u / 428u);
  EXPECT_EQ(protracker_frequency(4 * 113), 3546895u / 113u);
}

TEST_F(ProTracker, ModeOnePlaysProTrackersPeriodsAndModeZeroItsOwn) {
  for (bool on : {true, false}) {
    Song song(1, 3);
    protracker(song, on);
    song.add_instrument({tuned_sample(0, 3)});
    song.add_pattern(4, {{{note(48), ins(0)}}});
    start(song.finish());
    player_tick();
    if (on) {
      EXPECT_EQ(channel_table[0].period, 4 * 419);
      EXPECT_EQ(voice_table[0].frequency, 3546895u / 419u);
    } else {
      EXPECT_EQ(channel_table[0].period, finetune_period(48, FINETUNE_NONE + 48));
      EXPECT_EQ(voice_table[0].frequency, 14318184u / channel_table[0].period);
    }
  }
}

// AmigaLimitsFinetune.mod: ProTracker holds notes and slides to B-3 (no higher than period
// 113) and to C-1 of the sample's finetune; without the song's switch a slide runs on.
TEST_F(ProTracker, PeriodsStayInTheFinetunesRange) {
  struct Case {
    const char* what;
    int finetune;
    uint8_t note;
    uint8_t effect;
    uint8_t parameter;
    bool limits;
    int first, last;  // periods on the row's first tick and after the slide
  };
  const Case cases[] = {
      {"up at finetune 0", 0, 71, 0x1, 0x08, true, 4 * 113, 4 * 113},
      {"up at finetune 4: B-3 is held at 113", 4, 71, 0x1, 0x08, true, 4 * 113, 4 * 113},
      {"up at finetune -8", -8, 71, 0x1, 0x08, true, 4 * 120, 4 * 120},
      {"down at finetune -8", -8, 36, 0x2, 0x08, true, 4 * 907, 4 * 907},
      {"down at finetune 1", 1, 36, 0x2, 0x08, true, 4 * 850, 4 * 850},
      {"fine slide up", 0, 71, 0xE, 0x1F, true, 4 * 113, 4 * 113},
      {"without the switch", 0, 71, 0x1, 0x08, false, 4 * 113, 4 * 113 - 3 * 4 * 8},
  };
  for (const Case& c : cases) {
    Song song(1, 4);
    protracker(song);
    if (!c.limits) song.module.compat_flags = 0;
    song.add_instrument({tuned_sample(0, c.finetune)});
    song.add_pattern(2, {{{note(c.note), ins(0), fx(c.effect, c.parameter)}}});
    start(song.finish());
    std::vector<int> p = periods(4);
    EXPECT_EQ(p.front(), c.first) << c.what;
    EXPECT_EQ(p.back(), c.last) << c.what;
  }
}

// PTSwapEmpty.mod, PortaSmpChange.mod, InstrDelay.mod: an instrument number without a note
// takes the new sample's volume and finetune at once, leaves the pitch, and queues the
// sample for the voice's loop end; the voice is not restarted.
TEST_F(ProTracker, AnInstrumentWithoutANoteIsQueuedForTheLoopEnd) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "mode 1" : "mode 0");
    Song song(1, 2);
    protracker(song, on);
    song.add_instrument({tuned_sample(3)});
    song.add_instrument({tuned_sample(7, 5, 20)});
    song.sample(1, 0).loop_start = 100;
    song.sample(1, 0).loop_end = 300;
    song.sample(1, 0).flags = SAMPLE_LOOP;
    song.add_pattern(8, {{{note(48), ins(0)}, {ins(1)}, {ins(1)}, {note(60), ins(0), fx(0x3, 4)}}});
    start(song.finish());
    player_tick();
    player_tick();
    ASSERT_EQ(voice_table[0].handle, 3);
    voice_table[0].kick = 0;
    const uint16_t before = channel_table[0].period;
    player_tick();  // row 1: the instrument alone
    EXPECT_EQ(voice_table[0].kick, 0);
    EXPECT_EQ(channel_table[0].volume, 20);
    if (on) {
      EXPECT_EQ(channel_table[0].period, before) << "the pitch plays on";
      ASSERT_EQ(voice_table[0].queued, 1);
      EXPECT_EQ(voice_table[0].queued_handle, 7);
      EXPECT_EQ(voice_table[0].queued_loop_start, 100u);
      EXPECT_EQ(voice_table[0].queued_loop_end, 300u);
      EXPECT_EQ(voice_table[0].queued_flags, SAMPLE_LOOP);
    } else {
      EXPECT_EQ(voice_table[0].queued, 0);
    }
    voice_table[0].queued = 0;
    player_tick();
    player_tick();  // row 2: the same instrument again changes nothing the voice plays
    EXPECT_EQ(voice_table[0].queued, 0);
    player_tick();
    player_tick();  // row 3: a note under a tone portamento swaps too
    EXPECT_EQ(voice_table[0].kick, 0);
    EXPECT_EQ(voice_table[0].queued, on ? 1 : 0);
    if (on) {
      EXPECT_EQ(voice_table[0].queued_handle, 3);
    }
  }
}

// VibratoReset.mod: on a row's first tick ProTracker's vibrato and tremolo leave the pitch
// and the volume alone, though the phase reached on the row before is not 0.
TEST_F(ProTracker, VibratoAndTremoloIdleOnTheFirstTick) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "mode 1" : "mode 0");
    Song song(1, 3);
    protracker(song, on);
    song.add_instrument({tuned_sample(0, 0, 32)});
    song.add_pattern(
        4, {{{note(48), ins(0), fx(0x4, 0x8F), fx(0x7, 0x8F)}, {fx(0x4, 0), fx(0x7, 0)}}});
    start(song.finish());
    periods(3);
    ASSERT_NE(channel_table[0].vibrato_position, 0);
    player_tick();  // row 1, tick 0
    const ChannelControl& c = channel_table[0];
    EXPECT_EQ(c.period == c.base_period, on);
    EXPECT_EQ(c.volume == c.base_volume, on);
    player_tick();  // tick 1: both act
    EXPECT_NE(c.period, c.base_period);
    EXPECT_NE(c.volume, c.base_volume);
  }
}

// TempoChange.mod: a new tempo lasts from the row's second tick; the first keeps the old.
TEST_F(ProTracker, ATempoChangeWaitsForTheRowsSecondTick) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "mode 1" : "mode 0");
    Song song(1, 1, 125);  // one tick a row
    protracker(song, on);
    song.add_instrument({tuned_sample(0)});
    song.add_pattern(4, {{{note(48), ins(0), fx(0xF, 0x40)}, {fx(0xF, 0xFF)}}});
    start(song.finish());
    std::vector<int> tempos;
    for (int i = 0; i < 3; ++i) {
      player_tick();
      tempos.push_back(player_tempo);
    }
    EXPECT_EQ(tempos, on ? (std::vector<int>{125, 64, 255}) : (std::vector<int>{64, 255, 255}));
  }
}

// PortaTarget.mod: a note without a tone portamento does not move the target, so a later
// portamento goes on towards the old one; once reached, the target is forgotten.
TEST_F(ProTracker, ANoteWithoutPortamentoLeavesTheTarget) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "mode 1" : "mode 0");
    Song song(1, 2);
    protracker(song, on);
    song.add_instrument({tuned_sample(0)});
    song.add_pattern(8, {{{note(48), ins(0)},
                          {note(60), fx(0x3, 0x10)},  // 64 of 856 units towards C-3
                          {note(48)},
                          {fx(0x3, 0)},
                          {fx(0x3, 0)}}});
    start(song.finish());
    periods(6);
    const int c2 = channel_table[0].period;  // the new note sounds
    std::vector<int> p = periods(4);
    const int step = on ? 64 : 0;
    EXPECT_EQ(p, (std::vector<int>{c2, c2 - step, c2 - step, c2 - 2 * step}));
  }
  // Reached, the target is gone: a slide away and a portamento stay away.
  Song song(1, 2);
  protracker(song);
  song.add_instrument({tuned_sample(0)});
  song.add_pattern(
      8, {{{note(48), ins(0)}, {note(47), fx(0x3, 0xFF)}, {fx(0x2, 0x10)}, {fx(0x3, 0)}}});
  start(song.finish());
  periods(6);
  EXPECT_EQ(channel_table[0].period, 4 * 453 + 64);
  EXPECT_EQ(periods(2).back(), 4 * 453 + 64);
}

// Each channel keeps its own loop start and count: another channel's E60 does not move it.
TEST_F(ProTracker, PatternLoopsArePerChannel) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "mode 1" : "mode 0");
    Song song(2, 1);
    protracker(song, on);
    // The notes mark the rows that play.
    song.add_pattern(6, {{{note(0)},
                          {note(1), fx(0xE, 0x60)},
                          {note(2)},
                          {note(3), fx(0xE, 0x61)},
                          {note(4)},
                          {note(5)}},
                         {{}, {}, {fx(0xE, 0x60)}}});
    start(song.finish());
    std::vector<int> rows;
    for (int i = 0; i < 7; ++i) {
      player_tick();
      rows.push_back(channel_table[0].note);
    }
    if (on) {
      EXPECT_EQ(rows, (std::vector<int>{0, 1, 2, 3, 1, 2, 3}));
    } else {
      EXPECT_EQ(rows, (std::vector<int>{0, 1, 2, 3, 2, 3, 4}));
    }
  }
}

// PTRetrigger.mod: E9x restarts on the ticks that x divides, from the row's first tick, but
// not on tick 0 beside a note; the count does not carry over from the row before.
TEST_F(ProTracker, RetriggerCountsTheRowsTicks) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "mode 1" : "mode 0");
    Song song(1, 5);
    protracker(song, on);
    song.add_instrument({tuned_sample(0)});
    song.add_pattern(4, {{{note(48), ins(0), fx(0xE, 0x93)}, {fx(0xE, 0x93)}}});
    start(song.finish());
    std::vector<int> kicks;
    for (int i = 0; i < 10; ++i) {
      player_tick();
      kicks.push_back(voice_table[0].kick);
      voice_table[0].kick = 0;
    }
    if (on) {
      // Row 0: the note on tick 0, then tick 3; row 1: ticks 0 and 3.
      EXPECT_EQ(kicks, (std::vector<int>{1, 0, 0, 1, 0, 1, 0, 0, 1, 0}));
    } else {
      // The counter runs on across the row: ticks 0 and 3, then 1 and 4 of row 1.
      EXPECT_EQ(kicks, (std::vector<int>{1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
    }
  }
}

// NoteDelay-NextRow.mod, InstrDelay.mod: a delayed note leaves the sounding pitch until it
// starts; one delayed past the row never starts, and its pitch comes with the next row.
TEST_F(ProTracker, ADelayedNoteLeavesThePitchUntilItStarts) {
  struct Case {
    uint8_t delay;
    std::vector<int> kicks;
    std::vector<bool> new_pitch;
  };
  const Case cases[] = {
      {2, {0, 0, 1, 0, 0, 0}, {false, false, true, true, true, true}},
      {3, {0, 0, 0, 0, 0, 0}, {false, false, false, true, true, true}},
      {15, {0, 0, 0, 0, 0, 0}, {false, false, false, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.delay));
    Song song(1, 3);
    protracker(song);
    song.add_instrument({tuned_sample(0)});
    song.add_pattern(4, {{{note(48), ins(0)}, {note(60), fx(0xE, 0xD0 | c.delay)}}});
    start(song.finish());
    periods(3);
    voice_table[0].kick = 0;
    std::vector<int> kicks;
    std::vector<bool> new_pitch;
    for (int i = 0; i < 6; ++i) {
      player_tick();
      kicks.push_back(voice_table[0].kick);
      voice_table[0].kick = 0;
      new_pitch.push_back(channel_table[0].period == 4 * 214);
    }
    EXPECT_EQ(kicks, c.kicks);
    EXPECT_EQ(new_pitch, c.new_pitch);
  }
}

// ptoffset.mod: 9xx moves where the channel's sample starts; a later note starts there, and
// a second offset adds to it, until an instrument number starts the sample afresh.
TEST_F(ProTracker, SampleOffsetsAddUp) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "mode 1" : "mode 0");
    Song song(1, 2);
    protracker(song, on);
    song.add_instrument({tuned_sample(0)});
    song.add_pattern(8, {{{note(48), ins(0), fx(0x9, 0x02)},
                          {note(48)},
                          {note(48), fx(0x9, 0x01)},
                          {note(48), ins(0)}}});
    start(song.finish());
    std::vector<uint32_t> starts;
    for (int row = 0; row < 4; ++row) {
      player_tick();
      starts.push_back(voice_table[0].start);
      player_tick();
    }
    if (on) {
      EXPECT_EQ(starts, (std::vector<uint32_t>{512, 512, 768, 0}));
    } else {
      EXPECT_EQ(starts, (std::vector<uint32_t>{512, 0, 256, 0}));
    }
  }
}

}  // namespace
}  // namespace tavrel
