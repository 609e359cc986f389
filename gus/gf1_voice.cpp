#include "gus/gf1_voice.h"

#include "gus/gf1.h"
#include "platform/port_io.h"

namespace tavrel {

namespace {

// The GF1 mixes its active voices one after another at a fixed 617400 voice slots a second,
// so the output rate is 617400 Hz over the voice count (at least 14).
constexpr uint32_t GF1_VOICE_SLOTS_PER_SECOND = 617400;

struct Tables {
  uint16_t rate[33];
  uint16_t period[33];
  uint16_t volume[GUS_VOLUME_STEPS];
};

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t v = 0; v <= 32; ++v) {
    uint32_t voices = v < 14 ? 14 : v;
    uint32_t rate = GF1_VOICE_SLOTS_PER_SECOND / voices;
    t.rate[v] = static_cast<uint16_t>(rate);
    t.period[v] = static_cast<uint16_t>((1000000u + rate / 2) / rate);  // µs, rounded
  }
  // Entry i sounds about i/511 of full scale: the exponent is the position e of i's top
  // bit, the mantissa the bits below it spread over 8 bits. Powers of two from 2 on stay
  // one below the next exponent's start, so the curve never steps back.
  t.volume[0] = 0;
  for (uint32_t i = 1; i < GUS_VOLUME_STEPS; ++i) {
    uint32_t e = 0;
    while ((i >> (e + 1)) != 0) ++e;
    uint32_t m = (i - (1u << e)) << (8 - e);
    uint32_t entry = (7 + e) * 256 + m;
    if (m == 0 && e > 0) --entry;
    t.volume[i] = static_cast<uint16_t>(entry);
  }
  return t;
}

constexpr Tables TABLES = make_tables();

uint8_t rate_index() {
  return gus_active_voices > 32 ? 32 : gus_active_voices;
}

uint16_t volume_at(uint16_t index) {
  return gus_volume_table[index < GUS_VOLUME_STEPS ? index : GUS_VOLUME_STEPS - 1];
}

void write_address(uint8_t high_reg, uint8_t low_reg, uint32_t address) {
  gf1_write16(high_reg, gf1_addr_high(address));
  gf1_write16(low_reg, gf1_addr_low(address));
}

// Clears the rollover bit of the ramp control, which would let the voice run on past its
// end address instead of stopping or looping there.
void clear_rollover() {
  uint8_t control = gf1_read8(GF1_READ | GF1_RAMP_CONTROL);
  gf1_write_twice(GF1_RAMP_CONTROL, static_cast<uint8_t>(control & ~GF1_RAMP_ROLLOVER));
}

}  // namespace

const uint16_t (&gus_rate_table)[33] = TABLES.rate;
const uint16_t (&gus_period_table)[33] = TABLES.period;
const uint16_t (&gus_volume_table)[GUS_VOLUME_STEPS] = TABLES.volume;

uint16_t gf1_addr_high(uint32_t address) {
  return static_cast<uint16_t>((address >> 7) & 0x1FFFu);
}
uint16_t gf1_addr_low(uint32_t address) {
  return static_cast<uint16_t>((address & 0x7Fu) << 9);
}

uint32_t gf1_addr16(uint32_t address) {
  return (address & 0xC0000u) | ((address >> 1) & 0x1FFFFu);
}
uint32_t gf1_addr_from16(uint32_t word_address) {
  return (word_address & 0xC0000u) | ((word_address << 1) & 0x3FFFFu);
}

void gf1_select_voice(uint8_t voice) {
  port_out8(static_cast<uint16_t>(gus_port + GF1_VOICE_SELECT), voice);
}

