#include "machine/gus_mix.h"

#include <algorithm>

#include "machine/gus_interpolation.h"
#include "machine/host_simd.h"

namespace tavrel::machine::gf1 {

namespace {

// --- Frames --------------------------------------------------------------------------------
// 8-bit data is the high byte of a 16-bit frame.
inline int32_t sample(const uint8_t* bytes, uint32_t address) {
  return static_cast<int8_t>(bytes[address]) * 256;
}
inline int32_t sample(const int16_t* words, uint32_t address) {
  return words[address];
}

// The frame at a position (address × 512 + fraction), by the card's interpolation from the
// frame at the address and the next. `WRAPS`: the addresses wrap round DRAM; without it the
// caller knows that the next frame lies inside DRAM too.
template <bool WRAPS, typename Data>
inline int64_t frame_at(const Data* data, int32_t position) {
  const uint32_t address = static_cast<uint32_t>(position) >> FRACTION_BITS;
  const uint32_t mask = WRAPS ? DRAM_MASK : ~0u;
  int32_t frame = sample(data, address & mask);
  const int32_t next = sample(data, (address + 1) & mask);
  const int32_t fraction = position & FRACTION_MASK;
  Interpolation::blend(frame, next, fraction);
  return frame;
}

// Both ends of a run of `count` frames inside DRAM with a frame to spare: no address wraps
// on the way.
bool inside_dram(int32_t position, int32_t delta, int count) {
  const int64_t first = position;
  const int64_t last = first + int64_t{delta} * (count - 1);
  const int64_t low = std::min(first, last);
  const int64_t high = std::max(first, last);
  return low >= 0 && (high >> FRACTION_BITS) + 1 < int64_t{DRAM_SPACE};
}

#if TAVREL_HOST_AVX2
// --- Eight frames at a time with AVX2 ------------------------------------------------------
// Eight 32-bit lanes, as the compiler's vector extension has them: the same operators as a
// plain integer, so that the interpolation and the volume curve are the plain mix's own.
typedef int32_t Lanes8 __attribute__((vector_size(32)));

// The frames at eight positions and the frames after them, as the plain mix fetches them,
// as a pair of 16-bit halves in each lane: the frame in the low half, the next in the
// high. 8-bit data: each byte lands in the high byte of its half, the low byte zero, which
// makes it the byte × 256. The bytes are picked out of a 16-byte window of DRAM that holds
// all eight frames' bytes from the lowest address on when `windowed` (that address in
// every lane of `lowest`), or gathered from DRAM otherwise.
__attribute__((target("avx2"), always_inline)) inline __m256i pairs_avx2(const uint8_t* bytes,
                                                                         __m256i address,
                                                                         __m256i lowest,
                                                                         bool windowed) {
  if (windowed) {
    const uint32_t base = static_cast<uint32_t>(_mm256_cvtsi256_si32(lowest));
    const __m256i window = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + base)));
    // The address's offset d in the window (below 16) copied to bytes 1 and 3 of its lane,
    // then d in byte 1 and d + 1 in byte 3; 0x80 in bytes 0 and 2 picks a zero.
    const __m256i d = _mm256_sub_epi32(address, lowest);
    const __m256i spread =
        _mm256_setr_epi8(-128, 0, -128, 0, -128, 4, -128, 4, -128, 8, -128, 8, -128, 12, -128, 12,
                         -128, 0, -128, 0, -128, 4, -128, 4, -128, 8, -128, 8, -128, 12, -128, 12);
    const __m256i index =
        _mm256_add_epi32(_mm256_shuffle_epi8(d, spread), _mm256_set1_epi32(0x01800080));
    return _mm256_shuffle_epi8(window, index);
  }
  // Bytes 0 and 1 of each lane are the frame and the next: to bytes 1 and 3.
  const __m256i raw = _mm256_i32gather_epi32(reinterpret_cast<const int*>(bytes), address, 1);
  return _mm256_shuffle_epi8(
      raw,
      _mm256_setr_epi8(-128, 0, -128, 1, -128, 4, -128, 5, -128, 8, -128, 9, -128, 12, -128, 13,
                       -128, 0, -128, 1, -128, 4, -128, 5, -128, 8, -128, 9, -128, 12, -128, 13));
}

