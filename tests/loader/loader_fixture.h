// Helpers for the loader tests: a driver that records what it is handed and reads the
// sample bytes as a real driver would, module files in memory, the arena's use before and
// after, and a field-by-field comparison of two Modules.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "loader/module.h"
#include "loader/track.h"
#include "machine/machine.h"
#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel::testing {

struct RecordedLoad {
  int64_t file_position;
  uint32_t length;
  uint32_t loop_start;
  uint32_t loop_end;
  uint16_t flags;
  std::vector<uint8_t> bytes;  // what the driver read from the file
};

// Driver state; every test runs in a process of its own.
inline std::vector<RecordedLoad> recorded_loads;
inline std::vector<int16_t> recorded_unloads;
inline size_t refuse_load_number = 0;  // 1-based; 0 accepts every sample
inline std::function<void(int16_t)> on_unload;
inline const char REFUSAL[] = "Recording driver refuses the sample";

inline int16_t recording_sample_load(int16_t file, uint32_t length, uint32_t loop_start,
                                     uint32_t loop_end, uint16_t flags) {
  RecordedLoad load{::lseek(file, 0, SEEK_CUR), length, loop_start, loop_end, flags, {}};
  recorded_loads.push_back(load);
  if (recorded_loads.size() == refuse_load_number) {
    error_message = REFUSAL;
    return -1;
  }
  // Exactly the sample's bytes, as a driver that stores samples reads them.
  uint64_t bytes = static_cast<uint64_t>(length) * ((flags & SAMPLE_16BIT) ? 2 : 1);
  std::vector<uint8_t>& out = recorded_loads.back().bytes;
  out.resize(bytes);
  uint64_t done = 0;
  while (done < bytes) {
    uint16_t piece = static_cast<uint16_t>(std::min<uint64_t>(bytes - done, 4096));
    uint16_t got = file_read(file, out.data() + done, piece);
    done += got;
    if (got < piece) break;
  }
  out.resize(done);
  // Handles count from 0, which is a valid handle.
  return static_cast<int16_t>(recorded_loads.size() - 1);
}

inline void recording_sample_unload(int16_t handle) {
  recorded_unloads.push_back(handle);
  if (on_unload) on_unload(handle);
}

inline uint16_t recording_yes() {
  return 1;
}
inline void recording_nothing() {}

inline DriverInfo recording_driver = {
    nullptr,           "Recording",           "recording driver",
    recording_yes,     recording_sample_load, recording_sample_unload,
    recording_yes,     recording_nothing,     recording_nothing,
    recording_nothing, recording_nothing,
};

// Registers the recording driver and makes it the active one.
inline void use_recording_driver() {
  register_driver(&recording_driver);
  ASSERT_TRUE(driver_init());
  ASSERT_EQ(active_driver, &recording_driver);
}

