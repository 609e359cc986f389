#include "machine/gus_card.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The voice loop has an AVX2 form, chosen at run time on hosts that have it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVREL_CARD_AVX2 1
#include <immintrin.h>
#else
#define TAVREL_CARD_AVX2 0
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "machine/resampler.h"
#include "machine/zeroed_array.h"

namespace tavrel::machine {

namespace {

// The GF1 spends one voice slot of its 617.4 kHz cycle on each active voice: with N voices
// an output frame takes N slots.
constexpr uint32_t VOICE_CLOCK_HZ = 617400;
constexpr int MIN_VOICES = 14;
constexpr int MAX_VOICES = 32;

// DRAM address space: 20 bits of byte address reach the voices, 24 bits the port access.
constexpr uint32_t DRAM_SPACE = 1u << 20;
constexpr uint32_t DRAM_MASK = DRAM_SPACE - 1;

// Output frames handed to the sink at once.
constexpr uint32_t SLICE_FRAMES = 512;
// Frames a voice may be mixed ahead of the output (the accumulator's length).
constexpr uint32_t ACC_FRAMES = 1024;

// Voice control bits (register 0x00) and ramp control bits (register 0x0D).
constexpr uint8_t CTL_STOPPED = 0x01;
constexpr uint8_t CTL_STOP = 0x02;
constexpr uint8_t CTL_16BIT = 0x04;
constexpr uint8_t CTL_LOOP = 0x08;
constexpr uint8_t CTL_BIDIRECTIONAL = 0x10;
constexpr uint8_t CTL_IRQ_ENABLE = 0x20;
constexpr uint8_t CTL_BACKWARD = 0x40;  // for a ramp: decreasing
constexpr uint8_t CTL_IRQ_PENDING = 0x80;

// Reset register 0x4C.
constexpr uint8_t RESET_RUN = 0x01;
constexpr uint8_t RESET_DAC = 0x02;
// Mix control port.
constexpr uint8_t MIX_OUTPUT_OFF = 0x02;
constexpr uint8_t MIX_SELECT_IRQ_LATCH = 0x40;

// Equal-power pan law over the 16 positions: left = cos(p × 90° / 15), right =
// sin(p × 90° / 15), in units of 1/32768, rounded to nearest. Kept as constants so the
// mix does not depend on the host's libm.
constexpr int32_t PAN_LEFT[16] = {32768, 32588, 32052, 31164, 29935, 28378, 26510, 24351,
                                  21926, 19261, 16384, 13328, 10126, 6813,  3425,  0};
constexpr int32_t PAN_RIGHT[16] = {0,     3425,  6813,  10126, 13328, 16384, 19261, 21926,
                                   24351, 26510, 28378, 29935, 31164, 32052, 32588, 32768};

// Volume V = E × 256 + M (4-bit exponent, 8-bit mantissa) gives the amplitude
// 2^(E - 15) × (256 + M) / 512 of full scale; the table holds it in units of 2^-24.
// Volume 0 is silence, as the driver's linear amplitude 0 means.
struct VolumeCurve {
  std::array<int64_t, 4096> gain{};
  constexpr VolumeCurve() {
    for (uint32_t v = 1; v < 4096; ++v) {
      gain[v] = static_cast<int64_t>((256u + (v & 0xFFu)) << (v >> 8));
    }
  }
};
// Built by the compiler, so a card made during static initialisation finds it ready.
constexpr VolumeCurve volume_curve;

// A voice's gain per side is volume (2^-24) × pan (2^-15) in units of 2^-28; the mix
// divides by 2^30, which leaves a headroom of 4: four full-scale voices at full volume, hard
// on one side, just fit.
constexpr int PAN_SHIFT = 11;
constexpr int MIX_SHIFT = 30;

struct Voice {
  uint8_t control = CTL_STOPPED | CTL_STOP;
  uint16_t frequency = 0;
  uint32_t loop_start = 0;  // address × 512 + fraction
  uint32_t end = 0;
  int32_t position = 0;
  uint8_t ramp_rate = 0;
  uint8_t ramp_start = 0;  // upper 8 bits of a 12-bit volume
  uint8_t ramp_end = 0;
  uint8_t ramp_control = CTL_STOPPED | CTL_STOP;
  uint16_t volume = 0;  // 12 bits
  uint8_t pan = 0;
  uint16_t ramp_count = 0;  // frames since the last ramp step
  int64_t gain_left = 0;
  int64_t gain_right = 0;
  // Frames since the epoch that this voice has been rendered for (at least the output's).
  uint64_t rendered = 0;

  void update_gain() {
    int64_t g = volume_curve.gain[volume];
    gain_left = (g * PAN_LEFT[pan]) >> PAN_SHIFT;
    gain_right = (g * PAN_RIGHT[pan]) >> PAN_SHIFT;
  }
  // Step in 1/512 frames: the register holds it shifted left by one.
  int32_t step() const { return frequency >> 1; }
  uint32_t ramp_period() const { return 1u << (3 * (ramp_rate >> 6)); }
  bool moving() const { return (control & (CTL_STOPPED | CTL_STOP)) == 0 && step() != 0; }
  bool ramping() const {
    return (ramp_control & (CTL_STOPPED | CTL_STOP)) == 0 && (ramp_rate & 0x3F) != 0;
  }
  // Neither moves nor sounds: rendering it changes nothing and adds nothing.
  bool silent() const { return volume == 0 && !moving() && !ramping(); }
};

// The address or volume reached a boundary: stop, loop or turn round, as the control
// says. Returns the new control value.
uint8_t boundary_control(uint8_t control) {
  if (control & CTL_IRQ_ENABLE) control |= CTL_IRQ_PENDING;
  if (!(control & CTL_LOOP)) return static_cast<uint8_t>(control | CTL_STOPPED);
  if (control & CTL_BIDIRECTIONAL) return static_cast<uint8_t>(control ^ CTL_BACKWARD);
  return control;
}

void voice_boundary(Voice& v) {
  const int32_t start = static_cast<int32_t>(v.loop_start);
  const int32_t end = static_cast<int32_t>(v.end);
  const bool backward = v.control & CTL_BACKWARD;
  const uint8_t control = boundary_control(v.control);
  const int32_t length = end - start;
  if (!backward) {
    const int32_t over = v.position - end;  // at or past the end
    if (control & CTL_STOPPED) {
      v.position = end;
    } else if (control & CTL_BIDIRECTIONAL) {
      v.position = std::max(end - over, start);
    } else {
      v.position = length > 0 ? start + over % length : start;
    }
  } else {
    const int32_t under = start - v.position;  // at or before the loop start
    if (control & CTL_STOPPED) {
      v.position = start;
    } else if (control & CTL_BIDIRECTIONAL) {
      v.position = std::min(start + under, end);
    } else {
      v.position = length > 0 ? end - under % length : end;
    }
  }
  v.control = control;
}

void ramp_step(Voice& v) {
  const int32_t step = v.ramp_rate & 0x3F;
  const int32_t low = v.ramp_start << 4;
  const int32_t high = v.ramp_end << 4;
  const bool decreasing = v.ramp_control & CTL_BACKWARD;
  int32_t volume = v.volume;
  if (!decreasing) {
    volume += step;
    if (volume >= high) {
      v.ramp_control = boundary_control(v.ramp_control);
      bool wraps = (v.ramp_control & CTL_LOOP) && !(v.ramp_control & CTL_BIDIRECTIONAL);
      volume = wraps ? low : high;
    }
  } else {
    volume -= step;
    if (volume <= low) {
      v.ramp_control = boundary_control(v.ramp_control);
      bool wraps = (v.ramp_control & CTL_LOOP) && !(v.ramp_control & CTL_BIDIRECTIONAL);
      volume = wraps ? high : low;
    }
  }
  v.volume = static_cast<uint16_t>(volume & 0xFFF);
  v.update_gain();
}

// The card's DRAM, with a second view for 16-bit voices: `words[W]` is the frame a 16-bit
// voice fetches at word address W, the value least significant byte first at byte address
// (W & 0xC0000) | ((W << 1) & 0x3FFFF), within W's 256 KB bank. The view is kept up to date
// on every write so that a 16-bit fetch costs no more than an 8-bit one. The byte view has
// 16 bytes past its end that stay 0, so that a 16-byte load at the last address reads no
// further than the array.
struct Dram {
  ZeroedArray<uint8_t> bytes{DRAM_SPACE + 16};
  ZeroedArray<int16_t> words{DRAM_SPACE};

