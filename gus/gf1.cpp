#include "gus/gf1.h"

#include "gus/gus_memory.h"
#include "platform/dos.h"
#include "platform/port_io.h"

namespace tavrel {

uint16_t gus_port = 0x220;
uint16_t gus_dma1 = 0;
uint16_t gus_dma2 = 0;
uint16_t gus_irq1 = 0;
uint16_t gus_irq2 = 0;
uint8_t gus_mix_shadow = 0x0B;
uint8_t gus_active_voices = 14;

const uint8_t gus_dma_latch[8] = {0, 1, 0, 2, 0, 3, 4, 5};
const uint8_t gus_irq_latch[16] = {0, 0, 1, 3, 0, 2, 0, 4, 0, 0, 0, 5, 6, 0, 0, 7};

namespace {

uint16_t port(uint16_t offset) {
  return static_cast<uint16_t>(gus_port + offset);
}

// Mix control bits.
constexpr uint8_t MIX_LINE_IN_OFF = 0x01;
constexpr uint8_t MIX_OUTPUT_OFF = 0x02;
constexpr uint8_t MIX_MIC_ON = 0x04;
constexpr uint8_t MIX_LATCHES_ON = 0x08;
constexpr uint8_t MIX_SELECT_IRQ_LATCH = 0x40;

void set_mix(uint8_t value) {
  gus_mix_shadow = value;
  port_out8(port(GF1_MIX_CONTROL), gus_mix_shadow);
}

void delay_times(int count) {
  for (int i = 0; i < count; ++i) gf1_delay();
}

// The card-side reads that clear its pending DMA, sampling and IRQ status.
void clear_status() {
  (void)port_in8(port(GF1_IRQ_STATUS));
  (void)gf1_read8(GF1_DMA_CONTROL);
  (void)gf1_read8(GF1_SAMPLING_CONTROL);
  (void)gf1_read8(GF1_IRQ_SOURCE);
}

// Latch code of a channel or line; one the table does not cover has no code.
uint8_t dma_code(uint16_t channel) {
  return channel < 8 ? gus_dma_latch[channel] : 0;
}
uint8_t irq_code(uint16_t line) {
  return line < 16 ? gus_irq_latch[line] : 0;
}

}  // namespace

// A register access is the driver's most frequent call: each is compiled with its port
// accesses inlined into it (flatten), which the link-time optimiser leaves as calls; an
// 8-channel XM renders in 0.95 of the time.
[[gnu::flatten]] void gf1_write8(uint8_t reg, uint8_t value) {
  port_out8(port(GF1_REGISTER_SELECT), reg);
  port_out8(port(GF1_DATA8), value);
}

[[gnu::flatten]] void gf1_write16(uint8_t reg, uint16_t value) {
  port_out8(port(GF1_REGISTER_SELECT), reg);
  port_out16(port(GF1_DATA16), value);
}

[[gnu::flatten]] uint8_t gf1_read8(uint8_t reg) {
  port_out8(port(GF1_REGISTER_SELECT), reg);
  return port_in8(port(GF1_DATA8));
}

[[gnu::flatten]] uint16_t gf1_read16(uint8_t reg) {
  port_out8(port(GF1_REGISTER_SELECT), reg);
  return port_in16(port(GF1_DATA16));
}

void gf1_write_twice(uint8_t reg, uint8_t value) {
  gf1_write8(reg, value);
  gf1_delay();
  gf1_write8(reg, value);
}

[[gnu::flatten]] void gf1_delay() {
  // Seven reads of the DRAM port: long enough on the ISA bus for the chip to latch a
  // control write.
  (void)port_in8_repeated(port(GF1_DRAM_DATA), 7);
}

uint8_t gf1_peek(uint32_t address) {
  gf1_write16(GF1_DRAM_LOW, static_cast<uint16_t>(address));
  gf1_write8(GF1_DRAM_HIGH, static_cast<uint8_t>(address >> 16));
  return port_in8(port(GF1_DRAM_DATA));
}

void gf1_poke(uint32_t address, uint8_t value) {
  gf1_write16(GF1_DRAM_LOW, static_cast<uint16_t>(address));
  gf1_write8(GF1_DRAM_HIGH, static_cast<uint8_t>(address >> 16));
  port_out8(port(GF1_DRAM_DATA), value);
}

void gf1_poke_run(uint32_t address, const uint8_t* data, uint32_t count) {
  if (count == 0) return;
  // The high address is set once for the run; then only the low word moves, so the run
  // must stay inside one 64 KB page.
  port_out8(port(GF1_REGISTER_SELECT), GF1_DRAM_HIGH);
  port_out8(port(GF1_DATA8), static_cast<uint8_t>(address >> 16));
  port_out8(port(GF1_REGISTER_SELECT), GF1_DRAM_LOW);
  // Each byte: its low address word, then the byte; a stretch of them at a time.
  constexpr uint32_t STRETCH = 256;
  uint16_t words[STRETCH];
  for (uint32_t i = 0; i < count;) {
    const uint32_t n = count - i < STRETCH ? count - i : STRETCH;
    // The low words count up from the stretch's first, wrapping as the register does; kept
    // in 16 bits, eight of them go at once in a vector register.
    uint16_t word = static_cast<uint16_t>(address + i);
    for (uint32_t k = 0; k < n; ++k) words[k] = word++;
    port_write_pairs(port(GF1_DATA16), words, port(GF1_DRAM_DATA), data + i,
                     static_cast<uint16_t>(n));
    i += n;
  }
}

void gf1_write_dram(uint32_t address, const uint8_t* data, uint32_t count) {
  uint32_t run = 0x10000u - (address & 0xFFFFu);
  if (run > count) run = count;
  while (run != 0) {
    gf1_poke_run(address, data, run);
    address += run;
    data += run;
    count -= run;
    // Every later run starts on a page boundary.
    run = count < 0x10000u ? count : 0x10000u;
  }
}

uint32_t gf1_peek32(uint32_t address) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(gf1_peek(address + i)) << (8 * i);
  return value;
}

