// tavrel-compose: writes the default module, testmod.uni, from a score and a set of
// instruments that are all made here, in code. Nothing is read from anywhere; the noise
// comes from fixed seeds, so every build writes the same file.
//
//   tavrel-compose [path]      (default: testmod.uni)
//
// The piece, "Lanterns at Low Tide": A minor, 120 beats per minute (tempo 120, speed 6,
// four rows to the beat, sixteen to the bar), eight channels:
//   0 kick (and toms)  1 snare  2 hi-hats  3 bass  4, 5 pad  6 lead  7 bell / pulse chords
//
//   position  pattern  section     bars  chords
//   0         0        intro       4     Am  F   C   G
//   1         1        verse A     4     Am  F   C   G
//   2         2        verse B     4     Am  F   Dm  E
//   3         3        chorus A    4     F   G   C   Am
//   4         4        chorus B    3.5   F   G   E   Am   (cut by a position jump: a stop)
//   5         5        breakdown   5     (Dm Am) twice by a pattern loop, E; pattern break
//   6         3        chorus A    4     F   G   C   Am
//   7         6        ending      3     F   G   Am       (ritardando, held last chord)
//
// Pitch: the rate mode (module flags 0). The player gives note 48 the sample's rate in Hz
// and 14318184 / period for the rest, so every sample here is made at a rate of its own
// with its tone on some base note, and its transpose (48 - base note) puts that note back
// at the rate it was made at.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "loader/module.h"
#include "loader/track.h"
#include "loader/uni_writer.h"
#include "machine/machine.h"
#include "platform/dos.h"

namespace tavrel {
namespace {

constexpr double PI = 3.14159265358979323846;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tavrel-compose: %s\n", why.c_str());
  std::exit(1);
}

// --- Sound-making helpers ------------------------------------------------------------------

// xorshift32: the same noise on every machine.
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed) {}
  // Uniform in [-1, 1).
  double next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<double>(state_) / 2147483648.0 - 1.0;
  }
  double sign() { return next() < 0 ? -1.0 : 1.0; }

 private:
  uint32_t state_;
};

// Two-pole filter, the usual audio cookbook forms.
class Biquad {
 public:
  enum class Kind { lowpass, highpass, bandpass };
  Biquad(Kind kind, double hz, double rate, double q) {
    double w = 2 * PI * hz / rate;
    double alpha = std::sin(w) / (2 * q);
    double c = std::cos(w);
    double a0 = 1 + alpha;
    switch (kind) {
      case Kind::lowpass:
        b0_ = (1 - c) / 2, b1_ = 1 - c, b2_ = (1 - c) / 2;
        break;
      case Kind::highpass:
        b0_ = (1 + c) / 2, b1_ = -(1 + c), b2_ = (1 + c) / 2;
        break;
      case Kind::bandpass:
        b0_ = alpha, b1_ = 0, b2_ = -alpha;
        break;
    }
    b0_ /= a0, b1_ /= a0, b2_ /= a0;
    a1_ = -2 * c / a0;
    a2_ = (1 - alpha) / a0;
  }
  double run(double x) {
    double y = b0_ * x + z1_;
    z1_ = b1_ * x - a1_ * y + z2_;
    z2_ = b2_ * x - a2_ * y;
    return y;
  }

 private:
  double b0_, b1_, b2_, a1_, a2_;
  double z1_ = 0, z2_ = 0;
};

// A waveform in -1..1 with its loop (loop_end 0: none). A looped wave carries frames past
// its loop end that continue it, so the card's interpolation at the seam reads the right
// neighbour whichever way it looks.
struct Wave {
  std::vector<double> frames;
  uint32_t loop_start = 0;
  uint32_t loop_end = 0;
};

void normalize(Wave& wave, double peak) {
  double top = 0;
  for (double x : wave.frames) top = std::max(top, std::fabs(x));
  if (top == 0) fail("a silent wave");
  for (double& x : wave.frames) x *= peak / top;
}

// A raised-cosine fade over the last `frames` frames, so a one-shot ends on silence.
void fade_end(Wave& wave, size_t frames) {
  size_t n = wave.frames.size();
  frames = std::min(frames, n);
  for (size_t i = 0; i < frames; ++i) {
    double g = 0.5 + 0.5 * std::cos(PI * static_cast<double>(i + 1) / static_cast<double>(frames));
    wave.frames[n - frames + i] *= g;
  }
}

// Pitch of a note in equal temperament, note 48 being middle C.
double note_hz(int note) {
  return 261.6255653005986 * std::pow(2.0, (note - 48) / 12.0);
}

// A band-limited sawtooth at `phase` cycles, harmonics 1..top, each softened by `tone`.
template <typename Tone>
double saw(double phase, int top, Tone tone) {
  double x = 0;
  for (int k = 1; k <= top; ++k) x += std::sin(2 * PI * k * phase) / k * tone(k);
  return x;
}

// --- The instruments' waves ----------------------------------------------------------------

// Kick: a sine falling from about 420 Hz to 46 Hz, a short noise click on top, and a little
// saturation for weight. Played higher it makes the toms. 22050 Hz, 16-bit signed.
constexpr uint16_t KICK_RATE = 22050;
Wave make_kick() {
  Wave wave;
  const double rate = KICK_RATE;
  Noise noise(0x4B1C0001u);
  Biquad click_filter(Biquad::Kind::lowpass, 3500, rate, 0.7);
  double phase = 0;
  for (int i = 0; i < static_cast<int>(0.42 * rate); ++i) {
    double t = i / rate;
    double hz = 46 + 115 * std::exp(-t / 0.032) + 260 * std::exp(-t / 0.004);
    phase += 2 * PI * hz / rate;
    double body = std::sin(phase) * std::exp(-t / 0.2) * std::min(1.0, t / 0.0008);
    double click = click_filter.run(noise.next()) * std::exp(-t / 0.003) * 0.6;
    wave.frames.push_back(std::tanh(2.0 * (body + click)) / std::tanh(2.0));
  }
  fade_end(wave, static_cast<size_t>(0.03 * rate));
  normalize(wave, 0.92);
  return wave;
}

// Snare: a pitched body that drops from 240 Hz with an off-harmonic partial, and a
// high-passed noise burst for the wires. 22050 Hz, 8-bit signed, delta-coded.
constexpr uint16_t SNARE_RATE = 22050;
Wave make_snare() {
  Wave wave;
  const double rate = SNARE_RATE;
  Noise noise(0x5A4E0002u);
  Biquad wires(Biquad::Kind::highpass, 1800, rate, 0.7);
  Biquad sizzle(Biquad::Kind::bandpass, 6000, rate, 0.8);
  double phase = 0;
  for (int i = 0; i < static_cast<int>(0.3 * rate); ++i) {
    double t = i / rate;
    phase += 2 * PI * (180 + 60 * std::exp(-t / 0.012)) / rate;
    double body = 0.8 * std::sin(phase) * std::exp(-t / 0.05) +
                  0.35 * std::sin(1.83 * phase) * std::exp(-t / 0.03);
    double n = noise.next();
    double rattle = (0.8 * wires.run(n) + 0.5 * sizzle.run(n)) * std::exp(-t / 0.075);
    wave.frames.push_back((0.7 * body + 0.9 * rattle) * std::min(1.0, t / 0.0005));
  }
  fade_end(wave, static_cast<size_t>(0.03 * rate));
  normalize(wave, 0.9);
  return wave;
}

