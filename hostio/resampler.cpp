#include "hostio/resampler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "hostio/exact_math.h"
#include "hostio/shared_library.h"
#include "machine/host_simd.h"

namespace tavrel::hostio {

namespace {

// The kernel's weights as integers: the weight of a tap is (hi * 2^LO_BITS + lo) / 2^22, lo
// in [-2^(LO_BITS - 1), 2^(LO_BITS - 1)). The two halves are 16-bit so that a multiply-add of
// 16-bit pairs weighs 16 frames at once; each sums into 32 bits, which the sizes keep from
// overflowing whatever the input: at most 2^15 times the sum of a phase's |lo| (128 taps of
// at most 2^8: 2^30), and of its |hi| (kept below HI_SUM_LIMIT: below 2^31 - 2^23).
constexpr int HI_BITS = 13;
constexpr int LO_BITS = 9;
constexpr int64_t ONE = int64_t{1} << (HI_BITS + LO_BITS);
constexpr int64_t HI_SUM_LIMIT = (int64_t{1} << 16) - (int64_t{1} << 8);

}  // namespace

// Each phase's weights sum to exactly ONE, so silence and a constant pass unchanged.
struct ResamplerKernel {
  uint32_t up = 1;    // L
  uint32_t down = 1;  // M, at most L
  int taps = 0;
  std::vector<int16_t> hi, lo;  // taps values a phase, phase by phase
  // The same, each 16 taps' hi followed by their lo, for the avx512 adder (else empty and
  // nullptr): `paired` at a cache line's start in `paired_store`, so that no load of 32 of
  // them straddles two lines.
  std::vector<int16_t> paired_store;
  const int16_t* paired = nullptr;
  // For the avx512 adder's 16 output frames at a time, one to a 32-bit lane, from a phase
  // that is a multiple of gcd(L, 16) (the phases that 16 frames at a time reach from 0).
  struct LaneBlock {
    // Input frame pairs from the first frame's kernel's first frame, each pair's weights for
    // the 16 frames (frame by lane, the pair's first frame's weight in the low 16 bits):
    // 16 of hi then 16 of lo, 0 where a frame's kernel misses the frame; only the 16 of lo
    // for the first `head` pairs and the last `tail`, whose hi weights are all 0.
    const int32_t* weights;
    uint32_t head, pairs, tail;
    uint32_t advance;  // input frames from this block's first kernel to the next block's
    uint32_t next;     // the next block (its phase / gcd(L, 16))
  };
  std::vector<int32_t> lane_store;
  std::vector<LaneBlock> lane_blocks;  // by phase / gcd(L, 16)
  uint32_t lane_step = 0;              // gcd(L, 16)
};

namespace {

// The modified Bessel function of the first kind of order 0, by its series.
double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 200 && term > 1e-21 * sum; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// The maths library's sine and power, which the kernel's weights are made of: it is opened
// when a first kernel is designed, so that a program that converts no rate starts without
// it. Null, with `error` set, if it cannot be opened.
struct Maths {
  double (*sin)(double) = nullptr;
  double (*pow)(double, double) = nullptr;
};

const Maths* maths_library(std::string& error) {
  static SharedLibrary library("libm.so.6");
  static Maths maths;
  static const bool bound = library.bind(maths.sin, "sin") && library.bind(maths.pow, "pow");
  if (!bound) {
    error = "cannot design the converter's filter: " + library.error();
    return nullptr;
  }
  return &maths;
}

// The kernel's weights in double precision, phase by phase, each phase summing to 1. Tap j of
// phase p weighs input frame b - taps / 2 + 1 + j for an output at b + p / L: its distance
// from the output's time is p / L + taps / 2 - 1 - j input frames.
std::vector<double> kernel_weights(const FilterDesign& design, uint32_t up, const Maths& maths) {
  const int taps = design.taps;
  const double half = taps / 2.0;
  // The attenuation this length buys over the transition, and Kaiser's window for it.
  const double transition = M_PI * (design.stopband_begin - design.passband_end);
  const double attenuation = 7.95 + 2.285 * transition * (taps - 1);
  double beta = 0;
  if (attenuation > 50) {
    beta = 0.1102 * (attenuation - 8.7);
  } else if (attenuation > 21) {
    beta = 0.5842 * maths.pow(attenuation - 21, 0.4) + 0.07886 * (attenuation - 21);
  }
  // The cutoff midway through the transition, in cycles per input frame, times two.
  const double cutoff = (design.passband_end + design.stopband_begin) / 2;
  std::vector<double> weights(static_cast<size_t>(up) * taps);
  for (uint32_t p = 0; p < up; ++p) {
    double sum = 0;
    for (int j = 0; j < taps; ++j) {
      const double t = static_cast<double>(p) / up + half - 1 - j;
      const double x = M_PI * cutoff * t;
      const double sinc = x == 0 ? 1 : maths.sin(x) / x;
      const double u = t / half;
      const double window =
          bessel_i0(beta * square_root(std::max(0.0, 1 - u * u))) / bessel_i0(beta);
      const double w = cutoff * sinc * window;
      weights[p * taps + j] = w;
      sum += w;
    }
    for (int j = 0; j < taps; ++j) weights[p * taps + j] /= sum;
  }
  return weights;
}

// The weights as integers; false if a phase's weights are too large for 32-bit sums.
bool quantize(const std::vector<double>& weights, ResamplerKernel& k) {
  const int taps = k.taps;
  k.hi.assign(weights.size(), 0);
  k.lo.assign(weights.size(), 0);
  for (size_t at = 0; at < weights.size(); at += taps) {
    std::vector<int64_t> w(taps);
    int64_t sum = 0;
    size_t largest = 0;
    for (int j = 0; j < taps; ++j) {
      w[j] = round_to_integer(weights[at + j] * static_cast<double>(ONE));
      sum += w[j];
      if (std::abs(weights[at + j]) > std::abs(weights[at + largest])) largest = j;
    }
    // What the rounding took from the phase's sum goes back to its largest weight.
    w[largest] += ONE - sum;
    int64_t hi_sum = 0;
    for (int j = 0; j < taps; ++j) {
      const int64_t hi = (w[j] + (int64_t{1} << (LO_BITS - 1))) >> LO_BITS;
      hi_sum += std::abs(hi);
      if (hi_sum >= HI_SUM_LIMIT || hi > INT16_MAX) return false;
      k.hi[at + j] = static_cast<int16_t>(hi);
      k.lo[at + j] = static_cast<int16_t>(w[j] - hi * (int64_t{1} << LO_BITS));
    }
  }
  return true;
}

// An output value from its two sums, rounded (halves up) and clipped to 16 bits: the sum
// hi * 2^LO_BITS + lo over 2^22, as (hi + (lo + 2^21) / 2^LO_BITS) / 2^HI_BITS, rounded
// down, which is the same and stays within 32 bits.
constexpr int32_t HALF = int32_t{1} << (HI_BITS + LO_BITS - 1);
inline int16_t output_value(int32_t hi, int32_t lo) {
  const int32_t value = (hi + ((lo + HALF) >> LO_BITS)) >> HI_BITS;
  return static_cast<int16_t>(std::clamp<int32_t>(value, INT16_MIN, INT16_MAX));
}

// Where the kernel of the next output frame starts: its phase steps by M, and each time it
// passes L the kernel moves on by an input frame.
inline void step(const ResamplerKernel& k, uint32_t& phase, const int16_t*& left,
                 const int16_t*& right) {
  phase += k.down;
  if (phase >= k.up) {
    phase -= k.up;
    ++left;
    ++right;
  }
}

// `count` output frames, the first at `phase` with its kernel's first frame at `left` and
// `right`.
void run_plain(const ResamplerKernel& k, const int16_t* left, const int16_t* right, uint32_t phase,
               size_t count, int16_t* output) {
  for (size_t i = 0; i < count; ++i) {
    const int16_t* hi = k.hi.data() + static_cast<size_t>(phase) * k.taps;
    const int16_t* lo = k.lo.data() + static_cast<size_t>(phase) * k.taps;
    int64_t lh = 0, ll = 0, rh = 0, rl = 0;
    for (int j = 0; j < k.taps; ++j) {
      lh += int32_t{left[j]} * hi[j];
      ll += int32_t{left[j]} * lo[j];
      rh += int32_t{right[j]} * hi[j];
      rl += int32_t{right[j]} * lo[j];
    }
    output[2 * i] = output_value(static_cast<int32_t>(lh), static_cast<int32_t>(ll));
    output[2 * i + 1] = output_value(static_cast<int32_t>(rh), static_cast<int32_t>(rl));
    step(k, phase, left, right);
  }
}

#if TAVREL_HOST_AVX2
// The same, 16 taps at a time: each multiply-add weighs 16 frames into eight 32-bit sums.
// TAPS: the kernel's length, known when it is the card's (0: the kernel's own).
template <int TAPS>
__attribute__((target("avx2"))) void run_avx2(const ResamplerKernel& k, const int16_t* left,
                                              const int16_t* right, uint32_t phase, size_t count,
                                              int16_t* output) {
  const int taps = TAPS ? TAPS : k.taps;
  const __m128i half = _mm_set1_epi32(HALF);
  const int16_t* const his = k.hi.data();
  const int16_t* const los = k.lo.data();
  for (size_t i = 0; i < count; ++i) {
    const int16_t* hi = his + static_cast<size_t>(phase) * taps;
    const int16_t* lo = los + static_cast<size_t>(phase) * taps;
    __m256i lh = _mm256_setzero_si256(), ll = lh, rh = lh, rl = lh;
#pragma GCC unroll 8
    for (int j = 0; j < taps; j += 16) {
      const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + j));
      const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + j));
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(left + j));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(right + j));
      lh = _mm256_add_epi32(lh, _mm256_madd_epi16(x, h));
      ll = _mm256_add_epi32(ll, _mm256_madd_epi16(x, l));
      rh = _mm256_add_epi32(rh, _mm256_madd_epi16(y, h));
      rl = _mm256_add_epi32(rl, _mm256_madd_epi16(y, l));
    }
    // Pairwise: lh 0-3, ll 0-3, rh 0-3, rl 0-3 in the low half, 4-7 of each in the high one.
    const __m256i s = _mm256_hadd_epi32(_mm256_hadd_epi32(lh, ll), _mm256_hadd_epi32(rh, rl));
    const __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    // output_value() on left hi, lo and right hi, lo at once; the packing clips.
    const __m128i lo_part = _mm_srli_epi64(_mm_srai_epi32(_mm_add_epi32(sums, half), LO_BITS), 32);
    const __m128i values = _mm_srai_epi32(_mm_add_epi32(sums, lo_part), HI_BITS);
    const __m128i frame =
        _mm_packs_epi32(_mm_shuffle_epi32(values, _MM_SHUFFLE(3, 1, 2, 0)), values);
    const int32_t both = _mm_cvtsi128_si32(frame);
    std::memcpy(output + 2 * i, &both, sizeof both);
    step(k, phase, left, right);
  }
}

