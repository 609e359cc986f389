// tavrel-convert: loads a module in any format the library's loaders know (UNI, MOD, S3M) and
// writes it as a UNI file, sample data included.
//
//   tavrel-convert IN OUT.uni
//
// The load pipeline hands every sample to the active driver with the file at the sample's
// data; the driver here is the sample capture, which keeps the raw bytes, in the encoding
// the sample's flags name (ADPCM decoded), for the writer.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "loader/loader.h"
#include "loader/sample_capture.h"
#include "loader/standard_loaders.h"
#include "loader/uni_writer.h"
#include "machine/machine.h"
#include "platform/error.h"
#include "tools/output_target.h"

namespace tavrel {
namespace {

// Host memory for any module: far more than DOS's 640 KB.
constexpr uint32_t MEMORY_KB = 65536;

int convert(const char* in, const char* out) {
  machine::Config config;
  config.memory_kb = MEMORY_KB;
  config.gus_fitted = false;
  machine::Machine machine(config);

  register_driver(&sample_capture_driver);
  if (!driver_init()) {
    std::fprintf(stderr, "tavrel-convert: %s\n", error_message ? error_message : "no driver");
    return 1;
  }
  register_standard_loaders();

  Module* module = load_module_file(in);
  if (!module) {
    std::fprintf(stderr, "tavrel-convert: %s: %s\n", in,
                 error_message ? error_message : "cannot load");
    driver_exit();
    return 1;
  }
  std::vector<SampleBytes> sample_data = captured_sample_data(*module);
  use_captured_encoding(*module);
  std::string error;
  std::vector<uint8_t> bytes;
  bool made = uni_write(*module, sample_data, bytes, error);
  free_module(module);
  driver_exit();
  // Written whole or not at all: an older file at OUT stays until the new one is complete.
  if (!made || !tools::write_output_file(out, bytes.data(), bytes.size(), error)) {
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
