/*
 * Turns two sound files into comparable figures without resampling either. Samples read at full
 * scale 1.0 are cut into 50 ms windows, each reduced to an RMS and twelve pitch-class powers, and
 * the agreement functions walk the windows both renders have, by index. Onset and lag take a
 * second path straight from the samples: an envelope with one value per millisecond, so an index
 * is a time whatever the rate. The level found by analyse must exist before a window can be judged
 * as sounding or an onset sought. Silent or too short input yields zeros, a negative onset or an
 * invalid track.
 */
#include "tests/reference/analysis.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

namespace tavrel {
namespace reference {
namespace {

constexpr double PI = 3.14159265358979323846;

// A window sounds within this many dB of its render's level.
constexpr double SOUNDING_DB = 40;
// ... and above this RMS in any case: a few steps of the last bit of 16.
constexpr double NOISE_FLOOR = 1e-4;
// As an amplitude factor this is about 0.0316, so a render at level 0.2 starts where a millisecond
// reaches an RMS of about 0.0063.
constexpr double ONSET_DB = 30;

// Pitch classes come from 60 Hz (B1; below it a frame of ~90 ms cannot tell semitones
// apart at all) to 8 kHz (above it there is little but the hiss of the samples).
constexpr double LOWEST_HZ = 60;
constexpr double HIGHEST_HZ = 8000;
// The spectrum of a window is taken over a frame of at least 80 ms centred on it: at
// 44.1 kHz 4096 samples, bins 10.8 Hz apart, a semitone from about 180 Hz up.
constexpr double FRAME_SECONDS = 0.08;

std::size_t window_start(std::size_t k, int rate) {
  // Rounding from k each time, rather than adding a rounded length, keeps the error under one
  // sample however long the song. At 22050 Hz a window is 1102.5 samples: the starts are 0, 1103
  // and 2205, so lengths vary by one while neighbours still share a boundary.
  return static_cast<std::size_t>(std::llround(k * WINDOW_SECONDS * rate));
}

// Decibels to an amplitude factor, hence the division by 20: -40 gives 0.01.
double db(double ratio) {
  return std::pow(10.0, ratio / 20);
}

// In place, radix 2; `twiddles` holds exp(-2πik/n) for k < n/2.
void fft(std::vector<std::complex<double>>* data,
         const std::vector<std::complex<double>>& twiddles) {
  // The size must be a power of two, and the twiddle table must be made for that same size.
  std::vector<std::complex<double>>& x = *data;
  const std::size_t n = x.size();
  // Puts the input in bit-reversed order, which the in-place butterflies below need. j counts
  // upwards with its bits mirrored, the carry running from the top bit down: for n = 8, i = 1, 2,
  // 3 gives j = 4, 2, 6. Swapping only when i < j moves each pair once; without that test the
  // second visit would undo the first.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const std::size_t half = length / 2;
    // One table serves every stage, since exp(-2πik/length) is entry k * n / length. With n = 4096
    // and length 8 the stride is 512, and the last index used is 1536, inside the table's 2048.
    const std::size_t stride = n / length;
    for (std::size_t i = 0; i < n; i += length) {
      for (std::size_t k = 0; k < half; ++k) {
        const std::complex<double> u = x[i + k];
        const std::complex<double> v = x[i + k + half] * twiddles[k * stride];
        x[i + k] = u + v;
        x[i + k + half] = u - v;
      }
    }
  }
}

// RMS of each millisecond: block i covers [i ms, (i + 1) ms).
std::vector<double> millisecond_envelope(const std::vector<float>& signal, int rate) {
  std::vector<double> out;
  if (rate <= 0) return out;
  // The division drops a last, incomplete millisecond.
  const std::size_t blocks = signal.size() * 1000 / static_cast<std::size_t>(rate);
  out.reserve(blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    // Both edges are computed from i, so fractions do not pile up: at 44.1 kHz block 0 has 44
    // samples and block 9, from 396 to 441, has 45.
    const std::size_t begin = i * rate / 1000;
    // Below 1000 Hz both edges can fall on the same sample; taking at least one keeps the division
    // below off zero.
    const std::size_t end = std::max(begin + 1, (i + 1) * rate / 1000);
    double sum = 0;
    for (std::size_t s = begin; s < end; ++s) sum += double(signal[s]) * signal[s];
    out.push_back(std::sqrt(sum / double(end - begin)));
  }
  return out;
}

// Pearson's r of a[offset + i] against b[begin + i] for i < count; 0 where either is flat.
double pearson_at(const std::vector<double>& a, std::size_t offset, const std::vector<double>& b,
                  std::size_t begin, std::size_t count) {
  if (count < 2) return 0;
  double sum_a = 0, sum_b = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sum_a += a[offset + i];
    sum_b += b[begin + i];
  }
  const double mean_a = sum_a / count, mean_b = sum_b / count;
  double cov = 0, var_a = 0, var_b = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = a[offset + i] - mean_a, y = b[begin + i] - mean_b;
    cov += x * y;
    var_a += x * x;
    var_b += y * y;
  }
  // A silent or constant curve has no variance; returning 0 here avoids a division by zero that
  // would turn the figures into NaN.
  if (var_a <= 0 || var_b <= 0) return 0;
  return cov / std::sqrt(var_a * var_b);
}