// 16 frames of a channel in both halves.
__attribute__((target("avx2,avx512f"))) inline __m512i both_halves(const int16_t* at) {
  return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
}

// A frame's sums: the weights of each 16 taps, hi then lo, against 16 frames of a channel in
// both halves, so that one multiply-add-accumulate adds the frames weighed by hi into the low
// half's eight sums and by lo into the high half's.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni"))) inline void weigh_avx512(
    const int16_t* paired, const int16_t* left, const int16_t* right, int taps, __m512i& l,
    __m512i& r) {
  const __m512i w = _mm512_loadu_si512(paired);
  l = _mm512_madd_epi16(both_halves(left), w);
  r = _mm512_madd_epi16(both_halves(right), w);
#pragma GCC unroll 8
  for (int j = 16; j < taps; j += 16) {
    const __m512i v = _mm512_loadu_si512(paired + 2 * j);
    l = _mm512_dpwssd_epi32(l, both_halves(left + j), v);
    r = _mm512_dpwssd_epi32(r, both_halves(right + j), v);
  }
}

// run_avx2's frames four at a time, `count` a multiple of four; moves `left`, `right` and
// `phase` on past them. Each frame's two vectors of sums (left, right: eight hi and eight lo)
// are added down to the frame's four sums together, the sixteen of four frames in one vector,
// which output_value() takes at once. The 32-bit sums come out as run_plain's in whatever
// order their products are added.
template <int TAPS>
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni"))) void run_avx512(
    const ResamplerKernel& k, const int16_t*& left_at, const int16_t*& right_at, uint32_t& phase_at,
    size_t count, int16_t* output) {
  const int taps = TAPS ? TAPS : k.taps;
  const __m512i half = _mm512_set1_epi32(HALF);
  const int16_t* const paired = k.paired;
  const uint32_t up = k.up, down = k.down;
  const int16_t* left = left_at;
  const int16_t* right = right_at;
  uint32_t phase = phase_at;
  for (size_t i = 0; i < count; i += 4) {
    // Per frame f: its left and right sums, each 128-bit lane 4 parts of one sum, in the
    // lanes' order left hi, left lo, right hi, right lo.
    __m512i sums[4];
#pragma GCC unroll 4
    for (int f = 0; f < 4; ++f) {
      __m512i l, r;
      weigh_avx512(paired + static_cast<size_t>(phase) * 2 * taps, left, right, taps, l, r);
      const __m512i even = _mm512_shuffle_i32x4(l, r, _MM_SHUFFLE(2, 0, 2, 0));
      const __m512i odd = _mm512_shuffle_i32x4(l, r, _MM_SHUFFLE(3, 1, 3, 1));
      sums[f] = _mm512_add_epi32(even, odd);
      // step(), without a branch.
      const uint32_t next = phase + down;
      const bool on = next >= up;
      phase = on ? next - up : next;
      left += on;
      right += on;
    }
    // Frames 0 and 1, 2 and 3 side by side: each lane's dwords f0, f1, f0, f1 (two parts).
    const __m512i s01 = _mm512_add_epi32(_mm512_unpacklo_epi32(sums[0], sums[1]),
                                         _mm512_unpackhi_epi32(sums[0], sums[1]));
    const __m512i s23 = _mm512_add_epi32(_mm512_unpacklo_epi32(sums[2], sums[3]),
                                         _mm512_unpackhi_epi32(sums[2], sums[3]));
    // Lane 0: the four frames' left hi sums, lane 1 left lo, 2 right hi, 3 right lo.
    const __m512i all =
        _mm512_add_epi32(_mm512_unpacklo_epi64(s01, s23), _mm512_unpackhi_epi64(s01, s23));
    // output_value() with each lo beside its hi (lanes 1 and 3 onto 0 and 2); the packing
    // clips.
    const __m512i lo_part = _mm512_srai_epi32(_mm512_add_epi32(all, half), LO_BITS);
    const __m512i values = _mm512_srai_epi32(
        _mm512_add_epi32(all, _mm512_shuffle_i32x4(lo_part, lo_part, _MM_SHUFFLE(3, 3, 1, 1))),
        HI_BITS);
    const __m128i lefts = _mm512_castsi512_si128(values);
    const __m128i rights = _mm512_extracti32x4_epi32(values, 2);
    const __m128i frames =
        _mm_packs_epi32(_mm_unpacklo_epi32(lefts, rights), _mm_unpackhi_epi32(lefts, rights));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 2 * i), frames);
  }
  left_at = left;
  right_at = right;
  phase_at = phase;
}