// Hi-hat: six detuned square waves (the metallic clang) and noise, high-passed twice.
// 32000 Hz, 8-bit unsigned; the open one is also delta-coded.
constexpr uint16_t HAT_RATE = 32000;
Wave make_hat(double seconds, double decay, uint32_t seed) {
  Wave wave;
  const double rate = HAT_RATE;
  const double metal[6] = {205.3, 304.4, 369.6, 522.7, 540.0, 800.0};
  Noise noise(seed);
  Biquad high1(Biquad::Kind::highpass, 7000, rate, 0.7);
  Biquad high2(Biquad::Kind::highpass, 7000, rate, 0.7);
  for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
    double t = i / rate;
    double clang = 0;
    for (double hz : metal) clang += std::fmod(t * hz * 1.72, 1.0) < 0.5 ? 1.0 : -1.0;
    double x = 0.55 * clang / 6 + 0.6 * noise.next();
    x = high2.run(high1.run(x));
    wave.frames.push_back(x * std::exp(-t / decay) * std::min(1.0, t / 0.0004));
  }
  fade_end(wave, static_cast<size_t>(0.02 * rate));
  normalize(wave, 0.9);
  return wave;
}

// Bass: a soft sawtooth with a sub sine whose brightness closes over its first 16 cycles,
// then one cycle of the settled tone as a forward loop. 256 frames a cycle on C2 (note 24).
// 16-bit signed, delta-coded.
constexpr int BASS_CYCLE = 256;
constexpr int BASS_BASE_NOTE = 24;
Wave make_bass() {
  const int attack_cycles = 16;
  Wave wave;
  wave.loop_start = attack_cycles * BASS_CYCLE;
  wave.loop_end = wave.loop_start + BASS_CYCLE;
  for (uint32_t i = 0; i < wave.loop_end + BASS_CYCLE; ++i) {
    double phase = static_cast<double>(i) / BASS_CYCLE;
    // Frozen once the attack is over, so every cycle from the loop on is the same.
    double progress = std::min(phase, static_cast<double>(attack_cycles)) / attack_cycles;
    double cutoff = 2.6 + 18 * std::exp(-6 * progress);
    double x = 0.7 * std::sin(2 * PI * phase);
    x += saw(phase, 40, [&](int k) { return 1 / std::sqrt(1 + std::pow(k / cutoff, 4)); });
    wave.frames.push_back(x);
  }
  normalize(wave, 0.9);
  return wave;
}

// Pad: four sawtooths detuned by up to 13 cents, on middle C at 11025 Hz, as a ping-pong
// loop of 16384 frames. Every partial is a cosine that makes a whole number of half cycles
// over the loop, so the wave is mirror-symmetric about both loop ends and the turn at
// either end is seamless. 16-bit signed.
constexpr uint16_t PAD_RATE = 11025;
constexpr int PAD_BASE_NOTE = 48;
Wave make_pad() {
  const uint32_t span = 16384;
  Wave wave;
  wave.loop_start = 1024;
  wave.loop_end = wave.loop_start + span;
  struct Partial {
    double cycles_per_frame;
    double amplitude;
  };
  std::vector<Partial> partials;
  Noise signs(0x9AD00003u);
  const double detune_cents[4] = {-13, -5, 4, 11};
  const double weight[4] = {0.9, 1, 1, 0.9};
  const double base = note_hz(PAD_BASE_NOTE) / PAD_RATE;
  for (int v = 0; v < 4; ++v) {
    for (int k = 1;; ++k) {
      double f = k * base * std::pow(2.0, detune_cents[v] / 1200);
      if (f > 0.42) break;
      double on_grid = std::round(f * 2 * span) / (2 * span);
      double a = weight[v] / k / (1 + (k / 6.0) * (k / 6.0));
      partials.push_back({on_grid, a * signs.sign()});
    }
  }
  for (uint32_t i = 0; i < wave.loop_end + 256; ++i) {
    double t = static_cast<double>(i) - wave.loop_start;
    double x = 0;
    for (const Partial& p : partials) x += p.amplitude * std::cos(2 * PI * p.cycles_per_frame * t);
    wave.frames.push_back(x);
  }
  normalize(wave, 0.9);
  return wave;
}

// Lead: a pulse whose width sweeps slowly (two sawtooths, one shifted by the width) and a
// sawtooth that runs 257 cycles against the pulse's 256, a slow chorus. 32 frames a cycle on
// C5 (note 60); the loop is the whole 256 cycles. 8-bit signed.
constexpr int LEAD_CYCLE = 32;
constexpr int LEAD_BASE_NOTE = 60;
Wave make_lead() {
  const uint32_t span = 256 * LEAD_CYCLE;
  Wave wave;
  wave.loop_start = 0;
  wave.loop_end = span;
  auto tone = [](int k) { return 1 / (1 + (k / 9.0) * (k / 9.0)); };
  for (uint32_t i = 0; i < span + LEAD_CYCLE; ++i) {
    double phase = static_cast<double>(i) / LEAD_CYCLE;
    double width = 0.5 + 0.2 * std::sin(2 * PI * i / span);
    double chorus = static_cast<double>(i) * 257 / span;
    double pulse = saw(phase, 14, tone) - saw(phase + width, 14, tone);
    wave.frames.push_back(0.6 * pulse + 0.4 * saw(chorus, 14, tone));
  }
  normalize(wave, 0.9);
  return wave;
}

// Bell: a struck tone whose three off-harmonic partials die away completely within 300
// cycles, over a fundamental and octave that ring on as a four-cycle forward loop; the
// volume envelope does the long decay. 21 frames a cycle on C6 (note 72). 8-bit unsigned.
constexpr int BELL_CYCLE = 21;
constexpr int BELL_BASE_NOTE = 72;
Wave make_bell() {
  Wave wave;
  wave.loop_start = 300 * BELL_CYCLE;
  wave.loop_end = wave.loop_start + 4 * BELL_CYCLE;
  const double rate = std::round(BELL_CYCLE * note_hz(BELL_BASE_NOTE));
  struct Strike {
    double ratio, amplitude, decay_seconds;
  };
  const Strike strikes[3] = {{2.756, 0.6, 0.09}, {5.404, 0.4, 0.045}, {8.933, 0.22, 0.025}};
  for (uint32_t i = 0; i < wave.loop_end + BELL_CYCLE; ++i) {
    double phase = static_cast<double>(i) / BELL_CYCLE;
    double t = i / rate;
    double window = i < wave.loop_start ? 1 - static_cast<double>(i) / wave.loop_start : 0;
    window *= window;
    double x = (1 + 0.6 * window * std::exp(-t / 0.2)) * std::sin(2 * PI * phase) +
               0.28 * std::sin(2 * PI * 2 * phase + 0.6);
    for (const Strike& s : strikes)
      x += s.amplitude * window * std::exp(-t / s.decay_seconds) *
           std::sin(2 * PI * s.ratio * phase);
    wave.frames.push_back(x * std::min(1.0, i / 8.0));
  }
  normalize(wave, 0.9);
  return wave;
}

