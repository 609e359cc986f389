// tavrel-convert: loads a module in any format the library's loaders know (UNI, MOD) and
// writes it as a UNI file, sample data included.
//
//   tavrel-convert IN OUT.uni
//
// The load pipeline hands every sample to the active driver with the file at the sample's
// data; the driver here is the converter's own, and all it does is keep the raw bytes, in
// the encoding the sample's flags name, for the writer.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/sample_flags.h"
#include "loader/loader.h"
#include "loader/mod.h"
#include "loader/uni.h"
#include "loader/uni_writer.h"
#include "machine/machine.h"
#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel {
namespace {

const char SHORT_SAMPLE[] = "Sample data ends early";
const char TOO_MANY_SAMPLES[] = "Too many samples";

// Host memory for any module: far more than DOS's 640 KB.
constexpr uint32_t MEMORY_KB = 65536;
// file_read takes 16-bit counts.
constexpr uint32_t READ_PIECE = 32768;

// The bytes of every sample the pipeline handed over; a handle is an index here.
std::vector<std::vector<uint8_t>> captured;

int16_t capture_sample_load(int16_t file, uint32_t length, uint32_t, uint32_t, uint16_t flags) {
  if (captured.size() > static_cast<size_t>(INT16_MAX)) {
    error_message = TOO_MANY_SAMPLES;
    return -1;
  }
  uint64_t bytes = static_cast<uint64_t>(length) * ((flags & SAMPLE_16BIT) ? 2 : 1);
  std::vector<uint8_t> data(bytes);
  for (uint64_t done = 0; done < bytes;) {
    uint16_t piece = static_cast<uint16_t>(bytes - done < READ_PIECE ? bytes - done : READ_PIECE);
    if (file_read(file, data.data() + done, piece) != piece) {
      error_message = SHORT_SAMPLE;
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
void capture_unload(int16_t) {}
void capture_nothing() {}

DriverInfo capture_driver = {
    nullptr,         "Capture",           "tavrel-convert sample capture",
    capture_yes,     capture_sample_load, capture_unload,
    capture_yes,     capture_nothing,     capture_nothing,
    capture_nothing, capture_nothing,
};

int convert(const char* in, const char* out) {
  machine::Config config;
  config.memory_kb = MEMORY_KB;
  config.gus_fitted = false;
  machine::Machine machine(config);

  register_driver(&capture_driver);
  if (!driver_init()) {
    std::fprintf(stderr, "tavrel-convert: %s\n", error_message ? error_message : "no driver");
    return 1;
  }
  // The last one registered is asked first: UNI's magic before MOD's plausibility checks.
  register_loader(mod_loader_info());
  register_loader(uni_loader_info());

  Module* module = load_module_file(in);
  if (!module) {
    std::fprintf(stderr, "tavrel-convert: %s: %s\n", in,
                 error_message ? error_message : "cannot load");
    driver_exit();
    return 1;
  }
  // One entry per sample in instrument and sample order; samples of length 0 were never
  // handed to the driver and have no bytes.
  std::vector<std::vector<uint8_t>> sample_data;
  for (uint16_t i = 0; i < module->num_instruments; ++i) {
    const Instrument& instrument = module->instruments[i];
    for (uint16_t s = 0; s < instrument.num_samples; ++s) {
      const Sample& sample = instrument.samples[s];
      if (sample.length == 0) {
        sample_data.emplace_back();
      } else {
        sample_data.push_back(captured[static_cast<size_t>(sample.handle)]);
      }
    }
  }
  std::string error;
  bool written = uni_write_file(*module, sample_data, out, error);
  free_module(module);
  driver_exit();
  if (!written) {
    std::fprintf(stderr, "tavrel-convert: %s: %s\n", out, error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavrel-convert IN OUT.uni\n");
    return 2;
  }
  return tavrel::convert(argv[1], argv[2]);
}