// sum += the products of x's and w's 16-bit halves, lane by lane: _mm512_dpwssd_epi32, in an
// instruction of its own because GCC 12 copies each sum to another register around the
// intrinsic.
__attribute__((target("avx512f,avx512vnni"))) inline void lane_add(__m512i& sum, __m512i x,
                                                                   __m512i w) {
  asm("vpdpwssd %2, %1, %0" : "+v"(sum) : "v"(x), "v"(w));
}

// Input frames `left` and `right` and the next weighed into a block's sums of 16 output
// frames (left hi, left lo, right hi, right lo) by `w`, the pair's 16 hi then 16 lo weights.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni"))) inline void weigh_pair(
    const int32_t* w, const int16_t* left, const int16_t* right, __m512i& lh, __m512i& ll,
    __m512i& rh, __m512i& rl) {
  int32_t l, r;
  std::memcpy(&l, left, sizeof l);
  std::memcpy(&r, right, sizeof r);
  const __m512i x = _mm512_set1_epi32(l), y = _mm512_set1_epi32(r);
  const __m512i hi = _mm512_load_si512(w);
  const __m512i lo = _mm512_load_si512(w + 16);
  // The four in one statement: apart, GCC 12 still copies sums between registers here.
  asm("vpdpwssd %6, %4, %0\n\t"
      "vpdpwssd %7, %4, %1\n\t"
      "vpdpwssd %6, %5, %2\n\t"
      "vpdpwssd %7, %5, %3"
      : "+v"(lh), "+v"(ll), "+v"(rh), "+v"(rl)
      : "v"(x), "v"(y), "v"(hi), "v"(lo));
}

