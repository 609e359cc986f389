// The host library: setting up, loading, measuring songs (their end, and the loops that
// never end), rendering through the emulated timer and card, settings and positions while
// a song plays, and the errors a host sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/tavrel_host.h"
#include "loader/track.h"
#include "tests/support/corpus.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/song_file.h"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using host::Engine;
using host::EngineSetup;
using host::PlaySettings;
using host::SongLength;

// Timer ticks of player ticks at tempo 125 and 250: 2.5 / bpm seconds each, at the
// timer's 1193181 Hz (the timer carries the fraction from tick to tick).
double timer_ticks(uint64_t at_125, uint64_t at_250 = 0) {
  return (static_cast<double>(at_125) + static_cast<double>(at_250) / 2) * 1193181.0 / 50;
}

uint64_t frames_of(double pit_ticks) {
  return static_cast<uint64_t>(pit_ticks * 44100 / 1193181);
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("tavrel-host-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override {
    engine_.reset();
    fs::remove_all(folder_);
  }

  std::string song(const SongPlan& plan, const std::string& name = "song.uni") {
    std::string path = (folder_ / name).string();
    EXPECT_TRUE(write_song(plan, path));
    return path;
  }

  Engine& engine(const EngineSetup& setup = {}) {
    std::string error;
    engine_ = Engine::create(setup, error);
    EXPECT_TRUE(engine_) << error;
    return *engine_;
  }

  Engine& loaded(const SongPlan& plan, const EngineSetup& setup = {}) {
    std::string path = song(plan);
    Engine& e = engine(setup);
    std::string error;
    EXPECT_TRUE(e.load(path, error)) << error;
    return e;
  }

  // Every frame of the song, as render() hands it out in blocks of `block` frames.
  std::vector<int16_t> render_all(Engine& e, const PlaySettings& settings = {},
                                  size_t block = 1000) {
    std::string error;
    EXPECT_TRUE(e.start(settings, error)) << error;
    std::vector<int16_t> all;
    std::vector<int16_t> buffer(2 * block);
    for (;;) {
      size_t n = e.render(buffer.data(), block);
      all.insert(all.end(), buffer.begin(), buffer.begin() + 2 * n);
      if (n < block) break;
      if (all.size() > 2 * 44100 * 120) {
        ADD_FAILURE() << "the song did not end";
        break;
      }
    }
    EXPECT_TRUE(e.finished());
    EXPECT_EQ(e.render(buffer.data(), block), 0u);
    return all;
  }

  fs::path folder_;
  std::unique_ptr<Engine> engine_;
};

double peak(const std::vector<int16_t>& frames) {
  int m = 0;
  for (int16_t v : frames) m = std::max(m, std::abs(static_cast<int>(v)));
  return m;
}

// --- Measuring --------------------------------------------------------------------------

// Songs of two 16-row patterns at speed 6 (six ticks a row; the start-up ticks take no song
// time) with one twist each, and what measuring them must find.
struct LengthCase {
  const char* name;
  SongPlan plan;
  bool looping;
  uint64_t ticks;
};

SongPlan with_row(SongPlan plan, size_t pattern, size_t row, Row commands) {
  Track& track = plan.patterns[pattern][0];
  if (track.size() <= row) track.resize(row + 1);
  track[row].insert(track[row].end(), commands.begin(), commands.end());
  return plan;
}

std::vector<LengthCase> length_cases() {
  SongPlan plain = two_pattern_song(false);
  return {
      // 32 rows, then the boundary that passes the last position.
      {"natural_end", plain, false, 32 * 6},
      // B00 on the last row: one pass is the whole song, up to its row 0 coming round.
      {"jump_to_start", two_pattern_song(true), true, 32 * 6},
      // B01 on the last row: the second pattern for ever; one pass still covers both.
      {"jump_to_second", with_row(plain, 1, 15, {fx(0xB, 1)}), true, 32 * 6},
      // Rows 0..3 three times (E60 then E62): row 0 comes round with another loop count,
      // which is no repeat.
      {"pattern_loop", with_row(with_row(plain, 0, 0, {fx(0xE, 0x60)}), 0, 3, {fx(0xE, 0x62)}),
       false, (32 + 8) * 6},
      // A pattern delay of two rows plays row 4 three times: no repeat either.
      {"pattern_delay", with_row(plain, 0, 4, {fx(0xE, 0xE2)}), false, (32 + 2) * 6},
      // Speed 4 from row 8 of the first pattern, and B00 at the end: back at row 0 at
      // speed 4, a row already played, the pass ends.
      {"jump_back_at_other_speed",
       with_row(with_row(plain, 0, 8, {fx(0xF, 4)}), 1, 15, {fx(0xB, 0)}), true, 8 * 6 + 24 * 4},
      // A break to row 8 of the second pattern halfway through the first.
      {"pattern_break", with_row(plain, 0, 7, {fx(0xD, 0x08)}), false, (8 + 8) * 6},
  };
}

