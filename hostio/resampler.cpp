#include "hostio/resampler.h"

#include <soxr.h>

#include "hostio/shared_library.h"

namespace tavrel::hostio {

namespace {

// libsoxr's entry points, typed by its own header.
struct Soxr {
  decltype(&soxr_create) create = nullptr;
  decltype(&soxr_process) process = nullptr;
  decltype(&soxr_delete) destroy = nullptr;
  decltype(&soxr_io_spec) io_spec = nullptr;
  decltype(&soxr_quality_spec) quality_spec = nullptr;
  decltype(&soxr_runtime_spec) runtime_spec = nullptr;
  std::string error;
  bool ready = false;

  Soxr() {
    static SharedLibrary library("libsoxr.so.0");
    ready = library.loaded() && library.bind(create, "soxr_create") &&
            library.bind(process, "soxr_process") && library.bind(destroy, "soxr_delete") &&
            library.bind(io_spec, "soxr_io_spec") &&
            library.bind(quality_spec, "soxr_quality_spec") &&
            library.bind(runtime_spec, "soxr_runtime_spec");
    if (!ready) error = library.error();
  }
};

const Soxr& soxr() {
  static const Soxr loaded;
  return loaded;
}

}  // namespace

namespace {

unsigned long soxr_recipe(const ResamplerRecipe& recipe) {
  // By ResamplerRecipe::Quality.
  constexpr unsigned long QUALITIES[] = {SOXR_QQ,      SOXR_LQ,      SOXR_MQ,
                                         SOXR_16_BITQ, SOXR_20_BITQ, SOXR_28_BITQ};
  unsigned long value = QUALITIES[static_cast<size_t>(recipe.quality)];
  if (recipe.phase == ResamplerRecipe::Phase::intermediate) value |= SOXR_INTERMEDIATE_PHASE;
  if (recipe.phase == ResamplerRecipe::Phase::minimum) value |= SOXR_MINIMUM_PHASE;
  if (recipe.steep) value |= SOXR_STEEP_FILTER;
  return value;
}

}  // namespace

std::unique_ptr<Resampler> Resampler::create(double input_hz, double output_hz, std::string& error,
                                             const ResamplerRecipe& recipe) {
  const Soxr& s = soxr();
  if (!s.ready) {
    error = "cannot load libsoxr: " + s.error;
    return nullptr;
  }
  soxr_io_spec_t io = s.io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  soxr_quality_spec_t quality =
      s.quality_spec(soxr_recipe(recipe), recipe.variable_rate ? SOXR_VR : 0);
  if (recipe.passband_end > 0) quality.passband_end = recipe.passband_end;
  soxr_runtime_spec_t runtime = s.runtime_spec(1);
  soxr_error_t failure = nullptr;
  soxr_t converter = s.create(input_hz, output_hz, 2, &failure, &io, &quality, &runtime);
  if (failure || !converter) {
    error = failure ? failure : "libsoxr made no converter";
    if (converter) s.destroy(converter);
    return nullptr;
  }
  return std::unique_ptr<Resampler>(new Resampler(converter));
}

Resampler::~Resampler() {
  soxr().destroy(static_cast<soxr_t>(soxr_));
}

size_t Resampler::process(const int16_t* input, size_t count, size_t* used, int16_t* output,
                          size_t room) {
  size_t produced = 0;
  size_t taken = 0;
  soxr().process(static_cast<soxr_t>(soxr_), input, input ? count : 0, input ? &taken : nullptr,
                 output, room, &produced);
  if (used) *used = taken;
  return produced;
}

}  // namespace tavrel::hostio
