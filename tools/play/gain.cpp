#include "tools/play/gain.h"

#include <cmath>

namespace tavrel::play {

namespace {

constexpr int FACTOR_BITS = 16;

}  // namespace

void OutputGain::set_db(double db) {
  if (!(db >= GAIN_MIN_DB)) db = GAIN_MIN_DB;
  if (db > GAIN_MAX_DB) db = GAIN_MAX_DB;
  db_ = db;
  factor_ = std::llround(std::pow(10.0, (LEVEL_DB + db) / 20) * (1 << FACTOR_BITS));
}

void OutputGain::apply(int16_t* frames, size_t count) {
  // At most 2^15 × 27 dB (a factor below 23, 2^21 in 16.16): far inside 64 bits.
  const int64_t half = int64_t{1} << (FACTOR_BITS - 1);
  for (size_t i = 0; i < 2 * count; ++i) {
    const int64_t in = frames[i];
    // Rounded to the nearest, halves away from zero, the same on both sides of 0.
    const int64_t scaled = in * factor_;
    int64_t out = scaled >= 0 ? (scaled + half) >> FACTOR_BITS : -((-scaled + half) >> FACTOR_BITS);
    if (out > INT16_MAX || out < INT16_MIN || in == INT16_MAX || in == INT16_MIN) ++clipped_;
    if (out > INT16_MAX) out = INT16_MAX;
    if (out < INT16_MIN) out = INT16_MIN;
    frames[i] = static_cast<int16_t>(out);
  }
}

}  // namespace tavrel::play