TEST_F(HostTest, MeasureFindsTheEndOrTheLoop) {
  for (const LengthCase& c : length_cases()) {
    SCOPED_TRACE(c.name);
    std::string path = song(c.plan, std::string(c.name) + ".uni");
    if (!engine_) engine();
    std::string error;
    ASSERT_TRUE(engine_->load(path, error)) << error;
    SongLength length = engine_->measure();
    EXPECT_EQ(length.looping, c.looping);
    EXPECT_FALSE(length.unfinished);
    EXPECT_EQ(length.ticks, c.ticks);
    // Tempo 125 throughout.
    EXPECT_NEAR(static_cast<double>(length.pit_ticks), timer_ticks(c.ticks), 1.0);
    // Measuring again gives the same: nothing is left over from the first run.
    SongLength again = engine_->measure();
    EXPECT_EQ(again.ticks, length.ticks);
    EXPECT_EQ(again.looping, length.looping);
  }
}

// Where a pass ends, against the players people use: MOD songs of four channels and 64-row
// patterns at speed 6 and tempo 125 (a row is 0.12 s), each with the commands that decide
// its end. The peers' lengths were measured on these very files: the length of openmpt123
// 0.6.9's render at 44100 Hz less the 4410 frames it renders past a song's end, and of xmp
// 4.1's render. A pass ends where play reaches a row it has already played, whatever the
// speed, and rows that a pattern loop or a pattern delay plays again do not end it.
struct PeerCase {
  const char* name;
  std::vector<uint8_t> orders;
  // (pattern, row, channel) -> effect and parameter; row 0 of every pattern plays a note on
  // channel 1 as well.
  std::vector<std::tuple<int, int, int, uint8_t, uint8_t>> commands;
  bool looping;
  double openmpt;  // seconds
  double xmp;
  // xmp times a tempo change from the row's first tick; ProTracker, and openmpt123's
  // render, from its second.
  bool xmp_times_tempo_at_once = false;
};

std::vector<uint8_t> peer_song(const PeerCase& c) {
  testing_mod::ModFile desc;
  desc.title = c.name;
  desc.song_length = static_cast<uint8_t>(c.orders.size());
  desc.orders = c.orders;
  desc.stored_patterns =
      static_cast<uint16_t>(*std::max_element(c.orders.begin(), c.orders.end()) + 1);
  desc.samples = {testing_mod::plain_sample("tone", 2000)};
  for (int p = 0; p < desc.stored_patterns; ++p) desc.cells[{p, 0, 1}] = {428, 1, 0, 0};
  for (const auto& [pattern, row, channel, effect, parameter] : c.commands) {
    desc.cells[{pattern, row, channel}] = {0, 0, effect, parameter};
  }
  return testing_mod::build_mod(desc);
}