// 16-bit data: each frame and the next word come in one 32-bit gather, already a pair.
__attribute__((target("avx2"), always_inline)) inline __m256i pairs_avx2(const int16_t* words,
                                                                         __m256i address, __m256i,
                                                                         bool) {
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(words), address, 2);
}

// The interpolation's weights of the frames at positions `pos` as pairs of 16-bit halves:
// the frame's in the low half, the next's in the high.
template <typename Lanes>
[[gnu::always_inline]] inline void pair_weights(const Lanes& pos, Lanes& weights) {
  const Lanes fraction = pos & FRACTION_MASK;
  Lanes of_frame, of_next;
  Interpolation::weights(fraction, of_frame, of_next);
  weights = of_frame | (of_next << 16);
}

// The interpolated frames: each pair times its weights, summed in one multiply-add and
// shifted down.
template <typename Data>
__attribute__((target("avx2"), always_inline)) inline __m256i frames_avx2(const Data* data,
                                                                          __m256i pos,
                                                                          __m256i lowest_lane,
                                                                          bool windowed) {
  const __m256i address = _mm256_srli_epi32(pos, FRACTION_BITS);
  const __m256i lowest = windowed ? _mm256_permutevar8x32_epi32(address, lowest_lane) : address;
  const __m256i pair = pairs_avx2(data, address, lowest, windowed);
  Lanes8 weights;
  pair_weights(reinterpret_cast<Lanes8>(pos), weights);
  return _mm256_srai_epi32(_mm256_madd_epi16(pair, reinterpret_cast<__m256i>(weights)),
                           FRACTION_BITS);
}

// The eight frames of a step sit in the lanes in the order 0, 4, 1, 5, 2, 6, 3, 7: the
// even lanes, which the 32 × 32-bit multiply takes, hold frames 0..3, the odd ones 4..7.
// Frames 4..7 of 32-bit lanes `x` where the multiply finds them.
__attribute__((target("avx2"), always_inline)) inline __m256i odd_lanes_avx2(__m256i x) {
  return _mm256_srli_epi64(x, 32);
}

// Adds the eight frames `s` times the 64-bit gains (below 2^31, so the signed 32 × 32-bit
// multiply holds them) of each frame: `gl_low` for frames 0..3, `gl_high` for 4..7.
__attribute__((target("avx2"), always_inline)) inline void add_avx2(Mix mix, int i, __m256i s,
                                                                    __m256i gl_low, __m256i gl_high,
                                                                    __m256i gr_low,
                                                                    __m256i gr_high) {
  const __m256i high = odd_lanes_avx2(s);
  __m256i* l = reinterpret_cast<__m256i*>(mix.left + i);
  __m256i* r = reinterpret_cast<__m256i*>(mix.right + i);
  _mm256_storeu_si256(l, _mm256_add_epi64(_mm256_loadu_si256(l), _mm256_mul_epi32(s, gl_low)));
  _mm256_storeu_si256(l + 1,
                      _mm256_add_epi64(_mm256_loadu_si256(l + 1), _mm256_mul_epi32(high, gl_high)));
  _mm256_storeu_si256(r, _mm256_add_epi64(_mm256_loadu_si256(r), _mm256_mul_epi32(s, gr_low)));
  _mm256_storeu_si256(r + 1,
                      _mm256_add_epi64(_mm256_loadu_si256(r + 1), _mm256_mul_epi32(high, gr_high)));
}

// Eight frames at a time through a run: their positions, and the lane of the lowest of them
// (the first's going forward, the last's going back), where the window of their bytes
// begins, in every lane.
struct Lanes8Walk {
  __m256i pos;
  __m256i advance;
  __m256i lowest_lane;
};

