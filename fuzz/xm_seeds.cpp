// Writes the seed files for the XM fuzz targets into the folder named on the command line:
// songs of each layout the loader reads, with every volume column command and effect,
// built cell by cell.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/seed_folder.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/xm_fixture.h"

namespace xm = tavrel::testing_xm;

int main(int argc, char** argv) {
  tavrel::fuzz::SeedFolder seeds;
  if (!seeds.open(argc, argv)) return 2;

  // Samples are kept short: the fuzzer's time goes into the headers and patterns.
  xm::XmFile song = xm::small_song();
  song.instruments[0].samples[0].frames = 24;
  song.instruments[0].samples[0].loop_start = 8;
  song.instruments[0].samples[0].loop_length = 16;
  song.instruments[0].samples[1].frames = 16;
  song.instruments[0].samples[1].loop_start = 4;
  song.instruments[0].samples[1].loop_length = 12;
  song.instruments[1].samples[0].frames = 8;
  seeds.write("small.xm", xm::build_xm(song));

  for (uint16_t version : {0x0102, 0x0103}) {
    xm::XmFile old = song;
    old.version = version;
    for (xm::XmPattern& p : old.patterns) p.header_size = version == 0x0102 ? 8 : 9;
    seeds.write("version-" + std::to_string(version) + ".xm", xm::build_xm(old));
  }

  // Header sizes of other lengths, an Amiga song, cells stored unpacked.
  xm::XmFile odd = song;
  odd.header_size = 23;
  odd.linear = false;
  odd.pack_cells = false;
  odd.patterns[0].header_size = 20;
  odd.instruments[0].header_size = 250;
  odd.instruments[0].sample_header_size = 44;
  odd.instruments[1].header_size = 40;
  seeds.write("odd-sizes.xm", xm::build_xm(odd));

  // Every volume column command and every effect, one per row on four channels.
  xm::XmFile effects;
  effects.channels = 4;
  effects.instruments = {song.instruments[0], song.instruments[1]};
  xm::XmPattern all;
  all.rows = 128;
  int row = 0;
  for (int v = 0x10; v <= 0xFF; v += 0x0B, ++row) {
    all.cells[{row, 0}] = {static_cast<uint8_t>(row % 2 ? 0 : 49), 1, static_cast<uint8_t>(v), 0,
                           0};
  }
  row = 0;
  for (uint8_t e = 0; e <= 33; ++e, row += 3) {
    all.cells[{row, 1}] = {61, 2, 0, e, 0x31};
    all.cells[{row + 1, 2}] = {0, 0, 0, e, 0x00};
    all.cells[{row + 2, 3}] = {static_cast<uint8_t>(e % 3 ? 97 : 25), 1, 0x30, 0xE,
                               static_cast<uint8_t>((e % 16) << 4 | 2)};
  }
  effects.patterns = {all};
  seeds.write("effects.xm", xm::build_xm(effects));

  xm::XmFile wide;
  wide.channels = 32;
  wide.instruments = {xm::plain_instrument("s", 8)};
  wide.patterns[0].rows = 4;
  wide.patterns[0].cells[{3, 31}] = {96, 1, 0x50, 0xF, 0x7D};
  seeds.write("thirty-two.xm", xm::build_xm(wide));

  // The file ends inside the last sample.
  std::vector<uint8_t> cut = xm::build_xm(song);
  cut.resize(cut.size() - 5);
  seeds.write("cut-sample.xm", cut);

  return seeds.finish();
}