  void write(uint32_t address, uint8_t value) {
    bytes[address] = value;
    const uint32_t even = address & ~1u;
    const int16_t word =
        static_cast<int16_t>(static_cast<uint16_t>(bytes[even] | (bytes[even + 1] << 8)));
    // Bit 17 of a word address does not reach the byte address: two words share each pair.
    const uint32_t w = (even & 0xC0000u) | ((even & 0x3FFFFu) >> 1);
    words[w] = word;
    words[w | 0x20000u] = word;
  }
};

// Where a voice's frames add up: the left and right sums, frame by frame, in units of
// 2^-28 of full scale. `left` nullptr: the output is not heard and nothing is added.
struct Mix {
  int64_t* left;
  int64_t* right;
  Mix at(int frame) const { return {left + frame, right + frame}; }
};

inline int32_t fetch(const uint8_t* bytes, uint32_t address) {
  return static_cast<int8_t>(bytes[address & DRAM_MASK]) * 256;  // 8-bit data is the high byte
}
inline int32_t fetch(const int16_t* words, uint32_t address) {
  return words[address & DRAM_MASK];
}

// The frame at a position (address × 512 + fraction), interpolated linearly with the next.
template <typename Data>
inline int64_t frame_at(const Data* data, int32_t position) {
  const uint32_t address = static_cast<uint32_t>(position) >> 9;
  const int32_t fraction = position & 0x1FF;
  const int32_t s0 = fetch(data, address);
  const int32_t s1 = fetch(data, address + 1);
  return s0 + (((s1 - s0) * fraction) >> 9);
}

// The same for an address whose next frame is known to lie inside DRAM, so that neither
// wraps. For 8-bit data (b0 × 256) + ((b1 - b0) × 256 × f >> 9) is (b0 × 256) +
// ((b1 - b0) × f >> 1), the shift rounding down alike.
inline int64_t frame_inside(const uint8_t* bytes, int32_t position) {
  const uint32_t address = static_cast<uint32_t>(position) >> 9;
  const int32_t fraction = position & 0x1FF;
  const int32_t b0 = static_cast<int8_t>(bytes[address]);
  const int32_t b1 = static_cast<int8_t>(bytes[address + 1]);
  return b0 * 256 + (((b1 - b0) * fraction) >> 1);
}
inline int64_t frame_inside(const int16_t* words, int32_t position) {
  const uint32_t address = static_cast<uint32_t>(position) >> 9;
  const int32_t fraction = position & 0x1FF;
  const int32_t s0 = words[address];
  const int32_t s1 = words[address + 1];
  return s0 + (((s1 - s0) * fraction) >> 9);
}

#if TAVREL_CARD_AVX2
// Eight frames at a time with AVX2. The frames at eight positions, interpolated in 32-bit
// lanes as frame_inside does, for 8-bit data: each frame and its neighbour are picked out of
// a 16-byte window of DRAM that holds all eight frames' bytes when `windowed` (the step is
// under 950 1/512 frames, so they span at most 15 bytes from `lowest`'s address), or
// gathered from DRAM otherwise; b0 × 256 + ((b1 - b0) × f >> 1) comes from two multiply-adds
// of the byte pairs as 16-bit words.
__attribute__((target("avx2"), always_inline)) inline __m256i frames_avx2(const uint8_t* bytes,
                                                                          __m256i pos,
                                                                          int32_t lowest,
                                                                          bool windowed) {
  const __m256i address = _mm256_srli_epi32(pos, 9);
  const __m256i fraction = _mm256_and_si256(pos, _mm256_set1_epi32(0x1FF));
  const __m256i low_words = _mm256_set1_epi32(0xFFFF);
  __m256i pairs;  // (b0, b1) as two 16-bit words in each 32-bit lane
  if (windowed) {
    const uint32_t base = static_cast<uint32_t>(lowest) >> 9;
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + base));
    // Byte indices (d, d + 1) for each frame, d its address's offset in the window.
    const __m256i d = _mm256_sub_epi32(address, _mm256_set1_epi32(static_cast<int32_t>(base)));
    const __m256i index =
        _mm256_add_epi32(_mm256_add_epi32(d, _mm256_slli_epi32(d, 8)), _mm256_set1_epi32(0x100));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(index, index), 0x08);
    const __m128i picked = _mm_shuffle_epi8(window, _mm256_castsi256_si128(packed));
    pairs = _mm256_cvtepi8_epi16(picked);
  } else {
    const __m256i raw = _mm256_i32gather_epi32(reinterpret_cast<const int*>(bytes), address, 1);
    // Bytes 0 and 1 of each lane, sign-extended to words 0 and 1.
    const __m256i b0 = _mm256_srai_epi32(_mm256_slli_epi32(raw, 24), 24);
    const __m256i b1 = _mm256_srai_epi32(_mm256_slli_epi32(raw, 16), 24);
    pairs = _mm256_or_si256(_mm256_and_si256(b0, low_words), _mm256_slli_epi32(b1, 16));
  }
  // (-f, f) word pairs give (b1 - b0) × f; (256, 0) pairs give b0 × 256.
  const __m256i weights = _mm256_or_si256(
      _mm256_and_si256(_mm256_sub_epi32(_mm256_setzero_si256(), fraction), low_words),
      _mm256_slli_epi32(fraction, 16));
  const __m256i slope = _mm256_madd_epi16(pairs, weights);
  return _mm256_add_epi32(_mm256_madd_epi16(pairs, _mm256_set1_epi32(256)),
                          _mm256_srai_epi32(slope, 1));
}

