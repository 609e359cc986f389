// Writes the seed modules for the UNI fuzz target into the folder named on the command
// line: the test fixture and a few variants of it, all made by the UNI writer.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/seed_folder.h"
#include "loader/track.h"
#include "tests/support/uni_fixture.h"

using tavrel::testing::FixtureModule;
using tavrel::testing::make_fixture_module;

int main(int argc, char** argv) {
  tavrel::fuzz::SeedFolder seeds;
  if (!seeds.open(argc, argv)) return 2;
  seeds.write("fixture.uni", make_fixture_module()->file());

  FixtureModule empty;
  empty.link();
  seeds.write("empty.uni", empty.file());

  // Thirty-two channels, one pattern, a track each, envelopes with loops at their limits.
  auto wide = make_fixture_module();
  wide->module.num_channels = 32;
  wide->module.num_positions = 1;
  wide->pattern_rows = {64};
  wide->pattern_tracks.clear();
  for (uint16_t channel = 0; channel < 32; ++channel) wide->pattern_tracks.push_back(channel % 5);
  tavrel::Envelope& envelope = wide->instruments[0].panning_envelope;
  envelope.num_points = 12;
  envelope.loop_start = 10;
  envelope.loop_end = 11;
  wide->link();
  seeds.write("wide.uni", wide->file());

  // The extended file: a compatibility mode, every known opcode defined, an auto-vibrato.
  auto extended = make_fixture_module();
  extended->module.compat = tavrel::COMPAT_FASTTRACKER2;
  extended->module.restart_position = 1;
  tavrel::track_define_known_opcodes(extended->module);
  extended->instruments[0].vibrato_depth = 8;
  extended->instruments[0].vibrato_rate = 20;
  extended->link();
  seeds.write("extended.uni", extended->file());

  seeds.write("track.uni", tavrel::testing::single_track_file(
                               9, {0x43, 0x01, 0x30, 0x01, 0x21, 0x03, 0x13, 0x06, 0x00}));
  return seeds.finish();
}