// The same for a pair whose hi weights are all 0: `w`, the pair's 16 lo weights.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni"))) inline void weigh_lo_pair(
    const int32_t* w, const int16_t* left, const int16_t* right, __m512i& ll, __m512i& rl) {
  int32_t l, r;
  std::memcpy(&l, left, sizeof l);
  std::memcpy(&r, right, sizeof r);
  const __m512i lo = _mm512_load_si512(w);
  lane_add(ll, _mm512_set1_epi32(l), lo);
  lane_add(rl, _mm512_set1_epi32(r), lo);
}

// `count` pairs of weigh_lo_pair(), from `left` and `right` and `w` on, which it moves past
// them; the even pairs into the first sums, the odd into the second.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni"))) inline void weigh_lo_pairs(
    uint32_t count, const int32_t*& w, const int16_t*& left, const int16_t*& right, __m512i& ll0,
    __m512i& rl0, __m512i& ll1, __m512i& rl1) {
  for (const int16_t* const end = left + 2 * (count & ~1u); left != end;) {
    weigh_lo_pair(w, left, right, ll0, rl0);
    weigh_lo_pair(w + 16, left + 2, right + 2, ll1, rl1);
    w += 32;
    left += 4;
    right += 4;
  }
  if (count & 1) {
    weigh_lo_pair(w, left, right, ll0, rl0);
    w += 16;
    left += 2;
    right += 2;
  }
}

