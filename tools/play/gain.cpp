#include "tools/play/gain.h"

#include <algorithm>

#include "machine/gus_mix.h"
#include "machine/host_simd.h"

namespace tavrel::play {

namespace {

constexpr int FACTOR_BITS = 16;
constexpr uint32_t HALF = 1u << (FACTOR_BITS - 1);

// |in| × factor, rounded to the nearest with halves away from zero, in 32 bits: the factor
// (below 2^21) splits into its whole part and its 16-bit fraction, and the whole part's
// product is a multiple of 2^16 that the rounding leaves alone. |in| is at most 2^15, so
// |in| × fraction + HALF is at most 2^31 and each product fits.
inline uint32_t scaled_magnitude(uint32_t magnitude, uint32_t whole, uint32_t fraction) {
  return magnitude * whole + ((magnitude * fraction + HALF) >> FACTOR_BITS);
}

// The plain form, for hosts without the vector units. Returns the samples that clipped.
uint64_t apply_plain(const int16_t* samples, int16_t* out_samples, size_t count, uint32_t whole,
                     uint32_t fraction) {
  uint64_t clipped = 0;
  for (size_t i = 0; i < count; ++i) {
    const int32_t in = samples[i];
    const uint32_t magnitude = static_cast<uint32_t>(in < 0 ? -in : in);
    const int32_t q = static_cast<int32_t>(scaled_magnitude(magnitude, whole, fraction));
    int32_t out = in < 0 ? -q : q;
    if (out > INT16_MAX || out < INT16_MIN || in == INT16_MAX || in == INT16_MIN) ++clipped;
    if (out > INT16_MAX) out = INT16_MAX;
    if (out < INT16_MIN) out = INT16_MIN;
    out_samples[i] = static_cast<int16_t>(out);
  }
  return clipped;
}

#if TAVREL_HOST_AVX2
// The gain's constants in 16-bit lanes, for apply_avx2.
struct GainLanes {
  __m256i w, f, most, largest, up, down;
};

// 16 samples from `from` into `to`, as apply_plain has them; all ones in a lane that clips.
__attribute__((target("avx2"), always_inline)) inline __m256i gain_step_avx2(const GainLanes& g,
                                                                             const int16_t* from,
                                                                             int16_t* to) {
  const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  // -32768 gives 0x8000, 32768 unsigned.
  const __m256i magnitude = _mm256_min_epu16(_mm256_abs_epi16(in), g.most);
  const __m256i rounded =
      _mm256_add_epi16(_mm256_mulhi_epu16(magnitude, g.f),
                       _mm256_srli_epi16(_mm256_mullo_epi16(magnitude, g.f), 15));
  const __m256i q = _mm256_add_epi16(_mm256_mullo_epi16(magnitude, g.w), rounded);
  // 32767 for a positive sample, 32768 (0x8000) for a negative one.
  const __m256i limit = _mm256_sub_epi16(g.largest, _mm256_srai_epi16(in, 15));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                      _mm256_sign_epi16(_mm256_min_epu16(q, limit), in));
  return _mm256_or_si256(_mm256_cmpgt_epi16(in, g.up), _mm256_cmpgt_epi16(g.down, in));
}

// The lanes' counts of clipped samples: pairs of lanes summed into 32 bits, then the eight.
__attribute__((target("avx2"))) uint64_t lanes_total(__m256i lanes) {
  alignas(32) int32_t sums[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums),
                     _mm256_madd_epi16(lanes, _mm256_set1_epi16(1)));
  uint64_t total = 0;
  for (int32_t sum : sums) total += static_cast<uint32_t>(sum);
  return total;
}

