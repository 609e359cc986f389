#include "machine/gus_output.h"

#include <algorithm>

#include "machine/gus_registers.h"
#include "machine/host_simd.h"

namespace tavrel::machine::gf1 {

namespace {

constexpr int MIX_SHIFT = 30;

// 32 voices of at most 2^15 × 2^28 sum to less than 2^48, so a mixed value shifted down
// fits 32 bits with room to spare, and the low 32 bits of a logical shift are those of the
// arithmetic one; the vector units do that shift and the saturating pack to 16 bits four
// (SSE2), eight (AVX2) or sixteen (AVX-512) frames at a time.
#if TAVREL_HOST_AVX2
__attribute__((target("avx2"))) int to_16_bits_avx2(int64_t* left, int64_t* right, int16_t* out,
                                                    int frames) {
  const __m256i round = _mm256_set1_epi64x(int64_t{1} << (MIX_SHIFT - 1));
  const __m256i zero = _mm256_setzero_si256();
  int i = 0;
  for (; i + 8 <= frames; i += 8) {
    __m256i half[2];
    for (int k = 0; k < 2; ++k) {
      __m256i* l = reinterpret_cast<__m256i*>(left + i + 4 * k);
      __m256i* r = reinterpret_cast<__m256i*>(right + i + 4 * k);
      // The left sums shifted down hold their 32 bits in the low half of each 64-bit lane;
      // the right ones shifted up by 32 - MIX_SHIFT hold the same bits in the high half.
      const __m256i lw =
          _mm256_srli_epi64(_mm256_add_epi64(_mm256_loadu_si256(l), round), MIX_SHIFT);
      const __m256i rw =
          _mm256_slli_epi64(_mm256_add_epi64(_mm256_loadu_si256(r), round), 32 - MIX_SHIFT);
      _mm256_storeu_si256(l, zero);
      _mm256_storeu_si256(r, zero);
      // Frames 4k..4k+3 as (left, right) 32-bit pairs, in order.
      half[k] = _mm256_blend_epi32(lw, rw, 0xAA);
    }
    const __m256i packed = _mm256_packs_epi32(half[0], half[1]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i),
                        _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  return i;
}
#endif

#if TAVREL_HOST_AVX512
// Sixteen frames a step, the last few under masks: the frames after them are not touched.
// `low` and `high` mask the sums of frames 0..7 and 8..15, `words` the 16-bit halves out.
__attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline void to_16_bits_avx512(
    int64_t* left, int64_t* right, int16_t* out, __mmask8 low, __mmask8 high, __mmask32 words) {
  const __m512i round = _mm512_set1_epi64(int64_t{1} << (MIX_SHIFT - 1));
  const __m512i zero = _mm512_setzero_si512();
  const __mmask8 masks[2] = {low, high};
  __m512i pairs[2];
  for (int k = 0; k < 2; ++k) {
    int64_t* l = left + 8 * k;
    int64_t* r = right + 8 * k;
    // As in the AVX2 form: the left value in the low half of each 64-bit lane, the right
    // in the high half.
    const __m512i lw = _mm512_srli_epi64(
        _mm512_add_epi64(_mm512_maskz_loadu_epi64(masks[k], l), round), MIX_SHIFT);
    const __m512i rw = _mm512_slli_epi64(
        _mm512_add_epi64(_mm512_maskz_loadu_epi64(masks[k], r), round), 32 - MIX_SHIFT);
    _mm512_mask_storeu_epi64(l, masks[k], zero);
    _mm512_mask_storeu_epi64(r, masks[k], zero);
    // Frames 8k..8k+7 as (left, right) 32-bit pairs, in order.
    pairs[k] = _mm512_mask_blend_epi32(0xAAAA, lw, rw);
  }
  // The pack takes two frames from each 128-bit quarter of both in turn: quarters 0, 2, 4, 6
  // of the result hold frames 0..7, 1, 3, 5, 7 frames 8..15.
  const __m512i packed = _mm512_packs_epi32(pairs[0], pairs[1]);
  _mm512_mask_storeu_epi16(
      out, words, _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), packed));
}

__attribute__((target(TAVREL_AVX512_TARGET))) void to_16_bits_avx512(int64_t* left, int64_t* right,
                                                                     int16_t* out, int frames) {
  int i = 0;
  for (; i + 16 <= frames; i += 16) {
    to_16_bits_avx512(left + i, right + i, out + 2 * i, 0xFF, 0xFF, 0xFFFFFFFF);
  }
  const int rest = frames - i;
  if (rest > 0) {
    to_16_bits_avx512(left + i, right + i, out + 2 * i,
                      static_cast<__mmask8>((1u << std::min(rest, 8)) - 1),
                      static_cast<__mmask8>((1u << std::max(rest - 8, 0)) - 1),
                      static_cast<__mmask32>((uint64_t{1} << (2 * rest)) - 1));
  }
}
#endif

}  // namespace

void to_16_bits(int64_t* left, int64_t* right, int16_t* out, int frames, MixUnits units) {
  constexpr int64_t half = int64_t{1} << (MIX_SHIFT - 1);
  int i = 0;
#if TAVREL_HOST_AVX512
  if (units == MixUnits::AVX512) {
    to_16_bits_avx512(left, right, out, frames);
    return;
  }
#endif
#if TAVREL_HOST_AVX2
  if (units == MixUnits::AVX2) i = to_16_bits_avx2(left, right, out, frames);
#endif
#if defined(__SSE2__)
  // Every x86-64 host has SSE2: the plain form takes four frames at a time with it too.
  const __m128i round = _mm_set1_epi64x(half);
  auto low_words = [&](int64_t* from) {
    __m128i* p = reinterpret_cast<__m128i*>(from);
    const __m128i x = _mm_loadu_si128(p);
    _mm_storeu_si128(p, _mm_setzero_si128());
    // The low 32 bits of the two 64-bit lanes, in 32-bit lanes 0 and 1.
    return _mm_shuffle_epi32(_mm_srli_epi64(_mm_add_epi64(x, round), MIX_SHIFT),
                             _MM_SHUFFLE(2, 0, 2, 0));
  };
  for (; i + 4 <= frames; i += 4) {
    const __m128i a = _mm_unpacklo_epi32(low_words(left + i), low_words(right + i));
    const __m128i b = _mm_unpacklo_epi32(low_words(left + i + 2), low_words(right + i + 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(a, b));
  }
#endif
  for (; i < frames; ++i) {
    const int64_t l = (left[i] + half) >> MIX_SHIFT;
    const int64_t r = (right[i] + half) >> MIX_SHIFT;
    left[i] = 0;
    right[i] = 0;
    out[2 * i] = static_cast<int16_t>(std::clamp<int64_t>(l, INT16_MIN, INT16_MAX));
    out[2 * i + 1] = static_cast<int16_t>(std::clamp<int64_t>(r, INT16_MIN, INT16_MAX));
  }
}

void Output::set_voices(int voices) {
  if (consumes()) sink_->set_rate(static_cast<double>(VOICE_CLOCK_HZ) / voices);
}

void Output::write(const int16_t* frames, size_t count) {
  if (consumes() && count) sink_->write(frames, count);
}

void Output::close() {
  if (sink_) {
    sink_->close();
    failed_ = sink_->failed();
    sink_.reset();
  }
}

}  // namespace tavrel::machine::gf1
