/*
 * Keeps sample data in memory in one process-wide list, where an entry's index doubles as the
 * handle returned to the caller. A load appends to that list, and captured_sample_data later
 * follows the handles in a module to copy the bytes out. Clearing the list makes earlier handles
 * meaningless, so the copy has to be taken first. The flag functions describe the data as held
 * here, with ADPCM already expanded.
 */
#include "loader/sample_capture.h"

#include <algorithm>

#include "driver/sample_flags.h"
#include "driver/sample_reader.h"
#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel {

namespace {

// file_read takes 16-bit counts.
constexpr uint32_t READ_PIECE = 32768;

std::vector<SampleBytes> captured;

int16_t capture_sample_load(int16_t file, uint32_t length, uint32_t, uint32_t, uint16_t flags) {
  // A handle is 16-bit signed and negative for a failure.
  if (captured.size() > static_cast<size_t>(INT16_MAX)) {
    // A list of 32767 entries still takes one more, as handle 32767; the next index would not fit.
    error_message = ERROR_OUT_OF_HANDLES;
    return -1;
  }
  if (sample_is_adpcm(flags)) {
    // Decoding yields one byte per frame, so the frame count is also the buffer size.
    SampleBytes frames(length);
    sample_reader_setup(file, flags, captured_sample_flags(flags));
    sample_reader_read(frames.data(), length);
    if (sample_reader_short) {
      error_message = ERROR_SAMPLE;
      return -1;
    }
    captured.push_back(std::move(frames));
    return static_cast<int16_t>(captured.size() - 1);
  }
  uint64_t bytes = sample_data_bytes(length, flags);
  SampleBytes data(bytes);
  for (uint64_t done = 0; done < bytes;) {
    // For example, 70000 bytes are read as 32768, 32768 and 4464.
    auto piece = static_cast<uint16_t>(std::min<uint64_t>(bytes - done, READ_PIECE));
    if (file_read(file, data.data() + done, piece) != piece) {
      error_message = ERROR_SAMPLE;
      // Nothing has been appended yet, so a failed read leaves no partial entry and uses up no
      // handle.
      return -1;
    }
    done += piece;
  }
  captured.push_back(std::move(data));
  return static_cast<int16_t>(captured.size() - 1);
}

uint16_t capture_yes() {
  return 1;
}
// Entries outlive an unload; erasing one would shift the indices behind later handles.
void capture_unload(int16_t) {}
void capture_nothing() {}

}  // namespace

DriverInfo sample_capture_driver = {
    nullptr,         "Capture",   "sample capture", capture_yes,     capture_sample_load,
    capture_unload,  capture_yes, capture_nothing,  capture_nothing, capture_nothing,
    capture_nothing,
};

void sample_capture_clear() {
  captured.clear();
}

std::vector<SampleBytes> captured_sample_data(const Module& module) {
  std::vector<SampleBytes> data;
  for (uint16_t i = 0; i < module.num_instruments; ++i) {
    const Instrument& instrument = module.instruments[i];
    for (uint16_t s = 0; s < instrument.num_samples; ++s) {
      const Sample& sample = instrument.samples[s];
      bool held = sample.length != 0 && sample.handle >= 0 &&
                  static_cast<size_t>(sample.handle) < captured.size();
      // A sample without data still gets an empty entry, which keeps the result aligned with the
      // module's sample order.
      data.push_back(held ? captured[static_cast<size_t>(sample.handle)] : SampleBytes{});
    }
  }
  return data;
}

uint16_t captured_sample_flags(uint16_t flags) {
  // Only the ADPCM bit is cleared, so applying this twice changes nothing further.
  return sample_is_adpcm(flags) ? static_cast<uint16_t>(flags & ~SAMPLE_ADPCM) : flags;
}

void use_captured_encoding(Module& module) {
  for (uint16_t i = 0; i < module.num_instruments; ++i) {
    Instrument& instrument = module.instruments[i];
    for (uint16_t s = 0; s < instrument.num_samples && instrument.samples; ++s) {
      instrument.samples[s].flags = captured_sample_flags(instrument.samples[s].flags);
    }
  }
}

}  // namespace tavrel