// Frame k of a step in each lane, in the lanes' order.
__attribute__((target("avx2"), always_inline)) inline __m256i frame_of_lane_avx2() {
  return _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
}

__attribute__((target("avx2"), always_inline)) inline Lanes8Walk walk_avx2(int32_t position,
                                                                           int32_t delta) {
  const __m256i frames = frame_of_lane_avx2();
  return Lanes8Walk{_mm256_add_epi32(_mm256_set1_epi32(position),
                                     _mm256_mullo_epi32(frames, _mm256_set1_epi32(delta))),
                    _mm256_set1_epi32(delta * 8), _mm256_set1_epi32(delta >= 0 ? 0 : 7)};
}

// 8-bit frames come from one 16-byte window of DRAM when the step is short enough for it
// to hold all eight (under 950 1/512 frames: they span at most 15 bytes).
template <typename Data>
bool windowed(int32_t delta) {
  return sizeof(Data) == 1 && delta <= 950 && delta >= -950;
}

// A run at a constant gain. Returns the frames done, a multiple of 8; the caller does the
// rest. WINDOWED is chosen once for the run, not in every step.
template <bool WINDOWED, typename Data>
__attribute__((target("avx2"))) int mix_run_avx2(const Data* data, Mix mix, int count,
                                                 int32_t position, int32_t delta, int64_t gain_left,
                                                 int64_t gain_right) {
  Lanes8Walk walk = walk_avx2(position, delta);
  const __m256i gl = _mm256_set1_epi64x(gain_left);
  const __m256i gr = _mm256_set1_epi64x(gain_right);
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    add_avx2(mix, i, frames_avx2(data, walk.pos, walk.lowest_lane, WINDOWED), gl, gl, gr, gr);
    walk.pos = _mm256_add_epi32(walk.pos, walk.advance);
  }
  return i;
}

template <typename Data>
int mix_run_avx2(const Data* data, Mix mix, int count, int32_t position, int32_t delta,
                 int64_t gain_left, int64_t gain_right) {
  if (windowed<Data>(delta)) {
    return mix_run_avx2<true>(data, mix, count, position, delta, gain_left, gain_right);
  }
  return mix_run_avx2<false>(data, mix, count, position, delta, gain_left, gain_right);
}

// A run while the volume steps by `volume_delta` after every frame: each frame's gain from
// the volume curve in 32-bit lanes, then times the pan in 64 bits and shifted down, as
// side_gain has it.
template <bool WINDOWED, typename Data>
__attribute__((target("avx2"))) int mix_ramp_avx2(const Data* data, Mix mix, int count,
                                                  int32_t position, int32_t delta, int32_t volume,
                                                  int32_t volume_delta, int32_t pan) {
  Lanes8Walk walk = walk_avx2(position, delta);
  __m256i vol =
      _mm256_add_epi32(_mm256_set1_epi32(volume),
                       _mm256_mullo_epi32(frame_of_lane_avx2(), _mm256_set1_epi32(volume_delta)));
  const __m256i volume_advance = _mm256_set1_epi32(volume_delta * 8);
  const __m256i pl = _mm256_set1_epi64x(PAN_LEFT[pan]);
  const __m256i pr = _mm256_set1_epi64x(PAN_RIGHT[pan]);
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    Lanes8 g = reinterpret_cast<Lanes8>(vol) & 0xFFF;
    volume_to_gain(g);
    const __m256i gain = reinterpret_cast<__m256i>(g);
    const __m256i gain_high = odd_lanes_avx2(gain);
    add_avx2(mix, i, frames_avx2(data, walk.pos, walk.lowest_lane, WINDOWED),
             _mm256_srli_epi64(_mm256_mul_epi32(gain, pl), PAN_SHIFT),
             _mm256_srli_epi64(_mm256_mul_epi32(gain_high, pl), PAN_SHIFT),
             _mm256_srli_epi64(_mm256_mul_epi32(gain, pr), PAN_SHIFT),
             _mm256_srli_epi64(_mm256_mul_epi32(gain_high, pr), PAN_SHIFT));
    walk.pos = _mm256_add_epi32(walk.pos, walk.advance);
    vol = _mm256_add_epi32(vol, volume_advance);
  }
  return i;
}