// The RMS over the 5 ms around each millisecond: the ripple of the waveform itself (a bass
// note's period is 10 ms and more) then no longer blurs the match.
std::vector<double> smoothed(const std::vector<double>& envelope) {
  constexpr std::size_t HALF = 2;
  std::vector<double> out(envelope.size());
  for (std::size_t i = 0; i < envelope.size(); ++i) {
    // Near the ends fewer than five values exist, and the mean is taken over those there are. The
    // test also keeps the unsigned subtraction from wrapping.
    const std::size_t begin = i < HALF ? 0 : i - HALF;
    const std::size_t end = std::min(envelope.size(), i + HALF + 1);
    double sum = 0;
    for (std::size_t j = begin; j < end; ++j) sum += envelope[j] * envelope[j];
    out[i] = std::sqrt(sum / double(end - begin));
  }
  return out;
}

// Takes its values by copy because nth_element reorders them. The rank is rounded down and capped
// at the last element: 0.9 of 20 values picks index 18, and 0.5 of 4 picks index 2, the upper of
// the middle two.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  const std::size_t at =
      std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

}  // namespace

bool read_render(const std::string& path, Render* render, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    *error = path + ": " + sf_strerror(nullptr);
    return false;
  }
  // The mask leaves only the sample encoding, so the container and byte order do not matter to the
  // check below.
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  if (info.channels != 2 || subtype != SF_FORMAT_PCM_16) {
    *error = path + ": not 16-bit stereo";
    sf_close(file);
    return false;
  }
  // The render is first touched here, after the format has passed; a refused file leaves it as it
  // was.
  render->rate = info.samplerate;
  render->left.clear();
  render->right.clear();
  // The header's frame count only sizes the reservation; the length comes from the frames actually
  // read.
  render->left.reserve(static_cast<std::size_t>(info.frames));
  render->right.reserve(static_cast<std::size_t>(info.frames));
  std::vector<int16_t> buffer(2 * 65536);
  for (;;) {
    const sf_count_t frames = sf_readf_short(file, buffer.data(), 65536);
    if (frames <= 0) break;
    for (sf_count_t i = 0; i < frames; ++i) {
      // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      render->left.push_back(buffer[2 * i] / 32768.0f);
      render->right.push_back(buffer[2 * i + 1] / 32768.0f);
    }
  }
  sf_close(file);
  return true;
}

