// Notes, instruments and the effect commands, tick by tick.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "tests/player/song.h"

namespace tavrel {
namespace {

using test::fx;
using test::ins;
using test::note;
using test::op;
using test::raw;
using test::Song;
using test::start;
using test::Track;
using Ticks = std::vector<int>;

ChannelControl& channel0() {
  return channel_table[0];
}

// Plays `ticks` ticks and records what `probe` says after each.
template <typename Probe>
Ticks each_tick(int ticks, Probe probe) {
  Ticks values;
  for (int i = 0; i < ticks; ++i) {
    player_tick();
    values.push_back(probe());
  }
  return values;
}

// Whether this tick started a sample on voice 0 (the probe clears the flag as a driver
// would).
int started() {
  int kick = voice_table[0].kick;
  voice_table[0].kick = 0;
  return kick;
}

class PlayerEffects : public test::PlayerTest {
 protected:
  // One channel; instrument 0 plays a 10000-frame sample of volume 64 at 8363 Hz.
  void play(const Track& track, uint8_t speed = 6) {
    song = std::make_unique<Song>(1, speed);
    song->add_instrument({test::make_sample(0)});
    song->add_pattern(16, {track});
    start(song->finish());
  }
  std::unique_ptr<Song> song;
};

TEST_F(PlayerEffects, NoteAndInstrumentStartTheSampleOnTheVoice) {
  Song s(2, 6);
  Sample looped = test::make_sample(3, 5000, 48, 16726);
  looped.flags = SAMPLE_LOOP | SAMPLE_16BIT;
  looped.loop_start = 100;
  looped.loop_end = 4000;
  s.add_instrument({looped});
  Sample own = test::make_sample(4);
  own.flags = SAMPLE_OWN_PANNING;
  own.panning = 200;
  s.add_instrument({own});
  s.add_pattern(4, {{{note(48), ins(0)}}, {{ins(1), note(60)}}});
  s.module.panning[0] = 30;
  start(s.finish());
  player_tick();
  const VoiceState& v = voice_table[0];
  EXPECT_EQ(v.kick, 1);
  EXPECT_EQ(v.handle, 3);
  EXPECT_EQ(v.start, 0u);
  EXPECT_EQ(v.size, 5000u);
  EXPECT_EQ(v.loop_start, 100u);
  EXPECT_EQ(v.loop_end, 4000u);
  EXPECT_EQ(v.flags, SAMPLE_LOOP | SAMPLE_16BIT);
  EXPECT_EQ(v.frequency, 16726u);  // note 48 at a rate of 16726
  EXPECT_EQ(v.volume, 47);         // 48 through the fade and envelope scale
  EXPECT_EQ(v.panning, 30);
  // An instrument before the note in the row picks its sample with the note played last
  // (0 here), and the note's period with that sample's rate.
  const VoiceState& w = voice_table[1];
  EXPECT_EQ(w.kick, 1);
  EXPECT_EQ(w.handle, 4);
  EXPECT_EQ(w.panning, 200);
  EXPECT_EQ(w.frequency, 16726u);
}

TEST_F(PlayerEffects, InstrumentAloneResetsVolumeWithoutRestarting) {
  play({{note(48), ins(0), fx(0xC, 20)}, {ins(0)}, {note(60)}});
  each_tick(6, started);
  EXPECT_EQ(channel0().volume, 20);
  player_tick();
  EXPECT_EQ(started(), 0);
  EXPECT_EQ(channel0().volume, 64);
  each_tick(5, started);
  player_tick();
  EXPECT_EQ(started(), 1);
  EXPECT_EQ(voice_table[0].frequency, 16726u);
  EXPECT_EQ(channel0().volume, 64);
}

TEST_F(PlayerEffects, TonePortamentoGlidesWithoutRestartAndEndsOnTheTarget) {
  play({{note(48), ins(0)},
        {note(60), fx(0x3, 0x20)},  // 128 period units a tick toward 856
        {fx(0x3, 0)},
        {fx(0x5, 0x02)}});  // with a volume slide; the speed stays
  each_tick(6, started);
  Ticks periods;
  Ticks starts;
  for (int i = 0; i < 18; ++i) {
    player_tick();
    periods.push_back(channel0().period);
    starts.push_back(started());
  }
  EXPECT_EQ(periods, (Ticks{1712, 1584, 1456, 1328, 1200, 1072,  //
                            1072, 944, 856, 856, 856, 856,       //
                            856, 856, 856, 856, 856, 856}));
  EXPECT_EQ(starts, Ticks(18, 0));
  EXPECT_EQ(channel0().porta_speed, 128);
  EXPECT_EQ(channel0().base_volume, 64 - 10);
}

TEST_F(PlayerEffects, TonePortamentoUpwardMeetsTheTargetExactly) {
  play({{note(60), ins(0)}, {note(48), fx(0x3, 0xFF)}});  // 1020 a tick, 856 to go
  each_tick(6, started);
  EXPECT_EQ(each_tick(3, [] { return channel0().period; }), (Ticks{856, 1712, 1712}));
}

TEST_F(PlayerEffects, VibratoWaveforms) {
  const struct {
    const char* name;
    uint8_t wave;  // E4y
    Ticks periods;
  } cases[] = {
      // Speed 32 (x = 8), depth 4; the second row's note resets the phase, unless bit 3.
      {"sine", 0x40, {1712, 1712, 1732, 1740, 1732, 1712, 1712, 1712}},
      {"ramp", 0x41, {1712, 1712, 1720, 1728, 1736, 1684, 1712, 1712}},
      {"square", 0x42, {1740, 1740, 1740, 1740, 1740, 1684, 1740, 1740}},
      {"sine, phase kept", 0x48, {1712, 1712, 1732, 1740, 1732, 1712, 1692, 1692}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play({{note(48), ins(0), fx(0xE, c.wave), fx(0x4, 0x84)}, {note(48), fx(0x4, 0)}});
    EXPECT_EQ(each_tick(8, [] { return channel0().period; }), c.periods);
    EXPECT_EQ(channel0().base_period, 1712);  // vibrato never moves the base
  }
}

TEST_F(PlayerEffects, TremoloMovesTheVolumeWithinItsRange) {
  play({{note(48), ins(0), fx(0xC, 40), fx(0x7, 0x88)}, {fx(0x7, 0)}});
  EXPECT_EQ(each_tick(8, [] { return int(channel0().volume); }),
            (Ticks{40, 40, 62, 64, 62, 40, 18, 18}));
  EXPECT_EQ(channel0().base_volume, 40);
}

// Waveform 3 is noise: the same song renders the same every time it starts.
TEST_F(PlayerEffects, RandomWaveformIsReproducible) {
  play({{note(48), ins(0), fx(0xE, 0x43), fx(0xE, 0x73), fx(0x4, 0xFF), fx(0x7, 0xFF)},
        {fx(0x4, 0), fx(0x7, 0)},
        {fx(0x4, 0), fx(0x7, 0)},
        {fx(0x4, 0), fx(0x7, 0)}});
  auto probe = [] { return channel0().period * 100 + channel0().volume; };
  Ticks first = each_tick(24, probe);
  start(&song->module);
  Ticks second = each_tick(24, probe);
  EXPECT_EQ(first, second);
  std::set<int> periods;
  std::set<int> volumes;
  for (int v : first) {
    periods.insert(v / 100);
    volumes.insert(v % 100);
  }
  EXPECT_GT(periods.size(), 4u);
  EXPECT_GT(volumes.size(), 4u);
}

TEST_F(PlayerEffects, ArpeggioCyclesThroughThreeNotes) {
  play({{note(48), ins(0), fx(0x0, 0x37)}, {}});
  EXPECT_EQ(each_tick(7, [] { return channel0().period; }),
            (Ticks{1712, 1440, 1140, 1712, 1440, 1140, 1712}));
}

TEST_F(PlayerEffects, PitchSlidesAndTheirSharedMemory) {
  const struct {
    const char* name;
    Track rows;  // row 0 starts note 48 before these commands
    Ticks periods;
  } cases[] = {
      {"1xx, then its memory",
       {{fx(0x1, 0x02)}, {fx(0x1, 0)}},
       {1712, 1704, 1696, 1688, 1680, 1672, 1672, 1664, 1656, 1648, 1640, 1632}},
      {"2xx", {{fx(0x2, 0x02)}}, {1712, 1720, 1728, 1736, 1744, 1752}},
      {"22 takes the low byte of 4 x 0x41",
       {{fx(0x1, 0x41)}, {op(TRACK_SLIDE_UP_FINE, 0)}},
       {1712, 1452, 1192, 932, 672, 412, 412, 396, 380, 364, 348, 332}},
      {"21 F2: 4y on tick 0", {{op(TRACK_SLIDE_DOWN_FINE, 0xF2)}}, Ticks(6, 1720)},
      {"21 E3: y on tick 0", {{op(TRACK_SLIDE_DOWN_FINE, 0xE3)}}, Ticks(6, 1715)},
      {"21 03, then its memory",
       {{op(TRACK_SLIDE_DOWN_FINE, 0x03)}, {op(TRACK_SLIDE_DOWN_FINE, 0)}},
       {1712, 1724, 1736, 1748, 1760, 1772, 1772, 1784, 1796, 1808, 1820, 1832}},
      {"22 F1", {{op(TRACK_SLIDE_UP_FINE, 0xF1)}}, Ticks(6, 1708)},
      {"E12", {{fx(0xE, 0x12)}}, Ticks(6, 1704)},
      {"E22", {{fx(0xE, 0x22)}}, Ticks(6, 1720)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track rows = c.rows;
    rows[0].insert(rows[0].begin(), {note(48), ins(0)});
    play(rows);
    EXPECT_EQ(each_tick(static_cast<int>(c.periods.size()), [] { return channel0().period; }),
              c.periods);
  }
}

// Periods wrap in 16 bits; the output pass clamps what reaches the voice.
TEST_F(PlayerEffects, PeriodsWrapAndTheOutputClampsThem) {
  play({{note(95), ins(0), fx(0x1, 0xFF)}});  // period 113, less 1020 a tick
  player_tick();
  EXPECT_EQ(channel0().period, 113);
  player_tick();
  EXPECT_EQ(channel0().base_period, static_cast<uint16_t>(113 - 1020));
  EXPECT_EQ(channel0().period, 8000);
  EXPECT_EQ(voice_table[0].frequency, 1789u);
}

TEST_F(PlayerEffects, VolumeSlides) {
  const struct {
    const char* name;
    Track rows;  // row 0 starts note 48 at volume 32 before these commands
    Ticks volumes;
  } cases[] = {
      {"A02 down", {{fx(0xA, 0x02)}}, {32, 30, 28, 26, 24, 22}},
      {"A30 up", {{fx(0xA, 0x30)}}, {32, 35, 38, 41, 44, 47}},
      {"A32 both nibbles", {{fx(0xA, 0x32)}}, {32, 33, 34, 35, 36, 37}},
      {"A0F to 0", {{fx(0xA, 0x0F)}}, {32, 17, 2, 0, 0, 0}},
      {"20 0F every tick", {{op(TRACK_VOLUME_SLIDE_FINE, 0x0F)}}, {17, 2, 0, 0, 0, 0}},
      {"20 F0 every tick", {{op(TRACK_VOLUME_SLIDE_FINE, 0xF0)}}, {47, 62, 64, 64, 64, 64}},
      {"20 F3 tick 0 only", {{op(TRACK_VOLUME_SLIDE_FINE, 0xF3)}}, Ticks(6, 29)},
      {"20 3F tick 0 only", {{op(TRACK_VOLUME_SLIDE_FINE, 0x3F)}}, Ticks(6, 35)},
      {"20 35 nothing", {{op(TRACK_VOLUME_SLIDE_FINE, 0x35)}}, Ticks(6, 32)},
      {"26 02", {{op(TRACK_VOLUME_SLIDE_MEMORY, 0x02)}}, {32, 30, 28, 26, 24, 22}},
      {"26 21 up only", {{op(TRACK_VOLUME_SLIDE_MEMORY, 0x21)}}, {32, 34, 36, 38, 40, 42}},
      {"20 then 26 from the shared memory",
       {{op(TRACK_VOLUME_SLIDE_FINE, 0x01)}, {op(TRACK_VOLUME_SLIDE_MEMORY, 0)}},
       {31, 30, 29, 28, 27, 26, 26, 25, 24, 23, 22, 21}},
      {"EA3", {{fx(0xE, 0xA3)}}, Ticks(6, 35)},
      {"EBF", {{fx(0xE, 0xBF)}}, Ticks(6, 17)},
      {"C 0x50 is limited to 64", {{fx(0xC, 0x50)}}, Ticks(6, 64)},
      {"EC2 cuts from tick 2", {{fx(0xE, 0xC2)}}, {32, 32, 0, 0, 0, 0}},
      {"EC0 cuts at once", {{fx(0xE, 0xC0)}}, Ticks(6, 0)},
      {"key off without a volume envelope", {{}, {note(96)}}, {32, 32, 32, 32, 32, 32, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track rows = c.rows;
    rows[0].insert(rows[0].begin(), {note(48), ins(0), fx(0xC, 32)});
    play(rows);
    EXPECT_EQ(
        each_tick(static_cast<int>(c.volumes.size()), [] { return int(channel0().base_volume); }),
        c.volumes);
  }
}

// ED3 at speed 6: the new note's pitch is heard on the old voice until tick 3 starts it.
TEST_F(PlayerEffects, NoteDelay) {
  const struct {
    uint8_t delay;
    Ticks starts;
  } cases[] = {{0xD3, {0, 0, 0, 1, 0, 0}}, {0xD0, {1, 0, 0, 0, 0, 0}}, {0xD7, Ticks(6, 0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.delay));
    play({{note(48), ins(0)}, {note(60), fx(0xE, c.delay)}});
    each_tick(6, started);
    Ticks frequencies;
    EXPECT_EQ(each_tick(6,
                        [&] {
                          frequencies.push_back(static_cast<int>(voice_table[0].frequency));
                          return started();
                        }),
              c.starts);
    EXPECT_EQ(frequencies, Ticks(6, 16726));
  }
}

TEST_F(PlayerEffects, RetriggerEveryYTicks) {
  // With the note in the row and on a row of its own; the counter is shared and restarts
  // with an instrument.
  play({{note(48), ins(0), fx(0xE, 0x93)}, {fx(0xE, 0x93)}, {fx(0xE, 0x92)}});
  EXPECT_EQ(each_tick(18, started), (Ticks{1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0}));
}

TEST_F(PlayerEffects, RetriggerWithVolumeCodes) {
  const struct {
    uint8_t code;
    uint8_t volume;
    int after;
  } cases[] = {
      {0, 32, 32},  {1, 32, 31},  {2, 32, 30},  {3, 32, 28},  {4, 32, 24},
      {5, 32, 16},  {5, 8, 0},    {6, 64, 42},  {7, 33, 16},  {8, 32, 32},
      {9, 32, 33},  {10, 32, 34}, {11, 32, 36}, {12, 32, 40}, {13, 32, 48},
      {13, 60, 64}, {14, 32, 48}, {14, 50, 64}, {15, 64, 64}, {15, 20, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << int(c.code) << " from " << int(c.volume));
    // Speed 1 tick between retriggers: tick 0 starts without a change, tick 1 changes.
    play({{note(48), ins(0), fx(0xC, c.volume),
           op(TRACK_RETRIGGER_VOLUME, static_cast<uint8_t>(c.code << 4 | 1))}},
         2);
    EXPECT_EQ(each_tick(2, started), (Ticks{1, 1}));
    EXPECT_EQ(channel0().base_volume, c.after);
  }
}

TEST_F(PlayerEffects, RetriggerWithVolumeRemembersItsValues) {
  // 24 with 0: nothing new; with 0x30: a new code, the old speed (3).
  play({{note(48), ins(0), op(TRACK_RETRIGGER_VOLUME, 0x13)},
        {op(TRACK_RETRIGGER_VOLUME, 0)},
        {op(TRACK_RETRIGGER_VOLUME, 0xF0)}});
  EXPECT_EQ(each_tick(18, started), (Ticks{1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0}));
  // Ticks 0, 6 and 12 begin rows and change nothing: -1 at ticks 3 and 9 (code 1), then x2
  // at tick 15, limited to 64.
  EXPECT_EQ(channel0().base_volume, 64);
  EXPECT_EQ(channel0().retrigger_volume_code, 15);
  EXPECT_EQ(channel0().retrigger_speed, 3);
}

TEST_F(PlayerEffects, TremorSwitchesTheVolumeOnAndOff) {
  play({{note(48), ins(0), op(TRACK_TREMOR, 0x21)},
        {op(TRACK_TREMOR, 0x21)},
        {op(TRACK_TREMOR, 0)}});
  EXPECT_EQ(each_tick(18, [] { return int(channel0().volume); }),
            (Ticks{64, 64, 64, 0, 0, 64, 64, 64, 0, 0, 64, 64,  //
                   64, 0, 64, 0, 64, 0}));
  EXPECT_EQ(channel0().base_volume, 64);
}

TEST_F(PlayerEffects, SetSpeedOrTempo) {
  const struct {
    uint16_t tempo_effects;
    test::Command command;
    uint8_t tempo;
    uint16_t speed;
  } cases[] = {
      {1, fx(0xF, 0x20), 32, 6},       {0, fx(0xF, 0x20), 125, 32},
      {1, fx(0xF, 0x1F), 125, 31},     {1, fx(0xF, 0xFF), 255, 6},
      {1, fx(0xF, 0), 125, 6},         {1, op(TRACK_SPEED, 0x40), 125, 64},
      {1, op(TRACK_SPEED, 0), 125, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.command.opcode) << " " << int(c.command.operand)
                                    << " tempo effects " << c.tempo_effects);
    player_tempo_effects = c.tempo_effects;
    play({{c.command}});
    player_tick();
    EXPECT_EQ(player_tempo, c.tempo);
    EXPECT_EQ(player_speed, c.speed);
  }
}

TEST_F(PlayerEffects, NewSpeedCountsFromTheRowsFirstTick) {
  play({{fx(0xF, 3)}});
  Ticks rows = each_tick(7, [] { return int(player_row); });
  EXPECT_EQ(rows, (Ticks{0, 0, 0, 1, 1, 1, 2}));
}

TEST_F(PlayerEffects, SampleOffsetIsRememberedAndClampedToTheLength) {
  const struct {
    uint32_t length;
    Track rows;
    uint32_t start;
    int started;
  } cases[] = {
      {10000, {{note(48), ins(0), fx(0x9, 0x10)}}, 4096, 1},
      {10000, {{note(48), ins(0), fx(0x9, 0x10)}, {note(48), fx(0x9, 0)}}, 4096, 1},
      // At the length the voice does not start at all.
      {10000, {{note(48), ins(0), fx(0x9, 0x30)}}, 0, 0},
      {3000, {{note(48), ins(0), fx(0x9, 0x20)}}, 0, 0},
  };
  for (const auto& c : cases) {
    Song s(1, 1);
    s.add_instrument({test::make_sample(0, c.length)});
    s.add_pattern(4, {c.rows});
    start(s.finish());
    voice_table[0] = VoiceState{};
    each_tick(static_cast<int>(c.rows.size()) - 1, started);
    player_tick();
    EXPECT_EQ(voice_table[0].kick, c.started) << "length " << c.length;
    EXPECT_EQ(voice_table[0].start, c.start) << "length " << c.length;
  }
  EXPECT_EQ(channel0().start, 3000u);  // the last case: 8192 limited to 3000
}

TEST_F(PlayerEffects, PanningCommandsAndTheirSetting) {
  const struct {
    uint16_t setting;
    Track rows;
    int panning;
  } cases[] = {
      {1, {{fx(0x8, 0x40)}}, 0x40},
      {0, {{fx(0x8, 0x40)}}, 100},
      {1, {{fx(0xE, 0x8F)}}, 240},
      {0, {{fx(0xE, 0x8F)}}, 100},
      {1, {{op(TRACK_PANNING_SLIDE, 0x30)}}, 115},  // 3 on each of 5 later ticks
      {0, {{op(TRACK_PANNING_SLIDE, 0x05)}}, 75},   // the slide obeys no setting
      {1, {{op(TRACK_PANNING_SLIDE, 0x0F)}, {op(TRACK_PANNING_SLIDE, 0)}}, 0},
      {1, {{fx(0x8, 0xFA), op(TRACK_PANNING_SLIDE, 0xF0)}}, 255},
  };
  for (const auto& c : cases) {
    player_panning_effects = c.setting;
    Track rows = c.rows;
    rows[0].insert(rows[0].begin(), {note(48), ins(0)});
    song = std::make_unique<Song>(1, 6);
    song->add_instrument({test::make_sample(0)});
    song->module.panning[0] = 100;
    song->add_pattern(4, {rows});
    start(song->finish());
    each_tick(static_cast<int>(6 * rows.size()), started);
    EXPECT_EQ(voice_table[0].panning, c.panning) << "case " << (&c - cases);
  }
}

// A channel with nothing it can play starts nothing and goes silent.
TEST_F(PlayerEffects, NoSampleToSelect) {
  const struct {
    const char* name;
    uint8_t instrument;
    uint8_t note;
  } cases[] = {
      {"instrument without samples", 1, 48},
      {"map entry past the samples", 2, 48},
      {"note above 95", 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Song s(1, 1);
    s.add_instrument({test::make_sample(0)});
    s.add_instrument({});
    s.add_instrument({test::make_sample(1)});
    s.instrument(2).note_samples[48] = 1;
    s.add_pattern(4, {{{note(48), ins(0)}, {note(c.note), ins(c.instrument)}, {note(50)}}});
    start(s.finish());
    EXPECT_EQ(each_tick(3, started), (Ticks{1, 0, 0}));
    EXPECT_EQ(channel0().sample, nullptr);
    EXPECT_EQ(voice_table[0].volume, 0);
  }
}

TEST_F(PlayerEffects, ChannelWithoutInstrumentStartsNothing) {
  play({{note(48), fx(0x9, 0x10), fx(0xE, 0x91)}, {note(96)}, {ins(7)}});
  EXPECT_EQ(each_tick(18, started), Ticks(18, 0));
  EXPECT_EQ(channel0().instrument, nullptr);
  EXPECT_EQ(voice_table[0].volume, 0);
}

TEST_F(PlayerEffects, UnknownOpcodesAreSkippedWithoutOperands) {
  // A UN04 song: opcodes from 28 up have no operand and no meaning.
  play({{note(48), ins(0), raw(TRACK_GLOBAL_VOLUME), raw(0xFF), fx(0xC, 16)}});
  player_tick();
  EXPECT_EQ(channel0().volume, 16);
}

// --- Opcodes of the extended UNI file ------------------------------------------------------

class ExtendedOpcodes : public PlayerEffects {
 protected:
  // As play(), with the song defining the opcodes as `define` says: every opcode this
  // player knows, or (with a count) opcode 28 alone with that many operands.
  void play_defined(const Track& track, uint8_t compat = COMPAT_NONE, int opcode28_operands = -1) {
    song = std::make_unique<Song>(1, 6);
    song->add_instrument({test::make_sample(0)});
    song->add_pattern(16, {track});
    track_define_known_opcodes(song->module);
    if (opcode28_operands >= 0) {
      song->module.extended_opcodes = 1;
      song->module.extended_operands[0] = static_cast<uint8_t>(opcode28_operands);
    }
    song->module.compat = compat;
    song->module.initial_global_volume = 16;
    start(song->finish());
  }
  static int voice_volume() { return voice_table[0].volume; }
};

TEST_F(ExtendedOpcodes, ActOnlyWhereTheSongGivesTheKnownOperandCount) {
  const Track track = {{note(48), ins(0), op(TRACK_GLOBAL_VOLUME, 32), fx(0xC, 40)}};
  play_defined(track);
  player_tick();
  EXPECT_EQ(voice_volume(), 39 * 32 / 64);  // 40 mixes to 39, at half the global volume
  // Defined with two operands by a newer file: stepped over with both, unknown here; the
  // set-volume command after them still acts.
  play_defined({{note(48), ins(0), op(TRACK_GLOBAL_VOLUME, 32), raw(0x55), fx(0xC, 40)}},
               COMPAT_NONE, 2);
  player_tick();
  EXPECT_EQ(voice_volume(), 39);
  EXPECT_EQ(player_global_volume, GLOBAL_VOLUME_MAX);
}

TEST_F(ExtendedOpcodes, GlobalVolumeStartsFromTheSongOnlyInACompatibilityMode) {
  play_defined({{note(48), ins(0)}});
  player_tick();
  EXPECT_EQ(voice_volume(), 63);
  play_defined({{note(48), ins(0)}}, COMPAT_SCREAMTRACKER3);
  player_tick();
  EXPECT_EQ(voice_volume(), 63 * 16 / 64);
}

TEST_F(ExtendedOpcodes, GlobalVolumeSlideRemembersItsOperand) {
  // Up 8 a later tick from 16, then down 4 with the memory kept across the operand 0.
  play_defined(
      {{note(48), ins(0), op(TRACK_GLOBAL_VOLUME, 16), op(TRACK_GLOBAL_VOLUME_SLIDE, 0x80)},
       {op(TRACK_GLOBAL_VOLUME_SLIDE, 0x04)},
       {op(TRACK_GLOBAL_VOLUME_SLIDE, 0)}});
  EXPECT_EQ(each_tick(18, [] { return int(player_global_volume); }),
            (Ticks{16, 24, 32, 40, 48, 56, 56, 52, 48, 44, 40, 36, 36, 32, 28, 24, 20, 16}));
}

TEST_F(ExtendedOpcodes, KeyOffAtATickWithoutAnEnvelopeSilences) {
  play_defined({{note(48), ins(0), op(TRACK_KEY_OFF, 2)}});
  EXPECT_EQ(each_tick(4, [] { return int(channel0().key_on) * 100 + channel0().volume; }),
            (Ticks{164, 164, 0, 0}));
}

TEST_F(ExtendedOpcodes, FineVibratoIsAQuarterOfTheVibrato) {
  // Sine, speed 32, depth 4: the vibrato's steps are 20 and 28 periods (VibratoWaveforms).
  play_defined({{note(48), ins(0), op(TRACK_FINE_VIBRATO, 0x84)}});
  EXPECT_EQ(each_tick(5, [] { return int(channel0().period); }),
            (Ticks{1712, 1712, 1717, 1719, 1717}));
}

TEST_F(ExtendedOpcodes, SetFinetuneRetunesTheNote) {
  // Rate mode: a step of 1/8 semitone up is 8424 Hz for the 8363 Hz sample; -8 is 7894.
  play_defined(
      {{note(48), ins(0), op(TRACK_SET_FINETUNE, 0x01)}, {note(48), op(TRACK_SET_FINETUNE, 0x08)}});
  player_tick();
  EXPECT_EQ(channel0().rate, 8424);
  EXPECT_EQ(voice_table[0].frequency, 14318184u / rate_period(48, 8424));
  each_tick(6, started);
  EXPECT_EQ(channel0().rate, 7894);
  // Finetune mode: 128 at none, 16 a step.
  song->module.flags = MODULE_FINETUNE_PITCH | MODULE_LINEAR_PITCH;
  start(&song->module);
  player_tick();
  EXPECT_EQ(channel0().rate, 144);
}

}  // namespace
}  // namespace tavrel