template <typename Data>
int mix_ramp_avx2(const Data* data, Mix mix, int count, int32_t position, int32_t delta,
                  int32_t volume, int32_t volume_delta, int32_t pan) {
  if (windowed<Data>(delta)) {
    return mix_ramp_avx2<true>(data, mix, count, position, delta, volume, volume_delta, pan);
  }
  return mix_ramp_avx2<false>(data, mix, count, position, delta, volume, volume_delta, pan);
}

#endif

#if TAVREL_HOST_AVX512
// --- Sixteen frames at a time with AVX-512 -------------------------------------------------
// Runs from this many frames on: the last few frames of a run go under a mask, so a short
// run costs one step.
constexpr int AVX512_FROM = 4;

// Sixteen 32-bit lanes, as the compiler's vector extension has them (see Lanes8).
typedef int32_t Lanes16 __attribute__((vector_size(64)));

// The sixteen frames of a step sit in the lanes in the order 0, 8, 1, 9, ..., 7, 15: the
// even lanes, which the 32 × 32-bit multiply takes, hold frames 0..7, the odd ones 8..15.
// Frame k of a step in each lane, in the lanes' order.
__attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline __m512i frame_of_lane_avx512() {
  return _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
}

// The lanes of a step's first `frames` frames (1..16).
__attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline __mmask16 lanes_of(int frames) {
  return _mm512_cmplt_epi32_mask(frame_of_lane_avx512(), _mm512_set1_epi32(frames));
}

// How the frames of a step reach the lanes.
enum class Fetch {
  // From one 64-byte window of DRAM, 64 8-bit frames or 32 16-bit ones, by one permute.
  WINDOW,
  // From two such windows side by side, 128 bytes, by a permute of both: a step of up to
  // about 8.4 frames for 8-bit data (as a period at its limit plays) and 4.2 for 16-bit.
  TWO_WINDOWS,
  // Gathered frame by frame: longer steps, and runs too near the end of DRAM.
  GATHER,
};

// A window of `windows` × 64 bytes holds a step's sixteen frames and the frame after the
// last when the address of the last is at most (15 × step + 511) / 512 past the first's.
// Its load stays inside the view (the bytes have 16 to spare past DRAM's end, the words
// none) when the run's highest address leaves room for it.
template <typename Data>
Fetch fetch_avx512(int32_t delta, uint32_t highest) {
  const int64_t span = 15 * int64_t{delta < 0 ? -delta : delta} + FRACTION_MASK;
  constexpr int64_t view = DRAM_SPACE + (sizeof(Data) == 1 ? 16 : 0);
  for (int64_t windows : {1, 2}) {
    const int64_t frames = windows * 64 / static_cast<int64_t>(sizeof(Data));
    if (span < (frames - 1) << FRACTION_BITS) {
      if (highest + frames > view) return Fetch::GATHER;
      return windows == 1 ? Fetch::WINDOW : Fetch::TWO_WINDOWS;
    }
  }
  return Fetch::GATHER;
}

// The permute's index into a window from address `lowest` on: the offset d of each lane's
// address in the window (below its 64 or 128 bytes), copied by `spread` (within each 128-bit
// quarter) to the parts of the lane that pick the frame and the next, and `next` added to the
// latter.
__attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline __m512i window_index(
    __m512i address, uint32_t lowest, __m128i spread, int32_t next) {
  const __m512i d = _mm512_sub_epi32(address, _mm512_set1_epi32(static_cast<int32_t>(lowest)));
  return _mm512_add_epi32(_mm512_shuffle_epi8(d, _mm512_broadcast_i32x4(spread)),
                          _mm512_set1_epi32(next));
}

