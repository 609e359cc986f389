// The GF1's registers as the ports reach them: voice registers 0x00..0x0D written under
// their number and read under it plus 0x80, the global registers, the interrupt source and
// status, and DRAM at the address of registers 0x43 and 0x44.
#include "machine/gus_card_state.h"

namespace tavrel::machine {

using gf1::CTL_IRQ_ENABLE;
using gf1::CTL_IRQ_PENDING;
using gf1::Voice;

namespace {

// A voice register by its write number, as the chip holds it (8-bit ones in the low byte).
uint16_t voice_field(const Voice& v, uint8_t number) {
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

// A write to a control register: a pending interrupt stays only while its enable bit is
// written set.
uint8_t written_control(uint8_t held, uint8_t byte) {
  return static_cast<uint8_t>((byte & 0x7F) |
                              ((byte & CTL_IRQ_ENABLE) ? (held & CTL_IRQ_PENDING) : 0));
}

}  // namespace

uint16_t GusCard::voice_register(int voice, uint8_t number) const {
  state_->settle();
  return voice_field(state_->voices[static_cast<size_t>(voice) & 0x1F], number);
}

void GusCard::State::write_register(uint8_t number, uint16_t word) {
  const uint8_t byte = static_cast<uint8_t>(word >> 8);
  Voice& v = voice();
  switch (number) {
    case 0x00:
      v.control = written_control(v.control, byte);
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
      v.ramp_control = written_control(v.ramp_control, byte);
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
uint16_t GusCard::State::read_register(uint8_t number, bool consume) {
  auto high = [](uint32_t value) { return static_cast<uint16_t>((value & 0xFF) << 8); };
  if (number >= 0x80 && number <= 0x8D) {
    const uint8_t n = static_cast<uint8_t>(number - 0x80);
    const uint16_t value = voice_field(voice(), n);
    return gf1::eight_bit_voice_register(n) ? high(value) : value;
  }
  switch (number) {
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
uint8_t GusCard::State::irq_source(bool consume) {
  for (int n = 0; n < gf1::MAX_VOICES; ++n) {
    Voice& v = voices[static_cast<size_t>(n)];
    const bool wave = v.control & CTL_IRQ_PENDING;
    const bool ramp = v.ramp_control & CTL_IRQ_PENDING;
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
uint8_t GusCard::State::irq_status() const {
  uint8_t status = 0;
  for (const Voice& v : voices) {
    if (v.control & CTL_IRQ_PENDING) status |= 0x20;
    if (v.ramp_control & CTL_IRQ_PENDING) status |= 0x40;
  }
  return status;
}

uint8_t GusCard::State::peek_dram() const {
  const uint32_t address = dram_address();
  return address < ram_size ? dram.bytes[address] : 0;
}

void GusCard::State::poke_dram(uint8_t value) {
  const uint32_t address = dram_address();
  if (address < ram_size) dram.write(address, value);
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

}  // namespace tavrel::machine