// output_value() on 16 frames' sums; the narrowing to 16 bits clips.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni"))) inline __m256i lane_values(
    __m512i hi, __m512i lo, __m512i half) {
  const __m512i lo_part = _mm512_srai_epi32(_mm512_add_epi32(lo, half), LO_BITS);
  return _mm512_cvtsepi32_epi16(_mm512_srai_epi32(_mm512_add_epi32(hi, lo_part), HI_BITS));
}

// Sixteen output frames at a time, frame f of a block in 32-bit lane f: each input frame pair
// of the block's span (its first frame's kernel's start to its last frame's kernel's end)
// goes to every lane at once, and one multiply-add-accumulate weighs it by the 16 frames' hi
// weights for it (0 for the frames whose kernels miss it), one by their lo weights (at the
// span's two ends by the lo alone), so that the lanes end with the frames' own sums and no
// sums are added across lanes. `count` a multiple of 16 and `phase_at` one a block starts
// from; moves `left`, `right` and `phase` on past the frames. Each lane's 32-bit sums give
// run_plain's frames: the same products, in another order, the zeros, and the small weights
// whole in the lo sum (arrange_lanes()).
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni"))) void run_lanes(
    const ResamplerKernel& k, const int16_t*& left_at, const int16_t*& right_at, uint32_t& phase_at,
    size_t count, int16_t* output) {
  const __m512i half = _mm512_set1_epi32(HALF);
  const int16_t* left = left_at;
  const int16_t* right = right_at;
  uint32_t at = phase_at / k.lane_step;
  for (size_t i = 0; i < count; i += 16) {
    const ResamplerKernel::LaneBlock& block = k.lane_blocks[at];
    const int32_t* w = block.weights;
    const int16_t* x = left;
    const int16_t* y = right;
    // Two sets of sums, even pairs and odd, so that each sum waits on half as many adds.
    __m512i lh0 = _mm512_setzero_si512(), ll0 = lh0, rh0 = lh0, rl0 = lh0;
    __m512i lh1 = lh0, ll1 = lh0, rh1 = lh0, rl1 = lh0;
    weigh_lo_pairs(block.head, w, x, y, ll0, rl0, ll1, rl1);
    for (const int16_t* const end = x + 2 * (block.pairs & ~1u); x != end;) {
      weigh_pair(w, x, y, lh0, ll0, rh0, rl0);
      weigh_pair(w + 32, x + 2, y + 2, lh1, ll1, rh1, rl1);
      w += 64;
      x += 4;
      y += 4;
    }
    if (block.pairs & 1) {
      weigh_pair(w, x, y, lh0, ll0, rh0, rl0);
      w += 32;
      x += 2;
      y += 2;
    }
    weigh_lo_pairs(block.tail, w, x, y, ll0, rl0, ll1, rl1);
    const __m256i lefts = lane_values(_mm512_add_epi32(lh0, lh1), _mm512_add_epi32(ll0, ll1), half);
    const __m256i rights =
        lane_values(_mm512_add_epi32(rh0, rh1), _mm512_add_epi32(rl0, rl1), half);
    const __m512i frames = _mm512_or_si512(_mm512_cvtepu16_epi32(lefts),
                                           _mm512_slli_epi32(_mm512_cvtepu16_epi32(rights), 16));
    _mm512_storeu_si512(output + 2 * i, frames);
    left += block.advance;
    right += block.advance;
    at = block.next;
  }
  const uint32_t phase = at * k.lane_step;
  left_at = left;
  right_at = right;
  phase_at = phase;
}

bool avx2_present() {
  static const bool present = machine::host_has_avx2();
  return present;
}

// Interleaved frames into one array per channel, 16 frames at a time.
__attribute__((target("avx2"))) size_t split_avx2(const int16_t* input, size_t count, int16_t* left,
                                                  int16_t* right) {
  // In each 128-bit lane the four frames' left words, then their right.
  const __m256i order = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1,
                                         4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i* in = reinterpret_cast<const __m256i*>(input + 2 * i);
    // Left 0-3, left 4-7, right 0-3, right 4-7 (64 bits each); then those of frames 8-15.
    const __m256i a =
        _mm256_permute4x64_epi64(_mm256_shuffle_epi8(_mm256_loadu_si256(in), order), 0xD8);
    const __m256i b =
        _mm256_permute4x64_epi64(_mm256_shuffle_epi8(_mm256_loadu_si256(in + 1), order), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(left + i),
                        _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(right + i),
                        _mm256_permute2x128_si256(a, b, 0x31));
  }
  return i;
}

bool avx512_present() {
  static const bool present = machine::host_has_avx2() && machine::host_has_avx512_vnni();
  return present;
}
#endif