// The frames at sixteen positions and the frames after them, as pairs of 16-bit halves in
// the lanes of `active` (see pairs_avx2); `lowest` is the lowest address of those lanes,
// where the window begins.
template <Fetch FETCH>
__attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline __m512i pairs_avx512(
    const uint8_t* bytes, __m512i address, uint32_t lowest, __mmask16 active) {
  if (FETCH != Fetch::GATHER) {
    // d to bytes 1 and 3 of its lane, d + 1 in byte 3; the permute leaves bytes 0 and 2 zero.
    const __m512i index = window_index(
        address, lowest,
        _mm_setr_epi8(-128, 0, -128, 0, -128, 4, -128, 4, -128, 8, -128, 8, -128, 12, -128, 12),
        0x01000000);
    constexpr __mmask64 odd_bytes = 0xAAAAAAAAAAAAAAAAull;
    if (FETCH == Fetch::WINDOW) {
      return _mm512_maskz_permutexvar_epi8(odd_bytes, index, _mm512_loadu_si512(bytes + lowest));
    }
    // Index bit 6 picks the second window.
    return _mm512_maskz_permutex2var_epi8(odd_bytes, _mm512_loadu_si512(bytes + lowest), index,
                                          _mm512_loadu_si512(bytes + lowest + 64));
  }
  // Bytes 0 and 1 of each lane are the frame and the next: to bytes 1 and 3.
  const __m512i raw =
      _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), active, address, bytes, 1);
  return _mm512_shuffle_epi8(
      raw, _mm512_broadcast_i32x4(_mm_setr_epi8(-128, 0, -128, 1, -128, 4, -128, 5, -128, 8, -128,
                                                9, -128, 12, -128, 13)));
}

// 16-bit data: the word at the offset d in the window to the low half of its lane and the
// next to the high half; or each frame and the next word in one 32-bit gather.
template <Fetch FETCH>
__attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline __m512i pairs_avx512(
    const int16_t* words, __m512i address, uint32_t lowest, __mmask16 active) {
  if (FETCH != Fetch::GATHER) {
    const __m512i index = window_index(
        address, lowest,
        _mm_setr_epi8(0, -128, 0, -128, 4, -128, 4, -128, 8, -128, 8, -128, 12, -128, 12, -128),
        0x00010000);
    if (FETCH == Fetch::WINDOW) {
      return _mm512_permutexvar_epi16(index, _mm512_loadu_si512(words + lowest));
    }
    // Index bit 5 picks the second window.
    return _mm512_permutex2var_epi16(_mm512_loadu_si512(words + lowest), index,
                                     _mm512_loadu_si512(words + lowest + 32));
  }
  return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), active, address, words, 2);
}

// The interpolated frames, as frames_avx2 makes them.
template <Fetch FETCH, typename Data>
__attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline __m512i frames_avx512(
    const Data* data, __m512i pos, uint32_t lowest, __mmask16 active) {
  const __m512i address = _mm512_srli_epi32(pos, FRACTION_BITS);
  const __m512i pair = pairs_avx512<FETCH>(data, address, lowest, active);
  Lanes16 weights;
  pair_weights(reinterpret_cast<Lanes16>(pos), weights);
  return _mm512_srai_epi32(_mm512_madd_epi16(pair, reinterpret_cast<__m512i>(weights)),
                           FRACTION_BITS);
}

// The 64-bit gains of a step's frames on one side: frames 0..7 and 8..15.
struct Gains16 {
  __m512i low;
  __m512i high;
};