// Pulse chords: a drawbar organ tone of cosines, 32 frames a cycle on middle C, so every
// half cycle is a mirror point and a ping-pong loop over whole cycles is seamless. The
// instrument's looping volume envelope chops it into eighth notes. 16-bit unsigned.
constexpr int PULSE_CYCLE = 32;
constexpr int PULSE_BASE_NOTE = 48;
Wave make_pulse() {
  Wave wave;
  wave.loop_start = 2 * PULSE_CYCLE;
  wave.loop_end = wave.loop_start + 8 * PULSE_CYCLE;
  const std::pair<int, double> drawbars[] = {{1, 1.0},  {2, 0.75}, {3, 0.5},  {4, 0.42},
                                             {6, 0.28}, {8, 0.2},  {10, 0.1}, {12, 0.06}};
  Noise signs(0x0C6A0004u);
  std::vector<double> amplitude;
  for (const auto& bar : drawbars) amplitude.push_back(bar.second * signs.sign());
  for (uint32_t i = 0; i < wave.loop_end + PULSE_CYCLE; ++i) {
    double x = 0;
    for (size_t d = 0; d < amplitude.size(); ++d)
      x += amplitude[d] * std::cos(2 * PI * drawbars[d].first * i / PULSE_CYCLE);
    wave.frames.push_back(x);
  }
  normalize(wave, 0.85);
  return wave;
}

// --- Samples as the file stores them --------------------------------------------------------

// Frames in the encoding the flags name: 8- or 16-bit, signed or with silence at the middle
// value, and with SAMPLE_DELTA each value stored as its difference to the one before
// (starting from 0), in the file's own representation.
std::vector<uint8_t> encode(const Wave& wave, uint16_t flags) {
  std::vector<uint8_t> bytes;
  const bool wide = flags & SAMPLE_16BIT;
  const uint32_t mask = wide ? 0xFFFF : 0xFF;
  uint32_t previous = 0;
  for (double x : wave.frames) {
    double scale = wide ? 32767.0 : 127.0;
    long v = std::lround(std::clamp(x, -1.0, 1.0) * scale);
    uint32_t stored = static_cast<uint32_t>(v) & mask;  // two's complement
    if (!(flags & SAMPLE_SIGNED)) stored ^= wide ? 0x8000 : 0x80;
    uint32_t value = stored;
    if (flags & SAMPLE_DELTA) {
      stored = (stored - previous) & mask;
      previous = value;
    }
    bytes.push_back(static_cast<uint8_t>(stored & 0xFF));
    if (wide) bytes.push_back(static_cast<uint8_t>(stored >> 8));
  }
  return bytes;
}

struct SampleDesign {
  std::string name;
  Wave wave;
  uint16_t rate;  // Hz at which the base note plays
  int8_t transpose;
  uint8_t volume;
  uint8_t panning;
  uint16_t flags;
};

// A wave made on `base_note` at `rate` frames a second plays right when that note is given
// transpose 48 - base_note.
SampleDesign sample(std::string name, Wave wave, double rate, int base_note, uint8_t volume,
                    uint16_t flags, uint8_t panning = 128) {
  if (wave.loop_end) flags |= SAMPLE_LOOP;
  return {std::move(name),
          std::move(wave),
          static_cast<uint16_t>(std::lround(rate)),
          static_cast<int8_t>(48 - base_note),
          volume,
          panning,
          flags};
}

struct Point {
  int16_t position;
  int16_t value;
};

Envelope envelope(uint8_t flags, std::initializer_list<Point> points, uint8_t sustain = 0,
                  uint8_t loop_start = 0, uint8_t loop_end = 0) {
  Envelope e{};
  if (points.size() > ENVELOPE_POINTS) fail("an envelope with more than 12 points");
  e.flags = flags;
  e.num_points = static_cast<uint8_t>(points.size());
  e.sustain_point = sustain;
  e.loop_start = loop_start;
  e.loop_end = loop_end;
  int i = 0;
  for (const Point& p : points) e.points[i++] = {p.position, p.value};
  return e;
}

struct InstrumentDesign {
  std::string name;
  std::vector<SampleDesign> samples;
  std::array<uint8_t, NOTE_COUNT> note_samples{};
  Envelope volume{};
  Envelope panning{};
  uint16_t fadeout = 0;
};

enum InstrumentIndex : uint8_t { KICK, SNARE, HAT, BASS, PAD, LEAD, BELL, PULSE, INSTRUMENTS };

// Notes the drums are played on.
constexpr int DRUM_NOTE = 48;
constexpr int HAT_CLOSED = 48;
constexpr int HAT_OPEN = 60;

std::vector<InstrumentDesign> make_instruments() {
  std::vector<InstrumentDesign> set(INSTRUMENTS);

  set[KICK].name = "kick";
  set[KICK].samples.push_back(sample("kick", make_kick(), KICK_RATE, DRUM_NOTE, 56,
                                     SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_OWN_PANNING, 128));

  set[SNARE].name = "snare";
  set[SNARE].samples.push_back(sample("snare", make_snare(), SNARE_RATE, DRUM_NOTE, 58,
                                      SAMPLE_SIGNED | SAMPLE_DELTA | SAMPLE_OWN_PANNING, 140));

  // Closed hat on the low notes, open hat from C5 up.
  set[HAT].name = "hi-hat";
  set[HAT].samples.push_back(
      sample("closed hat", make_hat(0.09, 0.016, 0x4A70005u), HAT_RATE, HAT_CLOSED, 36, 0));
  set[HAT].samples.push_back(
      sample("open hat", make_hat(0.6, 0.18, 0x4A70006u), HAT_RATE, HAT_OPEN, 30, SAMPLE_DELTA));
  for (int n = HAT_OPEN; n < NOTE_COUNT; ++n) set[HAT].note_samples[n] = 1;

  // Plucked: a quick fall to the sustain level, a short release after key off.
  set[BASS].name = "bass";
  set[BASS].samples.push_back(sample("bass", make_bass(), BASS_CYCLE * note_hz(BASS_BASE_NOTE),
                                     BASS_BASE_NOTE, 48,
                                     SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_DELTA));
  set[BASS].volume =
      envelope(ENVELOPE_ON | ENVELOPE_SUSTAIN, {{0, 256}, {8, 224}, {24, 192}, {32, 0}}, 2);
  set[BASS].fadeout = 1024;

  // Half a second of swell, two seconds of release; a four-second sway around its panning.
  set[PAD].name = "pad";
  set[PAD].samples.push_back(
      sample("pad", make_pad(), PAD_RATE, PAD_BASE_NOTE, 34,
             SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_PINGPONG | SAMPLE_OWN_PANNING, 128));
  set[PAD].volume =
      envelope(ENVELOPE_ON | ENVELOPE_SUSTAIN, {{0, 0}, {24, 256}, {48, 216}, {144, 0}}, 2);
  set[PAD].panning = envelope(ENVELOPE_ON | ENVELOPE_LOOP,
                              {{0, 128}, {48, 160}, {96, 128}, {144, 96}, {192, 128}}, 0, 0, 4);
  set[PAD].fadeout = 400;

  set[LEAD].name = "lead";
  set[LEAD].samples.push_back(sample("lead", make_lead(), LEAD_CYCLE * note_hz(LEAD_BASE_NOTE),
                                     LEAD_BASE_NOTE, 50, SAMPLE_SIGNED));
  set[LEAD].volume =
      envelope(ENVELOPE_ON | ENVELOPE_SUSTAIN, {{0, 128}, {2, 256}, {10, 208}, {22, 0}}, 2);
  set[LEAD].fadeout = 512;

  // Rings for about three seconds while it drifts from left of centre to the right, where
  // it holds until the key is let go; then it comes back to the middle.
  set[BELL].name = "bell";
  set[BELL].samples.push_back(sample("bell", make_bell(),
                                     std::round(BELL_CYCLE * note_hz(BELL_BASE_NOTE)),
                                     BELL_BASE_NOTE, 34, SAMPLE_OWN_PANNING, 128));
  set[BELL].volume = envelope(ENVELOPE_ON, {{0, 256}, {4, 208}, {24, 128}, {72, 48}, {160, 0}});
  set[BELL].panning = envelope(ENVELOPE_ON | ENVELOPE_SUSTAIN, {{0, 96}, {24, 160}, {64, 128}}, 1);
  set[BELL].fadeout = 384;

  // Twelve ticks a cycle: an eighth-note gate at speed 6, from the note's start.
  set[PULSE].name = "pulse chords";
  set[PULSE].samples.push_back(sample("organ", make_pulse(), PULSE_CYCLE * note_hz(PULSE_BASE_NOTE),
                                      PULSE_BASE_NOTE, 28, SAMPLE_16BIT | SAMPLE_PINGPONG));
  set[PULSE].volume = envelope(ENVELOPE_ON | ENVELOPE_LOOP,
                               {{0, 256}, {4, 208}, {6, 40}, {11, 24}, {12, 256}}, 0, 0, 4);
  set[PULSE].fadeout = 1024;

  return set;
}

