// The library wired on an emulated PC with its card, as the test player wires it (the
// silent and GUS drivers, the card found through ULTRASND, the UNI and MOD loaders), and
// what the reliability tests need around it: module files in memory, the footprint a load
// must leave as it found (conventional memory and the card's memory and sample handles),
// the texts a failed load may give, and a few ticks of play through the driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/silent.h"
#include "driver/voice.h"
#include "gus/gus_driver.h"
#include "gus/gus_memory.h"
#include "loader/loader.h"
#include "loader/standard_loaders.h"
#include "machine/machine.h"
#include "platform/error.h"
#include "player/player.h"
#include "tests/support/memory_file.h"

namespace tavrel::reliability {

using Bytes = std::vector<uint8_t>;

inline machine::Config rig_config(uint32_t memory_kb = 640) {
  machine::Config config;
  config.gus_fitted = true;
  config.gus_ram_kb = 1024;
  config.memory_kb = memory_kb;
  config.environment = {"ULTRASND=220,1,1,5,5"};
  return config;
}

// Everything a module can hold on to: DOS memory blocks, and the card's memory and handles.
struct Footprint {
  uint32_t blocks = 0;
  uint32_t paragraphs = 0;
  uint32_t card_free = 0;
  uint32_t card_handles = 0;
  bool operator==(const Footprint& other) const {
    return blocks == other.blocks && paragraphs == other.paragraphs &&
           card_free == other.card_free && card_handles == other.card_handles;
  }
  bool operator!=(const Footprint& other) const { return !(*this == other); }
};

inline std::ostream& operator<<(std::ostream& out, const Footprint& f) {
  return out << f.blocks << " blocks, " << f.paragraphs << " paragraphs, card " << f.card_free
             << " bytes free, " << f.card_handles << " handles";
}

using testing::MemoryFile;

// Every text a load may fail with: the loaders', the track writer's and the card driver's.
inline bool defined_load_error(const char* text) {
  static const char* const known[] = {
      ERROR_UNKNOWN_FORMAT, ERROR_HEADER,     ERROR_END_OF_FILE,    ERROR_TOO_MANY_CHANNELS,
      ERROR_BAD_POSITION,   ERROR_BAD_TRACK,  ERROR_ALLOCATION,     ERROR_TRACK_ALLOCATION,
      ERROR_PATTERN,        ERROR_SAMPLE,     ERROR_OUT_OF_HANDLES, ERROR_SAMPLE_TOO_BIG,
      ERROR_NO_CHANNELS,    ERROR_INSTRUMENT,
  };
  if (!text) return false;
  for (const char* k : known) {
    if (std::strcmp(text, k) == 0) return true;
  }
  return false;
}

// What the player relies on in a loaded song and the loaders make sure of: positions that
// name patterns, envelopes whose point count and loop points keep the envelope step within
// the 12 points, note maps within the samples, loop points within their samples. The arena is one
// block to the sanitizers, so a read past one of these tables would go unseen; here it is caught.
inline void expect_playable(const Module& m, const std::string& what) {
  EXPECT_LE(m.num_channels, MAX_CHANNELS) << what;
  EXPECT_LE(m.num_positions, MAX_POSITIONS) << what;
  for (uint16_t p = 0; p < m.num_positions && p < MAX_POSITIONS; ++p) {
    ASSERT_LT(m.positions[p], m.num_patterns) << what << ": position " << p;
  }
  for (uint16_t i = 0; i < m.num_instruments; ++i) {
    const Instrument& in = m.instruments[i];
    const std::string where = what + ": instrument " + std::to_string(i);
    for (const Envelope* e : {&in.volume_envelope, &in.panning_envelope}) {
      ASSERT_LE(e->num_points, ENVELOPE_POINTS) << where;
      ASSERT_LT(e->loop_end, ENVELOPE_POINTS) << where;
      ASSERT_LT(e->loop_start, ENVELOPE_POINTS - 1) << where;
    }
    // FastTracker 2's note maps may name empty sample slots, which play nothing: the
    // player looks at each entry before it uses it.
    for (int n = 0; n < NOTE_COUNT && in.num_samples && m.compat != COMPAT_FASTTRACKER2; ++n) {
      ASSERT_LT(in.note_samples[n], in.num_samples) << where << ": note " << n;
    }
    for (uint16_t k = 0; k < in.num_samples; ++k) {
      const Sample& s = in.samples[k];
      if (s.flags & SAMPLE_LOOP) {
        ASSERT_LE(s.loop_start, s.length) << where << ": sample " << k;
        ASSERT_LE(s.loop_end, s.length) << where << ": sample " << k;
      }
    }
  }
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string default_module_path() {
  return std::string(TAVREL_BINARY_DIR) + "/bin/testmod.uni";
}

class Rig {
 public:
  explicit Rig(uint32_t memory_kb = 640) : machine_(rig_config(memory_kb)) {
    machine::set_current(&machine_);
    // As the host library does: GUS first, then the silent driver, and the standard
    // loaders. Once a process, so that the suite also runs in one process: a record
    // registered a second time would link its list into a ring.
    static bool registered = false;
    if (!registered) {
      registered = true;
      register_driver(&silent_driver_info);
      register_driver(&gus_driver_info);
      register_standard_loaders();
    }
    error_message = nullptr;
    EXPECT_TRUE(driver_init()) << (error_message ? error_message : "");
    EXPECT_EQ(active_driver, &gus_driver_info);
  }
  ~Rig() {
    driver_exit();
    machine::set_current(nullptr);
  }

  machine::Machine& machine() { return machine_; }

  Footprint footprint() {
    Footprint f;
    f.blocks = machine_.memory().blocks_in_use();
    f.paragraphs = machine_.memory().paragraphs_in_use();
    f.card_free = gus_mem_free_total();
    for (uint32_t address : gus_sample_address) f.card_handles += address != 0;
    return f;
  }

  Module* load(const MemoryFile& file) {
    error_message = nullptr;
    return load_module(file.handle());
  }

  // Plays the song through the driver for `ticks` ticks as the timer's handler would, then
  // stops, as the test player does at a key. The song ends by itself where it ends.
  static void play(const Module* module, int ticks) {
    player_start(module);
    player_loop = 0;
    voice_count = channel_count;
    driver_play_start();
    for (int t = 0; t < ticks; ++t) {
      player_tick();
      driver_update();
    }
    driver_play_stop();
    // Nothing may point into the song once it goes.
    player_start(nullptr);
  }

 private:
  machine::Machine machine_;
};

}  // namespace tavrel::reliability