// The same for 16-bit data: each frame and the next word come in one 32-bit gather.
__attribute__((target("avx2"), always_inline)) inline __m256i frames_avx2(const int16_t* words,
                                                                          __m256i pos, int32_t,
                                                                          bool) {
  const __m256i address = _mm256_srli_epi32(pos, 9);
  const __m256i fraction = _mm256_and_si256(pos, _mm256_set1_epi32(0x1FF));
  const __m256i pair = _mm256_i32gather_epi32(reinterpret_cast<const int*>(words), address, 2);
  const __m256i s0 = _mm256_srai_epi32(_mm256_slli_epi32(pair, 16), 16);
  const __m256i s1 = _mm256_srai_epi32(pair, 16);
  const __m256i slope = _mm256_mullo_epi32(_mm256_sub_epi32(s1, s0), fraction);
  return _mm256_add_epi32(s0, _mm256_srai_epi32(slope, 9));
}

// Adds the eight frames `s` times the 64-bit gains (below 2^31, so the signed 32 × 32-bit
// multiply holds them) of each frame: `gl_low` for frames 0..3, `gl_high` for 4..7.
__attribute__((target("avx2"), always_inline)) inline void add_avx2(Mix mix, int i, __m256i s,
                                                                    __m256i gl_low, __m256i gl_high,
                                                                    __m256i gr_low,
                                                                    __m256i gr_high) {
  const __m256i low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(s));
  const __m256i high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(s, 1));
  __m256i* l = reinterpret_cast<__m256i*>(mix.left + i);
  __m256i* r = reinterpret_cast<__m256i*>(mix.right + i);
  _mm256_storeu_si256(l, _mm256_add_epi64(_mm256_loadu_si256(l), _mm256_mul_epi32(low, gl_low)));
  _mm256_storeu_si256(l + 1,
                      _mm256_add_epi64(_mm256_loadu_si256(l + 1), _mm256_mul_epi32(high, gl_high)));
  _mm256_storeu_si256(r, _mm256_add_epi64(_mm256_loadu_si256(r), _mm256_mul_epi32(low, gr_low)));
  _mm256_storeu_si256(r + 1,
                      _mm256_add_epi64(_mm256_loadu_si256(r + 1), _mm256_mul_epi32(high, gr_high)));
}

// A run at a constant gain. Returns the frames done, a multiple of 8; the caller does the
// rest.
template <typename Data>
__attribute__((target("avx2"))) int mix_run_avx2(const Data* data, Mix mix, int count,
                                                 int32_t position, int32_t delta, int64_t gain_left,
                                                 int64_t gain_right) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i pos = _mm256_add_epi32(_mm256_set1_epi32(position),
                                 _mm256_mullo_epi32(lanes, _mm256_set1_epi32(delta)));
  const __m256i advance = _mm256_set1_epi32(delta * 8);
  const __m256i gl = _mm256_set1_epi64x(gain_left);
  const __m256i gr = _mm256_set1_epi64x(gain_right);
  const bool windowed = delta <= 950 && delta >= -950;
  // The lowest of each eight frames' positions: the first's going forward, the last's back.
  int32_t lowest = delta >= 0 ? position : position + 7 * delta;
  int i = 0;
  for (; i + 8 <= count; i += 8, lowest += 8 * delta) {
    add_avx2(mix, i, frames_avx2(data, pos, lowest, windowed), gl, gl, gr, gr);
    pos = _mm256_add_epi32(pos, advance);
  }
  return i;
}

// A run while the volume steps by `volume_delta` after every frame: the gain of volume V,
// (256 + (V & 255)) << (V >> 8) (0 for V = 0, below 2^24), in 32-bit lanes, then times the
// pan in 64 bits and shifted down, as the volume curve and Voice::update_gain have it.
template <typename Data>
__attribute__((target("avx2"))) int mix_ramp_avx2(const Data* data, Mix mix, int count,
                                                  int32_t position, int32_t delta, int32_t volume,
                                                  int32_t volume_delta, int32_t pan) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i pos = _mm256_add_epi32(_mm256_set1_epi32(position),
                                 _mm256_mullo_epi32(lanes, _mm256_set1_epi32(delta)));
  __m256i vol = _mm256_add_epi32(_mm256_set1_epi32(volume),
                                 _mm256_mullo_epi32(lanes, _mm256_set1_epi32(volume_delta)));
  const __m256i advance = _mm256_set1_epi32(delta * 8);
  const __m256i volume_advance = _mm256_set1_epi32(volume_delta * 8);
  const __m256i pl = _mm256_set1_epi64x(PAN_LEFT[pan]);
  const __m256i pr = _mm256_set1_epi64x(PAN_RIGHT[pan]);
  const bool windowed = delta <= 950 && delta >= -950;
  int32_t lowest = delta >= 0 ? position : position + 7 * delta;
  int i = 0;
  for (; i + 8 <= count; i += 8, lowest += 8 * delta) {
    const __m256i v = _mm256_and_si256(vol, _mm256_set1_epi32(0xFFF));
    const __m256i mantissa =
        _mm256_add_epi32(_mm256_set1_epi32(256), _mm256_and_si256(v, _mm256_set1_epi32(0xFF)));
    const __m256i shifted = _mm256_sllv_epi32(mantissa, _mm256_srli_epi32(v, 8));
    const __m256i gain =
        _mm256_andnot_si256(_mm256_cmpeq_epi32(v, _mm256_setzero_si256()), shifted);
    const __m256i gain_low = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(gain));
    const __m256i gain_high = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(gain, 1));
    add_avx2(mix, i, frames_avx2(data, pos, lowest, windowed),
             _mm256_srli_epi64(_mm256_mul_epi32(gain_low, pl), PAN_SHIFT),
             _mm256_srli_epi64(_mm256_mul_epi32(gain_high, pl), PAN_SHIFT),
             _mm256_srli_epi64(_mm256_mul_epi32(gain_low, pr), PAN_SHIFT),
             _mm256_srli_epi64(_mm256_mul_epi32(gain_high, pr), PAN_SHIFT));
    pos = _mm256_add_epi32(pos, advance);
    vol = _mm256_add_epi32(vol, volume_advance);
  }
  return i;
}

bool avx2_present() {
  static const bool present = __builtin_cpu_supports("avx2");
  return present;
}
#endif

