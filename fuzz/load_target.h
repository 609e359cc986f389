// What the two load-only fuzz targets share: a machine with the silent driver and one
// loader, the input handed over as a file, the arena's accounting around each load, and the
// checks that hold for every module whatever its format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "loader/loader.h"
#include "loader/track.h"
#include "machine/machine.h"

namespace tavrel::fuzz {

// Prints "<target>: <what>" and aborts, which the fuzzer reports as a finding.
[[noreturn]] void fail(const char* what);

class LoadTarget {
 public:
  // errors: every text a load of this format may fail with.
  LoadTarget(const char* name, LoaderInfo* loader, std::initializer_list<const char*> errors);

  // Hands the bytes over as the module file and loads it. A failed load must have said
  // why with one of the known texts and left conventional memory as it found it.
  Module* load(const uint8_t* data, size_t size);

  // After free_module: conventional memory holds what it held before the last load.
  void check_released(const char* when);

  // Loads the last input once more with one of its allocations failing, picked by the
  // bytes: the load must give up cleanly wherever it stands.
  void load_with_failed_allocation(const uint8_t* data, size_t size);

  // One input's whole round: the load, `check` on the module when it loads, free_module,
  // and the load again with one allocation failing.
  template <typename Check>
  void run(const uint8_t* data, size_t size, Check check) {
    Module* module = load(data, size);
    if (!module) return;
    check(*module);
    free_module(module);
    check_released("free_module");
    load_with_failed_allocation(data, size);
  }

 private:
  machine::Machine machine_;
  int file_ = -1;
  std::vector<const char*> errors_;
  uint32_t blocks_ = 0;
  uint32_t paragraphs_ = 0;
  uint64_t allocations_ = 0;  // arena requests the last load made
};

// Walks a track as the player does, entry by entry and opcode by opcode, making sure it ends
// in its terminator within the largest block a track can be, that its length agrees and
// that no opcode lies above `highest_opcode`. Returns the rows it holds.
uint32_t check_track(const TrackStream* track, uint8_t highest_opcode);

// The loop of a sample lies inside it, and a sample with frames has reached the driver.
void check_sample(const Sample& sample);

// What the player relies on in every format's song: 1 to 32 channels, the positions inside
// the table and each naming a pattern, the tables there, and every pattern's tracks among
// the song's. `positions` is how many entries of the table the format fills.
void check_song_tables(const Module& module, uint16_t positions);

}  // namespace tavrel::fuzz
