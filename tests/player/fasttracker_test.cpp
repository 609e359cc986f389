// FastTracker 2's rules, tick by tick: each shown on a song in FastTracker 2's mode, and
// against the same song in the player's own mode where that plays otherwise.
#include "player/fasttracker.h"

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
using test::Track;
using Ticks = std::vector<int>;

ChannelControl& channel(int n = 0) {
  return channel_table[n];
}

// Plays `ticks` ticks and records what `probe` says after each; the probe may read the
// voice table, whose kick it clears as a driver would.
Ticks each_tick(int ticks, const std::function<int()>& probe) {
  Ticks values;
  for (int i = 0; i < ticks; ++i) {
    player_tick();
    values.push_back(probe());
    for (VoiceState& v : voice_table) v.kick = 0;
  }
  return values;
}

int kicked() {
  return voice_table[0].kick;
}
int volume() {
  return channel().volume;
}
int period() {
  return channel().period;
}

// Instrument 0: samples 0 (handle 10, volume 48) for notes below 48 and 1 (handle 11,
// volume 32, an octave up) from 48 on; instrument 1: one sample (handle 20, volume 64) and a
// volume envelope that holds at 64 then falls, with a fadeout.
class FastTracker : public test::PlayerTest {
 protected:
  void play(const std::vector<Track>& tracks, uint8_t mode = COMPAT_FASTTRACKER2, uint8_t speed = 6,
            uint16_t rows = 16) {
    song = std::make_unique<Song>(static_cast<uint8_t>(tracks.size()), speed);
    Sample low = test::make_sample(10, 10000, 48, 128);
    Sample high = test::make_sample(11, 10000, 32, 128);
    high.transpose = 12;
    Instrument& split = song->add_instrument({low, high});
    for (int n = 48; n < NOTE_COUNT; ++n) split.note_samples[n] = 1;
    Instrument& enveloped = song->add_instrument({test::make_sample(20, 10000, 64, 128)});
    enveloped.volume_envelope.flags = ENVELOPE_ON | ENVELOPE_SUSTAIN;
    enveloped.volume_envelope.num_points = 3;
    enveloped.volume_envelope.sustain_point = 1;
    enveloped.volume_envelope.points[0] = {0, 256};
    enveloped.volume_envelope.points[1] = {4, 256};
    enveloped.volume_envelope.points[2] = {20, 0};
    enveloped.fadeout = 4096;
    song->add_pattern(rows, tracks);
    Module* m = song->finish();
    m->compat = mode;
    m->initial_global_volume = GLOBAL_VOLUME_MAX;
    m->flags = MODULE_FINETUNE_PITCH | MODULE_LINEAR_PITCH;
    track_define_known_opcodes(*m);
    test::start(m);
  }
  std::unique_ptr<Song> song;
};

uint16_t linear(int note) {
  return static_cast<uint16_t>(7680 - 64 * note);
}

TEST_F(FastTracker, ANotePicksItsSampleByTheNoteMapAndKeepsTheVolume) {
  Track t = {{note(40), ins(0), fx(0xC, 20)}, {note(60)}};
  play({t});
  each_tick(6, volume);
  EXPECT_EQ(channel().handle, 10);
  Ticks v = each_tick(1, volume);
  EXPECT_EQ(channel().handle, 11);
  EXPECT_EQ(channel().period, linear(72));  // the high sample's transpose
  EXPECT_EQ(v[0], 20);
  // The player's own rules keep the first sample for the note.
  play({t}, COMPAT_NONE);
  each_tick(7, volume);
  EXPECT_EQ(channel().handle, 10);
}

TEST_F(FastTracker, ANoteThatTheTransposeTakesPastB9IsNotPlayed) {
  play({{{note(40), ins(0)}, {note(95 + 13)}}});  // 108 + 12 with the high sample
  each_tick(6, kicked);
  EXPECT_EQ(each_tick(1, kicked), Ticks{0});
  EXPECT_EQ(channel().period, linear(40));
}