// The average stays within full scale, but sound in opposite phase on the two sides cancels. Both
// channels must be equally long, as read_render leaves them.
std::vector<float> mono(const Render& render) {
  std::vector<float> out(render.left.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (render.left[i] + render.right[i]) / 2;
  return out;
}

Windows analyse(const std::vector<float>& signal, int rate) {
  Windows out;
  if (rate <= 0) return out;
  // Counts whole windows only, so a shorter remainder at the end is not measured.
  const std::size_t count = static_cast<std::size_t>(signal.size() / (WINDOW_SECONDS * rate));

  // The FFT needs a power of two. 44.1 kHz gives 4096 and 22.05 kHz gives 2048, both about 93 ms,
  // so renders at these rates get the same bin spacing.
  std::size_t frame = 1;
  while (frame < FRAME_SECONDS * rate) frame <<= 1;
  std::vector<double> hann(frame);
  // The window fades the frame out at both ends, which keeps a loud note from leaking widely into
  // the bins of other pitch classes.
  for (std::size_t i = 0; i < frame; ++i) hann[i] = 0.5 - 0.5 * std::cos(2 * PI * i / frame);
  std::vector<std::complex<double>> twiddles(frame / 2);
  for (std::size_t k = 0; k < frame / 2; ++k) twiddles[k] = std::polar(1.0, -2 * PI * k / frame);
  // The pitch class of each bin, or -1 outside the band.
  std::vector<int> pitch_class(frame / 2, -1);
  for (std::size_t bin = 1; bin < frame / 2; ++bin) {
    const double hz = double(bin) * rate / frame;
    if (hz < LOWEST_HZ || hz > HIGHEST_HZ) continue;
    // Rounds to the nearest semitone relative to A at 440 Hz; adding 9 below makes C class 0. The
    // remainder of a negative number is negative in C++, hence the second + 12: 220 Hz is -12,
    // then -3, then 9, which is A again.
    const long semitones_from_a = std::lround(12 * std::log2(hz / 440));
    pitch_class[bin] = static_cast<int>(((semitones_from_a + 9) % 12 + 12) % 12);
  }

  std::vector<std::complex<double>> spectrum(frame);
  out.loudness.reserve(count);
  out.chroma.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t begin = window_start(k, rate);
    const std::size_t end = std::min(signal.size(), window_start(k + 1, rate));
    double sum = 0;
    for (std::size_t s = begin; s < end; ++s) sum += double(signal[s]) * signal[s];
    out.loudness.push_back(end > begin ? std::sqrt(sum / double(end - begin)) : 0);

    // Signed, because the frame is longer than the window and the first ones begin before the
    // signal: at 44.1 kHz window 0 is centred on sample 1102 and its frame starts at -946. Samples
    // outside the signal count as silence.
    const long first = static_cast<long>((begin + end) / 2) - static_cast<long>(frame / 2);
    for (std::size_t i = 0; i < frame; ++i) {
      const long at = first + static_cast<long>(i);
      const double value = at >= 0 && at < static_cast<long>(signal.size()) ? signal[at] : 0;
      spectrum[i] = value * hann[i];
    }
    fft(&spectrum, twiddles);
    Chroma chroma{};
    for (std::size_t bin = 1; bin < frame / 2; ++bin) {
      // std::norm is the squared magnitude, so this adds power. The sum grows with the frame size,
      // which does no harm because the chroma is compared by cosine.
      if (pitch_class[bin] >= 0) chroma[pitch_class[bin]] += std::norm(spectrum[bin]);
    }
    out.chroma.push_back(chroma);
  }
  std::vector<double> audible;
  for (double loudness : out.loudness) {
    if (loudness > NOISE_FLOOR) audible.push_back(loudness);
  }
  // With no audible window this is 0, and sounds then refuses every window by the noise floor
  // alone.
  out.level = percentile(audible, 0.9);
  out.peak = out.loudness.empty() ? 0 : *std::max_element(out.loudness.begin(), out.loudness.end());
  return out;
}

bool sounds(const Windows& windows, std::size_t k) {
  if (k >= windows.loudness.size()) return false;
  const double loudness = windows.loudness[k];
  // At level 0.2 the relative limit is 0.002; at level 0.005 it would be 0.00005, so the noise
  // floor decides instead.
  return loudness > NOISE_FLOOR && loudness > windows.level * db(-SOUNDING_DB);
}

double loudness_agreement(const Windows& a, const Windows& b) {
  return pearson_at(a.loudness, 0, b.loudness, 0, std::min(a.loudness.size(), b.loudness.size()));
}

double loudness_match(const Windows& a, const Windows& b) {
  const std::size_t count = std::min(a.loudness.size(), b.loudness.size());
  // b brought to a's gain, the one that fits best by least squares
  double ab = 0, bb = 0;
  for (std::size_t k = 0; k < count; ++k) {
    ab += a.loudness[k] * b.loudness[k];
    bb += b.loudness[k] * b.loudness[k];
  }
  // ab / bb minimises the sum of (a - gain * b)². For a = 0.4, 0.2 and b = 0.2, 0.1 it is 0.1 /
  // 0.05 = 2, leaving no difference and a match of 1. A silent b gets gain 0, so difference equals
  // total and the match is 0.
  const double gain = bb > 0 ? ab / bb : 0;
  double difference = 0, total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!sounds(a, k) && !sounds(b, k)) continue;
    difference += std::fabs(a.loudness[k] - gain * b.loudness[k]);
    total += a.loudness[k] + gain * b.loudness[k];
  }
  return total > 0 ? 1 - difference / total : 0;
}

double notes_agreement(const Windows& a, const Windows& b) {
  const std::size_t count = std::min(a.loudness.size(), b.loudness.size());
  double weighted = 0, weights = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const bool in_a = sounds(a, k), in_b = sounds(b, k);
    if (!in_a && !in_b) continue;
    // A window that sounds implies a level above zero, so testing in_a and in_b first also guards
    // the divisions. Loudness 0.05 at level 0.2 weighs 0.25; the louder of the two renders
    // decides.
    const double weight = std::min(
        1.0, std::max(in_a ? a.loudness[k] / a.level : 0, in_b ? b.loudness[k] / b.level : 0));
    // Stays 0 when only one render sounds, yet the weight is still added below, so a missing note
    // pulls the average down.
    double cosine = 0;
    if (in_a && in_b) {
      double dot = 0, norm_a = 0, norm_b = 0;
      for (int c = 0; c < 12; ++c) {
        dot += a.chroma[k][c] * b.chroma[k][c];
        norm_a += a.chroma[k][c] * a.chroma[k][c];
        norm_b += b.chroma[k][c] * b.chroma[k][c];
      }
      if (norm_a > 0 && norm_b > 0) cosine = dot / std::sqrt(norm_a * norm_b);
    }
    weighted += weight * cosine;
    weights += weight;
  }
  return weights > 0 ? weighted / weights : 0;
}

