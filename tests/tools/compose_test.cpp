// The default module that tavrel-compose writes: it loads, it has the band it should, it
// uses everything the player can do, its samples decode to clean sound, it runs forward to
// its last position and stops, and it lasts about a minute.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/sample_reader.h"
#include "driver/silent.h"
#include "driver/voice.h"
#include "loader/loader.h"
#include "loader/module.h"
#include "loader/track.h"
#include "loader/uni.h"
#include "machine/machine.h"
#include "platform/error.h"
#include "player/player.h"

namespace tavrel {
namespace {

// The build must have produced both this module and the composer before the tests run: the loading
// tests read this file as it stands, and the composer test compares fresh output with it byte for
// byte.
const std::string MODULE_PATH = std::string(TAVREL_BINARY_DIR) + "/bin/testmod.uni";
const std::string COMPOSER = std::string(TAVREL_BINARY_DIR) + "/bin/tavrel-compose";

machine::Config dos_machine() {
  machine::Config config;
  config.gus_fitted = false;  // the silent driver, or the test's own
  return config;              // and the test player's 640 KB of memory
}

// Callers construct a machine::Machine first and keep it alive until they have passed the result
// to free_module. The driver is registered before driver_init, and the loader before the file is
// opened. A failed load is recorded as a test failure but still returns null, so each caller
// asserts on the pointer before using it.
Module* load_default_module(DriverInfo* driver) {
  register_driver(driver);
  EXPECT_TRUE(driver_init());
  register_loader(uni_loader_info());
  Module* module = load_module_file(MODULE_PATH.c_str());
  EXPECT_NE(module, nullptr) << (error_message ? error_message : "");
  return module;
}

// One command of a row, where it stands in the song's order.
struct Event {
  // Index into the order of positions, not a pattern number: a pattern played at two positions
  // yields its commands twice.
  int position;
  int row;
  int channel;
  uint8_t opcode;
  // Zero when the opcode takes no operand, so a check on the operand must look at the opcode too.
  uint8_t operand;
};

// Every command of every played position, row by row, in the order of the positions.
std::vector<Event> song_events(const Module& m) {
  std::vector<Event> events;
  for (int pos = 0; pos < m.num_positions; ++pos) {
    uint8_t pattern = m.positions[pos];
    EXPECT_LT(pattern, m.num_patterns);
    // The expectation above records the failure but doesn't stop the function, so a bad pattern
    // number has to be skipped here before it indexes pattern_rows and pattern_tracks.
    if (pattern >= m.num_patterns) continue;
    for (int row = 0; row < m.pattern_rows[pattern]; ++row) {
      for (int ch = 0; ch < m.num_channels; ++ch) {
        // The table is flat, with num_channels entries for each pattern: with 8 channels, pattern
        // 2 on channel 3 is entry 2 * 8 + 3 = 19.
        uint16_t t = m.pattern_tracks[pattern * m.num_channels + ch];
        // A track number out of range counts as an empty channel here and is not a failure, unlike
        // a pattern number out of range.
        if (t >= m.num_tracks) continue;
        const TrackStream* entry = track_find_row(m.tracks[t], static_cast<uint16_t>(row));
        if (!entry) continue;
        // track_set_row and track_get_byte share a read position that is not passed between them,
        // so one row is read to its end before the next is set.
        track_set_row(entry);
        // A zero opcode ends the row. An operand is fetched in the same step as its opcode,
        // because a byte left unread would be taken for the next opcode.
        for (uint8_t op = track_get_byte(); op; op = track_get_byte()) {
          uint8_t operand = opcode_operand_count[op] ? track_get_byte() : 0;
          events.push_back({pos, row, ch, op, operand});
        }
      }
    }
  }
  return events;
}

// The effects occupy consecutive opcodes from TRACK_EFFECT_BASE, so effect(0xA) is the base plus
// 10. The cast brings the int sum back to the width of an opcode.
constexpr uint8_t effect(uint8_t e) {
  return static_cast<uint8_t>(TRACK_EFFECT_BASE + e);
}
// Effect E packs two values into its operand: the high four bits choose the command and the low
// four are its parameter. Operand 0x63 is therefore command 6 with parameter 3.
bool is_extended(const Event& e, uint8_t x) {
  return e.opcode == effect(0xE) && (e.operand >> 4) == x;
}

// Loads the module afresh for each test through the silent driver and flattens it into events, so
// the score can be checked without playing it. The list covers whole patterns, including rows that
// a jump or break skips during play.
class DefaultModule : public ::testing::Test {
 protected:
  void SetUp() override {
    module = load_default_module(&silent_driver_info);
    ASSERT_NE(module, nullptr);
    events = song_events(*module);
  }
  void TearDown() override { free_module(module); }