// A file that lives in memory, for load_module; closed when the object goes.
class MemoryFile {
 public:
  explicit MemoryFile(const std::vector<uint8_t>& bytes = {}) {
    fd_ = ::memfd_create("module", 0);
    set(bytes);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  void set(const std::vector<uint8_t>& bytes) { set(bytes.data(), bytes.size()); }
  void set(const uint8_t* bytes, size_t size) {
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    EXPECT_EQ(::pwrite(fd_, bytes, size, 0), static_cast<ssize_t>(size));
    ::lseek(fd_, 0, SEEK_SET);
  }
  int16_t handle() const { return static_cast<int16_t>(fd_); }

 private:
  int fd_;
};

// Blocks and paragraphs in use, to prove that a load leaves nothing behind.
struct ArenaUse {
  uint32_t blocks;
  uint32_t paragraphs;
  bool operator==(const ArenaUse& other) const {
    return blocks == other.blocks && paragraphs == other.paragraphs;
  }
};

inline ArenaUse arena_use() {
  machine::Arena& arena = machine::current().memory();
  return {arena.blocks_in_use(), arena.paragraphs_in_use()};
}

inline std::ostream& operator<<(std::ostream& out, const ArenaUse& use) {
  return out << use.blocks << " blocks, " << use.paragraphs << " paragraphs";
}

inline std::string text_or_nil(const char* text) {
  return text ? "\"" + std::string(text) + "\"" : "nil";
}

inline void expect_same_envelope(const Envelope& expected, const Envelope& actual,
                                 const std::string& where) {
  EXPECT_EQ(expected.flags, actual.flags) << where;
  EXPECT_EQ(expected.num_points, actual.num_points) << where;
  EXPECT_EQ(expected.sustain_point, actual.sustain_point) << where;
  EXPECT_EQ(expected.loop_start, actual.loop_start) << where;
  EXPECT_EQ(expected.loop_end, actual.loop_end) << where;
  for (int p = 0; p < ENVELOPE_POINTS; ++p) {
    EXPECT_EQ(expected.points[p].position, actual.points[p].position) << where << " point " << p;
    EXPECT_EQ(expected.points[p].value, actual.points[p].value) << where << " point " << p;
  }
}

// Every field that a file carries; file_position and handle belong to the load, not the song.
inline void expect_same_module(const Module& expected, const Module& actual) {
  EXPECT_EQ(expected.num_channels, actual.num_channels);
  EXPECT_EQ(expected.num_positions, actual.num_positions);
  EXPECT_EQ(expected.num_patterns, actual.num_patterns);
  EXPECT_EQ(expected.num_tracks, actual.num_tracks);
  EXPECT_EQ(expected.num_instruments, actual.num_instruments);
  EXPECT_EQ(expected.initial_speed, actual.initial_speed);
  EXPECT_EQ(expected.initial_tempo, actual.initial_tempo);
  EXPECT_EQ(0, std::memcmp(expected.positions, actual.positions, sizeof expected.positions));
  EXPECT_EQ(0, std::memcmp(expected.panning, actual.panning, sizeof expected.panning));
  EXPECT_EQ(expected.flags, actual.flags);
  EXPECT_EQ(text_or_nil(expected.song_name), text_or_nil(actual.song_name));
  EXPECT_EQ(text_or_nil(expected.module_type), text_or_nil(actual.module_type));
  EXPECT_EQ(text_or_nil(expected.comment), text_or_nil(actual.comment));
  EXPECT_EQ(expected.compat, actual.compat);
  EXPECT_EQ(expected.compat_flags, actual.compat_flags);
  EXPECT_EQ(expected.restart_position, actual.restart_position);
  // Read only in a compatibility mode; a UN04 song has the pipeline's 64.
  if (expected.compat != COMPAT_NONE) {
    EXPECT_EQ(expected.initial_global_volume, actual.initial_global_volume);
  }
  EXPECT_EQ(expected.extended_opcodes, actual.extended_opcodes);
  EXPECT_EQ(0, std::memcmp(expected.extended_operands, actual.extended_operands,
                           sizeof expected.extended_operands));
  if (expected.num_instruments != actual.num_instruments ||
      expected.num_patterns != actual.num_patterns || expected.num_tracks != actual.num_tracks ||
      expected.num_channels != actual.num_channels) {
    return;
  }
  ASSERT_NE(actual.instruments, nullptr);
  for (uint16_t i = 0; i < expected.num_instruments; ++i) {
    const Instrument& e = expected.instruments[i];
    const Instrument& a = actual.instruments[i];
    std::string where = "instrument " + std::to_string(i);
    EXPECT_EQ(e.num_samples, a.num_samples) << where;
    EXPECT_EQ(0, std::memcmp(e.note_samples, a.note_samples, NOTE_COUNT)) << where;
    expect_same_envelope(e.volume_envelope, a.volume_envelope, where + " volume envelope");
    expect_same_envelope(e.panning_envelope, a.panning_envelope, where + " panning envelope");
    EXPECT_EQ(0, std::memcmp(e.reserved, a.reserved, sizeof e.reserved)) << where;
    EXPECT_EQ(e.fadeout, a.fadeout) << where;
    EXPECT_EQ(text_or_nil(e.name), text_or_nil(a.name)) << where;
    EXPECT_EQ(e.vibrato_type, a.vibrato_type) << where;
    EXPECT_EQ(e.vibrato_sweep, a.vibrato_sweep) << where;
    EXPECT_EQ(e.vibrato_depth, a.vibrato_depth) << where;
    EXPECT_EQ(e.vibrato_rate, a.vibrato_rate) << where;
    if (e.num_samples != a.num_samples) continue;
    EXPECT_EQ(e.samples == nullptr, a.samples == nullptr) << where;
    for (uint8_t s = 0; s < e.num_samples && a.samples; ++s) {
      const Sample& es = e.samples[s];
      const Sample& as = a.samples[s];
      std::string at = where + " sample " + std::to_string(s);
      EXPECT_EQ(es.rate, as.rate) << at;
      EXPECT_EQ(es.transpose, as.transpose) << at;
      EXPECT_EQ(es.volume, as.volume) << at;
      EXPECT_EQ(es.panning, as.panning) << at;
      EXPECT_EQ(es.length, as.length) << at;
      EXPECT_EQ(es.loop_start, as.loop_start) << at;
      EXPECT_EQ(es.loop_end, as.loop_end) << at;
      EXPECT_EQ(es.flags, as.flags) << at;
      EXPECT_EQ(text_or_nil(es.name), text_or_nil(as.name)) << at;
    }
  }
  uint32_t entries = static_cast<uint32_t>(expected.num_patterns) * expected.num_channels;
  for (uint16_t p = 0; p < expected.num_patterns; ++p) {
    EXPECT_EQ(expected.pattern_rows[p], actual.pattern_rows[p]) << "pattern " << p;
  }
  for (uint32_t e = 0; e < entries; ++e) {
    EXPECT_EQ(expected.pattern_tracks[e], actual.pattern_tracks[e]) << "pattern entry " << e;
  }
  for (uint16_t t = 0; t < expected.num_tracks; ++t) {
    uint16_t length = track_length(expected.tracks[t]);
    ASSERT_NE(actual.tracks[t], nullptr) << "track " << t;
    ASSERT_EQ(length, track_length(actual.tracks[t])) << "track " << t;
    EXPECT_EQ(0, std::memcmp(expected.tracks[t], actual.tracks[t], length)) << "track " << t;
  }
}

}  // namespace tavrel::testing