// Adds `products` to eight sums: those of `mask` when MASKED, the others untouched.
template <bool MASKED>
__attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline void add_to(int64_t* sums,
                                                                                __m512i products,
                                                                                __mmask8 mask) {
  if (MASKED) {
    _mm512_mask_storeu_epi64(sums, mask,
                             _mm512_add_epi64(_mm512_maskz_loadu_epi64(mask, sums), products));
  } else {
    _mm512_storeu_si512(sums, _mm512_add_epi64(_mm512_loadu_si512(sums), products));
  }
}

// Adds the sixteen frames `s` times their gains into the sums of frames i..i + 15, or with
// MASKED of its first `frames` (1..15), the sums after those untouched.
template <bool MASKED>
__attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline void add_avx512(
    Mix mix, int i, __m512i s, const Gains16& left, const Gains16& right, int frames = 16) {
  const __m512i high = _mm512_srli_epi64(s, 32);
  const __mmask8 low_mask = static_cast<__mmask8>((1u << std::min(frames, 8)) - 1);
  const __mmask8 high_mask = static_cast<__mmask8>((1u << std::max(frames - 8, 0)) - 1);
  add_to<MASKED>(mix.left + i, _mm512_mul_epi32(s, left.low), low_mask);
  add_to<MASKED>(mix.left + i + 8, _mm512_mul_epi32(high, left.high), high_mask);
  add_to<MASKED>(mix.right + i, _mm512_mul_epi32(s, right.low), low_mask);
  add_to<MASKED>(mix.right + i + 8, _mm512_mul_epi32(high, right.high), high_mask);
}

// A constant gain for every frame.
struct ConstantGain16 {
  Gains16 left;
  Gains16 right;
  __attribute__((target(TAVREL_AVX512_TARGET),
                 always_inline)) inline ConstantGain16(int64_t gain_left, int64_t gain_right) {
    left.low = left.high = _mm512_set1_epi64(gain_left);
    right.low = right.high = _mm512_set1_epi64(gain_right);
  }
  __attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline void step() {}
};

// The volume stepping by `volume_delta` after every frame: each frame's gain from the
// volume curve in 32-bit lanes, then times the pan in 64 bits and shifted down, as
// side_gain has it (the products are not negative).
struct RampGain16 {
  Gains16 left;
  Gains16 right;
  __m512i volume;
  __m512i advance;
  __m512i pan_left;
  __m512i pan_right;
  __attribute__((target(TAVREL_AVX512_TARGET),
                 always_inline)) inline RampGain16(int32_t first, int32_t volume_delta,
                                                   int32_t pan) {
    volume = _mm512_add_epi32(
        _mm512_set1_epi32(first),
        _mm512_mullo_epi32(frame_of_lane_avx512(), _mm512_set1_epi32(volume_delta)));
    advance = _mm512_set1_epi32(volume_delta * 16);
    pan_left = _mm512_set1_epi64(PAN_LEFT[pan]);
    pan_right = _mm512_set1_epi64(PAN_RIGHT[pan]);
    gains();
  }
  __attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline void gains() {
    Lanes16 g = reinterpret_cast<Lanes16>(volume) & 0xFFF;
    volume_to_gain(g);
    const __m512i low = reinterpret_cast<__m512i>(g);
    const __m512i high = _mm512_srli_epi64(low, 32);
    left.low = _mm512_srli_epi64(_mm512_mul_epi32(low, pan_left), PAN_SHIFT);
    left.high = _mm512_srli_epi64(_mm512_mul_epi32(high, pan_left), PAN_SHIFT);
    right.low = _mm512_srli_epi64(_mm512_mul_epi32(low, pan_right), PAN_SHIFT);
    right.high = _mm512_srli_epi64(_mm512_mul_epi32(high, pan_right), PAN_SHIFT);
  }
  __attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline void step() {
    volume = _mm512_add_epi32(volume, advance);
    gains();
  }
};