// The mix in vector registers where the host has them; tests turn it off to compare.
bool vector_mixing = true;

// Both ends of a run of `count` frames inside DRAM with a frame to spare: no address wraps
// on the way.
bool inside_dram(int32_t position, int32_t delta, int count) {
  const int64_t first = position;
  const int64_t last = first + int64_t{delta} * (count - 1);
  const int64_t low = std::min(first, last);
  const int64_t high = std::max(first, last);
  return low >= 0 && (high >> 9) + 1 < int64_t{DRAM_SPACE};
}

// `count` frames of one voice at a constant gain, its position moving by `delta` (in
// 1/512 frames) after each.
template <typename Data>
void mix_run(const Data* data, Mix mix, int count, int32_t position, int32_t delta,
             int64_t gain_left, int64_t gain_right) {
  if (inside_dram(position, delta, count)) {
    int i = 0;
#if TAVREL_CARD_AVX2
    if (vector_mixing && count >= 8 && avx2_present()) {
      i = mix_run_avx2(data, mix, count, position, delta, gain_left, gain_right);
      position += delta * i;
    }
#endif
    for (; i < count; ++i) {
      const int64_t s = frame_inside(data, position);
      mix.left[i] += s * gain_left;
      mix.right[i] += s * gain_right;
      position += delta;
    }
    return;
  }
  for (int i = 0; i < count; ++i) {
    const int64_t s = frame_at(data, position);
    mix.left[i] += s * gain_left;
    mix.right[i] += s * gain_right;
    position += delta;
  }
}

// A voice whose address stands still at a constant gain adds the same frame every time.
void mix_constant(Mix mix, int count, int64_t left, int64_t right) {
  for (int i = 0; i < count; ++i) {
    mix.left[i] += left;
    mix.right[i] += right;
  }
}

// The same while a ramp steps the volume by `volume_delta` after every frame (none of
// those steps reaching the ramp's boundary).
template <typename Data>
void mix_ramp(const Data* data, Mix mix, int count, int32_t position, int32_t delta, int32_t volume,
              int32_t volume_delta, int32_t pan) {
  const int64_t pan_left = PAN_LEFT[pan];
  const int64_t pan_right = PAN_RIGHT[pan];
  int i = 0;
#if TAVREL_CARD_AVX2
  if (vector_mixing && count >= 8 && avx2_present() && inside_dram(position, delta, count)) {
    i = mix_ramp_avx2(data, mix, count, position, delta, volume, volume_delta, pan);
    position += delta * i;
    volume += volume_delta * i;
  }
#endif
  for (; i < count; ++i) {
    const int64_t s = frame_at(data, position);
    const int64_t gain = volume_curve.gain[static_cast<uint32_t>(volume) & 0xFFF];
    mix.left[i] += s * ((gain * pan_left) >> PAN_SHIFT);
    mix.right[i] += s * ((gain * pan_right) >> PAN_SHIFT);
    position += delta;
    volume += volume_delta;
  }
}

template <typename Data>
void mix_segment(const Data* data, Mix mix, int count, const Voice& v, int32_t delta,
                 bool ramp_each_frame, int32_t volume_delta) {
  if (ramp_each_frame) {
    mix_ramp(data, mix, count, v.position, delta, v.volume, volume_delta, v.pan);
  } else if (v.gain_left == 0 && v.gain_right == 0) {
    // Volume 0: every product is 0, only the address moves.
  } else if (delta == 0) {
    const int64_t sample = frame_at(data, v.position);
    if (sample != 0) mix_constant(mix, count, sample * v.gain_left, sample * v.gain_right);
  } else {
    mix_run(data, mix, count, v.position, delta, v.gain_left, v.gain_right);
  }
}

// Renders `frames` frames of one voice, adding them into `mix` unless the output is not
// heard (the voice only moves on).
void render_voice(Voice& v, const Dram& dram, Mix mix, int frames) {
  const bool moving = v.moving();
  if (!moving && !v.ramping()) {
    // Nothing about the voice changes for the whole block.
    if (!mix.left || (v.gain_left == 0 && v.gain_right == 0)) return;
    const int64_t sample = (v.control & CTL_16BIT) ? frame_at(dram.words.data(), v.position)
                                                   : frame_at(dram.bytes.data(), v.position);
    // A voice stopped in the silence after its sample adds nothing.
    if (sample != 0) mix_constant(mix, frames, sample * v.gain_left, sample * v.gain_right);
    return;
  }
  int done = 0;
  while (done < frames) {
    int run = frames - done;
    const bool moving_now = v.moving();
    const bool backward = v.control & CTL_BACKWARD;
    const int32_t step = v.step();
    int64_t to_boundary = INT32_MAX;
    if (moving_now) {
      // Steps until the address meets the end (forward) or the loop start (backward).
      int64_t distance = backward ? int64_t{v.position} - int64_t{v.loop_start}
                                  : int64_t{v.end} - int64_t{v.position};
      if (distance <= 0) {
        to_boundary = 1;
      } else if (distance <= int64_t{step} * run) {
        // ceil(distance / step) steps, within this run; a longer run needs no division.
        to_boundary = (distance + step - 1) / step;
      }
      if (to_boundary < run) run = static_cast<int>(to_boundary);
    }
    const bool ramping = v.ramping();
    const uint32_t period = ramping ? v.ramp_period() : 0;
    // A ramp that steps after every frame is mixed frame by frame up to the step that
    // meets its boundary; a slower one holds its volume until its next step.
    const bool ramp_each_frame = ramping && period == 1;
    int32_t volume_delta = 0;
    if (ramp_each_frame) {
      const int32_t ramp_step_size = v.ramp_rate & 0x3F;
      const bool decreasing = v.ramp_control & CTL_BACKWARD;
      int32_t distance = decreasing ? v.volume - (v.ramp_start << 4) : (v.ramp_end << 4) - v.volume;
      int32_t steps = distance <= 0 ? 1 : (distance + ramp_step_size - 1) / ramp_step_size;
      if (steps < run) run = steps;
      volume_delta = decreasing ? -ramp_step_size : ramp_step_size;
    } else if (ramping) {
      uint32_t until = period > v.ramp_count ? period - v.ramp_count : 1;
      if (until < static_cast<uint32_t>(run)) run = static_cast<int>(until);
    }
    const int32_t delta = moving_now ? (backward ? -step : step) : 0;
    if (!mix.left) {
      // Not heard: the address and the ramp move on all the same.
    } else if (v.control & CTL_16BIT) {
      mix_segment(dram.words.data(), mix.at(done), run, v, delta, ramp_each_frame, volume_delta);
    } else {
      mix_segment(dram.bytes.data(), mix.at(done), run, v, delta, ramp_each_frame, volume_delta);
    }
    v.position += delta * run;
    if (ramp_each_frame) {
      // The frames used the volumes before each step; the last step may meet the boundary.
      v.volume = static_cast<uint16_t>(v.volume + volume_delta * (run - 1));
      ramp_step(v);
    } else if (ramping) {
      v.ramp_count = static_cast<uint16_t>(v.ramp_count + run);
      if (v.ramp_count >= period) {
        v.ramp_count = 0;
        ramp_step(v);
      }
    }
    if (moving_now && run == to_boundary) voice_boundary(v);
    done += run;
  }
}

