// A small module that uses every part of the UNI format: texts with control and high bytes,
// three instruments (two samples with envelopes, none, three of which one is empty), every
// sample encoding, tracks with folded and repeated rows, a pattern entry past the tracks.
// Built in host memory so that tests and the fuzz seed tool can change it before writing.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "loader/module.h"

namespace tavrel::testing {

struct FixtureModule {
  Module module{};
  std::list<std::string> texts;  // stable storage for the char* fields
  std::vector<Instrument> instruments;
  std::vector<std::vector<Sample>> samples;
  std::vector<std::vector<uint8_t>> tracks;
  std::vector<TrackStream*> track_pointers;
  std::vector<uint16_t> pattern_tracks;
  std::vector<uint16_t> pattern_rows;
  // One entry per sample in file order, as the file stores the frames.
  std::vector<std::vector<uint8_t>> sample_data;

  FixtureModule() = default;
  FixtureModule(const FixtureModule&) = delete;
  FixtureModule& operator=(const FixtureModule&) = delete;

  char* text(const std::string& value);
  // Points the Module's tables at the storage above and sets its counts from it.
  void link();
  // The file the UNI writer makes of it; aborts when the writer refuses it.
  std::vector<uint8_t> file() const;
};

std::unique_ptr<FixtureModule> make_fixture_module();

// The smallest module that holds a single track: one channel, one pattern, no instruments,
// no texts; the track's stored count and bytes are given as they go into the file, so they
// need not agree.
std::vector<uint8_t> single_track_file(uint16_t stored_length, const std::vector<uint8_t>& bytes);

}  // namespace tavrel::testing