// --- The score -------------------------------------------------------------------------------

constexpr int CHANNELS = 8;
constexpr int BAR = 16;  // rows
constexpr int KEY_OFF = 96;

enum Channel { CH_KICK, CH_SNARE, CH_HAT, CH_BASS, CH_PAD_LOW, CH_PAD_HIGH, CH_LEAD, CH_COLOUR };

// Where each channel sits when its sample does not bring a panning of its own.
constexpr uint8_t CHANNEL_PANNING[CHANNELS] = {128, 144, 176, 128, 96, 160, 112, 150};

constexpr uint8_t fx(uint8_t effect) {
  return static_cast<uint8_t>(TRACK_EFFECT_BASE + effect);
}
constexpr uint8_t FX_ARPEGGIO = fx(0x0);
constexpr uint8_t FX_PORTA_UP = fx(0x1);
constexpr uint8_t FX_PORTA_DOWN = fx(0x2);
constexpr uint8_t FX_TONE_PORTA = fx(0x3);
constexpr uint8_t FX_VIBRATO = fx(0x4);
constexpr uint8_t FX_VIBRATO_SLIDE = fx(0x6);
constexpr uint8_t FX_TREMOLO = fx(0x7);
constexpr uint8_t FX_PANNING = fx(0x8);
constexpr uint8_t FX_VOLUME_SLIDE = fx(0xA);
constexpr uint8_t FX_JUMP = fx(0xB);
constexpr uint8_t FX_VOLUME = fx(0xC);
constexpr uint8_t FX_BREAK = fx(0xD);
constexpr uint8_t FX_EXTENDED = fx(0xE);
constexpr uint8_t FX_SPEED = fx(0xF);

constexpr uint8_t ext(uint8_t x, uint8_t y) {
  return static_cast<uint8_t>(x << 4 | y);
}
constexpr uint8_t EXT_LOOP = 0x6;
constexpr uint8_t EXT_RETRIGGER = 0x9;
constexpr uint8_t EXT_CUT = 0xC;
constexpr uint8_t EXT_DELAY = 0xD;
constexpr uint8_t EXT_PATTERN_DELAY = 0xE;

struct Cell {
  int note = -1;
  int instrument = -1;
  std::vector<std::pair<uint8_t, uint8_t>> effects;  // opcode, operand
};

class Pattern {
 public:
  explicit Pattern(int rows) : rows_(rows), cells_(CHANNELS, std::vector<Cell>(rows)) {}
  int rows() const { return rows_; }
  const std::vector<Cell>& track(int channel) const { return cells_[channel]; }

  Cell& at(int channel, int row) {
    if (channel < 0 || channel >= CHANNELS || row < 0 || row >= rows_)
      fail("score writes outside its pattern (channel " + std::to_string(channel) + ", row " +
           std::to_string(row) + ")");
    return cells_[channel][row];
  }
  void play(int channel, int row, int note, int instrument) {
    Cell& cell = at(channel, row);
    cell.note = note;
    cell.instrument = instrument;
  }
  void key_off(int channel, int row) { at(channel, row).note = KEY_OFF; }
  void effect(int channel, int row, uint8_t opcode, uint8_t operand) {
    at(channel, row).effects.push_back({opcode, operand});
  }

 private:
  int rows_;
  std::vector<std::vector<Cell>> cells_;
};

// "c#5" -> 61.
int note_number(const std::string& name) {
  static const int offsets[7] = {9, 11, 0, 2, 4, 5, 7};  // a b c d e f g
  if (name.size() < 2 || name[0] < 'a' || name[0] > 'g') fail("bad note name " + name);
  int n = offsets[name[0] - 'a'];
  size_t i = 1;
  if (name[i] == '#') ++n, ++i;
  if (i + 1 != name.size() || name[i] < '0' || name[i] > '7') fail("bad note name " + name);
  return n + 12 * (name[i] - '0');
}

// A line of the score: "a4:2 c5:2 -:4", notes (or "-" for a key off) with their lengths
// in rows.
struct Step {
  int note;  // KEY_OFF for "-"
  int rows;
};

std::vector<Step> parse_line(const std::string& line) {
  std::vector<Step> steps;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    std::string token = line.substr(at, end - at);
    at = end + 1;
    if (token.empty()) continue;
    size_t colon = token.find(':');
    if (colon == std::string::npos) fail("no length in " + token);
    std::string pitch = token.substr(0, colon);
    int rows = std::atoi(token.c_str() + colon + 1);
    if (rows <= 0) fail("bad length in " + token);
    steps.push_back({pitch == "-" ? KEY_OFF : note_number(pitch), rows});
  }
  return steps;
}

// The lead sings: every note with its instrument, and long notes get a vibrato that sets in
// after the first three rows. Returns the row after the line.
int sing(Pattern& p, int row, const std::string& line) {
  for (const Step& s : parse_line(line)) {
    if (s.note == KEY_OFF) {
      p.key_off(CH_LEAD, row);
    } else {
      p.play(CH_LEAD, row, s.note, LEAD);
      for (int r = 3; r < s.rows; ++r) p.effect(CH_LEAD, row + r, FX_VIBRATO, r == 3 ? 0x42 : 0x00);
    }
    row += s.rows;
  }
  return row;
}