// The mix to 16 bits, left and right interleaved: rounded, shifted down and clipped; the
// sums are left at 0 for the next frames. 32 voices of at most 2^15 × 2^28 sum to less
// than 2^48, so a mixed value shifted down fits 32 bits with room to spare, and the low 32
// bits of a logical shift are those of the arithmetic one; the vector units do that shift
// and the saturating pack to 16 bits four (SSE2) or eight (AVX2) frames at a time.
#if TAVREL_CARD_AVX2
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
      const __m256i lw = _mm256_shuffle_epi32(
          _mm256_srli_epi64(_mm256_add_epi64(_mm256_loadu_si256(l), round), MIX_SHIFT),
          _MM_SHUFFLE(2, 0, 2, 0));
      const __m256i rw = _mm256_shuffle_epi32(
          _mm256_srli_epi64(_mm256_add_epi64(_mm256_loadu_si256(r), round), MIX_SHIFT),
          _MM_SHUFFLE(2, 0, 2, 0));
      _mm256_storeu_si256(l, zero);
      _mm256_storeu_si256(r, zero);
      // Frames 4k..4k+3 as (left, right) 32-bit pairs, in order.
      half[k] = _mm256_unpacklo_epi32(lw, rw);
    }
    const __m256i packed = _mm256_packs_epi32(half[0], half[1]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i),
                        _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  return i;
}
#endif

void to_16_bits(int64_t* left, int64_t* right, int16_t* out, int frames) {
  constexpr int64_t half = int64_t{1} << (MIX_SHIFT - 1);
  int i = 0;
#if TAVREL_CARD_AVX2
  if (vector_mixing && avx2_present()) i = to_16_bits_avx2(left, right, out, frames);
#endif
#if defined(__SSE2__)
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

// Streams the card's frames to the sink, through a resampler when the card does not run
// at the sink's rate.
class Output {
 public:
  explicit Output(std::unique_ptr<AudioSink> sink) : sink_(std::move(sink)) {}
  ~Output() { close(); }

  bool consumes() const { return sink_ && !sink_->discards(); }

  // Frames from here on come at `voices` voices' rate.
  void set_voices(int voices) {
    drain();
    if (!consumes() || VOICE_CLOCK_HZ == OUTPUT_RATE_HZ * static_cast<uint32_t>(voices)) return;
    std::string error;
    double rate = static_cast<double>(VOICE_CLOCK_HZ) / voices;
    resampler_ = Resampler::create(rate, OUTPUT_RATE_HZ, error);
    if (!resampler_) {
      std::fprintf(stderr, "tavrel: cannot resample the card's output: %s\n", error.c_str());
    }
  }

  void write(const int16_t* frames, size_t count) {
    if (!consumes() || count == 0) return;
    if (!resampler_) {
      sink_->write(frames, count);
      return;
    }
    size_t consumed = 0;
    while (consumed < count) {
      size_t used = 0;
      size_t produced = resampler_->process(frames + 2 * consumed, count - consumed, &used,
                                            buffer_.data(), buffer_.size() / 2);
      if (produced) sink_->write(buffer_.data(), produced);
      consumed += used;
      if (used == 0 && produced == 0) break;
    }
  }

  // The resampler's last frames (its delay line) go out; no resampler is left.
  void drain() {
    if (!resampler_) return;
    for (;;) {
      size_t produced =
          resampler_->process(nullptr, 0, nullptr, buffer_.data(), buffer_.size() / 2);
      if (produced == 0) break;
      sink_->write(buffer_.data(), produced);
    }
    resampler_.reset();
  }

  void close() {
    drain();
    if (sink_) {
      sink_->close();
      sink_.reset();
    }
  }

  bool paces() const { return sink_ && sink_->paces(); }

 private:
  std::unique_ptr<AudioSink> sink_;
  std::unique_ptr<Resampler> resampler_;
  std::array<int16_t, 2 * 2048> buffer_{};
};

}  // namespace

struct GusCard::State {
  Machine& machine;
  uint16_t base;
  uint32_t ram_size;
  Dram dram;
  std::array<Voice, MAX_VOICES> voices{};

  // Port-level state.
  uint8_t mix = 0;
  uint8_t dma_latch = 0;
  uint8_t irq_latch = 0;
  uint8_t register_control = 0;
  uint8_t midi_control = 0;
  uint8_t voice_select = 0;
  uint8_t register_select = 0;
  uint16_t data = 0;  // the data word at 0x104 (low) and 0x105 (high)

  // Global registers.
  uint8_t active_register = 0;  // 0x0E as written
  int active = MIN_VOICES;
  uint8_t dma_control = 0;       // 0x41
  uint16_t dma_address = 0;      // 0x42
  uint16_t dram_low = 0;         // 0x43
  uint8_t dram_high = 0;         // 0x44
  uint8_t timer_control = 0;     // 0x45
  uint8_t timer1 = 0;            // 0x46
  uint8_t timer2 = 0;            // 0x47
  uint8_t sampling_rate = 0;     // 0x48
  uint8_t sampling_control = 0;  // 0x49
  uint8_t joystick_trim = 0;     // 0x4B
  uint8_t reset = 0;             // 0x4C: the chip powers up held in reset

  // The frame clock: frame j since the epoch happens at tick
  // epoch + ceil(j × 1193181 × N / 617400).
  uint64_t epoch = 0;
  uint64_t epoch_frames = 0;
  uint64_t frames_rendered = 0;
  uint32_t slice_fill = 0;  // frames since the last slice went out
  // Tick of frame epoch_frames, the next to render: an access before it renders nothing.
  uint64_t next_frame_tick = 0;

  std::vector<int16_t>* capture = nullptr;
  std::vector<int16_t> pending;  // frames of the current slice, for the sink
  Output output;
  bool shut_down = false;

  // Frames due at the latest access: frames_due() of its tick.
  uint64_t reached = 0;
  // The mix of the frames from epoch_frames on, as far as each voice has been rendered.
  std::array<int64_t, ACC_FRAMES> acc_left{};
  std::array<int64_t, ACC_FRAMES> acc_right{};
  std::array<int16_t, 2 * SLICE_FRAMES> block{};