// `count` output frames by `adder`, as run_plain().
template <int TAPS>
void run(Resampler::Adder adder, const ResamplerKernel& k, const int16_t* left,
         const int16_t* right, uint32_t phase, size_t count, int16_t* output) {
#if TAVREL_HOST_AVX2
  if (adder == Resampler::Adder::avx512) {
    // The frames before the first at a phase that a block of 16 starts from, then the blocks.
    size_t lead = 0;
    for (uint32_t p = phase; p % k.lane_step != 0; p = (p + k.down) % k.up) ++lead;
    if (count >= lead + 16) {
      run_avx2<TAPS>(k, left, right, phase, lead, output);
      for (size_t i = 0; i < lead; ++i) step(k, phase, left, right);
      output += 2 * lead;
      count -= lead;
      const size_t blocks = count & ~size_t{15};
      run_lanes(k, left, right, phase, blocks, output);
      output += 2 * blocks;
      count -= blocks;
    }
    const size_t quads = count & ~size_t{3};
    run_avx512<TAPS>(k, left, right, phase, quads, output);
    output += 2 * quads;
    count -= quads;
  }
  if (adder != Resampler::Adder::plain) {
    run_avx2<TAPS>(k, left, right, phase, count, output);
    return;
  }
#else
  (void)adder;
#endif
  run_plain(k, left, right, phase, count, output);
}

// `count` values in `store` from a cache line's start, so that no 64-byte load of them
// straddles two lines.
template <typename T>
T* line_aligned(std::vector<T>& store, size_t count) {
  constexpr size_t LINE = 64 / sizeof(T);
  store.assign(count + LINE - 1, 0);
  const size_t skip = (LINE - reinterpret_cast<uintptr_t>(store.data()) / sizeof(T) % LINE) % LINE;
  return store.data() + skip;
}

// The blocks of 16 output frames for run_lanes(), one for each phase that 16 frames at a time
// reach from 0: with L / M in lowest terms, the multiples of gcd(L, 16) (one block at 16 and
// at 32 voices, L of them for an odd number of voices).
//
// The small weights at a kernel's two ends are weighed whole, in the lo sum alone (hi 0): for
// a weight w = hi * 2^LO_BITS + lo, the lo sum gets x * hi * 2^LO_BITS more and the hi sum x *
// hi less, and output_value() gives the same, since (s + x * hi * 2^LO_BITS) >> LO_BITS is (s
// >> LO_BITS) + x * hi; as long as the lo sum, now at most 2^15 times the phase's |lo| and
// such |w|, stays below 2^31 - HALF. Then the pairs at a block's two ends, where the 16
// kernels have only such weights, take half the multiply-add-accumulates (the card's kernel:
// 6 and 7 of 39 at 16 voices, 4 and 4 of 35 at 32).
void arrange_lanes(ResamplerKernel& k) {
  constexpr uint32_t FRAMES = 16;
  constexpr int64_t LO_SUM_LIMIT = (int64_t{1} << 16) - (int64_t{1} << 7);
  const size_t taps = static_cast<size_t>(k.taps);
  // Each phase's weights as run_lanes() adds them.
  std::vector<int16_t> his = k.hi, los = k.lo;
  for (size_t at = 0; at < his.size(); at += taps) {
    int64_t lo_sum = 0;
    for (size_t j = 0; j < taps; ++j) lo_sum += std::abs(los[at + j]);
    // From both ends in, the smaller weight first, while the lo sum has room.
    size_t first = 0, last = taps - 1;
    while (first <= last) {
      auto whole = [&](size_t j) { return int64_t{his[at + j]} * (1 << LO_BITS) + los[at + j]; };
      const size_t j = std::abs(whole(first)) <= std::abs(whole(last)) ? first : last;
      const int64_t w = whole(j);
      if (std::abs(w) > INT16_MAX || lo_sum - std::abs(los[at + j]) + std::abs(w) > LO_SUM_LIMIT) {
        break;
      }
      lo_sum += std::abs(w) - std::abs(los[at + j]);
      his[at + j] = 0;
      los[at + j] = static_cast<int16_t>(w);
      if (j == first) {
        ++first;
      } else {
        --last;
      }
    }
  }
  k.lane_step = std::gcd(k.up, FRAMES);
  k.lane_blocks.resize(k.up / k.lane_step);
  // Per block, each pair's weights for each frame (hi, lo: a frame's two weights in a 32-bit
  // lane), frame f's kernel starting starts[f] frames on from frame 0's.
  std::vector<std::vector<std::array<int32_t, 2 * FRAMES>>> weights(k.lane_blocks.size());
  size_t values = 0;
  for (size_t b = 0; b < k.lane_blocks.size(); ++b) {
    ResamplerKernel::LaneBlock& block = k.lane_blocks[b];
    std::array<uint32_t, FRAMES> phases{}, starts{};
    uint32_t phase = static_cast<uint32_t>(b) * k.lane_step, start = 0;
    for (uint32_t f = 0; f < FRAMES; ++f) {
      phases[f] = phase;
      starts[f] = start;
      phase += k.down;
      if (phase >= k.up) {
        phase -= k.up;
        ++start;
      }
    }
    block.advance = start;
    block.next = phase / k.lane_step;
    weights[b].resize((starts[FRAMES - 1] + taps + 1) / 2);
    for (size_t n = 0; n < weights[b].size(); ++n) {
      for (uint32_t f = 0; f < FRAMES; ++f) {
        // The weights of input frames 2n and 2n + 1 in frame f's kernel.
        uint32_t hi = 0, lo = 0;
        for (uint32_t second = 0; second < 2; ++second) {
          const int64_t j = static_cast<int64_t>(2 * n + second) - starts[f];
          if (j < 0 || j >= k.taps) continue;
          const size_t at = size_t{phases[f]} * taps + static_cast<size_t>(j);
          hi |= uint32_t{static_cast<uint16_t>(his[at])} << (16 * second);
          lo |= uint32_t{static_cast<uint16_t>(los[at])} << (16 * second);
        }
        weights[b][n][f] = static_cast<int32_t>(hi);
        weights[b][n][FRAMES + f] = static_cast<int32_t>(lo);
      }
    }
    auto lo_only = [&](size_t n) {
      return std::all_of(weights[b][n].begin(), weights[b][n].begin() + FRAMES,
                         [](int32_t hi) { return hi == 0; });
    };
    const size_t pairs = weights[b].size();
    size_t head = 0, tail = 0;
    while (head < pairs && lo_only(head)) ++head;
    while (tail < pairs - head && lo_only(pairs - 1 - tail)) ++tail;
    block.head = static_cast<uint32_t>(head);
    block.tail = static_cast<uint32_t>(tail);
    block.pairs = static_cast<uint32_t>(pairs - head - tail);
    values += FRAMES * (head + 2 * block.pairs + tail);
  }
  int32_t* w = line_aligned(k.lane_store, values);
  for (size_t b = 0; b < k.lane_blocks.size(); ++b) {
    ResamplerKernel::LaneBlock& block = k.lane_blocks[b];
    block.weights = w;
    for (size_t n = 0; n < weights[b].size(); ++n) {
      const bool whole = n >= block.head && n < block.head + block.pairs;
      w = std::copy(weights[b][n].begin() + (whole ? 0 : FRAMES), weights[b][n].end(), w);
    }
  }
}

}  // namespace