// The bell rings its line on the colour channel.
int ring(Pattern& p, int row, const std::string& line) {
  for (const Step& s : parse_line(line)) {
    if (s.note == KEY_OFF)
      p.key_off(CH_COLOUR, row);
    else
      p.play(CH_COLOUR, row, s.note, BELL);
    row += s.rows;
  }
  return row;
}

// A chord: the bass's root, two pad voices (third and fifth, or near them, led smoothly
// from chord to chord) and the root and arpeggio offsets of the pulse chords.
struct Chord {
  int bass;
  int pad_low;
  int pad_high;
  int pulse_root;
  uint8_t arpeggio;
};
const Chord AM{21, 48, 52, 57, 0x37};  // A1; C4 E4; A minor
const Chord FM{17, 45, 48, 53, 0x47};  // F1; A3 C4; F major
const Chord CM{24, 43, 52, 60, 0x47};  // C2; G3 E4; C major
const Chord GM{19, 47, 50, 55, 0x47};  // G1; B3 D4; G major
const Chord DM{26, 45, 53, 62, 0x37};  // D2; A3 F4; D minor
const Chord EM{16, 44, 52, 52, 0x47};  // E1; G#3 E4; E major, the dominant

// The pad moves to the next chord with a quick glide instead of a new attack, so it swells
// once and then flows. `refresh` also gives the instrument again, which restores the pad's
// volume and panning without restarting it.
void pad_glide(Pattern& p, int row, const Chord& c, bool refresh) {
  for (int ch : {CH_PAD_LOW, CH_PAD_HIGH}) {
    Cell& cell = p.at(ch, row);
    cell.note = ch == CH_PAD_LOW ? c.pad_low : c.pad_high;
    if (refresh) {
      cell.instrument = PAD;
      p.effect(ch, row, FX_PANNING, CHANNEL_PANNING[ch]);
    }
    p.effect(ch, row, FX_TONE_PORTA, 0x30);
  }
}

// Pulse chords: one note a bar (the gate envelope starts with it), the arpeggio on every row.
void pulse_chord(Pattern& p, int row, const Chord& c, int rows = BAR) {
  p.play(CH_COLOUR, row, c.pulse_root, PULSE);
  for (int r = row; r < row + rows; ++r) p.effect(CH_COLOUR, r, FX_ARPEGGIO, c.arpeggio);
}

void hit(Pattern& p, int channel, int row, int note, int instrument, int volume = -1) {
  p.play(channel, row, note, instrument);
  if (volume >= 0) p.effect(channel, row, FX_VOLUME, static_cast<uint8_t>(volume));
}

// Verse groove: kick on 1, the and of 2, and 3; snare on 2 and 4; eighth hats with two
// swung sixteenths (late by two ticks); a ghost snare, late by three ticks, every other bar.
void verse_drums(Pattern& p, int bar, bool turnaround) {
  int r = bar * BAR;
  for (int k : {0, 6, 8}) hit(p, CH_KICK, r + k, DRUM_NOTE, KICK);
  if (turnaround) hit(p, CH_KICK, r + 10, DRUM_NOTE, KICK, 40);
  hit(p, CH_SNARE, r + 4, DRUM_NOTE, SNARE);
  hit(p, CH_SNARE, r + 12, DRUM_NOTE, SNARE);
  if (bar % 2 == 1) {
    hit(p, CH_SNARE, r + 14, DRUM_NOTE, SNARE, 16);
    p.effect(CH_SNARE, r + 14, FX_EXTENDED, ext(EXT_DELAY, 3));
  }
  for (int k = 0; k < BAR; k += 2) {
    if (turnaround && k == 14) {
      hit(p, CH_HAT, r + k, HAT_OPEN, HAT);
      continue;
    }
    hit(p, CH_HAT, r + k, HAT_CLOSED, HAT, k % 4 == 0 ? 32 : 22);
  }
  for (int k : {7, 15}) {
    if (turnaround && k == 15) continue;
    hit(p, CH_HAT, r + k, HAT_CLOSED, HAT, 14);
    p.effect(CH_HAT, r + k, FX_EXTENDED, ext(EXT_DELAY, 2));
  }
}

// Chorus groove: four on the floor, snare on 2 and 4, open hats on the off-beats choked
// after five ticks, quiet closed sixteenths. A fill ends the last bar: a snare that
// retriggers itself on tick 3, then a last hit.
void chorus_drums(Pattern& p, int bar, bool fill) {
  int r = bar * BAR;
  for (int k : {0, 4, 8, 12}) hit(p, CH_KICK, r + k, DRUM_NOTE, KICK);
  hit(p, CH_SNARE, r + 4, DRUM_NOTE, SNARE);
  hit(p, CH_SNARE, r + 12, DRUM_NOTE, SNARE);
  for (int k : {0, 4, 8, 12}) hit(p, CH_HAT, r + k, HAT_CLOSED, HAT, 28);
  for (int k : {2, 6, 10, 14}) {
    hit(p, CH_HAT, r + k, HAT_OPEN, HAT, 26);
    p.effect(CH_HAT, r + k, FX_EXTENDED, ext(EXT_CUT, 5));
  }
  for (int k : {5, 13}) {
    hit(p, CH_HAT, r + k, HAT_CLOSED, HAT, 12);
    p.effect(CH_HAT, r + k, FX_EXTENDED, ext(EXT_DELAY, 2));
  }
  if (fill) {
    hit(p, CH_SNARE, r + 13, DRUM_NOTE, SNARE, 26);
    hit(p, CH_SNARE, r + 14, DRUM_NOTE, SNARE, 34);
    p.effect(CH_SNARE, r + 14, FX_EXTENDED, ext(EXT_RETRIGGER, 3));
    hit(p, CH_SNARE, r + 15, DRUM_NOTE, SNARE, 44);
    hit(p, CH_KICK, r + 14, DRUM_NOTE, KICK, 40);
  }
}

// Verse bass: root, a short root, the octave, root, a short root, the fifth, a short octave.
void verse_bass(Pattern& p, int bar, const Chord& c) {
  int r = bar * BAR;
  const struct {
    int row, interval, cut;
  } line[] = {{0, 0, 0}, {3, 0, 3}, {6, 12, 0}, {8, 0, 0}, {10, 0, 3}, {12, 7, 0}, {14, 12, 4}};
  for (const auto& n : line) {
    p.play(CH_BASS, r + n.row, c.bass + n.interval, BASS);
    if (n.cut) p.effect(CH_BASS, r + n.row, FX_EXTENDED, ext(EXT_CUT, static_cast<uint8_t>(n.cut)));
  }
}

// Chorus bass: driving eighths, the off-beats clipped short.
void chorus_bass(Pattern& p, int bar, const Chord& c) {
  int r = bar * BAR;
  const int intervals[8] = {0, 0, 12, 0, 0, 12, 7, 12};
  for (int i = 0; i < 8; ++i) {
    p.play(CH_BASS, r + 2 * i, c.bass + intervals[i], BASS);
    if (i % 2 == 1) p.effect(CH_BASS, r + 2 * i, FX_EXTENDED, ext(EXT_CUT, 4));
  }
}