double onset_seconds(const std::vector<float>& signal, int rate, double level) {
  // The floor keeps a level of 0 from making the threshold 0, which silence would reach at once.
  const double threshold = std::max(NOISE_FLOOR, level * db(-ONSET_DB));
  const std::vector<double> envelope = millisecond_envelope(signal, rate);
  for (std::size_t i = 0; i < envelope.size(); ++i) {
    if (envelope[i] >= threshold) return i / 1000.0;
  }
  return -1;
}

LagTrack track_lag(const std::vector<float>& a, int rate_a, const std::vector<float>& b, int rate_b,
                   double guess_ms) {
  constexpr long FIRST_RANGE_MS = 250;
  constexpr long NEXT_RANGE_MS = 40;
  LagTrack track;
  const std::vector<double> env_a = smoothed(millisecond_envelope(a, rate_a));
  const std::vector<double> env_b = smoothed(millisecond_envelope(b, rate_b));
  const long length = static_cast<long>(std::min(env_a.size(), env_b.size()));
  // Shorter songs are split in four: 30 s gives segments of 7.5 s. Anything under 4 s leaves less
  // than a second per segment and is refused.
  const long segment = std::min(10000L, length / 4);
  if (segment < 1000) return track;

  // The best lag within [centre - range, centre + range] for the segment of b at begin.
  auto best_lag = [&](long begin, long centre, long range, double* r) {
    long best = centre;
    double best_r = -2;
    // -2 lies below any possible r and marks lags that were not tried.
    std::vector<double> rs(static_cast<std::size_t>(2 * range + 1), -2);
    for (long lag = centre - range; lag <= centre + range; ++lag) {
      // Skips lags that would read outside a's envelope; b's segment is kept inside its own by the
      // loop below.
      if (begin + lag < 0 || begin + lag + segment > static_cast<long>(env_a.size())) continue;
      const double value =
          pearson_at(env_a, static_cast<std::size_t>(begin + lag), env_b,
                     static_cast<std::size_t>(begin), static_cast<std::size_t>(segment));
      rs[static_cast<std::size_t>(lag - centre + range)] = value;
      if (value > best_r) best_r = value, best = lag;
    }
    *r = best_r;
    double fraction = 0;
    const long at = best - centre + range;
    // The parabola needs a tried lag on both sides of the best; at the edge of the range the whole
    // millisecond stands.
    if (at > 0 && at < 2 * range && rs[at - 1] > -2 && rs[at + 1] > -2) {
      const double curve = rs[at - 1] - 2 * rs[at] + rs[at + 1];
      // The peak of the parabola through three points. For 0.8, 0.9 and 0.88 the curve is -0.12
      // and the fraction 0.33, a third of a millisecond towards the better neighbour.
      if (curve < 0) fraction = 0.5 * (rs[at - 1] - rs[at + 1]) / curve;
    }
    return best + fraction;
  };

  double lag = guess_ms;
  bool first = true;
  double first_middle = 0, last_middle = 0;
  std::vector<double> matches;
  for (long begin = 0; begin + segment <= length; begin += segment) {
    double mean = 0, spread = 0;
    for (long i = begin; i < begin + segment; ++i) mean += env_b[i];
    mean /= segment;
    for (long i = begin; i < begin + segment; ++i) spread += (env_b[i] - mean) * (env_b[i] - mean);
    // A skipped segment leaves lag and first alone, so the next one searches around the last lag
    // found, or still over the wide range if none has been.
    if (std::sqrt(spread / segment) < NOISE_FLOOR) continue;  // nothing to follow here
    double r = 0;
    const double found =
        best_lag(begin, std::lround(lag), first ? FIRST_RANGE_MS : NEXT_RANGE_MS, &r);
    // r is still -2 only when no lag fitted inside a; a flat stretch of a gives 0 and does not
    // stop the walk.
    if (r < -1) break;  // a ran out
    lag = found;
    const double middle = (begin + segment / 2.0) / 1000;
    if (first) {
      track.start_ms = lag;
      first_middle = middle;
      first = false;
    }
    track.end_ms = lag;
    last_middle = middle;
    matches.push_back(r);
  }
  // Needs two followed segments, since a single one has no span to measure drift over. The lag
  // fields may be filled even when this is false, so check it first.
  track.valid = !first && last_middle > first_middle;
  track.span_seconds = last_middle - first_middle;
  track.match_r = percentile(matches, 0.5);
  return track;
}

}  // namespace reference
}  // namespace tavrel