void gf1_poke32(uint32_t address, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  gf1_write_dram(address, bytes, 4);
}

void gf1_output_on() {
  set_mix(static_cast<uint8_t>(gus_mix_shadow & ~MIX_OUTPUT_OFF));
}
void gf1_output_off() {
  set_mix(static_cast<uint8_t>(gus_mix_shadow | MIX_OUTPUT_OFF));
}
void gf1_line_in_on() {
  set_mix(static_cast<uint8_t>(gus_mix_shadow & ~MIX_LINE_IN_OFF));
}
void gf1_line_in_off() {
  set_mix(static_cast<uint8_t>(gus_mix_shadow | MIX_LINE_IN_OFF));
}
void gf1_mic_on() {
  set_mix(static_cast<uint8_t>(gus_mix_shadow | MIX_MIC_ON));
}
void gf1_mic_off() {
  set_mix(static_cast<uint8_t>(gus_mix_shadow & ~MIX_MIC_ON));
}

void gf1_reset(int16_t voices) {
  if (voices < 14) voices = 14;
  if (voices > 32) voices = 32;
  gus_active_voices = static_cast<uint8_t>(voices);

  gf1_poke32(0, 0);

  // Hold the chip in reset, then let it run.
  gf1_write8(GF1_RESET, 0);
  delay_times(10);
  gf1_write8(GF1_RESET, 1);
  delay_times(10);

  port_out8(port(GF1_MIDI_CONTROL), 3);
  delay_times(10);
  port_out8(port(GF1_MIDI_CONTROL), 0);

  gf1_write8(GF1_DMA_CONTROL, 0);
  gf1_write8(GF1_TIMER_CONTROL, 0);
  gf1_write8(GF1_SAMPLING_CONTROL, 0);

  gf1_write8(GF1_ACTIVE_VOICES, static_cast<uint8_t>((voices - 1) | 0xC0));

  clear_status();

  for (int16_t v = 0; v < voices; ++v) {
    port_out8(port(GF1_VOICE_SELECT), static_cast<uint8_t>(v));
    // Stop the voice and its ramp: one write each and one delay, which the reset gets away
    // with because nothing is running yet.
    gf1_write8(GF1_VOICE_CONTROL, 3);
    gf1_write8(GF1_RAMP_CONTROL, 3);
    gf1_delay();
    gf1_write16(GF1_FREQUENCY, 0x0400);
    gf1_write16(GF1_LOOP_START_HIGH, 0);
    gf1_write16(GF1_LOOP_START_LOW, 0);
    gf1_write16(GF1_END_HIGH, 0);
    gf1_write16(GF1_END_LOW, 0);
    gf1_write8(GF1_RAMP_RATE, 1);
    gf1_write8(GF1_RAMP_START, 0x10);
    gf1_write8(GF1_RAMP_END, 0xE0);
    gf1_write16(GF1_VOLUME, 0);
    gf1_write16(GF1_POSITION_HIGH, 0);
    gf1_write16(GF1_POSITION_LOW, 0);
    gf1_write8(GF1_PAN, 7);
  }

  clear_status();

  // Run, with the DAC on.
  gf1_write8(GF1_RESET, 3);
}

bool gf1_detect() {
  gf1_write8(GF1_RESET, 0);
  delay_times(2);
  gf1_write8(GF1_RESET, 1);
  delay_times(2);

  uint8_t saved0 = gf1_peek(0);
  uint8_t saved1 = gf1_peek(1);
  gf1_poke(0, 0xAA);
  uint8_t read0 = gf1_peek(0);
  gf1_poke(1, 0x55);
  uint8_t read1 = gf1_peek(1);
  gf1_poke(0, saved0);
  gf1_poke(1, saved1);
  return read0 == 0xAA && read1 == 0x55;
}