  State(Machine& m, uint16_t base_port, uint32_t ram_kb, std::unique_ptr<AudioSink> sink)
      : machine(m),
        base(base_port),
        ram_size(std::min<uint32_t>(ram_kb, 1024) * 1024),
        output(std::move(sink)) {
    epoch = machine.now();
    next_frame_tick = frame_tick(0);
    for (Voice& v : voices) v.update_gain();
    output.set_voices(active);
    pending.reserve(2 * SLICE_FRAMES);
  }

  // --- The frame clock ------------------------------------------------------------------
  uint64_t ticks_per_frame_numerator() const {
    return uint64_t{PIT_INPUT_HZ} * static_cast<uint64_t>(active);
  }
  // Both in 64 bits while the products fit (for months of emulated time), else in 128.
  uint64_t frame_tick(uint64_t j) const {
    const uint64_t per_frame = ticks_per_frame_numerator();
    constexpr uint64_t FITS = UINT64_MAX / (uint64_t{PIT_INPUT_HZ} * MAX_VOICES) - VOICE_CLOCK_HZ;
    if (j < FITS) {
      return epoch + (j * per_frame + VOICE_CLOCK_HZ - 1) / VOICE_CLOCK_HZ;
    }
    unsigned __int128 num = static_cast<unsigned __int128>(j) * per_frame;
    return epoch + static_cast<uint64_t>((num + VOICE_CLOCK_HZ - 1) / VOICE_CLOCK_HZ);
  }
  // Frames since the epoch whose tick is at or before `now`.
  uint64_t frames_due(uint64_t now) const {
    if (now < epoch) return 0;
    const uint64_t since = now - epoch;
    if (since < UINT64_MAX / VOICE_CLOCK_HZ) {
      return since * VOICE_CLOCK_HZ / ticks_per_frame_numerator() + 1;
    }
    unsigned __int128 num = static_cast<unsigned __int128>(since) * VOICE_CLOCK_HZ;
    return static_cast<uint64_t>(num / ticks_per_frame_numerator()) + 1;
  }

  bool wants_events() const { return capture != nullptr || output.consumes(); }

  uint64_t next_event() const {
    if (!wants_events() || shut_down) return NO_EVENT;
    return frame_tick(epoch_frames + (SLICE_FRAMES - slice_fill) - 1);
  }

  // --- Lazy rendering -------------------------------------------------------------------
  // Each voice renders into the accumulator only when one of its own registers is reached,
  // or when something that every voice can see or change is (DRAM, the reset and mix
  // control, the voice count, the interrupt status), or the output must go on. Mixing is a
  // sum of integers, so the order in which the voices add their frames does not change it;
  // every frame still uses the registers as they were at its own tick.
  bool running() const { return reset & RESET_RUN; }
  bool audible() const { return running() && (reset & RESET_DAC) && !(mix & MIX_OUTPUT_OFF); }
  // Nobody takes the output (no capture, a sink that discards it): the voices only move.
  bool mixing() const { return audible() && wants_events(); }

  // Notes the frames due at `now`, as every access does; most accesses come between two
  // frames and only compare.
  uint64_t due_at(uint64_t now) {
    if (now >= next_frame_tick) note_frames(now);
    return reached;
  }
  [[gnu::noinline]] void note_frames(uint64_t now) {
    reached = frames_due(now);
    next_frame_tick = frame_tick(reached);
  }

  // The accumulator from frame `frame` (since the epoch) on; nowhere when not `heard`.
  Mix mix_from(uint64_t frame, bool heard) {
    if (!heard) return Mix{nullptr, nullptr};
    const size_t offset = static_cast<size_t>(frame - epoch_frames);
    return Mix{acc_left.data() + offset, acc_right.data() + offset};
  }

  // Brings one voice up to the frames due now.
  void catch_up(int index) {
    Voice& v = voices[index];
    const uint64_t target = due_at(machine.now());
    if (index >= active || v.rendered >= target) return;
    if (target - epoch_frames > ACC_FRAMES) {
      finish(target);
      return;
    }
    if (running()) {
      render_voice(v, dram, mix_from(v.rendered, mixing()), static_cast<int>(target - v.rendered));
    }
    v.rendered = target;
  }

  // Brings every voice up to `target` frames and hands those frames on.
  void finish(uint64_t target) {
    while (epoch_frames < target) {
      // No voice is ahead of `end`: each stays within the accumulator's frames.
      const uint64_t end = std::min<uint64_t>(target, epoch_frames + ACC_FRAMES);
      const bool run = running();
      const bool mixed = mixing();
      for (int i = 0; i < active; ++i) {
        Voice& v = voices[i];
        if (run && v.rendered < end && !v.silent()) {
          render_voice(v, dram, mix_from(v.rendered, mixed), static_cast<int>(end - v.rendered));
        }
        v.rendered = end;
      }
      emit_mixed(static_cast<int>(end - epoch_frames), mixed);
    }
  }

  void render_to(uint64_t now) {
    // Nothing due since the last frame handed on: no voice is ahead of it either.
    const uint64_t due = due_at(now);
    if (due > epoch_frames) finish(due);
  }
  // What an access to register `number` needs first: a voice's own register its voice
  // brought up to now, one that every voice reads or changes all of them, others nothing.
  void prepare_register(uint8_t number) {
    const uint64_t now = machine.now();
    due_at(now);
    if (number <= 0x0D || (number >= 0x80 && number <= 0x8D)) {
      catch_up(voice_select & 0x1F);
    } else if (number == 0x0E || number == 0x4C || number == 0x8F) {
      render_to(now);
    }
  }
  // Everything the accesses so far have made due, as inspection expects to find it.
  void settle() { finish(reached); }

  // The accumulator's first `count` frames to 16 bits, out in pieces that end at the
  // slice boundaries; the accumulator is left at 0.
  void emit_mixed(int count, bool mixed) {
    for (int offset = 0; offset < count;) {
      const int n = std::min<int>(count - offset, static_cast<int>(SLICE_FRAMES - slice_fill));
      if (mixed) {
        to_16_bits(acc_left.data() + offset, acc_right.data() + offset, block.data(), n);
      } else {
        std::fill(block.begin(), block.begin() + 2 * n, int16_t{0});
      }
      emit(n);
      offset += n;
    }
  }

  void emit(int n) {
    frames_rendered += static_cast<uint64_t>(n);
    epoch_frames += static_cast<uint64_t>(n);
    if (capture) capture->insert(capture->end(), block.begin(), block.begin() + 2 * n);
    if (output.consumes()) pending.insert(pending.end(), block.begin(), block.begin() + 2 * n);
    slice_fill += static_cast<uint32_t>(n);
    if (slice_fill >= SLICE_FRAMES) {
      slice_fill = 0;
      flush();
    }
  }

  void flush() {
    output.write(pending.data(), pending.size() / 2);
    pending.clear();
  }