// Sixteen samples at a time in 16-bit lanes, as apply_plain has them: |in| × the fraction
// rounded from its high and low halves, plus |in| × the whole part, then the sign put back
// with the clip at 32767 or 32768. A magnitude at or past `clips` (from which every sample
// clips whatever its sign) is taken as `clips`, which still clips, so the sum stays below
// 2^16. A sample clips exactly when it lies at or beyond one of the two thresholds (see
// set_db), so the count needs only the input; each lane counts its own, in 16 bits, for at
// most MAX_STEPS steps before they are summed. The last few samples go through a block of 16
// padded with zeros, which never clip.
__attribute__((target("avx2"))) void apply_avx2(const int16_t* samples, int16_t* out_samples,
                                                size_t count, uint32_t whole, uint32_t fraction,
                                                uint16_t clips, int16_t clip_up, int16_t clip_down,
                                                uint64_t& clipped) {
  constexpr size_t MAX_STEPS = INT16_MAX;
  const GainLanes g{_mm256_set1_epi16(static_cast<int16_t>(whole)),
                    _mm256_set1_epi16(static_cast<int16_t>(fraction)),
                    _mm256_set1_epi16(static_cast<int16_t>(clips)),
                    _mm256_set1_epi16(INT16_MAX),
                    _mm256_set1_epi16(static_cast<int16_t>(clip_up - 1)),
                    _mm256_set1_epi16(static_cast<int16_t>(clip_down + 1))};
  size_t i = 0;
  while (i + 16 <= count) {
    const size_t end = i + 16 * std::min(MAX_STEPS, (count - i) / 16);
    __m256i lanes_clipped = _mm256_setzero_si256();
    for (; i < end; i += 16) {
      // A lane that clips counts one more.
      lanes_clipped =
          _mm256_sub_epi16(lanes_clipped, gain_step_avx2(g, samples + i, out_samples + i));
    }
    clipped += lanes_total(lanes_clipped);
  }
  if (i < count) {
    alignas(32) int16_t rest[16] = {};
    std::copy_n(samples + i, count - i, rest);
    clipped += lanes_total(_mm256_sub_epi16(_mm256_setzero_si256(), gain_step_avx2(g, rest, rest)));
    std::copy_n(rest, count - i, out_samples + i);
  }
}

// Thirty-two samples at a time in 16-bit lanes, the last few under a mask, as apply_avx2
// has them; the sign goes back as a subtraction from zero where the input is negative, and
// the clipped samples are counted from the comparisons' masks.
__attribute__((target(TAVREL_AVX512_TARGET))) void apply_avx512(
    const int16_t* samples, int16_t* out_samples, size_t count, uint32_t whole, uint32_t fraction,
    uint16_t clips, int16_t clip_up, int16_t clip_down, uint64_t& clipped) {
  const __m512i w = _mm512_set1_epi16(static_cast<int16_t>(whole));
  const __m512i f = _mm512_set1_epi16(static_cast<int16_t>(fraction));
  const __m512i most = _mm512_set1_epi16(static_cast<int16_t>(clips));
  const __m512i largest = _mm512_set1_epi16(INT16_MAX);
  const __m512i up = _mm512_set1_epi16(static_cast<int16_t>(clip_up - 1));
  const __m512i down = _mm512_set1_epi16(static_cast<int16_t>(clip_down + 1));
  const __m512i zero = _mm512_setzero_si512();
  uint64_t count_clipped = 0;
  for (size_t i = 0; i < count; i += 32) {
    const size_t left = count - i;
    const __mmask32 lanes = left >= 32 ? ~__mmask32{0} : (__mmask32{1} << left) - 1;
    const __m512i in = _mm512_maskz_loadu_epi16(lanes, samples + i);
    const __m512i magnitude = _mm512_min_epu16(_mm512_abs_epi16(in), most);
    const __m512i rounded = _mm512_add_epi16(
        _mm512_mulhi_epu16(magnitude, f), _mm512_srli_epi16(_mm512_mullo_epi16(magnitude, f), 15));
    const __m512i q = _mm512_add_epi16(_mm512_mullo_epi16(magnitude, w), rounded);
    const __m512i limit = _mm512_sub_epi16(largest, _mm512_srai_epi16(in, 15));
    const __m512i out = _mm512_min_epu16(q, limit);
    const __mmask32 negative = _mm512_movepi16_mask(in);
    _mm512_mask_storeu_epi16(out_samples + i, lanes,
                             _mm512_mask_sub_epi16(out, negative, zero, out));
    const __mmask32 clip = _mm512_cmpgt_epi16_mask(in, up) | _mm512_cmpgt_epi16_mask(down, in);
    count_clipped += static_cast<uint32_t>(__builtin_popcount(clip & lanes));
  }
  clipped += count_clipped;
}
#endif

}  // namespace