uint8_t gf1_voice_setup(uint32_t begin, uint32_t loop_start, uint32_t end, uint8_t mode) {
  if (loop_start > end) {
    uint32_t swap = loop_start;
    loop_start = end;
    end = swap;
    mode |= GF1_MODE_BACKWARDS;
  }
  if (mode & GF1_MODE_16BIT) {
    begin = gf1_addr16(begin);
    loop_start = gf1_addr16(loop_start);
    end = gf1_addr16(end);
  }
  clear_rollover();
  // The current position first, low word before high, then the loop boundaries.
  gf1_write16(GF1_POSITION_LOW, gf1_addr_low(begin));
  gf1_write16(GF1_POSITION_HIGH, gf1_addr_high(begin));
  write_address(GF1_LOOP_START_HIGH, GF1_LOOP_START_LOW, loop_start);
  write_address(GF1_END_HIGH, GF1_END_LOW, end);
  return mode;
}

void gf1_voice_run(uint8_t mode) {
  gf1_write_twice(GF1_VOICE_CONTROL,
                  static_cast<uint8_t>(mode & ~(GF1_MODE_STOPPED | GF1_MODE_STOP)));
}

void gf1_voice_start(uint32_t begin, uint32_t loop_start, uint32_t end, uint8_t mode) {
  gf1_voice_run(gf1_voice_setup(begin, loop_start, end, mode));
}

void gf1_voice_stop() {
  // The volume ramp is left running: a fade-out goes on while the voice is stopped.
  clear_rollover();
  uint8_t control = gf1_read8(GF1_READ | GF1_VOICE_CONTROL);
  control = static_cast<uint8_t>((control & ~GF1_MODE_IRQ) | GF1_MODE_STOPPED | GF1_MODE_STOP);
  gf1_write_twice(GF1_VOICE_CONTROL, control);
}

void gf1_set_frequency(uint32_t frequency) {
  // The frequency control counts in 1/512 of a frame per output frame, in bits 15..1, so
  // it reaches just under 64 frames a frame; a higher pitch plays as the highest one.
  uint32_t rate = gus_rate_table[rate_index()];
  uint32_t fc = 0x7FFF;
  if (frequency < 64u * rate) {
    fc = (frequency * 512u + rate / 2) / rate;
    if (fc > 0x7FFF) fc = 0x7FFF;
  }
  gf1_write16(GF1_FREQUENCY, static_cast<uint16_t>(fc * 2));
}

void gf1_set_volume(uint16_t volume) {
  gf1_write16(GF1_VOLUME, static_cast<uint16_t>(volume << 4));
}

uint16_t gf1_read_volume() {
  return static_cast<uint16_t>(gf1_read16(GF1_READ | GF1_VOLUME) >> 4);
}

void gf1_ramp_stop() {
  uint8_t control = gf1_read8(GF1_READ | GF1_RAMP_CONTROL);
  gf1_write_twice(GF1_RAMP_CONTROL, static_cast<uint8_t>(control | 0x03));
}

void gf1_ramp(uint16_t from, uint16_t to, uint8_t rate, uint8_t mode) {
  if (from == to) return;
  mode &= 0x78;  // loop, bidirectional, IRQ and direction only; never stop
  uint16_t low = from;
  uint16_t high = to;
  if (from > to) {
    low = to;
    high = from;
    mode |= GF1_RAMP_DECREASING;
  }
  // The ramp registers hold the top 8 of the 12 bits. Keep the bounds 0x40 away from 0 and
  // 4095, so that a step of up to 63 cannot carry the volume past either end.
  if (low < 0x40) low = 0x40;
  if (high > 0xFC0) high = 0xFC0;
  gf1_write8(GF1_RAMP_RATE, rate);
  gf1_write8(GF1_RAMP_START, static_cast<uint8_t>(low >> 4));
  gf1_write8(GF1_RAMP_END, static_cast<uint8_t>(high >> 4));
  gf1_set_volume(from);
  if (gf1_read8(GF1_READ | GF1_RAMP_CONTROL) & GF1_RAMP_ROLLOVER) mode |= GF1_RAMP_ROLLOVER;
  gf1_write_twice(GF1_RAMP_CONTROL, mode);
}