  void set_active(uint8_t value) {
    active_register = value;
    int count = std::max(MIN_VOICES, (value & 0x1F) + 1);
    if (count == active) return;
    // The frames so far leave at the old rate; the clock starts again at this tick.
    flush();
    active = count;
    output.set_voices(active);
    epoch = machine.now();
    epoch_frames = 0;
    reached = 0;
    next_frame_tick = frame_tick(0);
    for (Voice& v : voices) v.rendered = 0;
    slice_fill = 0;
    machine.reschedule();
  }

  // --- Registers ------------------------------------------------------------------------
  Voice& voice() { return voices[voice_select & 0x1F]; }

  uint32_t dram_address() const { return ((uint32_t{dram_high} << 16) | dram_low) & 0xFFFFFF; }

  void write_register(uint8_t number, uint16_t word) {
    const uint8_t byte = static_cast<uint8_t>(word >> 8);
    Voice& v = voice();
    switch (number) {
      case 0x00:
        // A pending interrupt stays only while its enable bit is written set.
        v.control = static_cast<uint8_t>(
            (byte & 0x7F) | ((byte & CTL_IRQ_ENABLE) ? (v.control & CTL_IRQ_PENDING) : 0));
        break;
      case 0x01:
        v.frequency = word;
        break;
      case 0x02:
        v.loop_start = (v.loop_start & 0xFFFFu) | (uint32_t{word & 0x1FFFu} << 16);
        break;
      case 0x03:
        v.loop_start = (v.loop_start & ~0xFFFFu) | word;
        break;
      case 0x04:
        v.end = (v.end & 0xFFFFu) | (uint32_t{word & 0x1FFFu} << 16);
        break;
      case 0x05:
        v.end = (v.end & ~0xFFFFu) | word;
        break;
      case 0x06:
        v.ramp_rate = byte;
        v.ramp_count = 0;
        break;
      case 0x07:
        v.ramp_start = byte;
        break;
      case 0x08:
        v.ramp_end = byte;
        break;
      case 0x09:
        v.volume = static_cast<uint16_t>(word >> 4);
        v.update_gain();
        break;
      case 0x0A:
        v.position = static_cast<int32_t>((static_cast<uint32_t>(v.position) & 0xFFFFu) |
                                          (uint32_t{word & 0x1FFFu} << 16));
        break;
      case 0x0B:
        v.position = static_cast<int32_t>((static_cast<uint32_t>(v.position) & ~0xFFFFu) | word);
        break;
      case 0x0C:
        v.pan = byte & 0x0F;
        v.update_gain();
        break;
      case 0x0D:
        v.ramp_control = static_cast<uint8_t>(
            (byte & 0x7F) | ((byte & CTL_IRQ_ENABLE) ? (v.ramp_control & CTL_IRQ_PENDING) : 0));
        v.ramp_count = 0;
        break;
      case 0x0E:
        set_active(byte);
        break;
      case 0x41:
        dma_control = byte & 0xBF;
        break;  // bit 6 reads as the transfer's IRQ
      case 0x42:
        dma_address = word;
        break;
      case 0x43:
        dram_low = word;
        break;
      case 0x44:
        dram_high = byte;
        break;
      case 0x45:
        timer_control = byte;
        break;
      case 0x46:
        timer1 = byte;
        break;
      case 0x47:
        timer2 = byte;
        break;
      case 0x48:
        sampling_rate = byte;
        break;
      case 0x49:
        sampling_control = byte & 0xBF;
        break;
      case 0x4B:
        joystick_trim = byte;
        break;
      case 0x4C:
        reset = byte & 0x07;
        break;
      default:
        break;
    }
  }

  // The data word for a register read: 16-bit registers whole, 8-bit ones in the high
  // byte. `consume` applies a read's side effects (the accesses that deliver the value).
  uint16_t read_register(uint8_t number, bool consume) {
    const Voice& v = voice();
    auto high = [](uint32_t value) { return static_cast<uint16_t>((value & 0xFF) << 8); };
    switch (number) {
      case 0x80:
        return high(v.control);
      case 0x81:
        return v.frequency;
      case 0x82:
        return static_cast<uint16_t>(v.loop_start >> 16);
      case 0x83:
        return static_cast<uint16_t>(v.loop_start);
      case 0x84:
        return static_cast<uint16_t>(v.end >> 16);
      case 0x85:
        return static_cast<uint16_t>(v.end);
      case 0x86:
        return high(v.ramp_rate);
      case 0x87:
        return high(v.ramp_start);
      case 0x88:
        return high(v.ramp_end);
      case 0x89:
        return static_cast<uint16_t>(v.volume << 4);
      case 0x8A:
        return static_cast<uint16_t>(static_cast<uint32_t>(v.position) >> 16);
      case 0x8B:
        return static_cast<uint16_t>(static_cast<uint32_t>(v.position));
      case 0x8C:
        return high(v.pan);
      case 0x8D:
        return high(v.ramp_control);
      case 0x8E:
        return high(active_register);
      case 0x8F:
        return high(irq_source(consume));
      // No DMA transfer or sampling ever runs, so their interrupt bit (6) reads 0; the read
      // that would clear it changes nothing else.
      case 0x41:
        return high(dma_control);
      case 0x42:
        return dma_address;
      case 0x43:
        return dram_low;
      case 0x44:
        return high(dram_high);
      case 0x45:
        return high(timer_control);
      case 0x49:
        return high(sampling_control);
      case 0x4C:
        return high(reset);
      default:
        return 0;
    }
  }

  // Register 0x8F: the lowest voice with an interrupt pending, bits 6 (ramp) and 7 (wave)
  // clear for the kind that is pending; reading takes the interrupts of that voice.
  uint8_t irq_source(bool consume) {
    for (int n = 0; n < MAX_VOICES; ++n) {
      Voice& v = voices[n];
      bool wave = v.control & CTL_IRQ_PENDING;
      bool ramp = v.ramp_control & CTL_IRQ_PENDING;
      if (!wave && !ramp) continue;
      if (consume) {
        v.control &= static_cast<uint8_t>(~CTL_IRQ_PENDING);
        v.ramp_control &= static_cast<uint8_t>(~CTL_IRQ_PENDING);
      }
      return static_cast<uint8_t>(0x20 | n | (wave ? 0 : 0x80) | (ramp ? 0 : 0x40));
    }
    return 0xE0;
  }

  // Port 0x006: bit 5 a voice's wave interrupt, bit 6 a volume ramp interrupt.
  uint8_t irq_status() const {
    uint8_t status = 0;
    for (const Voice& v : voices) {
      if (v.control & CTL_IRQ_PENDING) status |= 0x20;
      if (v.ramp_control & CTL_IRQ_PENDING) status |= 0x40;
    }
    return status;
  }