TEST_F(HostTest, PassesEndWhereThePeersEndThem) {
  const PeerCase cases[] = {
      {"natural end", {0, 1}, {}, false, 15.36, 15.36},
      {"B00 on the last row", {0, 1}, {{1, 63, 0, 0xB, 0x00}}, true, 15.36, 15.36},
      // Back at row 0 at speed 3: the pass ends there, as it reaches a row it has played.
      {"jump back at another speed",
       {0, 1},
       {{0, 32, 0, 0xF, 0x03}, {1, 63, 0, 0xB, 0x00}},
       true,
       9.6,
       9.6},
      // And at another tempo, which lasts from the second tick of its row.
      {"jump back at another tempo",
       {0, 1},
       {{1, 0, 0, 0xF, 0x96}, {1, 63, 0, 0xB, 0x00}},
       true,
       14.0833,
       14.08,
       true},
      // B00 and D20 on one row: back to row 20 of the first position.
      {"jump back into the middle",
       {0, 1},
       {{1, 63, 0, 0xB, 0x00}, {1, 63, 2, 0xD, 0x20}},
       true,
       15.36,
       15.36},
      // B01 with D20 on row 40 of the second position: its row 20 comes round.
      {"jump within the last position",
       {0, 1},
       {{1, 40, 0, 0xB, 0x01}, {1, 40, 2, 0xD, 0x20}},
       true,
       12.6,
       12.6},
      // Rows 8..15 four times: played again by the loop, the pass goes on.
      {"pattern loop", {0, 1}, {{0, 8, 0, 0xE, 0x60}, {0, 15, 0, 0xE, 0x63}}, false, 18.24, 18.24},
      // A loop, and the song jumps back to the start: the loop plays again in the next pass.
      {"pattern loop and a jump back",
       {0, 1},
       {{0, 8, 0, 0xE, 0x60}, {0, 15, 0, 0xE, 0x61}, {1, 63, 0, 0xB, 0x00}},
       true,
       16.32,
       16.32},
      // Row 4 four times.
      {"pattern delay", {0, 1}, {{0, 4, 0, 0xE, 0xE3}}, false, 15.72, 15.72},
      // On to row 0 of the next position from row 31.
      {"pattern break", {0, 1}, {{0, 31, 0, 0xD, 0x00}}, false, 11.52, 11.52},
      // A position played twice in the order list is two positions: no repeat.
      {"a pattern in two positions", {0, 1, 0}, {}, false, 23.04, 23.04},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (folder_ / (std::string(c.name) + ".mod")).string();
    ASSERT_TRUE(testing_mod::write_file(path, peer_song(c)));
    if (!engine_) engine();
    std::string error;
    ASSERT_TRUE(engine_->load(path, error)) << error;
    SongLength length = engine_->measure();
    EXPECT_EQ(length.looping, c.looping);
    // The peers agree with each other but where xmp times a tempo change at once.
    if (!c.xmp_times_tempo_at_once) {
      EXPECT_NEAR(c.openmpt, c.xmp, 0.0005);
    }
    EXPECT_NEAR(length.seconds(), c.openmpt, 0.0005);
    // And the render ends there too.
    EXPECT_EQ(render_all(*engine_).size() / 2, length.frames());
  }
}

TEST_F(HostTest, MeasureFollowsTempoChangesAsTheTimerDoes) {
  // Tempo 250 on row 0 of the second pattern, the song's tick 96 (counted from 0).
  Engine& e = loaded(with_row(two_pattern_song(false), 1, 0, {fx(0xF, 250)}));
  SongLength length = e.measure();
  ASSERT_EQ(length.ticks, 192u);
  // The handler retimes the interval of the tick that set the tempo: ticks 0..95 last as
  // 125 says, ticks 96..191 as 250 says (each tempo's fraction carried from its start).
  EXPECT_NEAR(static_cast<double>(length.pit_ticks), timer_ticks(96, 96), 2.0);
  EXPECT_NEAR(length.seconds(), 96 * 0.02 + 96 * 0.01, 1e-5);
  EXPECT_EQ(length.frames(), frames_of(static_cast<double>(length.pit_ticks)));
  // The render follows the same timeline to the frame.
  EXPECT_EQ(render_all(e).size() / 2, length.frames());

  // Without tempo effects the command sets the speed instead: 250 ticks a row.
  SongLength slow = e.measure(0, false);
  EXPECT_EQ(slow.ticks, 16u * 6 + 16 * 250);
  EXPECT_NEAR(static_cast<double>(slow.pit_ticks), timer_ticks(slow.ticks), 1.0);
}

TEST_F(HostTest, MeasureFromAStartPosition) {
  Engine& e = loaded(two_pattern_song(false));
  EXPECT_EQ(e.measure(1).ticks, 16u * 6);
  EXPECT_FALSE(e.measure(1).looping);
}

TEST_F(HostTest, MeasureTellsWhenEachPositionIsReached) {
  Engine& e = loaded(three_tune_song());
  SongLength length = e.measure();
  EXPECT_EQ(length.ticks, 198u);
  const uint64_t N = SongLength::NOT_PLAYED;
  // Position 0's one row, then 2 and 3; the jump on position 0's row leaves 1 unplayed,
  // though the player holds 1 (the target less one) until the row ends.
  ASSERT_EQ(length.position_pit_ticks.size(), 5u);
  EXPECT_EQ(length.position_pit_ticks[0], 0u);
  EXPECT_EQ(length.position_pit_ticks[1], N);
  EXPECT_NEAR(static_cast<double>(length.position_pit_ticks[2]), timer_ticks(6), 1.0);
  EXPECT_NEAR(static_cast<double>(length.position_pit_ticks[3]), timer_ticks(102), 1.0);
  EXPECT_EQ(length.position_pit_ticks[4], N);
  EXPECT_TRUE(length.played(3));
  EXPECT_FALSE(length.played(1));
  EXPECT_FALSE(length.played(5));
  EXPECT_FALSE(length.played(-1));
  EXPECT_EQ(length.position_frames(3),
            frames_of(static_cast<double>(length.position_pit_ticks[3])));
  EXPECT_EQ(length.position_frames(4), N);

  // A loop's pass holds every position it plays once, the row that comes round again not
  // counted twice.
  SongLength loop = e.measure(1);
  EXPECT_TRUE(loop.looping);
  EXPECT_EQ(loop.position_pit_ticks, (std::vector<uint64_t>{N, 0, N, N, N}));
}

