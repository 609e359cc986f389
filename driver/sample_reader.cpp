#include "driver/sample_reader.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "driver/sample_flags.h"
#include "platform/dos.h"

namespace tavrel {

int16_t sample_reader_file = -1;
uint16_t sample_reader_source_flags = 0;
uint16_t sample_reader_target_flags = 0;
uint16_t sample_reader_delta = 0;
uint16_t sample_reader_buffer[SAMPLE_READER_CHUNK];
uint16_t sample_reader_short = 0;
int8_t sample_reader_adpcm_steps[SAMPLE_ADPCM_TABLE_BYTES];
int16_t sample_reader_adpcm_pending = -1;

void sample_reader_setup(int16_t file, uint16_t source_flags, uint16_t target_flags) {
  sample_reader_file = file;
  sample_reader_source_flags = source_flags;
  sample_reader_target_flags = target_flags;
  sample_reader_delta = 0;
  sample_reader_short = 0;
  sample_reader_adpcm_pending = -1;
  if (sample_is_adpcm(source_flags)) {
    // The step table leads the data; steps the file does not hold are 0.
    uint8_t steps[SAMPLE_ADPCM_TABLE_BYTES] = {};
    if (file_read(file, steps, SAMPLE_ADPCM_TABLE_BYTES) < SAMPLE_ADPCM_TABLE_BYTES) {
      sample_reader_short = 1;
    }
    for (uint16_t i = 0; i < SAMPLE_ADPCM_TABLE_BYTES; ++i) {
      sample_reader_adpcm_steps[i] = static_cast<int8_t>(steps[i]);
    }
  }
}

namespace {

// One ADPCM frame from a nibble: the running value moves by the nibble's step, 8 bits wide
// and wrapping, and is kept in the buffer's 16-bit form like the delta sum.
uint16_t adpcm_frame(uint8_t nibble) {
  auto step = static_cast<uint16_t>(static_cast<uint16_t>(sample_reader_adpcm_steps[nibble]) << 8);
  sample_reader_delta = static_cast<uint16_t>(sample_reader_delta + step);
  return sample_reader_delta;
}

// n ADPCM frames into the buffer; returns how many the file delivered. A byte whose second
// frame lies beyond this chunk keeps that nibble for the next one.
uint16_t read_adpcm_chunk(uint16_t n) {
  uint16_t frames = 0;
  if (n != 0 && sample_reader_adpcm_pending >= 0) {
    sample_reader_buffer[frames++] = adpcm_frame(static_cast<uint8_t>(sample_reader_adpcm_pending));
    sample_reader_adpcm_pending = -1;
  }
  uint8_t packed[SAMPLE_READER_CHUNK / 2];
  auto want = static_cast<uint16_t>((n - frames + 1) / 2);
  uint16_t got = file_read(sample_reader_file, packed, want);
  if (got < want) sample_reader_short = 1;
  for (uint16_t i = 0; i < got; ++i) {
    sample_reader_buffer[frames++] = adpcm_frame(packed[i] & 0x0F);
    if (frames < n) {
      sample_reader_buffer[frames++] = adpcm_frame(static_cast<uint8_t>(packed[i] >> 4));
    } else {
      sample_reader_adpcm_pending = static_cast<int16_t>(packed[i] >> 4);
    }
  }
  return frames;
}

// The file's 16-bit data is little-endian, whatever the host is.
constexpr bool HOST_LITTLE_ENDIAN = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Replaces the n values from `values` by their running sum from `sum` on, wrapping in the
// values' width (16 or 8 bits); returns the last sum. With SSE2, a register of them at a
// time: each lane adds the lanes below it in shifted additions, then the sum carried in,
// and the last lane's sum is spread to every lane to carry into the next register.
template <typename T>
T running_sum(T* values, uint32_t n, T sum) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2);
  uint32_t i = 0;
#if defined(__SSE2__)
  constexpr uint32_t LANES = 16 / sizeof(T);
  __m128i carry = sizeof(T) == 1 ? _mm_set1_epi8(static_cast<char>(sum))
                                 : _mm_set1_epi16(static_cast<int16_t>(sum));
  for (; i + LANES <= n; i += LANES) {
    auto* at = reinterpret_cast<__m128i*>(values + i);
    __m128i x = _mm_loadu_si128(at);
    if constexpr (sizeof(T) == 1) {
      x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
      x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
      x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
      x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
      x = _mm_add_epi8(x, carry);
      // Byte 15 doubled into words, then spread as word 7 is below.
      carry = _mm_unpackhi_epi8(x, x);
    } else {
      x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
      x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
      x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
      x = _mm_add_epi16(x, carry);
      carry = x;
    }
    _mm_storeu_si128(at, x);
    // Word 7 into the high half, that half everywhere.
    carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(carry, 0xFF), 0xFF);
  }
  if (i != 0) sum = values[i - 1];
#endif
  for (; i < n; ++i) {
    sum = static_cast<T>(values[i] + sum);
    values[i] = sum;
  }
  return sum;
}