// A snare roll from `row`: one hit at `volume`, then the plan's steps one after another,
// each a number of rows and an operand of opcode 24 (high nibble the volume change, low
// nibble the ticks between hits), so the roll speeds up and grows. The hits go on across the
// rows, and with them the volume, as long as each row carries the opcode.
void snare_roll(Pattern& p, int row, int volume,
                std::initializer_list<std::pair<int, uint8_t>> plan) {
  hit(p, CH_SNARE, row, DRUM_NOTE, SNARE, volume);
  int r = row;
  for (const auto& step : plan) {
    for (int i = 0; i < step.first; ++i, ++r)
      p.effect(CH_SNARE, r, TRACK_RETRIGGER_VOLUME, i == 0 ? step.second : 0x00);
  }
}

// Intro: the bell's broken chords and a pad that fades in from almost nothing (a fine
// volume slide, one step every other row); the bass and hats join in bar 3, and a snare roll
// leads into the verse.
Pattern intro() {
  Pattern p(4 * BAR);
  for (int ch : {CH_PAD_LOW, CH_PAD_HIGH}) {
    p.play(ch, 0, ch == CH_PAD_LOW ? AM.pad_low : AM.pad_high, PAD);
    p.effect(ch, 0, FX_VOLUME, 4);
    p.effect(ch, 0, FX_PANNING, CHANNEL_PANNING[ch]);
    for (int r = 2; r <= 60; r += 2) p.effect(ch, r, TRACK_VOLUME_SLIDE_FINE, r == 2 ? 0x1F : 0x00);
  }
  pad_glide(p, 16, FM, false);
  pad_glide(p, 32, CM, false);
  pad_glide(p, 48, GM, false);
  ring(p, 0, "a4:2 e5:2 a5:2 c6:2 e6:2 c6:2 a5:2 e5:2");
  ring(p, 16, "f4:2 c5:2 f5:2 a5:2 c6:2 a5:2 f5:2 c5:2");
  ring(p, 32, "c5:2 g5:2 c6:2 e6:2 g6:2 e6:2 c6:2 g5:2");
  ring(p, 48, "g4:2 d5:2 g5:2 b5:2 d6:2 b5:2 g5:2 d5:2");
  p.play(CH_BASS, 32, CM.bass, BASS);
  p.play(CH_BASS, 48, GM.bass, BASS);
  for (int r = 32; r < 64; r += 2) hit(p, CH_HAT, r, HAT_CLOSED, HAT, r % 4 == 0 ? 18 : 12);
  hit(p, CH_KICK, 48, DRUM_NOTE, KICK);
  snare_roll(p, 48, 10, {{8, 0x93}, {8, 0xA2}});
  return p;
}

// Verse A: the melody's first phrase over Am F C G; the colour channel rests.
Pattern verse_a() {
  Pattern p(4 * BAR);
  const Chord* chords[4] = {&AM, &FM, &CM, &GM};
  for (int bar = 0; bar < 4; ++bar) {
    verse_drums(p, bar, bar == 3);
    verse_bass(p, bar, *chords[bar]);
    pad_glide(p, bar * BAR, *chords[bar], bar == 0);
  }
  sing(p, 0, "a4:2 c5:2 e5:4 d5:2 c5:2 d5:2 e5:2");
  sing(p, 16, "f5:4 e5:2 c5:2 a4:6 -:2");
  sing(p, 32, "g4:2 c5:2 e5:4 g5:4 e5:2 c5:2");
  sing(p, 48, "d5:6 b4:2 g4:6 -:2");
  return p;
}

// Verse B: the answer over Am F Dm E, the pulse chords join, a chromatic run up to the
// chorus and a snare fill under it.
Pattern verse_b() {
  Pattern p(4 * BAR);
  const Chord* chords[4] = {&AM, &FM, &DM, &EM};
  for (int bar = 0; bar < 4; ++bar) {
    if (bar < 3) verse_drums(p, bar, false);
    verse_bass(p, bar, *chords[bar]);
    pad_glide(p, bar * BAR, *chords[bar], bar == 0);
    pulse_chord(p, bar * BAR, *chords[bar]);
  }
  // The fill bar.
  for (int k : {0, 6, 8}) hit(p, CH_KICK, 48 + k, DRUM_NOTE, KICK);
  for (int k = 0; k < 12; k += 2) hit(p, CH_HAT, 48 + k, HAT_CLOSED, HAT, k % 4 == 0 ? 32 : 22);
  const std::pair<int, int> fill[] = {{4, 58}, {10, 22}, {12, 30}, {13, 36}, {14, 42}, {15, 50}};
  for (const auto& f : fill) hit(p, CH_SNARE, 48 + f.first, DRUM_NOTE, SNARE, f.second);
  sing(p, 0, "a4:2 c5:2 e5:4 d5:2 c5:2 d5:2 e5:2");
  sing(p, 16, "f5:4 a5:4 g5:2 f5:2 e5:4");
  sing(p, 32, "d5:4 f5:2 e5:2 d5:4 c5:2 b4:2");
  sing(p, 48, "e5:10 f5:2 g5:2 g#5:2");
  return p;
}

// Chorus A: the hook over F G C Am, up high; the last bar's A is reached by a slide from
// the G before it.
Pattern chorus_a() {
  Pattern p(4 * BAR);
  const Chord* chords[4] = {&FM, &GM, &CM, &AM};
  for (int bar = 0; bar < 4; ++bar) {
    chorus_drums(p, bar, bar == 3);
    chorus_bass(p, bar, *chords[bar]);
    pad_glide(p, bar * BAR, *chords[bar], bar == 0);
    pulse_chord(p, bar * BAR, *chords[bar]);
  }
  sing(p, 0, "a5:6 g5:2 f5:4 e5:2 f5:2");
  sing(p, 16, "g5:6 f5:2 e5:4 d5:2 e5:2");
  sing(p, 32, "e5:6 d5:2 c5:4 g5:4");
  sing(p, 48, "a5:10 g5:2 e5:4");
  for (int r : {48, 49}) p.effect(CH_LEAD, r, FX_TONE_PORTA, r == 48 ? 0x04 : 0x00);
  return p;
}

// Chorus B: the hook again, turning to E for the cadence, and a stop: the band hits the A
// minor chord, the lead falls off and fades, and two beats early a position jump cuts the
// bar short into the breakdown.
Pattern chorus_b(uint8_t breakdown_position) {
  Pattern p(4 * BAR);
  const Chord* chords[4] = {&FM, &GM, &EM, &AM};
  for (int bar = 0; bar < 3; ++bar) {
    chorus_drums(p, bar, false);
    chorus_bass(p, bar, *chords[bar]);
    pad_glide(p, bar * BAR, *chords[bar], bar == 0);
    pulse_chord(p, bar * BAR, *chords[bar]);
  }
  sing(p, 0, "a5:6 g5:2 f5:4 e5:2 f5:2");
  sing(p, 16, "g5:6 f5:2 e5:4 d5:4");
  sing(p, 32, "b4:2 e5:2 g#5:4 b5:4 g#5:2 e5:2");
  // The stop.
  hit(p, CH_KICK, 48, DRUM_NOTE, KICK);
  hit(p, CH_SNARE, 48, DRUM_NOTE, SNARE, 54);
  hit(p, CH_HAT, 48, HAT_OPEN, HAT, 28);
  p.play(CH_BASS, 48, AM.bass, BASS);
  pad_glide(p, 48, AM, false);
  pulse_chord(p, 48, AM, 8);
  p.play(CH_LEAD, 48, note_number("a5"), LEAD);
  for (int r = 52; r < 56; ++r) {
    p.effect(CH_LEAD, r, FX_PORTA_DOWN, r == 52 ? 0x04 : 0x00);
    p.effect(CH_LEAD, r, TRACK_VOLUME_SLIDE_MEMORY, r == 52 ? 0x04 : 0x00);
  }
  p.effect(CH_KICK, 55, FX_JUMP, breakdown_position);
  return p;
}