  // As a member it is constructed before SetUp initialises the driver, and it is destroyed only
  // after TearDown has freed the module.
  machine::Machine machine{dos_machine()};
  Module* module = nullptr;
  std::vector<Event> events;
};

TEST_F(DefaultModule, IsAnEightChannelSongWithItsNames) {
  EXPECT_EQ(module->num_channels, 8);
  ASSERT_NE(module->song_name, nullptr);
  ASSERT_NE(module->module_type, nullptr);
  EXPECT_STREQ(module->module_type, "Tavrel composer");
  EXPECT_GE(module->num_instruments, 8);
  EXPECT_EQ(module->flags, 0) << "the score is tuned for the rate mode";
}

// Pairs each feature with a predicate over a single event and searches the whole list for a match.
// Many predicates also test the operand, so a command whose value would have no effect, such as an
// arpeggio of 0, does not count as use.
TEST_F(DefaultModule, UsesEveryEffectOfThePlayer) {
  struct Use {
    const char* what;
    std::function<bool(const Event&)> is;
  };
  const Use uses[] = {
      {"key off (note 96)",
       [](const Event& e) { return e.opcode == TRACK_NOTE && e.operand == 96; }},
      {"arpeggio", [](const Event& e) { return e.opcode == effect(0x0) && e.operand != 0; }},
      {"portamento up", [](const Event& e) { return e.opcode == effect(0x1); }},
      {"portamento down", [](const Event& e) { return e.opcode == effect(0x2); }},
      {"tone portamento", [](const Event& e) { return e.opcode == effect(0x3); }},
      {"vibrato", [](const Event& e) { return e.opcode == effect(0x4); }},
      {"tremolo", [](const Event& e) { return e.opcode == effect(0x7); }},
      {"volume slide (effect A)", [](const Event& e) { return e.opcode == effect(0xA); }},
      {"position jump", [](const Event& e) { return e.opcode == effect(0xB); }},
      {"pattern break", [](const Event& e) { return e.opcode == effect(0xD); }},
      {"pattern loop start",
       [](const Event& e) { return e.opcode == effect(0xE) && e.operand == 0x60; }},
      {"pattern loop end", [](const Event& e) { return is_extended(e, 0x6) && (e.operand & 15); }},
      {"note cut", [](const Event& e) { return is_extended(e, 0xC); }},
      {"note delay", [](const Event& e) { return is_extended(e, 0xD) && (e.operand & 15); }},
      {"pattern delay", [](const Event& e) { return is_extended(e, 0xE) && (e.operand & 15); }},
      {"set speed", [](const Event& e) { return e.opcode == TRACK_SPEED && e.operand != 0; }},
      {"set tempo", [](const Event& e) { return e.opcode == TRACK_TEMPO && e.operand >= 32; }},
      {"tempo through effect F",
       [](const Event& e) { return e.opcode == effect(0xF) && e.operand >= 32; }},
      {"fine volume slide (opcode 20)",
       [](const Event& e) { return e.opcode == TRACK_VOLUME_SLIDE_FINE; }},
      {"volume slide with memory (opcode 26)",
       [](const Event& e) { return e.opcode == TRACK_VOLUME_SLIDE_MEMORY; }},
      {"retrigger with a volume change (opcode 24)",
       [](const Event& e) {
         // The high four bits select the volume change, and the values 0 and 8 are excluded as no
         // change: operand 0x13 counts here, while 0x03 and 0x83 do not.
         return e.opcode == TRACK_RETRIGGER_VOLUME && (e.operand >> 4) != 0 &&
                (e.operand >> 4) != 8;
       }},
  };
  for (const Use& use : uses) {
    bool found = false;
    for (const Event& e : events) found = found || use.is(e);
    EXPECT_TRUE(found) << "never used: " << use.what;
  }
}

TEST_F(DefaultModule, RunsForwardAndEndsAtItsLastPosition) {
  int last = module->num_positions - 1;
  ASSERT_GE(last, 0);
  bool loop_opened = false;
  for (const Event& e : events) {
    if (e.opcode == effect(0xB)) {
      // Strictly greater, because a jump to its own position would replay that position for ever.
      EXPECT_GT(e.operand, e.position) << "a jump back at position " << e.position;
      EXPECT_LT(e.operand, module->num_positions)
          << "a jump past the end at position " << e.position;
    }
    if (e.opcode == effect(0xD)) {
      // This has to be fatal: the next line reads the entry after this position, and the last
      // position has none.
      ASSERT_LT(e.position, last) << "the last pattern must simply end";
      uint8_t next = module->positions[e.position + 1];
      // The break's target row is written as two decimal digits, one in each half of the operand:
      // 0x15 means row 15, not row 21.
      int row = (e.operand >> 4) * 10 + (e.operand & 15);
      EXPECT_LT(row, module->pattern_rows[next]) << "a break past the next pattern's end";
    }
    if (e.position == last) {
      EXPECT_NE(e.opcode, effect(0xB)) << "the last position jumps at row " << e.row;
      EXPECT_NE(e.opcode, effect(0xD)) << "the last position breaks at row " << e.row;
    }
    // Every loop end has a loop start before it in the same pattern, so it repeats only
    // what it should, a finite number of times.
    if (is_extended(e, 0x6)) {
      if ((e.operand & 15) == 0)
        loop_opened = true;
      else
        EXPECT_TRUE(loop_opened) << "a loop end without its start at position " << e.position;
    }
  }
}

// Looks for at least one sample of each storage format and loop type among all instruments,
// whether or not a note plays it.
TEST_F(DefaultModule, PlaysEveryKindOfSample) {
  struct Kind {
    const char* what;
    std::function<bool(const Sample&)> is;
  };
  // Each predicate masks only the bits it cares about, so one sample can satisfy several kinds. A
  // signed 16-bit sample with a forward loop counts as "16-bit", "16-bit signed" and "forward
  // loop" at once.
  const Kind kinds[] = {
      {"8-bit", [](const Sample& s) { return !(s.flags & SAMPLE_16BIT); }},
      {"16-bit", [](const Sample& s) { return s.flags & SAMPLE_16BIT; }},
      {"8-bit signed",
       [](const Sample& s) { return (s.flags & (SAMPLE_16BIT | SAMPLE_SIGNED)) == SAMPLE_SIGNED; }},
      {"8-bit unsigned",
       [](const Sample& s) { return !(s.flags & (SAMPLE_16BIT | SAMPLE_SIGNED)); }},
      {"16-bit signed",
       [](const Sample& s) {
         return (s.flags & (SAMPLE_16BIT | SAMPLE_SIGNED)) == (SAMPLE_16BIT | SAMPLE_SIGNED);
       }},
      {"16-bit unsigned",
       [](const Sample& s) { return (s.flags & (SAMPLE_16BIT | SAMPLE_SIGNED)) == SAMPLE_16BIT; }},
      {"delta-coded 8-bit",
       [](const Sample& s) { return (s.flags & (SAMPLE_DELTA | SAMPLE_16BIT)) == SAMPLE_DELTA; }},
      {"delta-coded 16-bit",
       [](const Sample& s) {
         return (s.flags & (SAMPLE_DELTA | SAMPLE_16BIT)) == (SAMPLE_DELTA | SAMPLE_16BIT);
       }},
      {"forward loop",
       [](const Sample& s) { return (s.flags & (SAMPLE_LOOP | SAMPLE_PINGPONG)) == SAMPLE_LOOP; }},
      {"ping-pong loop",
       [](const Sample& s) {
         return (s.flags & (SAMPLE_LOOP | SAMPLE_PINGPONG)) == (SAMPLE_LOOP | SAMPLE_PINGPONG);
       }},
      {"one-shot", [](const Sample& s) { return !(s.flags & SAMPLE_LOOP); }},
      {"own panning", [](const Sample& s) { return s.flags & SAMPLE_OWN_PANNING; }},
  };
  for (const Kind& kind : kinds) {
    bool found = false;
    for (int i = 0; i < module->num_instruments; ++i)
      for (int s = 0; s < module->instruments[i].num_samples; ++s)
        found = found || kind.is(module->instruments[i].samples[s]);
    EXPECT_TRUE(found) << "no " << kind.what << " sample";
  }
}

// Works in two passes: the first requires each of the four envelope kinds to occur somewhere, the
// second checks that every envelope switched on is well formed, whichever instrument holds it.
TEST_F(DefaultModule, EnvelopesSustainLoopAndAreHeard) {
  struct Kind {
    const char* what;
    bool panning;
    uint8_t flag;
  };
  const Kind kinds[] = {{"volume envelope with sustain", false, ENVELOPE_SUSTAIN},
                        {"volume envelope with loop", false, ENVELOPE_LOOP},
                        {"panning envelope with sustain", true, ENVELOPE_SUSTAIN},
                        {"panning envelope with loop", true, ENVELOPE_LOOP}};
  for (const Kind& kind : kinds) {
    bool found = false;
    for (int i = 0; i < module->num_instruments; ++i) {
      const Instrument& ins = module->instruments[i];
      const Envelope& e = kind.panning ? ins.panning_envelope : ins.volume_envelope;
      // The envelope must also be switched on, so a sustain or loop flag left on a disabled
      // envelope does not count.
      found = found || ((e.flags & ENVELOPE_ON) && (e.flags & kind.flag));
    }
    EXPECT_TRUE(found) << "no " << kind.what;
  }
  for (int i = 0; i < module->num_instruments; ++i) {
    const Instrument& ins = module->instruments[i];
    for (const Envelope* e : {&ins.volume_envelope, &ins.panning_envelope}) {
      if (!(e->flags & ENVELOPE_ON)) continue;
      SCOPED_TRACE(ins.name ? ins.name : "instrument");
      ASSERT_GE(e->num_points, 2);
      // Fatal, so that the loop over the points below stays inside the fixed array.
      ASSERT_LE(e->num_points, ENVELOPE_POINTS);
      for (int p = 1; p < e->num_points; ++p)
        EXPECT_GT(e->points[p].position, e->points[p - 1].position);
      if (e->flags & ENVELOPE_SUSTAIN) {
        EXPECT_LT(e->sustain_point, e->num_points);
      }
      if (e->flags & ENVELOPE_LOOP) {
        // Together with the next check this puts both loop points within the envelope, and the
        // strict comparison rules out a loop of zero length.
        EXPECT_LT(e->loop_start, e->loop_end);
        EXPECT_LT(e->loop_end, e->num_points);
      }
    }
    // The player pans with the envelope only for samples that bring their own panning.
    if (ins.panning_envelope.flags & ENVELOPE_ON) {
      for (int s = 0; s < ins.num_samples; ++s)
        EXPECT_TRUE(ins.samples[s].flags & SAMPLE_OWN_PANNING)
            << ins.name << ": panning envelope unheard";
    }
  }
}

// Follows the instrument each channel has in the order of play: every note finds a sample
// with data, every key off releases into a fadeout.
TEST_F(DefaultModule, EveryNoteFindsASampleAndEveryKeyOffFades) {
  // -1 marks a channel that has had no instrument or note yet. Both lists carry over from one
  // position to the next, as a channel may release a note begun in an earlier pattern.
  std::vector<int> instrument(module->num_channels, -1);
  std::vector<int> note(module->num_channels, -1);
  int key_offs = 0;
  for (const Event& e : events) {
    SCOPED_TRACE("position " + std::to_string(e.position) + " row " + std::to_string(e.row) +
                 " channel " + std::to_string(e.channel));
    // Notes run from 0 to 95, and 96 is the key off. It leaves the remembered note alone, since it
    // has no sample to look up.
    if (e.opcode == TRACK_NOTE && e.operand == 96) {
      ASSERT_GE(instrument[e.channel], 0) << "a key off before any instrument";
      const Instrument& ins = module->instruments[instrument[e.channel]];
      EXPECT_TRUE(ins.volume_envelope.flags & ENVELOPE_ON)
          << "key off without an envelope only silences";
      EXPECT_GT(ins.fadeout, 0);
      ++key_offs;
    } else if (e.opcode == TRACK_NOTE) {
      EXPECT_LT(e.operand, 96);
      note[e.channel] = e.operand;
    } else if (e.opcode == TRACK_INSTRUMENT) {
      ASSERT_LT(e.operand, module->num_instruments);
      // The note picks the sample within the instrument, so within a row the note command has to
      // come before the instrument command. The check is fatal because -1 would index
      // note_samples.
      ASSERT_GE(note[e.channel], 0) << "an instrument before a note";
      instrument[e.channel] = e.operand;
      const Instrument& ins = module->instruments[e.operand];
      uint8_t s = ins.note_samples[note[e.channel]];
      ASSERT_LT(s, ins.num_samples);
      EXPECT_GT(ins.samples[s].length, 0u);
    }
  }
  // Without this the key off checks above would pass on a song that has none.
  EXPECT_GT(key_offs, 0);
}

// --- The samples' data, read as a driver reads it -----------------------------------------

struct Captured {
  // All three are counted in frames, not bytes, so they index the decoded frames directly even
  // when the file stores 16-bit data.
  uint32_t length, loop_start, loop_end;
  uint16_t flags;
  std::vector<int16_t> frames;  // as 16-bit signed
};
// Global because the driver table holds plain functions with no context argument. A sample's index
// here is also the handle returned to the loader.
std::vector<Captured> captured;

// Stands in for a sound card's upload: the sample reader converts from the file's format to signed
// 16-bit, and the result is kept for inspection. It reads at most 512 frames at a time, two bytes
// each, so 1300 frames arrive as 1024, 1024 and 552 bytes.
int16_t capture_sample_load(int16_t file, uint32_t length, uint32_t loop_start, uint32_t loop_end,
                            uint16_t flags) {
  Captured c{length, loop_start, loop_end, flags, std::vector<int16_t>(length)};
  sample_reader_setup(file, flags, SAMPLE_16BIT | SAMPLE_SIGNED);
  for (uint32_t done = 0; done < length;) {
    uint32_t piece = std::min<uint32_t>(length - done, 512);
    sample_reader_read(c.frames.data() + done, piece * 2);
    done += piece;
  }
  // Checked before the push, so captured.size() is still the index of the sample being read.
  EXPECT_EQ(sample_reader_short, 0) << "the file ends inside sample " << captured.size();
  captured.push_back(std::move(c));
  return static_cast<int16_t>(captured.size() - 1);
}
// Does nothing, so the captured frames stay available whatever happens to the module.
void capture_unload(int16_t) {}
uint16_t capture_yes() {
  return 1;
}
void capture_nothing() {}
// Initialised by position, so the entries must keep the order of the fields in DriverInfo. Only
// the sample load does real work.
DriverInfo capture_driver = {nullptr,         "Capture",           "reads every sample",
                             capture_yes,     capture_sample_load, capture_unload,
                             capture_yes,     capture_nothing,     capture_nothing,
                             capture_nothing, capture_nothing};

// Decoded, every sample is centred, loud enough, never more than full scale, and loops
// without a click: a forward loop's end continues into its start, a ping-pong loop's wave
// is mirror-symmetric about both of its ends.
TEST(DefaultModuleSamples, DecodeToCleanSound) {
  machine::Machine machine{dos_machine()};
  // The load itself fills captured, by calling capture_sample_load for the samples in the file.
  Module* module = load_default_module(&capture_driver);
  ASSERT_NE(module, nullptr);
  ASSERT_FALSE(captured.empty());
  const double full = 32768;
  for (size_t i = 0; i < captured.size(); ++i) {
    const Captured& c = captured[i];
    SCOPED_TRACE("sample " + std::to_string(i));
    ASSERT_GT(c.length, 0u);
    double sum = 0;
    int peak = 0;
    for (int16_t x : c.frames) {
      sum += x;
      // Widened to int because the magnitude of -32768 does not fit in 16 bits.
      peak = std::max(peak, std::abs(static_cast<int>(x)));
    }
    // The mean may stray by about 983 of 32768. Reading unsigned data as signed moves the centre
    // by half the range, far beyond that.
    EXPECT_LT(std::fabs(sum / c.length), 0.03 * full) << "off centre: wrong sign or delta coding";
    EXPECT_GT(peak, 0.5 * full);
    if (!(c.flags & SAMPLE_LOOP)) {
      // A one-shot fades out instead of stopping on a step.
      EXPECT_LT(std::abs(c.frames.back()), 0.02 * full);
      continue;
    }
    ASSERT_LT(c.loop_start, c.loop_end);
    ASSERT_LE(c.loop_end, c.length);
    // Neighbouring values at a loop point may differ by about 655 of 32768.
    const double seam = 0.02 * full;
    if (c.flags & SAMPLE_PINGPONG) {
      for (uint32_t d = 1; d <= 4; ++d) {
        // Keeps the unsigned subtraction below from wrapping. Since loop_end is greater than
        // loop_start, it covers loop_end - d as well.
        ASSERT_GE(c.loop_start, d);
        ASSERT_LT(c.loop_end + d, c.length);
        EXPECT_NEAR(c.frames[c.loop_start + d], c.frames[c.loop_start - d], seam);
        EXPECT_NEAR(c.frames[c.loop_end + d], c.frames[c.loop_end - d], seam);
      }
    } else {
      // Stricter than the bound checked above, which lets loop_end equal the length: frame
      // loop_end is read on the next line, so it must exist.
      ASSERT_LT(c.loop_end, c.length) << "no frame past the loop end to interpolate with";
      EXPECT_NEAR(c.frames[c.loop_end], c.frames[c.loop_start], seam);
    }
  }
  free_module(module);
}

// --- The song played ---------------------------------------------------------------------------

// The score's timeline: rows at each speed and tempo, in the order they sound.
struct Passage {
  const char* what;
  // Rows as they sound, so repeated rows count each time and skipped rows not at all.
  int rows;
  int speed;
  int tempo;
};
// The breakdown is 32 rows twice plus rows 32 to 47, so 64 + 16 = 80. In all there are 488 rows of
// 6 ticks and 19 of 8, which makes 3080 ticks. A change to the score's length, speeds or tempos
// must be matched here.
const Passage TIMELINE[] = {
    {"intro", 64, 6, 120},
    {"verse A", 64, 6, 120},
    {"verse B", 64, 6, 120},
    {"chorus A", 64, 6, 120},
    {"chorus B, cut short by the position jump on row 55", 56, 6, 120},
    {"breakdown: rows 0-31 twice by the loop, then the fill up to the break on row 47", 80, 6, 120},
    {"chorus A again", 64, 6, 120},
    {"ending, bar 1", 16, 6, 120},
    {"ritardando, beat 1", 4, 6, 110},
    {"ritardando, beat 2", 4, 6, 100},
    {"ritardando, beat 3", 4, 6, 90},
    {"ritardando, beat 4", 4, 6, 80},
    {"the last chord at speed 8, its last row held four times", 15 + 4, 8, 80},
};

TEST_F(DefaultModule, PlaysForAboutAMinuteAndStopsInSilence) {
  uint32_t expected_ticks = 0;
  double expected_seconds = 0;
  for (const Passage& p : TIMELINE) {
    expected_ticks += static_cast<uint32_t>(p.rows * p.speed);
    // A tick lasts 2.5 / tempo seconds: at tempo 120 that is 48 ticks a second, so a row of 6
    // ticks takes 0.125 s. The whole table comes to about 66.3 s.
    expected_seconds += p.rows * p.speed * 2.5 / p.tempo;
  }

  player_start(module);
  player_loop = 0;
  voice_count = channel_count;
  for (uint8_t v = 0; v < voice_count; ++v) voice_reset(v);
  // Two ticks of start-up, then the song; the tick after its last row finds the end.
  uint32_t calls = 0;
  double seconds = 0;
  std::set<int> tempos;
  // The limit ends the loop if the song never does; the expected count is 2 + 3080 + 1 = 3083
  // calls.
  while (!player_song_ended() && calls < 100000) {
    player_tick();
    ++calls;
    // Leaves out the start-up ticks and the final call that only discovers the end, so exactly the
    // ticks in the timeline are timed.
    if (calls > 2 && !player_song_ended()) {
      // The tick handler re-arms the timer from the tempo the tick left behind.
      seconds += 2.5 / player_tempo;
      tempos.insert(player_tempo);
    }
  }
  ASSERT_TRUE(player_song_ended());
  EXPECT_EQ(calls, 2 + expected_ticks + 1);
  EXPECT_NEAR(seconds, expected_seconds, 1e-6);
  EXPECT_GE(seconds, 50.0);
  EXPECT_LE(seconds, 75.0);
  // A set shows that no other tempo occurs, but not the order; the tick count and the total time
  // cover the durations.
  EXPECT_EQ(tempos, (std::set<int>{120, 110, 100, 90, 80}));

  // The player leaves the voices as they were when the song stopped, so whatever loops must
  // have died away by then.
  for (uint8_t v = 0; v < voice_count; ++v) {
    const ChannelControl& c = channel_table[v];
    // A channel that never received a sample has a null pointer here. One-shots are left out
    // because they run out by themselves, whereas a loop sounds for as long as its volume is above
    // zero.
    if (c.sample && (c.sample->flags & SAMPLE_LOOP)) {
      EXPECT_EQ(voice_table[v].volume, 0) << "channel " << int(v) << " still sounds";
    }
  }
}

// --- The composer itself -------------------------------------------------------------------------

std::vector<char> file_bytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector and no error, which is why the caller
  // checks that the built module is not empty before comparing.
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the command's exit code, or -1 if the shell did not exit normally, so only 0 means
// success.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Composer, WritesTheSameModuleEveryTime) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
  char dir[] = "/tmp/tavrel-compose-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string first = std::string(dir) + "/a.uni", second = std::string(dir) + "/b.uni";
  ASSERT_EQ(run(COMPOSER + " " + first), 0);
  ASSERT_EQ(run(COMPOSER + " " + second), 0);
  std::vector<char> built = file_bytes(MODULE_PATH);
  ASSERT_FALSE(built.empty());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files byte by byte.
  EXPECT_TRUE(file_bytes(first) == built);
  EXPECT_TRUE(file_bytes(second) == built);
  // Without a path it writes testmod.uni where it runs.
  ASSERT_EQ(run("cd " + std::string(dir) + " && " + COMPOSER), 0);
  EXPECT_TRUE(file_bytes(std::string(dir) + "/testmod.uni") == built);
  // rmdir removes only an empty directory, so the three files have to go first.
  for (const char* name : {"/a.uni", "/b.uni", "/testmod.uni"})
    std::remove((std::string(dir) + name).c_str());
  rmdir(dir);
}

// The target's directory does not exist, so opening the file must fail. Only a non-zero exit code
// is required, and the error text is discarded.
TEST(Composer, ReportsAFileItCannotWrite) {
  EXPECT_NE(run(COMPOSER + " /nonexistent-directory/testmod.uni 2>/dev/null"), 0);
}

}  // namespace
}  // namespace tavrel
