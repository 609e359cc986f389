// Writes the seed files for the S3M fuzz target into the folder named on the command line:
// one of each kind of S3M file the loader knows, built cell by cell.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/seed_folder.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/s3m_fixture.h"

namespace s3m = tavrel::testing_s3m;

int main(int argc, char** argv) {
  tavrel::fuzz::SeedFolder seeds;
  if (!seeds.open(argc, argv)) return 2;

  // Samples are kept short: the fuzzer's time goes into the headers and patterns.
  s3m::S3mFile song = s3m::small_song();
  song.instruments[0].length = 12;
  song.instruments[1].length = 20;
  song.instruments[1].loop_start = 4;
  song.instruments[1].loop_end = 16;
  seeds.write("song.s3m", s3m::build_s3m(song));

  // Every command letter once, with and without a parameter, on one channel.
  s3m::S3mFile commands;
  commands.channels = {0};
  commands.instruments = {s3m::sample_instrument("s", 8)};
  int row = 0;
  for (char c = 'A'; c <= 'Z' && row < 64; ++c) {
    commands.cells[{0, row++, 0}] = {0x40, 1, -1, static_cast<uint8_t>(c), 0x00};
    if (row < 64) commands.cells[{0, row++, 0}] = {255, 0, 32, static_cast<uint8_t>(c), 0x8F};
  }
  for (uint8_t x = 0; x < 16 && row < 64; ++x) {
    commands.cells[{0, row++, 0}] = {254, 0, -1, 'S', static_cast<uint8_t>(x << 4 | 3)};
  }
  seeds.write("commands.s3m", s3m::build_s3m(commands));

  // 16-bit signed data, a stereo sample and an ADPCM one, and a mono song.
  s3m::S3mFile formats;
  formats.sample_format = 1;
  formats.master_volume = 0x30;
  formats.panning_table = false;
  formats.channels = {0, 16};
  s3m::S3mInstrument wide = s3m::sample_instrument("wide", 6);
  wide.flags = 4 | 1;
  wide.loop_end = 6;
  s3m::S3mInstrument stereo = s3m::sample_instrument("stereo", 4);
  stereo.flags = 2;
  stereo.data = std::vector<uint8_t>(8, 0x40);
  s3m::S3mInstrument adpcm = s3m::sample_instrument("adpcm", 9);
  adpcm.pack = 4;
  adpcm.data = std::vector<uint8_t>(16 + 5, 0x21);
  s3m::S3mInstrument beyond = s3m::sample_instrument("beyond", 100);
  beyond.data_in_file = false;
  formats.instruments = {wide, stereo, adpcm, beyond};
  formats.cells[{0, 0, 0}] = {0x40, 1, -1, 'X', 0x80};
  formats.cells[{0, 1, 16}] = {0x40, 3, -1, 'V', 0x20};
  seeds.write("formats.s3m", s3m::build_s3m(formats));

  // Orders naming a pattern the file does not hold, an empty pattern and the end marker.
  s3m::S3mFile orders;
  orders.channels = {0, 8};
  orders.orders = {2, 0, 254, 1, 255, 0};
  orders.patterns = 2;
  orders.empty_patterns = {1};
  orders.cells[{0, 5, 8}] = {255, 0, -1, 'B', 3};
  seeds.write("orders.s3m", s3m::build_s3m(orders));

  // The file ends inside the last pattern.
  std::vector<uint8_t> cut = s3m::build_s3m(song);
  cut.resize(cut.size() - 40);
  seeds.write("cut.s3m", cut);

  return seeds.finish();
}