void gf1_ramp_to(uint16_t target, uint8_t rate, uint8_t mode) {
  gf1_ramp_stop();
  gf1_ramp(gf1_read_volume(), target, rate, mode);
}

void gf1_ramp_to_index(uint16_t index, uint8_t rate, uint8_t mode) {
  gf1_ramp_stop();
  gf1_ramp(gf1_read_volume(), volume_at(index), rate, mode);
}

void gf1_set_pan(uint8_t pan) {
  gf1_write8(GF1_PAN, static_cast<uint8_t>(pan & 0x0F));
}

uint8_t gf1_ramp_rate(uint16_t from, uint16_t to, uint32_t duration) {
  uint16_t d = static_cast<uint16_t>(from > to ? from - to : to - from);
  // Nothing to ramp, or less than a microsecond per step: the fastest rate.
  if (d == 0) return 0x3F;
  uint32_t t = (duration * 1000u) / d;  // µs per volume unit
  if (t == 0) return 0x3F;
  uint32_t p = gus_period_table[rate_index()];  // µs per update at range 0
  for (uint32_t range = 0; range < 3; ++range) {
    if (p > t) {
      uint32_t step = (p + p / 2) / t;
      return static_cast<uint8_t>(range * 64 + (step & 0x3F));
    }
    p *= 8;  // each range updates 8 times less often
  }
  return 0xC1;  // the slowest: every 512 frames, step 1
}

void gf1_ramp_between(uint16_t from_index, uint16_t to_index, uint32_t duration, uint8_t mode) {
  uint16_t from = volume_at(from_index);
  uint16_t to = volume_at(to_index);
  gf1_ramp(from, to, gf1_ramp_rate(from, to, duration), mode);
}

void gf1_set_volume_index(uint16_t index) {
  gf1_set_volume(volume_at(index));
}

uint32_t gf1_read_position() {
  uint32_t high = gf1_read16(GF1_READ | GF1_POSITION_HIGH);
  uint32_t low = gf1_read16(GF1_READ | GF1_POSITION_LOW);
  uint8_t control = gf1_read8(GF1_READ | GF1_VOICE_CONTROL);
  uint32_t address = (high << 7) | ((low >> 9) & 0x7Fu);
  if (control & GF1_MODE_16BIT) address = gf1_addr_from16(address);
  return address & 0xFFFFFu;
}

void gf1_set_position(uint32_t address) {
  if (gf1_read8(GF1_READ | GF1_VOICE_CONTROL) & GF1_MODE_16BIT) address = gf1_addr16(address);
  gf1_write16(GF1_POSITION_HIGH, gf1_addr_high(address));
  gf1_write16(GF1_POSITION_LOW, gf1_addr_low(address));
}

void gf1_set_end(uint32_t address) {
  uint8_t control = gf1_read8(GF1_READ | GF1_VOICE_CONTROL);
  if (control & GF1_MODE_16BIT) address = gf1_addr16(address);
  gf1_write16(GF1_END_LOW, gf1_addr_low(address));
  gf1_write16(GF1_END_HIGH, gf1_addr_high(address));
  // A new end: the voice runs on towards it.
  gf1_write_twice(GF1_VOICE_CONTROL, static_cast<uint8_t>(control & 0x7C));
}

void gf1_set_loop_mode(uint8_t mode) {
  clear_rollover();
  uint8_t control = gf1_read8(GF1_READ | GF1_VOICE_CONTROL);
  control = static_cast<uint8_t>((control & 0xC7) | (mode & 0x38));
  gf1_write_twice(GF1_VOICE_CONTROL, control);
}

uint8_t gf1_voice_stopped() {
  return static_cast<uint8_t>(gf1_read8(GF1_READ | GF1_VOICE_CONTROL) & 3);
}

uint8_t gf1_ramp_running() {
  return static_cast<uint8_t>(gf1_read8(GF1_READ | GF1_RAMP_CONTROL) & 3);
}

}  // namespace tavrel