// A whole run inside DRAM, sixteen frames a step and the last few under a mask. The window
// of a step begins at its lowest address: its first frame's going forward, its last's going
// back.
template <Fetch FETCH, typename Gain, typename Data>
__attribute__((target(TAVREL_AVX512_TARGET))) void mix_avx512(const Data* data, Mix mix, int count,
                                                              int32_t position, int32_t delta,
                                                              Gain gain) {
  __m512i pos =
      _mm512_add_epi32(_mm512_set1_epi32(position),
                       _mm512_mullo_epi32(frame_of_lane_avx512(), _mm512_set1_epi32(delta)));
  const __m512i advance = _mm512_set1_epi32(delta * 16);
  // The position of a step's lowest frame.
  int32_t lowest = delta >= 0 ? position : position + 15 * delta;
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const uint32_t window = static_cast<uint32_t>(lowest) >> FRACTION_BITS;
    add_avx512<false>(mix, i, frames_avx512<FETCH>(data, pos, window, 0xFFFF), gain.left,
                      gain.right);
    pos = _mm512_add_epi32(pos, advance);
    lowest += 16 * delta;
    gain.step();
  }
  if (i < count) {
    // Going back, the lowest of the frames left is the last.
    const int frames = count - i;
    if (delta < 0) lowest -= (16 - frames) * delta;
    const uint32_t window = static_cast<uint32_t>(lowest) >> FRACTION_BITS;
    add_avx512<true>(mix, i, frames_avx512<FETCH>(data, pos, window, lanes_of(frames)), gain.left,
                     gain.right, frames);
  }
}

template <typename Gain, typename Data>
__attribute__((target(TAVREL_AVX512_TARGET), always_inline)) inline void mix_avx512(
    const Data* data, Mix mix, int count, int32_t position, int32_t delta, const Gain& gain) {
  const int32_t last = position + delta * (count - 1);
  const uint32_t highest = static_cast<uint32_t>(std::max(position, last)) >> FRACTION_BITS;
  switch (fetch_avx512<Data>(delta, highest)) {
    case Fetch::WINDOW:
      mix_avx512<Fetch::WINDOW>(data, mix, count, position, delta, gain);
      break;
    case Fetch::TWO_WINDOWS:
      mix_avx512<Fetch::TWO_WINDOWS>(data, mix, count, position, delta, gain);
      break;
    case Fetch::GATHER:
      mix_avx512<Fetch::GATHER>(data, mix, count, position, delta, gain);
      break;
  }
}

template <typename Data>
__attribute__((target(TAVREL_AVX512_TARGET))) void mix_run_avx512(const Data* data, Mix mix,
                                                                  int count, int32_t position,
                                                                  int32_t delta, int64_t gain_left,
                                                                  int64_t gain_right) {
  mix_avx512(data, mix, count, position, delta, ConstantGain16(gain_left, gain_right));
}

template <typename Data>
__attribute__((target(TAVREL_AVX512_TARGET))) void mix_ramp_avx512(const Data* data, Mix mix,
                                                                   int count, int32_t position,
                                                                   int32_t delta, int32_t volume,
                                                                   int32_t volume_delta,
                                                                   int32_t pan) {
  mix_avx512(data, mix, count, position, delta, RampGain16(volume, volume_delta, pan));
}
#endif

// --- Plain integer mixing ------------------------------------------------------------------
// `count` frames of one voice at a constant gain, its position moving by `delta` (in
// 1/512 frames) after each.
template <typename Data>
void mix_run(const Data* data, int64_t* left, int64_t* right, int count, int32_t position,
             int32_t delta, int64_t gain_left, int64_t gain_right, MixUnits units) {
  if (inside_dram(position, delta, count)) {
    int i = 0;
#if TAVREL_HOST_AVX512
    if (units == MixUnits::AVX512 && count >= AVX512_FROM) {
      mix_run_avx512(data, Mix{left, right}, count, position, delta, gain_left, gain_right);
      return;
    }
#endif
#if TAVREL_HOST_AVX2
    if (units == MixUnits::AVX2 && count >= 8) {
      i = mix_run_avx2(data, Mix{left, right}, count, position, delta, gain_left, gain_right);
      position += delta * i;
    }
#endif
    for (; i < count; ++i) {
      const int64_t s = frame_at<false>(data, position);
      left[i] += s * gain_left;
      right[i] += s * gain_right;
      position += delta;
    }
    return;
  }
  for (int i = 0; i < count; ++i) {
    const int64_t s = frame_at<true>(data, position);
    left[i] += s * gain_left;
    right[i] += s * gain_right;
    position += delta;
  }
}