Resampler::Adder Resampler::best_adder() {
#if TAVREL_HOST_AVX2
  if (avx512_present()) return Adder::avx512;
  if (avx2_present()) return Adder::avx2;
#endif
  return Adder::plain;
}

std::unique_ptr<Resampler> Resampler::create(double input_hz, double output_hz, std::string& error,
                                             const FilterDesign& design, Adder adder) {
  if (design.taps < 16 || design.taps > MAX_TAPS || design.taps % 16 != 0 ||
      !(design.passband_end > 0) || !(design.stopband_begin > design.passband_end) ||
      !(design.stopband_begin < 2)) {
    error =
        "not a filter design: taps must be 16 to 128 in steps of 16, the passband below "
        "the stopband";
    return nullptr;
  }
  // The smallest M that makes output_hz / input_hz an integer L / M, as exactly as the rates
  // are given (617400 / 17 Hz is not a double).
  const double ratio = output_hz / input_hz;
  uint32_t up = 0, down = 0;
  for (uint32_t m = 1; m <= 64 && up == 0 && ratio > 0 && ratio <= MAX_RATIO; ++m) {
    const double l = round_half_away(ratio * m);
    if (l >= m && l <= 64 && std::abs(l / m - ratio) <= 1e-12 * ratio) {
      up = static_cast<uint32_t>(l);
      down = m;
    }
  }
  if (up == 0) {
    error = "cannot convert " + std::to_string(input_hz) + " Hz to " + std::to_string(output_hz) +
            " Hz: not a ratio L / M with M <= L <= 64";
    return nullptr;
  }
  auto k = std::make_unique<ResamplerKernel>();
  k->up = up;
  k->down = down;
  k->taps = design.taps;
  const Maths* maths = maths_library(error);
  if (!maths) return nullptr;
  if (!quantize(kernel_weights(design, up, *maths), *k)) {
    error = "the filter design's weights are too large for the converter's sums";
    return nullptr;
  }
  return std::unique_ptr<Resampler>(new Resampler(std::move(k), adder));
}