int64_t gain_factor(double db) {
  // 10^t = 2^(t log2 10) for the same t as (LEVEL_DB + db) / 20 in double, its whole powers
  // of 2 apart and the rest as e^(f ln 2) by its series, in long double: 64 bits of
  // mantissa, whose rounding moves the result by about 10^-12 of a unit of the factor.
  constexpr long double LOG2_10 = 3.321928094887362347870319429489390175865L;
  constexpr long double LN_2 = 0.693147180559945309417232121458176568076L;
  const double t = (LEVEL_DB + db) / 20;
  const long double x = static_cast<long double>(t) * LOG2_10;
  const int whole = static_cast<int>(x);  // toward 0: |x - whole| < 1
  const long double f = (x - whole) * LN_2;
  long double power = 1;
  long double term = 1;
  for (int k = 1; k <= 30; ++k) {
    term *= f / k;
    power += term;
  }
  for (int i = 0; i < whole; ++i) power *= 2;
  for (int i = 0; i > whole; --i) power /= 2;
  // Positive, so the nearest with halves up is the nearest with halves away from zero.
  return static_cast<int64_t>(power * (1 << FACTOR_BITS) + 0.5L);
}

void OutputGain::set_db(double db) {
  if (!(db >= GAIN_MIN_DB)) db = GAIN_MIN_DB;
  if (db > GAIN_MAX_DB) db = GAIN_MAX_DB;
  db_ = db;
  factor_ = gain_factor(db);
  // The clip thresholds: the lowest magnitude that the gain takes past 32767 (positive) or
  // 32768 (negative), the range's own end if none does; the magnitude grows with the sample.
  const uint32_t whole = static_cast<uint32_t>(factor_ >> FACTOR_BITS);
  const uint32_t fraction = static_cast<uint32_t>(factor_ & ((1 << FACTOR_BITS) - 1));
  auto lowest_past = [&](uint32_t limit) {
    uint32_t low = 0;
    uint32_t high = limit;  // the range's end clips in any case
    while (low < high) {
      const uint32_t middle = (low + high) / 2;
      if (scaled_magnitude(middle, whole, fraction) > limit) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    return low;
  };
  clip_up_ = static_cast<int16_t>(lowest_past(INT16_MAX));
  clip_down_ = static_cast<int16_t>(-static_cast<int32_t>(lowest_past(32768)));
}

OutputGain::OutputGain(machine::MixUnits widest) : units_(machine::gf1::usable_units(widest)) {
  set_db(0);
}

void OutputGain::apply(const int16_t* frames, int16_t* out, size_t count) {
  // The factor is at most 27 dB (below 23, 2^21 in 16.16).
  const uint32_t whole = static_cast<uint32_t>(factor_ >> FACTOR_BITS);
  const uint32_t fraction = static_cast<uint32_t>(factor_ & ((1 << FACTOR_BITS) - 1));
  const size_t samples = 2 * count;
#if TAVREL_HOST_AVX2
  if (units_ != machine::MixUnits::PLAIN) {
    // The lowest magnitude from which samples of either sign clip; the vector forms take
    // larger ones as this one, so that their sums fit 16 bits.
    const uint16_t clips =
        static_cast<uint16_t>(std::max<int32_t>(clip_up_, -static_cast<int32_t>(clip_down_)));
    if (units_ == machine::MixUnits::AVX512) {
      apply_avx512(frames, out, samples, whole, fraction, clips, clip_up_, clip_down_, clipped_);
      return;
    }
    apply_avx2(frames, out, samples, whole, fraction, clips, clip_up_, clip_down_, clipped_);
    return;
  }
#endif
  clipped_ += apply_plain(frames, out, samples, whole, fraction);
}

}  // namespace tavrel::play
