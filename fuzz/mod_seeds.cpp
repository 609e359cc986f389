// Writes the seed files for the MOD fuzz target into the folder named on the command line:
// one of each kind of MOD file the loader knows, built cell by cell.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/seed_folder.h"
#include "tests/support/mod_fixture.h"

namespace mod = tavrel::testing_mod;

int main(int argc, char** argv) {
  tavrel::fuzz::SeedFolder seeds;
  if (!seeds.open(argc, argv)) return 2;

  // Samples are kept short: the fuzzer's time goes into the headers and patterns.
  mod::ModFile song = mod::small_song();
  song.samples = {{"bass", 8, 0, 48, 0, 1, {}},
                  {"lead", 12, 0x03, 64, 2, 6, {}},
                  {"hat", 4, 0x0E, 32, 0, 1, {}}};
  seeds.write("protracker.mod", mod::build_mod(song));

  mod::ModFile wide = song;
  wide.tag = "8CHN";
  wide.channels = 8;
  wide.cells[{1, 10, 7}] = {160, 3, 0x9, 0x02};
  seeds.write("eight.mod", mod::build_mod(wide));

  mod::ModFile startrekker = song;
  startrekker.tag = "FLT8";
  startrekker.channels = 8;
  startrekker.startrekker8 = true;
  startrekker.orders = {0, 2, 0};
  startrekker.stored_patterns = 2;
  startrekker.cells[{1, 5, 6}] = {214, 1, 0xE, 0x62};
  seeds.write("startrekker.mod", mod::build_mod(startrekker));

  mod::ModFile fifteen;
  fifteen.fifteen_samples = true;
  fifteen.song_length = 2;
  fifteen.orders = {0, 1};
  fifteen.stored_patterns = 2;
  fifteen.samples = {{"st-01:loop", 10, 0, 64, 4, 3, {}}, mod::plain_sample("one", 6)};
  fifteen.cells[{0, 0, 0}] = {428, 1, 0, 0};
  fifteen.cells[{1, 8, 3}] = {214, 2, 0xC, 0x20};
  seeds.write("soundtracker.mod", mod::build_mod(fifteen));

  mod::ModFile many;
  many.tag = "32CH";
  many.channels = 32;
  many.samples = {mod::plain_sample("s", 4)};
  many.cells[{0, 63, 31}] = {113, 1, 0xF, 0x7D};
  seeds.write("thirty-two.mod", mod::build_mod(many));

  mod::ModFile digital = song;
  digital.tag = "FA06";
  digital.channels = 6;
  digital.after_tag = {0x00, 0x40, 0x00, 0x00};
  digital.cells[{0, 3, 5}] = {254, 2, 0xE, 0x53};
  seeds.write("digital-tracker.mod", mod::build_mod(digital));

  // ProTracker's tag on 8 channels: the restart byte 0 and the length tell.
  mod::ModFile grave = song;
  grave.restart = 0;
  grave.channels = 8;
  grave.cells[{1, 7, 6}] = {339, 2, 0xE, 0x44};
  seeds.write("eight-mk.mod", mod::build_mod(grave));

  // The file ends inside the last sample.
  std::vector<uint8_t> cut = mod::build_mod(song);
  cut.resize(cut.size() - 5);
  seeds.write("cut-sample.mod", cut);
  // The file ends before the second sample's data begins.
  cut.resize(1084 + 2048 + 10);
  seeds.write("cut-before-samples.mod", cut);

  return seeds.finish();
}