// Breakdown: no kick, soft hats, a trembling pad and the bell's line over Dm Am, played
// twice by a pattern loop; then a fill on E: toms, a snare roll that speeds up and grows,
// the bass rising an octave, the pad swelling, and a pattern break into the last chorus.
Pattern breakdown() {
  Pattern p(4 * BAR);
  p.effect(CH_KICK, 0, FX_EXTENDED, ext(EXT_LOOP, 0));
  p.effect(CH_KICK, 31, FX_EXTENDED, ext(EXT_LOOP, 1));
  p.key_off(CH_LEAD, 0);
  pad_glide(p, 0, DM, true);
  pad_glide(p, 16, AM, false);
  for (int ch : {CH_PAD_LOW, CH_PAD_HIGH})
    for (int r = 0; r < 32; ++r) p.effect(ch, r, FX_TREMOLO, r == 0 || r == 16 ? 0x24 : 0x00);
  p.play(CH_BASS, 0, DM.bass, BASS);
  p.play(CH_BASS, 16, AM.bass, BASS);
  for (int r = 0; r < 32; r += 2) hit(p, CH_HAT, r, HAT_CLOSED, HAT, r % 4 == 0 ? 14 : 9);
  ring(p, 0, "f5:2 a5:2 d6:4 c6:2 a5:2 f5:4");
  ring(p, 16, "e5:2 a5:2 c6:4 b5:2 a5:2 e5:4");

  // The fill.
  pad_glide(p, 32, EM, false);
  for (int ch : {CH_PAD_LOW, CH_PAD_HIGH}) {
    p.effect(ch, 32, FX_VOLUME, 10);
    for (int r = 36; r < 48; r += 2) p.effect(ch, r, FX_VOLUME_SLIDE, 0x10);
  }
  p.play(CH_BASS, 32, EM.bass + 12, BASS);
  for (int r = 32; r < 48; ++r) p.effect(CH_BASS, r, FX_PORTA_UP, r == 32 ? 0x01 : 0x00);
  ring(p, 32, "g#5:4 b5:4 e6:8");
  const std::pair<int, int> toms[] = {{40, 60}, {42, 57}, {44, 55}, {46, 52}};
  for (const auto& t : toms) hit(p, CH_KICK, t.first, t.second, KICK, 40);
  snare_roll(p, 32, 8, {{8, 0x94}, {4, 0xA3}, {4, 0xB2}});
  for (int r = 32; r < 48; r += 2) hit(p, CH_HAT, r, HAT_CLOSED, HAT, 10 + (r - 32));
  p.effect(CH_KICK, 47, FX_BREAK, 0x00);
  return p;
}

// Ending: F, then G slowing down beat by beat, then the last A minor chord at a broader
// speed: after two beats the band lets go, the lead fades under its vibrato, and the last
// row is held four times while the sound dies away. The pattern is shorter than the others
// and ends the song.
Pattern ending() {
  Pattern p(3 * BAR);
  chorus_drums(p, 0, false);
  chorus_bass(p, 0, FM);
  pad_glide(p, 0, FM, true);
  pulse_chord(p, 0, FM);
  pulse_chord(p, 16, GM);
  pad_glide(p, 16, GM, false);
  for (int k : {0, 4, 8, 12}) {
    hit(p, CH_KICK, 16 + k, DRUM_NOTE, KICK);
    hit(p, CH_HAT, 16 + k, HAT_CLOSED, HAT, 26);
    p.play(CH_BASS, 16 + k, GM.bass, BASS);
  }
  hit(p, CH_SNARE, 20, DRUM_NOTE, SNARE);
  hit(p, CH_SNARE, 28, DRUM_NOTE, SNARE);
  sing(p, 0, "f5:8 e5:4 c5:4");
  sing(p, 16, "d5:4 e5:4 f5:4 g5:4");
  // The lead's last note fades out under its vibrato instead of being let go.
  p.play(CH_LEAD, 32, note_number("a5"), LEAD);
  for (int r = 35; r < 40; ++r) p.effect(CH_LEAD, r, FX_VIBRATO, r == 35 ? 0x42 : 0x00);
  for (int r = 40; r < 48; ++r) p.effect(CH_LEAD, r, FX_VIBRATO_SLIDE, 0x01);
  // Ritardando: 120 to 110 (through the old speed command, whose values from 32 up are
  // tempos), then 100, 90 and 80 beats per minute.
  p.effect(CH_KICK, 16, FX_SPEED, 110);
  p.effect(CH_KICK, 20, TRACK_TEMPO, 100);
  p.effect(CH_KICK, 24, TRACK_TEMPO, 90);
  p.effect(CH_KICK, 28, TRACK_TEMPO, 80);
  // The last chord.
  p.effect(CH_KICK, 32, TRACK_SPEED, 8);
  hit(p, CH_KICK, 32, DRUM_NOTE, KICK);
  hit(p, CH_SNARE, 32, DRUM_NOTE, SNARE, 48);
  hit(p, CH_HAT, 32, HAT_OPEN, HAT, 26);
  p.play(CH_BASS, 32, AM.bass, BASS);
  pad_glide(p, 32, AM, true);
  p.play(CH_COLOUR, 32, note_number("e6"), BELL);
  for (int ch : {CH_BASS, CH_PAD_LOW, CH_PAD_HIGH, CH_COLOUR}) p.key_off(ch, 40);
  p.effect(CH_KICK, 47, FX_EXTENDED, ext(EXT_PATTERN_DELAY, 3));
  return p;
}

// --- Checks on the score ---------------------------------------------------------------------

// The period the player gives a note in the rate mode, and the rate that comes out of it.
uint32_t playback_hz(int note, uint16_t rate) {
  static const uint16_t octave_zero[12] = {27392, 25856, 24384, 23040, 21696, 20480,
                                           19328, 18240, 17216, 16256, 15360, 14512};
  if (note < 0 || note > 255) return 0;
  uint32_t t = (static_cast<uint32_t>(octave_zero[note % 12]) * 8363) >> (note / 12);
  uint32_t period = t / rate;
  return period ? 14318184 / period : 0;
}