// A voice whose address stands still at a constant gain adds the same frame every time.
void mix_constant(int64_t* left, int64_t* right, int count, int64_t add_left, int64_t add_right) {
  for (int i = 0; i < count; ++i) {
    left[i] += add_left;
    right[i] += add_right;
  }
}

// The same while a ramp steps the volume by `volume_delta` after every frame (none of
// those steps reaching the ramp's boundary).
template <typename Data>
void mix_ramp(const Data* data, int64_t* left, int64_t* right, int count, int32_t position,
              int32_t delta, int32_t volume, int32_t volume_delta, int32_t pan, MixUnits units) {
  const int32_t pan_left = PAN_LEFT[pan];
  const int32_t pan_right = PAN_RIGHT[pan];
  int i = 0;
#if TAVREL_HOST_AVX512
  if (units == MixUnits::AVX512 && count >= AVX512_FROM && inside_dram(position, delta, count)) {
    mix_ramp_avx512(data, Mix{left, right}, count, position, delta, volume, volume_delta, pan);
    return;
  }
#endif
#if TAVREL_HOST_AVX2
  if (units == MixUnits::AVX2 && count >= 8 && inside_dram(position, delta, count)) {
    i = mix_ramp_avx2(data, Mix{left, right}, count, position, delta, volume, volume_delta, pan);
    position += delta * i;
    volume += volume_delta * i;
  }
#endif
  for (; i < count; ++i) {
    const int64_t s = frame_at<true>(data, position);
    const int64_t gain = volume_curve.gain[static_cast<uint32_t>(volume) & 0xFFF];
    left[i] += s * side_gain(gain, pan_left);
    right[i] += s * side_gain(gain, pan_right);
    position += delta;
    volume += volume_delta;
  }
}

template <typename Data>
void mix_voice(const Data* data, const Voice& v, int64_t* left, int64_t* right, int count,
               int32_t delta, int32_t volume_delta, MixUnits units) {
  if (volume_delta != 0) {
    mix_ramp(data, left, right, count, v.position, delta, v.volume, volume_delta, v.pan, units);
  } else if (v.gain_left == 0 && v.gain_right == 0) {
    // Volume 0: every product is 0, only the address moves.
  } else if (delta == 0) {
    // A voice stopped in the silence after its sample adds nothing.
    const int64_t s = frame_at<true>(data, v.position);
    if (s != 0) mix_constant(left, right, count, s * v.gain_left, s * v.gain_right);
  } else {
    mix_run(data, left, right, count, v.position, delta, v.gain_left, v.gain_right, units);
  }
}

}  // namespace

MixUnits usable_units(MixUnits widest) {
  if (widest >= MixUnits::AVX512 && host_has_avx512_target()) return MixUnits::AVX512;
  if (widest >= MixUnits::AVX2 && host_has_avx2()) return MixUnits::AVX2;
  return MixUnits::PLAIN;
}

void Mixer::add(const Dram& dram, const Voice& v, int64_t* left, int64_t* right, int count,
                int32_t delta, int32_t volume_delta) const {
  if (v.control & CTL_16BIT) {
    mix_voice(dram.words(), v, left, right, count, delta, volume_delta, units_);
  } else {
    mix_voice(dram.bytes.data(), v, left, right, count, delta, volume_delta, units_);
  }
}

}  // namespace tavrel::machine::gf1