// 8-bit frames for an 8-bit target, read straight into `out`: in the buffer's 16-bit form
// each frame is its byte times 256, whose sums wrap in 16 bits as the bytes' sums wrap in
// 8, and whose sign bit is the byte's, so the bytes are summed and changed themselves.
void read_bytes_to_bytes(uint8_t* out, uint32_t frames, bool delta, uint8_t flip, uint8_t silence) {
  while (frames != 0) {
    const uint16_t n =
        static_cast<uint16_t>(frames < SAMPLE_READER_CHUNK ? frames : SAMPLE_READER_CHUNK);
    const uint16_t got = file_read(sample_reader_file, out, n);
    if (got < n) sample_reader_short = 1;
    if (delta) {
      const auto sum = static_cast<uint8_t>(sample_reader_delta >> 8);
      sample_reader_delta = static_cast<uint16_t>(running_sum<uint8_t>(out, got, sum) << 8);
    }
    if (flip) {
      for (uint32_t i = 0; i < got; ++i) out[i] = static_cast<uint8_t>(out[i] ^ flip);
    }
    for (uint32_t i = got; i < n; ++i) out[i] = silence;
    out += n;
    frames -= n;
  }
}

// Reads n source frames into the buffer in 16-bit form; returns how many whole frames the
// file delivered.
uint16_t read_chunk(uint16_t n) {
  if (sample_is_adpcm(sample_reader_source_flags)) return read_adpcm_chunk(n);
  uint16_t* __restrict buffer = sample_reader_buffer;
  if (sample_reader_source_flags & SAMPLE_16BIT) {
    auto* bytes = reinterpret_cast<uint8_t*>(sample_reader_buffer);
    uint16_t want = static_cast<uint16_t>(2 * n);
    uint16_t got = file_read(sample_reader_file, bytes, want);
    if (got < want) sample_reader_short = 1;
    uint16_t frames = static_cast<uint16_t>(got / 2);
    if (!HOST_LITTLE_ENDIAN) {
      for (uint32_t i = 0; i < frames; ++i) {
        buffer[i] =
            static_cast<uint16_t>(bytes[2 * i] | (static_cast<uint16_t>(bytes[2 * i + 1]) << 8));
      }
    }
    return frames;
  }
  // The bytes land beside the buffer and widen into it in one forward pass.
  uint8_t bytes[SAMPLE_READER_CHUNK];
  uint16_t got = file_read(sample_reader_file, bytes, n);
  if (got < n) sample_reader_short = 1;
  for (uint32_t i = 0; i < got; ++i) buffer[i] = static_cast<uint16_t>(bytes[i] << 8);
  return got;
}

}  // namespace

void sample_reader_read(void* destination, uint32_t length) {
  auto* __restrict out = static_cast<uint8_t*>(destination);
  uint16_t* __restrict buffer = sample_reader_buffer;
  const bool target16 = (sample_reader_target_flags & SAMPLE_16BIT) != 0;
  const bool delta =
      (sample_reader_source_flags & SAMPLE_DELTA) && !sample_is_adpcm(sample_reader_source_flags);
  // The sign bit to flip, in the buffer's 16-bit form.
  const uint16_t flip =
      ((sample_reader_source_flags ^ sample_reader_target_flags) & SAMPLE_SIGNED) != 0 ? 0x8000 : 0;
  // Silence in the target's representation, in the buffer's 16-bit form.
  const uint16_t silence = (sample_reader_target_flags & SAMPLE_SIGNED) ? 0x0000 : 0x8000;
  uint32_t frames = target16 ? length / 2 : length;  // an odd last byte is dropped
  if (!target16 && !(sample_reader_source_flags & SAMPLE_16BIT) &&
      !sample_is_adpcm(sample_reader_source_flags)) {
    read_bytes_to_bytes(out, frames, delta, static_cast<uint8_t>(flip >> 8),
                        static_cast<uint8_t>(silence >> 8));
    return;
  }

  while (frames != 0) {
    const uint32_t n = frames < SAMPLE_READER_CHUNK ? frames : SAMPLE_READER_CHUNK;
    const uint32_t got = read_chunk(static_cast<uint16_t>(n));

    // Differences are summed in the file's own representation, so decoding comes before
    // the sign change.
    if (delta) sample_reader_delta = running_sum<uint16_t>(buffer, got, sample_reader_delta);
    if (flip) {
      for (uint32_t i = 0; i < got; ++i) buffer[i] = static_cast<uint16_t>(buffer[i] ^ flip);
    }
    // What the file did not deliver is silence, never what the buffer held before.
    for (uint32_t i = got; i < n; ++i) buffer[i] = silence;

    if (target16) {
      if (HOST_LITTLE_ENDIAN) {
        std::memcpy(out, buffer, 2 * n);
      } else {
        for (uint32_t i = 0; i < n; ++i) {
          out[2 * i] = static_cast<uint8_t>(buffer[i]);
          out[2 * i + 1] = static_cast<uint8_t>(buffer[i] >> 8);
        }
      }
      out += 2 * n;
    } else {
      for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(buffer[i] >> 8);
      out += n;
    }
    frames -= n;
  }
}

}  // namespace tavrel
