/*
 * Stands in for a sound driver and logs the calls it gets in global vectors.
 * use_recording_driver() registers the table and initialises it; after that each sample load
 * appends a RecordedLoad, and the handle it returns is that entry's index in recorded_loads.
 * Refused loads take an entry too, so indexes and handles stay in step.
 */
#include "tests/support/recording_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "driver/sample_flags.h"
#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel::testing {

std::vector<RecordedLoad> recorded_loads;
std::vector<int16_t> recorded_unloads;
size_t refuse_load_number = 0;
std::function<void(int16_t)> on_unload;
const char REFUSAL[] = "Recording driver refuses the sample";

namespace {

int16_t recording_sample_load(int16_t file, uint32_t length, uint32_t loop_start, uint32_t loop_end,
                              uint16_t flags) {
  RecordedLoad load{::lseek(file, 0, SEEK_CUR), length, loop_start, loop_end, flags, {}};
  recorded_loads.push_back(load);
  // The entry is already added, so the first load compares as 1 and a setting of 0 never matches.
  // A refused load keeps its position and loop but has no bytes.
  if (recorded_loads.size() == refuse_load_number) {
    error_message = REFUSAL;
    return -1;
  }
  // Exactly the sample's bytes, as a driver that stores samples reads them.
  uint64_t bytes = sample_data_bytes(length, flags);
  std::vector<uint8_t>& out = recorded_loads.back().bytes;
  out.resize(bytes);
  uint64_t done = 0;
  while (done < bytes) {
    // The count passed to file_read() is 16 bits wide, so long samples go in pieces: 10000 bytes
    // are read as 4096, 4096 and 1808.
    uint16_t piece = static_cast<uint16_t>(std::min<uint64_t>(bytes - done, 4096));
    uint16_t got = file_read(file, out.data() + done, piece);
    done += got;
    // A short read means the file ended early; the resize below then trims the record to what was
    // really read.
    if (got < piece) break;
  }
  out.resize(done);
  // Handles count from 0, which is a valid handle.
  return static_cast<int16_t>(recorded_loads.size() - 1);
}

void recording_sample_unload(int16_t handle) {
  recorded_unloads.push_back(handle);
  if (on_unload) on_unload(handle);
}

uint16_t recording_yes() {
  return 1;
}
void recording_nothing() {}

}  // namespace

DriverInfo recording_driver = {
    nullptr,           "Recording",           "recording driver",
    recording_yes,     recording_sample_load, recording_sample_unload,
    recording_yes,     recording_nothing,     recording_nothing,
    recording_nothing, recording_nothing,
};

void use_recording_driver() {
  register_driver(&recording_driver);
  ASSERT_TRUE(driver_init());
  ASSERT_EQ(active_driver, &recording_driver);
}

}  // namespace tavrel::testing