bool gf1_probe(uint32_t address) {
  uint8_t saved = gf1_peek(address);
  gf1_poke(address, 0xAA);
  uint8_t read = gf1_peek(address);
  gf1_poke(address, saved);
  return read == 0xAA;
}

uint16_t gf1_memory_kb() {
  // DRAM comes in 256 KB banks; the first bank that does not keep a byte ends it.
  uint16_t kb = 0;
  for (uint32_t bank = 0; bank < 4; ++bank) {
    if (!gf1_probe(bank * 0x40000u)) return kb;
    kb = static_cast<uint16_t>(kb + 256);
  }
  return kb;
}

void gf1_set_latches(uint16_t dma1, uint16_t dma2, uint16_t irq1, uint16_t irq2) {
  // Both channels (or lines) the same: bit 6 makes the second share the first.
  uint8_t irq = irq_code(irq1);
  if (irq1 == irq2 && irq1 != 0) {
    irq |= 0x40;
  } else {
    irq |= static_cast<uint8_t>(irq_code(irq2) << 3);
  }
  uint8_t dma = dma_code(dma1);
  if (dma1 == dma2 && dma1 != 0) {
    dma |= 0x40;
  } else {
    dma |= static_cast<uint8_t>(dma_code(dma2) << 3);
  }

  // Bit 6 of the mix control chooses which latch the next write to the latch port reaches.
  uint8_t m = gus_mix_shadow;
  port_out8(port(GF1_REGISTER_CONTROL), 5);
  port_out8(port(GF1_MIX_CONTROL), m);
  port_out8(port(GF1_LATCH_DATA), 0);
  port_out8(port(GF1_REGISTER_CONTROL), 0);
  port_out8(port(GF1_MIX_CONTROL), m);
  port_out8(port(GF1_LATCH_DATA), static_cast<uint8_t>(dma | 0x80));
  port_out8(port(GF1_MIX_CONTROL), static_cast<uint8_t>(m | MIX_SELECT_IRQ_LATCH));
  port_out8(port(GF1_LATCH_DATA), irq);
  port_out8(port(GF1_MIX_CONTROL), m);
  port_out8(port(GF1_LATCH_DATA), dma);
  port_out8(port(GF1_MIX_CONTROL), static_cast<uint8_t>(m | MIX_SELECT_IRQ_LATCH));
  port_out8(port(GF1_LATCH_DATA), irq);
  port_out8(port(GF1_VOICE_SELECT), 0);

  m = static_cast<uint8_t>(m | MIX_LINE_IN_OFF | MIX_LATCHES_ON);
  port_out8(port(GF1_MIX_CONTROL), m);
  port_out8(port(GF1_VOICE_SELECT), 0);
  gus_mix_shadow = m;
}

const char* ultrasnd_next_field(const char* position) {
  position = skip_blanks(position);
  if (!position) return nullptr;
  if (*position == ',') ++position;
  return *position ? position : nullptr;
}

bool gus_read_ultrasnd() {
  const char* text = env_lookup("ULTRASND");
  if (!text) return false;
  const char* end = text;
  uint16_t value = static_cast<uint16_t>(parse_number(text, &end, 16));
  if (value == 0) return false;
  gus_port = value;

  // DMA channels index an 8-entry latch table, IRQ lines a 16-entry one: a number past
  // its table names no line the card can use.
  struct Field {
    uint16_t* target;
    uint32_t limit;
  };
  const Field fields[4] = {{&gus_dma1, 7}, {&gus_dma2, 7}, {&gus_irq1, 15}, {&gus_irq2, 15}};
  for (const Field& field : fields) {
    const char* position = ultrasnd_next_field(end);
    if (!position) return false;
    uint32_t number = parse_number(position, &end, 10);
    if (static_cast<uint16_t>(number) == 0 || number > field.limit) return false;
    *field.target = static_cast<uint16_t>(number);
  }
  return gf1_detect();
}

void gf1_open(int16_t voices) {
  gf1_line_in_off();
  gf1_mic_off();
  gf1_output_off();
  gf1_reset(voices);
  gf1_set_latches(gus_dma1, gus_dma2, gus_irq1, gus_irq2);
}

void gf1_init(int16_t voices) {
  // Line in and output disabled, latches enabled.
  gus_mix_shadow = 0x0B;
  gf1_open(voices);
  gus_mem_init();
}

void gf1_close() {
  gf1_output_off();
  gf1_line_in_off();
  gf1_mic_off();
  gf1_reset(14);
}

}  // namespace tavrel