  uint8_t peek_dram() const {
    uint32_t address = dram_address();
    return address < ram_size ? dram.bytes[address] : 0;
  }
  void poke_dram(uint8_t value) {
    uint32_t address = dram_address();
    if (address < ram_size) dram.write(address, value);
  }
};

GusCard::GusCard(Machine& machine, uint16_t base_port, uint32_t ram_kb,
                 std::unique_ptr<AudioSink> sink)
    : state_(std::make_unique<State>(machine, base_port, ram_kb, std::move(sink))) {
  if (state_->output.paces()) machine.set_audio_paced(true);
}

GusCard::~GusCard() {
  shutdown();
}

// Each access brings the card up to now as far as it can see or change: the register
// accesses through prepare_register, DRAM writes, the mix control and the interrupt status
// everything; the rest only note the frames due at their tick.
uint8_t GusCard::in8(uint16_t port) {
  State& s = *state_;
  const uint64_t now = s.machine.now();
  switch (static_cast<uint16_t>(port - s.base)) {
    case 0x006:
      s.render_to(now);
      return s.irq_status();
    case 0x100:
      s.due_at(now);
      return 0;  // MIDI status: nothing received, nothing sent
    case 0x102:
      s.due_at(now);
      return s.voice_select;
    case 0x103:
      s.due_at(now);
      return s.register_select;
    case 0x104:
      s.prepare_register(s.register_select);
      return static_cast<uint8_t>(s.read_register(s.register_select, false));
    case 0x105:
      s.prepare_register(s.register_select);
      return static_cast<uint8_t>(s.read_register(s.register_select, true) >> 8);
    case 0x107:
      s.due_at(now);
      return s.peek_dram();
    default:
      s.due_at(now);
      return 0xFF;
  }
}

void GusCard::out8(uint16_t port, uint8_t value) {
  State& s = *state_;
  const uint64_t now = s.machine.now();
  switch (static_cast<uint16_t>(port - s.base)) {
    case 0x000:
      // The mix control gates the output.
      s.render_to(now);
      s.mix = value;
      break;
    case 0x00B:
      s.due_at(now);
      if (s.mix & MIX_SELECT_IRQ_LATCH) {
        s.irq_latch = value;
      } else {
        s.dma_latch = value;
      }
      break;
    case 0x00F:
      s.due_at(now);
      s.register_control = value;
      break;
    case 0x100:
      s.due_at(now);
      s.midi_control = value;
      break;
    case 0x102:
      s.due_at(now);
      s.voice_select = value;
      break;
    case 0x103:
      s.due_at(now);
      s.register_select = value;
      break;
    case 0x104:
      s.due_at(now);
      // The low byte waits in the data word until the high byte arrives.
      s.data = static_cast<uint16_t>((s.data & 0xFF00) | value);
      break;
    case 0x105:
      s.prepare_register(s.register_select);
      s.data = static_cast<uint16_t>((s.data & 0x00FF) | (value << 8));
      s.write_register(s.register_select, s.data);
      break;
    case 0x107:
      // DRAM is what every voice reads.
      s.render_to(now);
      s.poke_dram(value);
      break;
    default:
      s.due_at(now);
      break;
  }
}

uint16_t GusCard::in16(uint16_t port) {
  State& s = *state_;
  if (static_cast<uint16_t>(port - s.base) != 0x104) return Device::in16(port);
  s.prepare_register(s.register_select);
  return s.read_register(s.register_select, true);
}

void GusCard::out16(uint16_t port, uint16_t value) {
  State& s = *state_;
  if (static_cast<uint16_t>(port - s.base) != 0x104) {
    Device::out16(port, value);
    return;
  }
  s.prepare_register(s.register_select);
  s.data = value;
  s.write_register(s.register_select, value);
}

uint64_t GusCard::next_event() const {
  return state_->next_event();
}

void GusCard::advance(uint64_t now) {
  state_->render_to(now);
}

void GusCard::shutdown() {
  State& s = *state_;
  if (s.shut_down) return;
  s.render_to(s.machine.now());
  s.flush();
  s.output.close();
  s.shut_down = true;
}

void GusCard::render_to_now() {
  state_->render_to(state_->machine.now());
}

uint16_t GusCard::base_port() const {
  return state_->base;
}
const uint8_t* GusCard::dram() const {
  return state_->dram.bytes.data();
}
uint32_t GusCard::dram_size() const {
  return state_->ram_size;
}

uint16_t GusCard::voice_register(int voice, uint8_t number) const {
  state_->settle();
  const Voice& v = state_->voices[static_cast<size_t>(voice) & 0x1F];
  switch (number) {
    case 0x00:
      return v.control;
    case 0x01:
      return v.frequency;
    case 0x02:
      return static_cast<uint16_t>(v.loop_start >> 16);
    case 0x03:
      return static_cast<uint16_t>(v.loop_start);
    case 0x04:
      return static_cast<uint16_t>(v.end >> 16);
    case 0x05:
      return static_cast<uint16_t>(v.end);
    case 0x06:
      return v.ramp_rate;
    case 0x07:
      return v.ramp_start;
    case 0x08:
      return v.ramp_end;
    case 0x09:
      return static_cast<uint16_t>(v.volume << 4);
    case 0x0A:
      return static_cast<uint16_t>(static_cast<uint32_t>(v.position) >> 16);
    case 0x0B:
      return static_cast<uint16_t>(static_cast<uint32_t>(v.position));
    case 0x0C:
      return v.pan;
    case 0x0D:
      return v.ramp_control;
    default:
      return 0;
  }
}

uint16_t GusCard::global_register(uint8_t number) const {
  const State& s = *state_;
  switch (number) {
    case 0x0E:
      return s.active_register;
    case 0x41:
      return s.dma_control;
    case 0x43:
      return s.dram_low;
    case 0x44:
      return s.dram_high;
    case 0x45:
      return s.timer_control;
    case 0x49:
      return s.sampling_control;
    case 0x4C:
      return s.reset;
    default:
      return 0;
  }
}

uint8_t GusCard::mix_control() const {
  return state_->mix;
}
uint8_t GusCard::dma_latch() const {
  return state_->dma_latch;
}
uint8_t GusCard::irq_latch() const {
  return state_->irq_latch;
}
int GusCard::active_voices() const {
  return state_->active;
}
uint32_t GusCard::output_rate() const {
  return VOICE_CLOCK_HZ / static_cast<uint32_t>(state_->active);
}

void GusCard::set_capture(std::vector<int16_t>* stereo_frames) {
  // The frames the accesses so far have made due belong to the time before.
  state_->settle();
  state_->capture = stereo_frames;
  state_->machine.reschedule();
}

void GusCard::set_vector_mixing(bool on) {
  vector_mixing = on;
}

uint64_t GusCard::frames_rendered() const {
  state_->settle();
  return state_->frames_rendered;
}

}  // namespace tavrel::machine