Resampler::Resampler(std::unique_ptr<ResamplerKernel> kernel, Adder adder)
    : kernel_(std::move(kernel)), adder_(std::min(adder, best_adder())) {
  if (adder_ == Adder::avx512) {
    ResamplerKernel& k = *kernel_;
    int16_t* paired = line_aligned(k.paired_store, 2 * k.hi.size());
    for (size_t at = 0; at < k.hi.size(); at += 16) {
      std::copy_n(k.hi.begin() + at, 16, paired + 2 * at);
      std::copy_n(k.lo.begin() + at, 16, paired + 2 * at + 16);
    }
    k.paired = paired;
    arrange_lanes(k);
  }
  // A frame of room past the history: a block of 16 frames reads its span a pair at a time,
  // and an odd span's last pair reaches a frame further, whose weights are all 0.
  left_.assign(kernel_->taps + CHUNK + 1, 0);
  right_.assign(kernel_->taps + CHUNK + 1, 0);
  restart();
}

Resampler::~Resampler() = default;

void Resampler::restart() {
  // The first output's kernel reaches taps / 2 - 1 frames before the input: silence.
  const int half = kernel_->taps / 2;
  held_ = static_cast<size_t>(half - 1);
  std::fill_n(left_.begin(), held_, int16_t{0});
  std::fill_n(right_.begin(), held_, int16_t{0});
  first_ = -(half - 1);
  taken_ = made_ = base_ = 0;
  phase_ = 0;
}

uint64_t Resampler::ready_at(uint64_t input_frames) const {
  // Output k needs input up to floor(k M / L) + taps / 2.
  const uint64_t half = static_cast<uint64_t>(kernel_->taps / 2);
  if (input_frames <= half) return 0;
  return ((input_frames - half) * kernel_->up + kernel_->down - 1) / kernel_->down;
}

size_t Resampler::output_for(size_t count) const {
  return static_cast<size_t>(ready_at(taken_ + count) - made_);
}

size_t Resampler::emit(int16_t* output, uint64_t limit) {
  const ResamplerKernel& k = *kernel_;
  const int64_t half = k.taps / 2;
  // The frames whose kernels the history holds whole.
  const uint64_t count =
      std::min(limit, ready_at(static_cast<uint64_t>(first_ + static_cast<int64_t>(held_)))) -
      std::min(limit, made_);
  if (count > 0) {
    const size_t from = static_cast<size_t>(static_cast<int64_t>(base_) - half + 1 - first_);
    if (k.taps == CARD_FILTER.taps) {
      run<CARD_FILTER.taps>(adder_, k, left_.data() + from, right_.data() + from, phase_,
                            static_cast<size_t>(count), output);
    } else {
      run<0>(adder_, k, left_.data() + from, right_.data() + from, phase_,
             static_cast<size_t>(count), output);
    }
    made_ += count;
    const uint64_t phases = phase_ + count * k.down;
    base_ += phases / k.up;
    phase_ = static_cast<uint32_t>(phases % k.up);
  }
  // What the next output's kernel no longer reaches leaves the history.
  const int64_t keep_from = static_cast<int64_t>(base_) - half + 1;
  if (keep_from > first_) {
    const size_t drop = std::min(held_, static_cast<size_t>(keep_from - first_));
    std::copy(left_.begin() + drop, left_.begin() + held_, left_.begin());
    std::copy(right_.begin() + drop, right_.begin() + held_, right_.begin());
    held_ -= drop;
    first_ += static_cast<int64_t>(drop);
  }
  return static_cast<size_t>(count);
}

size_t Resampler::process(const int16_t* input, size_t count, int16_t* output) {
  size_t written = 0;
  while (count > 0) {
    const size_t n = std::min(count, left_.size() - 1 - held_);
    int16_t* left = left_.data() + held_;
    int16_t* right = right_.data() + held_;
    size_t i = 0;
#if TAVREL_HOST_AVX2
    if (adder_ != Adder::plain) i = split_avx2(input, n, left, right);
#endif
    for (; i < n; ++i) {
      left[i] = input[2 * i];
      right[i] = input[2 * i + 1];
    }
    held_ += n;
    taken_ += n;
    input += 2 * n;
    count -= n;
    written += emit(output + 2 * written, UINT64_MAX);
  }
  return written;
}

size_t Resampler::finish(int16_t* output) {
  // The frames whose times fall within the input, k M / L < frames taken.
  const uint64_t end = (taken_ * kernel_->up + kernel_->down - 1) / kernel_->down;
  const size_t half = static_cast<size_t>(kernel_->taps / 2);
  std::fill_n(left_.begin() + held_, half, int16_t{0});
  std::fill_n(right_.begin() + held_, half, int16_t{0});
  held_ += half;
  const size_t written = emit(output, end);
  restart();
  return written;
}

}  // namespace tavrel::hostio
