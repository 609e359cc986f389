// Inputs the play and card fuzz campaigns turned up, each replayed through its target's
// entry (which aborts on any broken rule) with the outcome it must keep: how the load ends
// and how many of the 64 ticks the song plays, or for the card how many operations and
// frames the traffic comes to. The files are in fuzz/regressions.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/card_ports.h"
#include "fuzz/play_harness.h"

namespace {

using tavrel::fuzzing::card_ports_input;
using tavrel::fuzzing::CardOutcome;
using tavrel::fuzzing::MOD_PLAY;
using tavrel::fuzzing::play_input;
using tavrel::fuzzing::PlayOutcome;
using tavrel::fuzzing::UNI_PLAY;

enum class Target { uni_play, mod_play, card_ports };

struct Regression {
  const char* file;
  Target target;
  // Play targets: the load's error text (nil: it loads) and the ticks the song plays.
  const char* error;
  int ticks;
  // Card target: operations carried out and frames rendered.
  uint32_t operations;
  uint64_t frames;
  const char* what;  // what the input does
};

const Regression REGRESSIONS[] = {
    {"early-campaign-f6d968", Target::uni_play, nullptr, 34, 0, 0,
     "a volume envelope with values up to 12288, far past the 256 of full volume: the player "
     "sends voice volumes past 64, as its 8-bit arithmetic gives them, and an early rule of "
     "the harness took those for a fault"},
};

// gtest names a row by its file.
void PrintTo(const Regression& r, std::ostream* out) {
  *out << r.file;
}

std::vector<uint8_t> regression_file(const char* name) {
  std::ifstream in(std::string(TAVREL_SOURCE_DIR) + "/fuzz/regressions/" + name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

class FuzzRegression : public testing::TestWithParam<Regression> {};

TEST_P(FuzzRegression, EndsAsRecorded) {
  const Regression& r = GetParam();
  SCOPED_TRACE(r.what);
  const std::vector<uint8_t> bytes = regression_file(r.file);
  ASSERT_FALSE(bytes.empty()) << r.file;
  if (r.target == Target::card_ports) {
    const CardOutcome outcome = card_ports_input(bytes.data(), bytes.size());
    EXPECT_EQ(outcome.operations, r.operations);
    EXPECT_EQ(outcome.frames, r.frames);
    return;
  }
  const PlayOutcome outcome =
      play_input(r.target == Target::uni_play ? UNI_PLAY : MOD_PLAY, bytes.data(), bytes.size());
  if (r.error) {
    EXPECT_STREQ(outcome.error, r.error);
  } else {
    EXPECT_EQ(outcome.error, nullptr) << outcome.error;
  }
  EXPECT_EQ(outcome.ticks_played, r.ticks);
}

std::string regression_name(const testing::TestParamInfo<Regression>& info) {
  std::string name;
  for (const char* c = info.param.file; *c; ++c) {
    name += (std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Campaigns, FuzzRegression, testing::ValuesIn(REGRESSIONS),
                         regression_name);

}  // namespace
