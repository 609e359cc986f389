// Envelopes, fadeout, the volume and panning mix, and what the output pass writes into the
// voice table.
#include <gtest/gtest.h>

#include <vector>

#include "tests/player/song.h"

namespace tavrel {
namespace {

using test::ins;
using test::note;
using test::Song;
using test::start;
using Values = std::vector<int>;

Envelope make_envelope(uint8_t flags, const std::vector<EnvelopePoint>& points) {
  Envelope e{};
  e.flags = flags;
  e.num_points = static_cast<uint8_t>(points.size());
  for (size_t i = 0; i < points.size(); ++i) e.points[i] = points[i];
  return e;
}

// (0, 256), (10, 128), (20, 0)
Envelope falling_envelope(uint8_t flags) {
  return make_envelope(static_cast<uint8_t>(ENVELOPE_ON | flags), {{0, 256}, {10, 128}, {20, 0}});
}

Values steps(EnvelopeState& state, int count, uint8_t key_on) {
  Values values;
  for (int i = 0; i < count; ++i) values.push_back(envelope_step(state, 256, key_on));
  return values;
}

const Values FIRST_SEGMENT = {256, 244, 231, 218, 205, 192, 180, 167, 154, 141};
const Values SECOND_SEGMENT = {128, 116, 103, 90, 77, 64, 52, 39, 26, 13};

Values concat(std::initializer_list<Values> parts) {
  Values all;
  for (const Values& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(PlayerEnvelope, SustainHoldsWhileTheKeyIsDown) {
  Envelope e = falling_envelope(ENVELOPE_SUSTAIN);
  e.sustain_point = 1;
  EnvelopeState state{};
  envelope_start(state, e);
  EXPECT_EQ(steps(state, 15, 1), concat({FIRST_SEGMENT, Values(5, 128)}));
  EXPECT_EQ(steps(state, 13, 0), concat({SECOND_SEGMENT, Values(3, 0)}));
}

TEST(PlayerEnvelope, LoopNeverReturnsItsEndPoint) {
  Envelope e = falling_envelope(ENVELOPE_LOOP);
  e.loop_start = 1;
  e.loop_end = 2;
  EnvelopeState state{};
  envelope_start(state, e);
  EXPECT_EQ(steps(state, 40, 1),
            concat({FIRST_SEGMENT, SECOND_SEGMENT, SECOND_SEGMENT, SECOND_SEGMENT}));
}

TEST(PlayerEnvelope, EndsOnItsLastPoint) {
  Envelope e = falling_envelope(0);
  EnvelopeState state{};
  envelope_start(state, e);
  EXPECT_EQ(steps(state, 23, 1), concat({FIRST_SEGMENT, SECOND_SEGMENT, Values(3, 0)}));
}

TEST(PlayerEnvelope, SetPositionLandsBetweenItsPoints) {
  Envelope e = falling_envelope(ENVELOPE_SUSTAIN);
  e.sustain_point = 1;
  const struct {
    uint16_t position;
    Values next;
  } cases[] = {
      {5, {192, 180, 167}},   // inside the first segment
      {10, {128, 128, 128}},  // on the sustain point: held
      {15, {64, 52, 39}},     // past the sustain point, which is not reached again
      {40, {0, 0, 0}},        // past the last point: rests on it
  };
  for (const auto& c : cases) {
    EnvelopeState state{};
    envelope_start(state, e);
    envelope_set_position(state, c.position);
    EXPECT_EQ(steps(state, 3, 1), c.next) << c.position;
  }
}

TEST(PlayerEnvelope, SwitchedOffGivesItsOffValue) {
  Envelope e = make_envelope(0, {{0, 10}, {5, 20}});
  EnvelopeState state{};
  envelope_start(state, e);
  EXPECT_EQ(envelope_step(state, 128, 1), 128);
  EXPECT_EQ(envelope_step(state, 256, 0), 256);
  EXPECT_EQ(state.position, 0);
}

// Counts and loop points from a file that reach past the twelve points: the step keeps its
// indexes inside the record whatever the key does.
TEST(PlayerEnvelope, BrokenHeadersStayInsideThePoints) {
  const struct {
    uint8_t flags;
    uint8_t num_points;
    uint8_t loop_start;
    uint8_t loop_end;
    uint8_t sustain;
  } cases[] = {
      {ENVELOPE_ON, 200, 0, 0, 0},
      {ENVELOPE_ON | ENVELOPE_LOOP, 12, 40, 50, 0},
      {ENVELOPE_ON | ENVELOPE_LOOP, 12, 11, 11, 0},
      {ENVELOPE_ON | ENVELOPE_LOOP, 3, 7, 3, 0},
      {ENVELOPE_ON | ENVELOPE_LOOP | ENVELOPE_SUSTAIN, 255, 255, 255, 255},
      {ENVELOPE_ON, 0, 0, 0, 0},
      {ENVELOPE_ON, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    Envelope e{};
    e.flags = c.flags;
    e.num_points = c.num_points;
    e.loop_start = c.loop_start;
    e.loop_end = c.loop_end;
    e.sustain_point = c.sustain;
    // Points that pass every tick, so the step walks as far as the header lets it.
    for (int i = 0; i < ENVELOPE_POINTS; ++i) {
      e.points[i] = {static_cast<int16_t>(i), static_cast<int16_t>(i * 10)};
    }
    EnvelopeState state{};
    envelope_start(state, e);
    for (int i = 0; i < 500; ++i) {
      int16_t v = envelope_step(state, 256, static_cast<uint8_t>(i < 250));
      ASSERT_LT(state.point_a, ENVELOPE_POINTS) << "step " << i;
      ASSERT_LT(state.point_b, ENVELOPE_POINTS) << "step " << i;
      ASSERT_GE(v, 0);
      ASSERT_LE(v, 110);
    }
  }
}

TEST(PlayerMix, VolumeProductIsScaledBack) {
  const struct {
    int32_t fade;
    int16_t envelope;
    int16_t volume;
    uint16_t result;
  } cases[] = {
      {32767, 256, 64, 63},  // the maxima give 63, not 64
      {32767, 256, 32, 31},
      {32767, 128, 64, 31},
      {16384, 256, 64, 32},
      {0, 256, 64, 0},
      {32767, 0, 64, 0},
      // An envelope value from a file far past 256: the signed 32-bit product wraps and is
      // shifted as unsigned.
      {32767, 32767, 64, 511},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mix_volume(c.fade, c.envelope, c.volume), c.result)
        << c.fade << " x " << c.envelope << " x " << c.volume;
  }
}

TEST(PlayerMix, PanningEnvelopeSwingsUpToTheNearerEdge) {
  const struct {
    int16_t envelope;
    uint16_t panning;
    int16_t result;
  } cases[] = {
      {0, 64, 0},  {0, 128, 0},     {255, 128, 255}, {128, 77, 77},
      {255, 0, 0}, {200, 250, 253}, {0, 250, 244},   {64, 192, 160},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mix_panning(c.envelope, c.panning), c.result)
        << "envelope " << c.envelope << " panning " << c.panning;
  }
}

class PlayerOutput : public test::PlayerTest {
 protected:
  // One channel at speed 1; instrument 0 plays its only sample.
  Song& song_with(const Sample& sample) {
    song.add_instrument({sample});
    return song;
  }
  Song song{1, 1};
  Module plain{};  // rate pitch, for driving channel_output by hand
};

TEST_F(PlayerOutput, MasterVolumeScalesTheVoice) {
  const struct {
    uint8_t master;
    uint8_t volume;
  } cases[] = {{100, 63}, {50, 31}, {0, 0}, {200, 126}};
  for (const auto& c : cases) {
    player_volume = c.master;
    Song s(1, 1);
    s.add_instrument({test::make_sample(0)});
    s.add_pattern(4, {{{note(48), ins(0)}}});
    start(s.finish());
    for (int t = 0; t < 3; ++t) {
      player_tick();
      EXPECT_EQ(voice_table[0].volume, c.volume) << "master " << int(c.master) << " tick " << t;
    }
  }
  player_volume = 100;
}

// With a volume envelope the note sounds on after key off, and the fade reaches 0 in the
// 32nd output pass counting the key-off tick.
TEST_F(PlayerOutput, FadeoutAfterKeyOff) {
  song_with(test::make_sample(0));
  song.instrument(0).volume_envelope = make_envelope(ENVELOPE_ON, {{0, 256}, {1, 256}});
  song.instrument(0).fadeout = 1024;
  song.add_pattern(40, {{{note(48), ins(0)}, {note(96)}}});
  start(song.finish());
  player_tick();
  EXPECT_EQ(channel_table[0].fade_volume, 32767);
  Values fades;
  Values volumes;
  for (int pass = 1; pass <= 34; ++pass) {
    player_tick();
    fades.push_back(channel_table[0].fade_volume);
    volumes.push_back(voice_table[0].volume);
  }
  for (int pass = 1; pass <= 34; ++pass) {
    int expected = 32767 - 1024 * pass;
    EXPECT_EQ(fades[pass - 1], expected < 0 ? 0 : expected) << "pass " << pass;
  }
  EXPECT_EQ(volumes[0], 63);  // the key-off tick still sounds at full fade
  EXPECT_EQ(volumes[31], 1);  // fade 1023
  EXPECT_EQ(volumes[32], 0);
}

TEST_F(PlayerOutput, FadeoutLargerThanTheFadeEndsAtZero) {
  song_with(test::make_sample(0));
  song.instrument(0).volume_envelope = make_envelope(ENVELOPE_ON, {{0, 256}, {1, 256}});
  song.instrument(0).fadeout = 40000;
  song.add_pattern(4, {{{note(48), ins(0)}, {note(96)}}});
  start(song.finish());
  player_tick();
  player_tick();
  EXPECT_EQ(channel_table[0].fade_volume, 0);
  player_tick();
  EXPECT_EQ(channel_table[0].fade_volume, 0);
  EXPECT_EQ(voice_table[0].volume, 0);
}

TEST_F(PlayerOutput, KeyOffWithoutVolumeEnvelopeSilencesAtOnce) {
  song_with(test::make_sample(0));
  song.instrument(0).fadeout = 1024;
  song.add_pattern(4, {{{note(48), ins(0)}, {note(96)}}});
  start(song.finish());
  player_tick();
  EXPECT_EQ(voice_table[0].volume, 63);
  player_tick();
  EXPECT_EQ(voice_table[0].volume, 0);
  EXPECT_EQ(channel_table[0].key_on, 0);
}

// The volume envelope reaches the voice; an instrument command alone does not restart it,
// a note does.
TEST_F(PlayerOutput, EnvelopesRestartOnlyWithTheSample) {
  song_with(test::make_sample(0));
  Envelope e = falling_envelope(ENVELOPE_SUSTAIN);
  e.sustain_point = 1;
  song.instrument(0).volume_envelope = e;
  song.add_pattern(16, {{{note(48), ins(0)}, {}, {}, {ins(0)}, {}, {note(48)}}});
  start(song.finish());
  Values volumes;
  for (int t = 0; t < 7; ++t) {
    player_tick();
    volumes.push_back(voice_table[0].volume);
  }
  // 32767 × envelope × 64 >> 23 for the values 256, 244, 231, 218, 205, then the restart.
  EXPECT_EQ(volumes, (Values{63, 60, 57, 54, 51, 63, 60}));
}

TEST_F(PlayerOutput, OwnPanningFollowsThePanningEnvelope) {
  for (uint16_t flags : {SAMPLE_OWN_PANNING, uint16_t{0}}) {
    Sample s = test::make_sample(0);
    s.flags = flags;
    s.panning = 64;
    Song song2(1, 1);
    song2.add_instrument({s});
    song2.instrument(0).panning_envelope = make_envelope(ENVELOPE_ON, {{0, 0}, {10, 0}});
    song2.module.panning[0] = 64;
    song2.add_pattern(4, {{{note(48), ins(0)}}});
    start(song2.finish());
    player_tick();
    EXPECT_EQ(voice_table[0].panning, flags ? 0 : 64) << "flags " << flags;
  }
}

TEST_F(PlayerOutput, PeriodIsClampedBeforeItBecomesAFrequency) {
  const struct {
    uint16_t period;
    uint16_t clamped;
    uint32_t frequency;
  } cases[] = {{30, 40, 357954}, {40, 40, 357954}, {9000, 8000, 1789}, {1712, 1712, 8363}};
  player_module = &plain;
  for (const auto& c : cases) {
    channel_table[3].period = c.period;
    channel_output(3);
    EXPECT_EQ(channel_table[3].period, c.clamped);
    EXPECT_EQ(voice_table[3].frequency, c.frequency);
  }
}

// A kick with no sample selected: nothing starts and no envelope runs; without an
// instrument nothing fades either.
TEST_F(PlayerOutput, KickWithoutSampleStartsNothing) {
  player_module = &plain;
  Instrument instrument{};
  instrument.volume_envelope = falling_envelope(0);
  instrument.fadeout = 100;
  const struct {
    const Instrument* instrument;
    int16_t fade;
  } cases[] = {{nullptr, 5000}, {&instrument, 4900}};
  for (const auto& k : cases) {
    ChannelControl& c = channel_table[2];
    c.instrument = k.instrument;
    c.sample = nullptr;
    c.fade_volume = 5000;
    c.kick = 1;
    c.key_on = 0;
    voice_table[2] = VoiceState{};
    channel_output(2);
    EXPECT_EQ(c.kick, 0);
    EXPECT_EQ(c.key_on, 0);
    EXPECT_EQ(voice_table[2].kick, 0);
    EXPECT_EQ(c.volume_env.flags, 0);
    EXPECT_EQ(c.fade_volume, k.fade);
  }
}

}  // namespace
}  // namespace tavrel