TEST_F(FastTracker, ALoneInstrumentResetsVolumeNotPitchAndRestartsTheEnvelope) {
  // Slide up, let the key go, then the instrument alone.
  Track t = {{note(50), ins(1), fx(0xC, 10)}, {fx(0x1, 8)}, {note(96)}, {ins(1)}};
  play({t});
  each_tick(18, period);
  EXPECT_EQ(channel().key_on, 0);
  const uint16_t slid = channel().period;
  each_tick(1, volume);
  EXPECT_EQ(channel().period, slid);
  EXPECT_EQ(channel().volume, 64);
  EXPECT_EQ(channel().key_on, 1);
  EXPECT_EQ(channel().volume_env.position, 1);  // started again, one step on
  EXPECT_EQ(channel().fade_volume, FADE_START);
  play({t}, COMPAT_NONE);
  each_tick(19, period);
  EXPECT_EQ(channel().period, linear(50)) << "the player resets the pitch";
  EXPECT_EQ(channel().key_on, 0);
}

TEST_F(FastTracker, BesideAPortamentoTheInstrumentNumberIsThePlayingSample) {
  play({{{note(40), ins(0)}, {note(60), ins(0), fx(0x3, 0x10)}}});
  each_tick(7, kicked);
  EXPECT_EQ(channel().handle, 10);
  EXPECT_EQ(channel().volume, 48);                 // the playing sample's volume
  EXPECT_EQ(channel().target_period, linear(60));  // its transpose, not the high one's
  EXPECT_EQ(voice_table[0].kick, 0);
}

TEST_F(FastTracker, ANoteDelayHoldsTheWholeCell) {
  play({{{note(40), ins(0)}, {note(60), ins(1), fx(0xC, 16), fx(0xE, 0xD3)}}});
  each_tick(6, kicked);
  // Ticks 0..2 keep the old note at its volume; tick 3 starts the new one with its volume.
  Ticks kicks = each_tick(6, [] { return kicked() * 1000 + volume(); });
  EXPECT_EQ(kicks, (Ticks{48, 48, 48, 1016, 16, 16}));
  EXPECT_EQ(channel().handle, 20);
}