// Every note (and every arpeggio step over it) must reach a sample that exists and play it
// between 2 and 50 kHz; rows must fit a track entry.
void check_score(const std::vector<Pattern>& patterns, const std::vector<InstrumentDesign>& set) {
  for (size_t pi = 0; pi < patterns.size(); ++pi) {
    const Pattern& p = patterns[pi];
    for (int ch = 0; ch < CHANNELS; ++ch) {
      int instrument = -1;
      for (int row = 0; row < p.rows(); ++row) {
        const Cell& cell = p.track(ch)[row];
        std::string where = "pattern " + std::to_string(pi) + " channel " + std::to_string(ch) +
                            " row " + std::to_string(row);
        size_t bytes =
            (cell.note >= 0 ? 2 : 0) + (cell.instrument >= 0 ? 2 : 0) + 2 * cell.effects.size();
        if (bytes > TRACK_ROW_MAX_BYTES) fail(where + ": too much in one row");
        if (cell.instrument >= 0) instrument = cell.instrument;
        int arp_high = 0, arp_low = 0;
        for (const auto& e : cell.effects) {
          if (e.first == FX_ARPEGGIO) {
            if (e.second == 0) fail(where + ": an empty arpeggio would not be written");
            arp_high = e.second >> 4, arp_low = e.second & 15;
          }
        }
        if (cell.note < 0 || cell.note == KEY_OFF) continue;
        if (cell.note > 95 || instrument < 0) fail(where + ": a note without an instrument");
        const InstrumentDesign& ins = set[static_cast<size_t>(instrument)];
        const SampleDesign& s = ins.samples.at(ins.note_samples[static_cast<size_t>(cell.note)]);
        for (int offset : {0, arp_high, arp_low}) {
          uint32_t hz = playback_hz(cell.note + offset + s.transpose, s.rate);
          if (hz < 2000 || hz > 50000)
            fail(where + ": note " + std::to_string(cell.note) + " plays at " + std::to_string(hz) +
                 " Hz");
        }
      }
    }
  }
}

// --- Writing the module ----------------------------------------------------------------------

std::vector<uint8_t> build_track(const std::vector<Cell>& rows) {
  track_writer_reset();
  for (const Cell& cell : rows) {
    if (cell.note >= 0) track_write_note(static_cast<uint8_t>(cell.note));
    if (cell.instrument >= 0) track_write_instrument(static_cast<uint8_t>(cell.instrument));
    for (const auto& e : cell.effects) {
      if (e.first >= TRACK_EFFECT_BASE && e.first < TRACK_EFFECT_BASE + 16) {
        track_write_effect(static_cast<uint8_t>(e.first - TRACK_EFFECT_BASE), e.second);
      } else {
        track_write_byte(e.first);
        track_write_byte(e.second);
      }
    }
    track_end_row();
  }
  TrackStream* track = track_finish();
  if (!track) fail("out of memory for a track");
  std::vector<uint8_t> bytes(track, track + track_length(track));
  mem_free(track);
  return bytes;
}

int compose(const std::string& path) {
  machine::Config config;
  config.gus_fitted = false;
  config.memory_kb = 65536;
  machine::Machine machine{config};

  std::vector<InstrumentDesign> set = make_instruments();

  // The order list; chorus A comes back after the breakdown.
  const std::vector<uint8_t> order = {0, 1, 2, 3, 4, 5, 3, 6};
  const uint8_t breakdown_position = 5;
  std::vector<Pattern> patterns;
  patterns.push_back(intro());
  patterns.push_back(verse_a());
  patterns.push_back(verse_b());
  patterns.push_back(chorus_a());
  patterns.push_back(chorus_b(breakdown_position));
  patterns.push_back(breakdown());
  patterns.push_back(ending());
  if (order[breakdown_position] != 5) fail("the jump does not land on the breakdown");
  check_score(patterns, set);

  // Tracks, each stored once however many patterns use it.
  if (!track_writer_init()) fail("out of memory for the track writer");
  std::vector<std::vector<uint8_t>> tracks;
  std::map<std::vector<uint8_t>, uint16_t> track_index;
  std::vector<uint16_t> pattern_tracks;
  std::vector<uint16_t> pattern_rows;
  for (const Pattern& p : patterns) {
    pattern_rows.push_back(static_cast<uint16_t>(p.rows()));
    for (int ch = 0; ch < CHANNELS; ++ch) {
      std::vector<uint8_t> bytes = build_track(p.track(ch));
      auto found = track_index.find(bytes);
      if (found == track_index.end()) {
        found = track_index.emplace(bytes, static_cast<uint16_t>(tracks.size())).first;
        tracks.push_back(bytes);
      }
      pattern_tracks.push_back(found->second);
    }
  }
  track_writer_cleanup();
  std::vector<TrackStream*> track_pointers;
  for (std::vector<uint8_t>& t : tracks) track_pointers.push_back(t.data());

  // Instruments and samples, and the sample data in file order.
  std::vector<Instrument> instruments(set.size());
  std::vector<std::vector<Sample>> samples(set.size());
  std::vector<std::vector<uint8_t>> sample_data;
  for (size_t i = 0; i < set.size(); ++i) {
    InstrumentDesign& d = set[i];
    Instrument& ins = instruments[i];
    ins = Instrument{};
    ins.num_samples = static_cast<uint8_t>(d.samples.size());
    std::copy(d.note_samples.begin(), d.note_samples.end(), ins.note_samples);
    ins.volume_envelope = d.volume;
    ins.panning_envelope = d.panning;
    ins.fadeout = d.fadeout;
    ins.name = d.name.data();
    for (SampleDesign& sd : d.samples) {
      Sample s{};
      s.rate = sd.rate;
      s.transpose = sd.transpose;
      s.volume = sd.volume;
      s.panning = sd.panning;
      s.length = static_cast<uint32_t>(sd.wave.frames.size());
      s.loop_start = sd.wave.loop_start;
      s.loop_end = sd.wave.loop_end;
      s.flags = sd.flags;
      s.name = sd.name.data();
      s.handle = -1;
      samples[i].push_back(s);
      sample_data.push_back(encode(sd.wave, sd.flags));
    }
    ins.samples = samples[i].data();
  }

  std::string song_name = "Lanterns at Low Tide";
  std::string module_type = "Tavrel composer";
  std::string comment = "Composed, and every sound synthesized, by tavrel-compose.";
  Module module{};
  module.num_channels = CHANNELS;
  module.num_positions = static_cast<uint16_t>(order.size());
  module.num_patterns = static_cast<uint16_t>(patterns.size());
  module.num_tracks = static_cast<uint16_t>(tracks.size());
  module.num_instruments = static_cast<uint16_t>(instruments.size());
  module.initial_speed = 6;
  module.initial_tempo = 120;
  std::copy(order.begin(), order.end(), module.positions);
  std::copy(std::begin(CHANNEL_PANNING), std::end(CHANNEL_PANNING), module.panning);
  for (int ch = CHANNELS; ch < MAX_CHANNELS; ++ch) module.panning[ch] = 128;
  module.flags = 0;  // rate mode
  module.song_name = song_name.data();
  module.module_type = module_type.data();
  module.comment = comment.data();
  module.instruments = instruments.data();
  module.pattern_tracks = pattern_tracks.data();
  module.pattern_rows = pattern_rows.data();
  module.tracks = track_pointers.data();

  std::string error;
  if (!uni_write_file(module, sample_data, path, error)) fail(error);
  return 0;
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: tavrel-compose [output.uni]\n");
    return 2;
  }
  return tavrel::compose(argc == 2 ? argv[1] : "testmod.uni");
}