TEST_F(HostTest, SubsongsAreTheTunesNoEarlierOnePlays) {
  struct Case {
    const char* name;
    SongPlan plan;
    std::vector<int16_t> starts;
    std::vector<uint64_t> ticks;
    std::vector<bool> looping;
  };
  const Case cases[] = {
      {"three_tunes", three_tune_song(), {0, 1, 4}, {198, 96, 96}, {false, true, true}},
      {"one_tune", two_pattern_song(true), {0}, {192}, {true}},
      // Position 1 comes only after position 0's break: one tune still.
      {"break_into_the_next",
       with_row(two_pattern_song(false), 0, 0, {fx(0xD, 0)}),
       {0},
       {6 + 96},
       {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    Engine& e = loaded(c.plan);
    std::vector<host::Subsong> subsongs = e.subsongs();
    ASSERT_EQ(subsongs.size(), c.starts.size());
    for (size_t i = 0; i < subsongs.size(); ++i) {
      EXPECT_EQ(subsongs[i].start_position, c.starts[i]) << i;
      EXPECT_EQ(subsongs[i].length.ticks, c.ticks[i]) << i;
      EXPECT_EQ(subsongs[i].length.looping, c.looping[i]) << i;
    }
  }
  // A subsong plays as long as it measures.
  Engine& e = engine_ ? *engine_ : engine();
  std::string error;
  ASSERT_TRUE(e.load(song(three_tune_song(), "tunes.uni"), error)) << error;
  PlaySettings settings;
  settings.start_position = e.subsongs()[2].start_position;
  EXPECT_NEAR(static_cast<double>(render_all(e, settings).size() / 2),
              static_cast<double>(frames_of(timer_ticks(96))), 1.0);
}

// --- Rendering --------------------------------------------------------------------------

TEST_F(HostTest, RenderLastsAsLongAsTheMeasuredSong) {
  Engine& e = loaded(two_pattern_song(false));
  SongLength length = e.measure();
  std::vector<int16_t> frames = render_all(e);
  uint64_t rendered = frames.size() / 2;
  // To the frame: playing and measuring follow one timeline.
  EXPECT_EQ(rendered, length.frames());
  EXPECT_GT(peak(frames), 1000) << "the notes should be heard";
  EXPECT_EQ(e.status().frames, rendered);
  EXPECT_TRUE(e.status().finished);
}

// Measuring steps the song without its channels' output; the render plays every tick
// whole and finds the end or the loop itself. Over every song of the corpus the two agree
// to the frame.
TEST_F(HostTest, EveryCorpusSongRendersAsLongAsItMeasures) {
  std::vector<std::string> songs;
  for (const char* folder : {"", "songs", "suite/mod", "suite/s3m", "suite/xm"}) {
    for (const char* ending : {".mod", ".s3m", ".xm"}) {
      for (const std::string& path : corpus_files(folder, ending)) songs.push_back(path);
    }
  }
  if (songs.empty()) GTEST_SKIP() << no_corpus();
  Engine& e = engine();
  std::vector<int16_t> buffer(2 * 4096);
  for (const std::string& path : songs) {
    SCOPED_TRACE(path);
    std::string error;
    ASSERT_TRUE(e.load(path, error)) << error;
    const SongLength length = e.measure();
    ASSERT_TRUE(e.start(PlaySettings{}, error)) << error;
    uint64_t rendered = 0;
    for (size_t n = buffer.size() / 2; n == buffer.size() / 2;) {
      n = e.render(buffer.data(), buffer.size() / 2);
      rendered += n;
    }
    EXPECT_EQ(rendered, length.frames());
  }
}

// The same frames every time, copied by render() in blocks of any size or taken where the
// engine keeps them: as the card makes them, and resampled (20 voices).
TEST_F(HostTest, RenderIsTheSameEveryTimeAndInAnyBlockSize) {
  for (uint8_t channels : {4, 20}) {
    SCOPED_TRACE(static_cast<int>(channels));
    engine_.reset();
    SongPlan plan = two_pattern_song(false);
    plan.channels = channels;
    for (auto& pattern : plan.patterns) pattern.resize(channels, Track{hit()});
    Engine& e = loaded(plan);
    std::vector<int16_t> first = render_all(e, {}, 1000);
    std::vector<int16_t> second = render_all(e, {}, 77);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);

    std::string error;
    ASSERT_TRUE(e.start({}, error)) << error;
    std::vector<int16_t> taken;
    const int16_t* frames = nullptr;
    for (size_t most = 1; size_t n = e.take(most, frames); most = most * 7 % 1500 + 1) {
      ASSERT_LE(n, most);
      taken.insert(taken.end(), frames, frames + 2 * n);
    }
    EXPECT_TRUE(e.finished());
    EXPECT_EQ(e.take(100, frames), 0u);
    EXPECT_EQ(taken, first);
  }
}

TEST_F(HostTest, RepeatAddsPasses) {
  struct Case {
    const char* name;
    bool jump_back;
    int32_t repeat;
    uint64_t ticks;  // from the first tick to the end
  };
  // Each pass takes the 192 ticks of its 32 rows.
  const Case cases[] = {
      {"looping_once", true, 0, 192},
      {"looping_three_times", true, 2, 3 * 192},
      {"ending_twice", false, 1, 2 * 192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    Engine& e = loaded(two_pattern_song(c.jump_back));
    PlaySettings settings;
    settings.repeat = c.repeat;
    std::vector<int16_t> frames = render_all(e, settings);
    EXPECT_NEAR(static_cast<double>(frames.size() / 2),
                static_cast<double>(frames_of(timer_ticks(c.ticks))), 1.0);
    EXPECT_EQ(e.status().pass, static_cast<uint32_t>(c.repeat + 1));
  }
}

TEST_F(HostTest, ManyChannelsAreResampledToTheOutputRate) {
  // 20 voices run the card at 617400 / 20 = 30870 Hz; the output is still 44100.
  SongPlan plan = two_pattern_song(false);
  plan.channels = 20;
  for (auto& pattern : plan.patterns) pattern.resize(20, Track{hit()});
  Engine& e = loaded(plan);
  SongLength length = e.measure();
  std::vector<int16_t> frames = render_all(e);
  EXPECT_EQ(frames.size() / 2, length.frames());
  EXPECT_GT(peak(frames), 1000);
}

TEST_F(HostTest, ResampledSongsKeepTheirTime) {
  // 32 voices run the card at 617400 / 32 = 19293.75 Hz: converted from any other rate,
  // the notes would drift from their time (by 39 ppm from 19293 Hz, 62 frames here).
  SongPlan plan;
  plan.channels = 32;
  plan.speed = 31;
  plan.tempo = 32;  // 2.5 / 32 s a tick
  Track track(16);
  track[0] = hit();
  track[1] = {fx(0xC, 0)};
  track[15] = hit();
  plan.patterns = {std::vector<Track>(32)};
  plan.patterns[0][0] = track;
  Engine& e = loaded(plan);
  std::vector<int16_t> frames = render_all(e);
  auto onset = [&](size_t from) {
    for (size_t i = from; i < frames.size(); ++i) {
      if (std::abs(frames[i]) > 500) return i / 2;
    }
    return frames.size();
  };
  size_t first = onset(0);
  size_t second = onset(2 * (first + 10 * 44100));
  ASSERT_LT(second, frames.size() / 2);
  // 15 rows of 31 ticks between the notes.
  const double expected = 15.0 * 31 * 2.5 / 32 * 44100;
  EXPECT_NEAR(static_cast<double>(second - first), expected, 3.0);
}

TEST_F(HostTest, SilentDriverRendersSilenceOfTheSongsLength) {
  struct Case {
    const char* name;
    bool card;
    int16_t driver;
  };
  const Case cases[] = {{"no_card", false, 0}, {"card_not_used", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    EngineSetup setup;
    setup.gus_fitted = c.card;
    setup.driver = c.driver;
    Engine& e = loaded(two_pattern_song(false), setup);
    EXPECT_STREQ(e.driver_name(), "No Sound");
    SongLength length = e.measure();
    std::vector<int16_t> frames = render_all(e);
    EXPECT_EQ(frames.size() / 2, length.frames());
    EXPECT_EQ(peak(frames), 0);
  }
}

TEST_F(HostTest, TheCardIsFoundAndItsMemorySizeTaken) {
  EngineSetup setup;
  setup.gus_ram_kb = 256;
  Engine& e = engine(setup);
  EXPECT_STREQ(e.driver_name(), "Gravis Ultrasound");
  ASSERT_NE(e.machine().gus, nullptr);
}

// The machine's ULTRASND names the card's port in hex, which the driver reads: at every
// port the card's jumpers offer, the driver finds it there.
TEST_F(HostTest, TheCardIsFoundAtEachOfItsPorts) {
  for (uint16_t port : {0x210, 0x220, 0x230, 0x240, 0x250, 0x260}) {
    SCOPED_TRACE(port);
    EngineSetup setup;
    setup.gus_port = port;
    Engine& e = engine(setup);
    EXPECT_STREQ(e.driver_name(), "Gravis Ultrasound");
    engine_.reset();
  }
}

TEST_F(HostTest, VolumeScalesTheOutput) {
  Engine& e = loaded(two_pattern_song(false));
  double full = peak(render_all(e));
  PlaySettings quiet;
  quiet.volume = 25;
  double soft = peak(render_all(e, quiet));
  EXPECT_GT(soft, 0);
  EXPECT_LT(soft, full * 0.5);
}

TEST_F(HostTest, AModuleLoadsFromMemoryAsFromItsFile) {
  std::string error;
  std::vector<uint8_t> bytes = song_bytes(two_pattern_song(false), error);
  ASSERT_FALSE(bytes.empty()) << error;
  std::string path = song(two_pattern_song(false));
  Engine& e = engine();
  ASSERT_TRUE(e.load(path, error)) << error;
  std::vector<int16_t> from_file = render_all(e);
  {
    // The Engine keeps its own copy: the caller's may go at once.
    std::vector<uint8_t> copy = bytes;
    ASSERT_TRUE(e.load_memory(copy.data(), copy.size(), error)) << error;
  }
  EXPECT_STREQ(e.module()->song_name, "Host test song");
  EXPECT_EQ(render_all(e), from_file);
  // Played again, it loads again from the copy.
  EXPECT_EQ(render_all(e), from_file);

  const std::string garbage = "not a module at all";
  EXPECT_FALSE(e.load_memory(garbage.data(), garbage.size(), error));
  EXPECT_EQ(error, "Unknown module format.");
  EXPECT_EQ(e.module(), nullptr);
  EXPECT_FALSE(e.load_memory(nullptr, 0, error));
  EXPECT_EQ(e.module(), nullptr);
}

// --- While playing ----------------------------------------------------------------------

TEST_F(HostTest, StatusFollowsTheSongAndPositionsMoveOnRequest) {
  Engine& e = loaded(two_pattern_song(false));
  std::string error;
  ASSERT_TRUE(e.start({}, error));
  std::vector<int16_t> buffer(2 * 441);
  // 0.5 s: 25 ticks, row 3 or 4 of the first pattern.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(e.render(buffer.data(), 441), 441u);
  host::PlayStatus s = e.status();
  EXPECT_TRUE(s.playing);
  EXPECT_EQ(s.position, 0);
  EXPECT_EQ(s.positions, 2);
  EXPECT_EQ(s.speed, 6);
  EXPECT_EQ(s.tempo, 125);
  EXPECT_EQ(s.channels, 2);
  EXPECT_GE(s.row, 3);
  EXPECT_LE(s.row, 4);
  EXPECT_EQ(s.frames, 50u * 441);
  EXPECT_GT(e.voice_volume(0), 0) << "the first note sounds";

  e.next_position();
  for (int i = 0; i < 5; ++i) e.render(buffer.data(), 441);
  EXPECT_EQ(e.status().position, 1);
  EXPECT_EQ(e.status().pattern, 1);
  e.prev_position();
  for (int i = 0; i < 5; ++i) e.render(buffer.data(), 441);
  EXPECT_EQ(e.status().position, 0);

  // Past the last position the song ends.
  e.next_position();
  for (int i = 0; i < 5; ++i) e.render(buffer.data(), 441);
  EXPECT_EQ(e.status().position, 1);
  e.next_position();
  size_t total = 0;
  while (size_t n = e.render(buffer.data(), 441)) total += n;
  EXPECT_TRUE(e.finished());
  EXPECT_LT(total, 44100u);
}

// The left (0) or right (1) half of stereo frames.
std::vector<int16_t> side(const std::vector<int16_t>& frames, int which) {
  std::vector<int16_t> out;
  for (size_t i = static_cast<size_t>(which); i < frames.size(); i += 2) out.push_back(frames[i]);
  return out;
}

TEST_F(HostTest, AMutedChannelIsSilentAndTheSongGoesOn) {
  // The first channel hard left, the second hard right.
  SongPlan plan = two_pattern_song(false);
  for (auto& pattern : plan.patterns) {
    pattern = {Track{{note(48), ins(0), fx(0x8, 0)}}, Track{{note(60), ins(0), fx(0x8, 255)}}};
  }
  Engine& e = loaded(plan);
  std::vector<int16_t> both = render_all(e);
  ASSERT_GT(peak(side(both, 1)), 1000);

  // Muted before its first note, the right channel is silent, the left one plays on as
  // before, and the song keeps its length.
  std::string error;
  ASSERT_TRUE(e.start({}, error));
  e.set_muted(1, true);
  EXPECT_TRUE(e.muted(1));
  EXPECT_FALSE(e.muted(0));
  std::vector<int16_t> muted;
  std::vector<int16_t> buffer(2 * 1000);
  while (size_t n = e.render(buffer.data(), 1000)) {
    muted.insert(muted.end(), buffer.begin(), buffer.begin() + 2 * n);
  }
  EXPECT_EQ(muted.size(), both.size());
  EXPECT_EQ(peak(side(muted, 1)), 0);
  EXPECT_NEAR(peak(side(muted, 0)), peak(side(both, 0)), 1);

  // Both muted: silence; unmuted, the channels sound from the next tick on.
  ASSERT_TRUE(e.start({}, error));
  EXPECT_FALSE(e.muted(1)) << "start() unmutes";
  e.set_muted(0, true);
  e.set_muted(1, true);
  ASSERT_EQ(e.render(buffer.data(), 1000), 1000u);
  EXPECT_EQ(peak(buffer), 0);
  e.set_muted(0, false);
  e.set_muted(1, false);
  for (int i = 0; i < 3; ++i) e.render(buffer.data(), 1000);
  EXPECT_GT(peak(side(buffer, 0)), 1000);
  EXPECT_GT(peak(side(buffer, 1)), 1000);
  e.set_muted(40, true);  // no such channel: nothing happens
  EXPECT_FALSE(e.muted(40));
}

TEST_F(HostTest, LoopCanBeTurnedOnAndOffWhilePlaying) {
  Engine& e = loaded(two_pattern_song(true));
  PlaySettings settings;
  settings.repeat = -1;
  std::string error;
  ASSERT_TRUE(e.start(settings, error));
  std::vector<int16_t> buffer(2 * 4410);
  // Ten seconds is more than two passes of 3.9 s: still playing.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(e.render(buffer.data(), 4410), 4410u);
  EXPECT_GE(e.status().pass, 2u);
  // Off: the pass that plays now is the last.
  e.set_repeat(0);
  size_t rest = 0;
  while (size_t n = e.render(buffer.data(), 4410)) rest += n;
  EXPECT_LT(rest, frames_of(timer_ticks(192)) + 4410);
}

TEST_F(HostTest, StartingAtAPositionPlaysFromThere) {
  Engine& e = loaded(two_pattern_song(false));
  PlaySettings settings;
  settings.start_position = 1;
  std::vector<int16_t> frames = render_all(e, settings);
  EXPECT_NEAR(static_cast<double>(frames.size() / 2),
              static_cast<double>(frames_of(timer_ticks(16 * 6))), 1.0);
}

TEST_F(HostTest, AnotherSongReplacesTheFirst) {
  SongPlan shorter = two_pattern_song(false);
  shorter.patterns.pop_back();
  std::string first = song(two_pattern_song(false), "first.uni");
  std::string second = song(shorter, "second.uni");
  Engine& e = engine();
  std::string error;
  ASSERT_TRUE(e.load(first, error));
  std::vector<int16_t> a = render_all(e);
  ASSERT_TRUE(e.load(second, error));
  std::vector<int16_t> b = render_all(e);
  EXPECT_EQ(e.module()->num_positions, 1);
  EXPECT_LT(b.size(), a.size());
  // And the first again, as it sounded the first time.
  ASSERT_TRUE(e.load(first, error));
  EXPECT_EQ(render_all(e), a);
}

// --- Errors -----------------------------------------------------------------------------

TEST_F(HostTest, LoadReportsTheLibrarysText) {
  std::string garbage = (folder_ / "garbage.mod").string();
  std::ofstream(garbage) << "not a module at all";
  struct Case {
    std::string path;
    const char* text;
  };
  const Case cases[] = {{(folder_ / "missing.uni").string(), "Error opening file"},
                        {garbage, "Unknown module format."}};
  Engine& e = engine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(e.load(c.path, error));
    EXPECT_EQ(error, c.text);
    EXPECT_EQ(e.module(), nullptr);
  }
  std::string error;
  EXPECT_FALSE(e.start({}, error));
  EXPECT_EQ(error, "no module is loaded");
}

TEST_F(HostTest, StartRefusesSettingsOutOfRange) {
  Engine& e = loaded(two_pattern_song(false));
  PlaySettings past_end;
  past_end.start_position = 2;
  PlaySettings loud;
  loud.volume = 101;
  PlaySettings repeat;
  repeat.repeat = -2;
  for (const PlaySettings& settings : {past_end, loud, repeat}) {
    std::string error;
    EXPECT_FALSE(e.start(settings, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(e.status().playing);
  }
}

TEST_F(HostTest, OneEngineAtATime) {
  Engine& e = engine();
  (void)e;
  std::string error;
  EXPECT_EQ(Engine::create({}, error), nullptr);
  EXPECT_NE(error.find("one song at a time"), std::string::npos);
  // Once it has gone, another can be made, and it plays.
  engine_.reset();
  Engine& again = loaded(two_pattern_song(false));
  EXPECT_GT(peak(render_all(again)), 1000);
}

TEST_F(HostTest, CreateRefusesABadSetup) {
  EngineSetup ram;
  ram.gus_ram_kb = 300;
  EngineSetup driver;
  driver.driver = 3;
  EngineSetup memory;
  memory.memory_kb = 10;
  EngineSetup no_card;
  no_card.gus_fitted = false;
  no_card.driver = 1;  // the GUS, which is not there
  for (const EngineSetup& setup : {ram, driver, memory, no_card}) {
    std::string error;
    EXPECT_EQ(Engine::create(setup, error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  // None of them is left standing in the way.
  engine();
}

}  // namespace
}  // namespace tavrel::testing

namespace tavrel::testing {
namespace {

// Four samples of 100 KB on a card of 256 KB: each fits, all four do not, and the test player
// refuses such a song as the system defines. A host fits it as the DOS players for the card
// did: 16-bit samples as 8-bit first (none here), then the largest sample at half its rate,
// again, until all fit: three halved, one whole. Samples of 16 bits that fit once they are
// 8-bit are only made 8-bit.
TEST_F(HostTest, SamplesTheCardCannotHoldAreFittedIntoIt) {
  struct Case {
    const char* what;
    uint32_t frames;
    bool wide;
    uint16_t to_8bit, halved;
  };
  const Case cases[] = {
      {"four 8-bit samples of 100 KB", 100 * 1024, false, 0, 3},
      {"four 16-bit samples of 100 KB", 50 * 1024, true, 4, 0},
      {"four 16-bit samples of 200 KB", 100 * 1024, true, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SongPlan plan = two_pattern_song(false);
    plan.instruments.clear();
    for (int i = 0; i < 4; ++i) {
      SongSample s = square(c.frames);
      if (c.wide) {
        s.sample.flags |= SAMPLE_16BIT;
        s.data.clear();
        for (uint32_t f = 0; f < c.frames; ++f) {
          s.data.push_back(0);
          s.data.push_back(f % 64 < 32 ? 0x60 : 0xA0);
        }
      }
      plan.instruments.push_back(plain_instrument(s));
    }
    // Every instrument sounds: one on each channel of the first pattern, then the others.
    plan.channels = 4;
    plan.patterns = {
        {{{note(48), ins(0)}}, {{note(48), ins(1)}}, {{note(48), ins(2)}}, {{note(48), ins(3)}}}};
    std::string path = song(plan);

    EngineSetup refusing;
    refusing.gus_ram_kb = 256;
    refusing.fit_samples = false;
    std::string error;
    {
      Engine& e = engine(refusing);
      EXPECT_FALSE(e.load(path, error));
      EXPECT_EQ(error, "sample too big");
      EXPECT_FALSE(e.sample_fit().reduced);
    }
    engine_.reset();

    EngineSetup fitting;
    fitting.gus_ram_kb = 256;
    Engine& e = engine(fitting);
    ASSERT_TRUE(e.load(path, error)) << error;
    const host::SampleFit& fit = e.sample_fit();
    EXPECT_TRUE(fit.reduced);
    EXPECT_TRUE(fit.fits);
    EXPECT_EQ(fit.to_8bit, c.to_8bit);
    EXPECT_EQ(fit.halved, c.halved);
    EXPECT_EQ(fit.card_bytes, 256u * 1024 - 32);
    EXPECT_GT(fit.bytes_needed, fit.card_bytes);
    EXPECT_LE(fit.bytes_planned, fit.card_bytes);
    EXPECT_GT(peak(render_all(e)), 1000);
    // A start loads the song again, fitted the same way.
    EXPECT_EQ(e.sample_fit().halved, c.halved);
    engine_.reset();
  }
}

// A song that fits is left as it is.
TEST_F(HostTest, SamplesThatFitAreNotReduced) {
  Engine& e = loaded(two_pattern_song(false));
  EXPECT_FALSE(e.sample_fit().reduced);
  EXPECT_EQ(e.sample_fit().to_8bit + e.sample_fit().halved, 0);
  for (uint16_t i = 0; i < e.module()->num_instruments; ++i) {
    EXPECT_EQ(e.module()->instruments[i].samples[0].reduction, 0);
  }
}

}  // namespace
}  // namespace tavrel::testing