TEST_F(FastTracker, NoteDelaysWithoutANoteOrPastTheRow) {
  // Without a note the last note plays again; a delay of the speed drops the cell.
  play({{{note(40), ins(0)}, {fx(0xE, 0xD2)}, {note(60), fx(0xE, 0xD6)}}});
  each_tick(6, kicked);
  EXPECT_EQ(each_tick(6, kicked), (Ticks{0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(each_tick(6, kicked), (Ticks{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(channel().period, linear(40));
}

TEST_F(FastTracker, ANoteDelayPlaysAgainAtEveryRepetitionOfAPatternDelay) {
  play({{{note(40), ins(0), fx(0xE, 0xD2), fx(0xE, 0xE2)}}});
  Ticks kicks = each_tick(18, kicked);
  EXPECT_EQ(kicks, (Ticks{0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(FastTracker, AHeldKeyOffRestartsTheEnvelopeInstead) {
  play({{{note(50), ins(1)}, {}, {note(96), fx(0xE, 0xD2)}}});
  each_tick(15, volume);
  EXPECT_EQ(channel().key_on, 1);
  EXPECT_EQ(channel().volume_env.position, 1);
}

TEST_F(FastTracker, BesideK00TheNoteGoesAndTheInstrumentsVolumeFadesOut) {
  // Instrument 0 has no volume envelope: a key off alone silences it.
  play({{{note(40), ins(0)}, {note(60), ins(0), op(TRACK_KEY_OFF, 0)}}});
  each_tick(7, kicked);
  EXPECT_EQ(channel().period, linear(40)) << "the note is dropped";
  EXPECT_EQ(channel().key_on, 0);
  EXPECT_EQ(channel().volume, 48) << "the instrument number's volume comes back";
}

TEST_F(FastTracker, PatternLoopsAreEachChannelsOwnAndJumpsActOnTheFirstTick) {
  // Channel 0 loops rows 0..1 once; channel 1 loops row 2 once, and on the loop's last row
  // a break in channel 0 (acting on the first tick only) leaves channel 1's loop in place.
  Track a = {{fx(0xE, 0x60)}, {fx(0xE, 0x61)}};
  Track b = {{}, {}, {fx(0xE, 0x60)}, {fx(0xE, 0x61)}};
  play({a, b}, COMPAT_FASTTRACKER2, 1, 8);
  std::vector<int> rows;
  for (int i = 0; i < 8; ++i) {
    player_tick();
    rows.push_back(player_row);
  }
  EXPECT_EQ(rows, (std::vector<int>{0, 1, 0, 1, 2, 3, 2, 3}));
}

TEST_F(FastTracker, RowsThatAPatternDelayRepeatsHaveOneFirstTick) {
  // X1F (the fine slide's 0xEF form) on a row played three times moves the pitch once.
  play({{{note(40), ins(0)}, {op(TRACK_SLIDE_UP_FINE, 0xEF), fx(0xE, 0xE2)}}});
  each_tick(6, period);
  each_tick(18, period);
  EXPECT_EQ(channel().period, linear(40) - 15);
  play({{{note(40), ins(0)}, {op(TRACK_SLIDE_UP_FINE, 0xEF), fx(0xE, 0xE2)}}}, COMPAT_NONE);
  each_tick(24, period);
  EXPECT_EQ(channel().period, linear(40) - 45);
}

TEST_F(FastTracker, SlideMemoriesAreKeptApart) {
  struct Case {
    const char* what;
    Track track;
    int expected;  // period change over the song
  };
  const Case cases[] = {
      {"1xx then 200: 2xx has none", {{note(40), ins(0), fx(0x1, 2)}, {fx(0x2, 0)}}, -10 * 4},
      {"1xx then 100", {{note(40), ins(0), fx(0x1, 2)}, {fx(0x1, 0)}}, -20 * 4},
      {"E13 then E10", {{note(40), ins(0), fx(0xE, 0x13)}, {fx(0xE, 0x10)}}, -24},
      {"1xx then E10: E1x has none", {{note(40), ins(0), fx(0x1, 2)}, {fx(0xE, 0x10)}}, -40},
      {"X1x then X10",
       {{note(40), ins(0), op(TRACK_SLIDE_UP_FINE, 0xE5)}, {op(TRACK_SLIDE_UP_FINE, 0xE0)}},
       -10},
  };
  for (const Case& c : cases) {
    play({c.track});
    each_tick(12, period);
    EXPECT_EQ(channel().period - linear(40), c.expected) << c.what;
  }
}

TEST_F(FastTracker, FineVolumeSlidesRememberEachTheirOwn) {
  play({{{note(40), ins(0), fx(0xE, 0xB8)},
         {fx(0xE, 0xB0)},
         {fx(0xE, 0xA4)},
         {fx(0xE, 0xA0)},
         {fx(0xE, 0xB0)}}});
  Ticks v;
  for (int row = 0; row < 5; ++row) v.push_back(each_tick(6, volume).back());
  EXPECT_EQ(v, (Ticks{40, 32, 36, 40, 32}));
}

TEST_F(FastTracker, VolumeSlidesBesidePortamentoAndVibratoSlideAsAxy) {
  // A08 down by 8 a tick; 600 takes its memory; 6x8 slides up only.
  play({{{note(40), ins(0), op(TRACK_VOLUME_SLIDE_MEMORY, 0x02)},
         {fx(0x6, 0x00)},
         {fx(0x6, 0x18)}}});
  Ticks v;
  for (int row = 0; row < 3; ++row) v.push_back(each_tick(6, volume).back());
  EXPECT_EQ(v, (Ticks{38, 28, 33}));
}

TEST_F(FastTracker, ArpeggioCountsTheTicksDownAndStopsAtC8) {
  play({{{note(40), ins(0), fx(0x0, 0x47)}}});
  Ticks p = each_tick(6, period);
  // Speed 6: the steps of ticks 0..5 are 0, 2, 1, 0, 2, 1.
  EXPECT_EQ(p, (Ticks{linear(40), linear(47), linear(44), linear(40), linear(47), linear(44)}));
  play({{{note(90), ins(0), fx(0x0, 0x0F)}}});  // 90 + 12 + 15 is past 96
  p = each_tick(3, period);
  EXPECT_EQ(p[1], linear(96));
}

TEST_F(FastTracker, TremorPhasesRunAcrossRowsAndTheirSilenceLasts) {
  // T12: on for two ticks, off for three, counted on later ticks only; the silence it ends
  // in lasts on a row without it until an instrument number sets the volume again.
  play({{{note(40), ins(0), op(TRACK_TREMOR, 0x12)}, {op(TRACK_TREMOR, 0)}, {}, {ins(0)}}},
       COMPAT_FASTTRACKER2, 3);
  Ticks v = each_tick(12, volume);
  EXPECT_EQ(v, (Ticks{48, 48, 48, 48, 0, 0, 0, 0, 0, 48, 48, 48}));
  play({{{note(40), ins(0), op(TRACK_TREMOR, 0x12)}, {op(TRACK_TREMOR, 0)}, {}, {ins(0)}}},
       COMPAT_NONE, 3);
  v = each_tick(9, volume);
  EXPECT_EQ(v[6], 48) << "the player's tremor leaves no silence behind";
}

TEST_F(FastTracker, MultiRetriggerCountsFromItsNote) {
  play({{{note(40), ins(0), op(TRACK_RETRIGGER_VOLUME, 0x83)}, {op(TRACK_RETRIGGER_VOLUME, 0)}}});
  EXPECT_EQ(each_tick(12, kicked), (Ticks{1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
  // A set volume beside it holds the first tick back.
  play({{{note(40), ins(0), fx(0xC, 40), op(TRACK_RETRIGGER_VOLUME, 0x03)}}});
  EXPECT_EQ(each_tick(6, kicked), (Ticks{1, 0, 0, 1, 0, 0}));
}

TEST_F(FastTracker, NoteRetriggerByTickAndE90OnTheFirstTick) {
  play({{{note(40), ins(0)}, {fx(0xE, 0x92)}, {fx(0xE, 0x90)}, {fx(0xE, 0x90), fx(0xE, 0xE1)}}});
  each_tick(6, kicked);
  EXPECT_EQ(each_tick(6, kicked), (Ticks{1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(each_tick(6, kicked), (Ticks{1, 0, 0, 0, 0, 0}));
  // The repetition of a pattern delay has no first tick.
  EXPECT_EQ(each_tick(12, kicked), (Ticks{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(FastTracker, ARetriggerKeepsTheKeyOffAndTheFadeout) {
  play({{{note(50), ins(1)}, {note(96), fx(0xE, 0x92)}}});
  each_tick(6, kicked);
  each_tick(6, kicked);
  EXPECT_EQ(channel().key_on, 0);
  EXPECT_LT(channel().fade_volume, FADE_START - 4096 * 4);
}

TEST_F(FastTracker, TheVibratoRampRunsTheOtherWay) {
  play({{{note(40), ins(0), fx(0xE, 0x41), fx(0x4, 0x8F)}}});
  Ticks p = each_tick(3, period);
  EXPECT_LT(p[2], linear(40)) << "ramp up in pitch first";
  play({{{note(40), ins(0), fx(0xE, 0x41), fx(0x4, 0x8F)}}}, COMPAT_NONE);
  p = each_tick(3, period);
  EXPECT_GT(p[2], linear(40));
}

TEST_F(FastTracker, OffsetsBesideAPortamentoOrPastTheEnd) {
  play({{{note(40), ins(0)}, {note(44), fx(0x3, 4), fx(0x9, 0x10)}}});
  each_tick(7, kicked);
  EXPECT_EQ(channel().sample_offset, 0) << "ignored and not remembered";
  // 0x80 × 256 frames lie past the 10000-frame sample: the voice stops, and a tone
  // portamento does not take the note up again.
  play({{{note(40), ins(0), fx(0x9, 0x80)}, {note(44), fx(0x3, 4)}}});
  each_tick(6, kicked);
  EXPECT_EQ(voice_table[0].handle, -1);
  // Silent, so that the stopped voice does not hold its last frame as a level.
  EXPECT_EQ(voice_table[0].volume, 0);
  each_tick(6, period);
  EXPECT_EQ(channel().period, linear(40));
  EXPECT_EQ(voice_table[0].volume, 0);
}

TEST_F(FastTracker, TheGlobalVolumeReachesChannelsLeftOfItOneTickLater) {
  play({{{note(40), ins(0), fx(0xC, 64)}}, {{op(TRACK_GLOBAL_VOLUME, 16)}}});
  Ticks v = each_tick(2, [] { return voice_table[0].volume; });
  EXPECT_EQ(v, (Ticks{63, 15}));
}

TEST_F(FastTracker, ThePanningSlideLeftByZeroPansHardLeft) {
  play({{{note(40), ins(0), fx(0x8, 128), op(TRACK_PANNING_SLIDE_PLAIN, 0)}}});
  Ticks p = each_tick(3, [] { return static_cast<int>(channel().panning); });
  EXPECT_EQ(p, (Ticks{128, 0, 0}));
  play({{{note(40), ins(0), fx(0x8, 128), op(TRACK_PANNING_SLIDE_PLAIN, 0)}}}, COMPAT_NONE);
  p = each_tick(3, [] { return static_cast<int>(channel().panning); });
  EXPECT_EQ(p, (Ticks{128, 128, 128}));
}

TEST_F(FastTracker, TheAutoVibratoSweepStopsAtTheKeyOff) {
  play({{{note(50), ins(1)}, {note(96)}}}, COMPAT_FASTTRACKER2, 6);
  song->instrument(1).vibrato_depth = 8;
  song->instrument(1).vibrato_sweep = 100;
  song->instrument(1).vibrato_rate = 16;
  test::start(song->finish());
  each_tick(8, period);
  // One step of the sweep: 8 × 256 / 100.
  EXPECT_EQ(channel().auto_vibrato_amplitude, 20);
  EXPECT_EQ(channel().auto_vibrato_sweep, 0);
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// What FastTracker 2's songs bring that every mode plays alike: the volume column's vibrato
// speed without vibrato, its panning slide without a memory, and the instrument's
// auto-vibrato in the output pass.
TEST_F(FastTracker, VibratoSpeedAloneAndThePlainPanningSlide) {
  play({{{note(40), ins(0), fx(0x4, 0x48)}, {op(TRACK_VIBRATO_SPEED, 2)}, {fx(0x4, 0)}}},
       COMPAT_NONE);
  each_tick(6, period);
  Ticks p = each_tick(6, period);
  EXPECT_EQ(p, Ticks(6, linear(40))) << "no vibrato on the speed's row";
  EXPECT_EQ(channel().vibrato_speed, 8);
  play({{{note(40), ins(0), fx(0x8, 100), op(TRACK_PANNING_SLIDE_PLAIN, 0x30)},
         {op(TRACK_PANNING_SLIDE_PLAIN, 0)},
         {op(TRACK_PANNING_SLIDE_PLAIN, 0x05)}}},
       COMPAT_NONE);
  Ticks pan;
  for (int row = 0; row < 3; ++row) {
    pan.push_back(each_tick(6, [] { return static_cast<int>(channel().panning); }).back());
  }
  // Set panning acts on every tick, the slide after it on the later ones.
  EXPECT_EQ(pan, (Ticks{103, 103, 78}));
}

TEST_F(FastTracker, TheAutoVibratoSwingsThePitchSentOutByItsDepth) {
  // Depth 8, a quarter cycle a tick (rate 64), a square wave: the period sent out goes 8
  // below and above the channel's own, which stays.
  play({{{note(40), ins(1)}}}, COMPAT_NONE);
  Instrument& in = song->instrument(1);
  in.vibrato_type = 1;
  in.vibrato_depth = 8;
  in.vibrato_rate = 64;
  test::start(song->finish());
  std::vector<uint32_t> f;
  for (int t = 0; t < 4; ++t) {
    player_tick();
    f.push_back(voice_table[0].frequency);
  }
  EXPECT_EQ(channel().period, linear(40));
  EXPECT_EQ(f[0], period_frequency(static_cast<uint16_t>(linear(40) - 8)));
  EXPECT_EQ(f[2], period_frequency(static_cast<uint16_t>(linear(40) + 8)));
  // A sweep of 4 ticks grows the depth a quarter a tick.
  in.vibrato_sweep = 4;
  test::start(song->finish());
  player_tick();
  EXPECT_EQ(channel().auto_vibrato_amplitude, 2 * 256);
}

}  // namespace
}  // namespace tavrel
