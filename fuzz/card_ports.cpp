#include "fuzz/card_ports.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "machine/gus_card.h"
#include "machine/gus_registers.h"
#include "machine/machine.h"

namespace tavrel::fuzzing {

namespace {

constexpr uint16_t BASE = 0x220;
// Port offsets from the base.
constexpr uint16_t MIX = 0x000;
constexpr uint16_t VOICE_SELECT = 0x102;
constexpr uint16_t REGISTER_SELECT = 0x103;
constexpr uint16_t DATA16 = 0x104;
constexpr uint16_t DATA_HIGH = 0x105;
constexpr uint16_t DRAM_DATA = 0x107;

constexpr uint64_t VOICE_CLOCK_HZ = 617400;
constexpr uint64_t TIME_LIMIT = 1u << 18;
// Frames captured between two checks: room for the longest time step, so that the vector
// never grows while the card renders.
constexpr size_t CAPTURE_RESERVE = 1 << 16;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "card_ports_fuzz: %s\n", what);
  std::abort();
}

// Port p of the input's 32: the card's two windows of 16 ports one after the other.
uint16_t port_of(const machine::GusCard& card, uint8_t index) {
  index &= 0x1F;
  const machine::PortWindow window = card.port_windows()[index >> 4];
  return static_cast<uint16_t>(window.first + (index & 0x0F));
}

// One card and what the harness follows of it, driven by the inputs.
class CardRun {
 public:
  CardRun(machine::Machine& machine, machine::GusCard& card) : machine_(machine), card_(&card) {
    capture_.reserve(CAPTURE_RESERVE);
    anchor_time_ = machine_.now();  // the card's frame clock started when it was made
    anchor_frames_ = 0;
    active_ = card_->active_voices();
  }

  CardOutcome run(const uint8_t* data, size_t size) {
    outcome_ = CardOutcome{};
    hash_ = 0xcbf29ce484222325u;
    known_state();
    const uint64_t start = machine_.now();
    capture(true);
    const uint64_t first_frame = card_->frames_rendered();
    size_t at = 0;
    auto byte = [&](uint8_t& out) {
      if (at >= size) return false;
      out = data[at++];
      return true;
    };
    while (at < size && machine_.now() - start < TIME_LIMIT) {
      const uint8_t op = data[at++];
      const uint8_t low = op & 0x1F;
      uint8_t a = 0, b = 0, c = 0;
      switch (op >> 5) {
        case 0:
          if (!byte(a)) break;
          out8(port_of(*card_, low), a);
          break;
        case 1:
          if (!byte(a) || !byte(b)) break;
          out16(port_of(*card_, low), static_cast<uint16_t>(a | (b << 8)));
          break;
        case 2:
          in8(port_of(*card_, low));
          break;
        case 3:
          in16(port_of(*card_, low));
          break;
        case 4:
          if (!byte(a) || !byte(b) || !byte(c)) break;
          out8(BASE + VOICE_SELECT, low);
          out8(BASE + REGISTER_SELECT, a);
          out16(BASE + DATA16, static_cast<uint16_t>(b | (c << 8)));
          break;
        case 5: {
          if (!byte(a)) break;
          const uint64_t ticks = ((uint64_t{low} << 8) | a) * 4;
          machine_.run_for(ticks);
          check();
          break;
        }
        case 6: {
          if (!byte(a) || !byte(b) || !byte(c)) break;
          const uint32_t address = a | (b << 8) | (static_cast<uint32_t>(c) << 16);
          dram_run(address, data + at, std::min<size_t>(low + 1u, size - at));
          at += std::min<size_t>(low + 1u, size - at);
          break;
        }
        default:
          if (op & 1) capture(!capturing_);
          break;
      }
      ++outcome_.operations;
      note_audibility();
    }
    check();
    capture(false);
    outcome_.frames = card_->frames_rendered() - first_frame;
    outcome_.hash = hash_;
    return outcome_;
  }

 private:
  // --- Port access, with what the harness follows of the card's select registers ---------
  void note_write(uint16_t port, uint8_t value) {
    const uint16_t offset = static_cast<uint16_t>(port - BASE);
    if (offset == VOICE_SELECT) voice_select_ = value;
    if (offset == REGISTER_SELECT) register_select_ = value;
  }

  // The card's frame clock starts again at an access that changes its voice count.
  void after_access() {
    const int active = card_->active_voices();
    if (active == active_) return;
    active_ = active;
    anchor_time_ = machine_.now();
    anchor_frames_ = card_->frames_rendered();
  }

  void out8(uint16_t port, uint8_t value) {
    machine_.out8(port, value);
    note_write(port, value);
    after_access();
  }

  void out16(uint16_t port, uint16_t value) {
    machine_.out16(port, value);
    // Anywhere but the data port a word is its low byte at the port and its high byte at
    // the next.
    if (port != BASE + DATA16) {
      note_write(port, static_cast<uint8_t>(value));
      note_write(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
    }
    after_access();
  }

  void in8(uint16_t port) {
    const uint8_t value = machine_.in8(port);
    after_access();
    const uint16_t offset = static_cast<uint16_t>(port - BASE);
    if (offset == DATA16 || offset == DATA_HIGH) {
      uint16_t expected = 0;
      if (expected_read(expected)) {
        const uint8_t part =
            offset == DATA16 ? static_cast<uint8_t>(expected) : static_cast<uint8_t>(expected >> 8);
        if (value != part) fail("a register read differs from the card's inspection");
      }
    }
  }

  void in16(uint16_t port) {
    const uint16_t value = machine_.in16(port);
    after_access();
    uint16_t expected = 0;
    if (port == BASE + DATA16 && expected_read(expected) && value != expected) {
      fail("a 16-bit register read differs from the card's inspection");
    }
  }

  // The data word a read of the selected register gives, by the card's inspection, for the
  // registers it shows.
  bool expected_read(uint16_t& word) const {
    const uint8_t number = register_select_;
    if (number >= 0x80 && number <= 0x8D) {
      const uint8_t n = static_cast<uint8_t>(number - 0x80);
      const uint16_t held = card_->voice_register(voice_select_ & 0x1F, n);
      word = machine::gf1::eight_bit_voice_register(n) ? static_cast<uint16_t>((held & 0xFF) << 8)
                                                       : held;
      return true;
    }
    switch (number) {
      case 0x8E:
        word = static_cast<uint16_t>((card_->global_register(0x0E) & 0xFF) << 8);
        return true;
      case 0x41:
      case 0x44:
      case 0x45:
      case 0x49:
      case 0x4C:
        word = static_cast<uint16_t>((card_->global_register(number) & 0xFF) << 8);
        return true;
      case 0x43:
        word = card_->global_register(0x43);
        return true;
      default:
        return false;
    }
  }

  void write_register8(uint8_t number, uint8_t value) {
    out8(BASE + REGISTER_SELECT, number);
    out8(BASE + DATA_HIGH, value);
  }

  void write_register16(uint8_t number, uint16_t value) {
    out8(BASE + REGISTER_SELECT, number);
    out16(BASE + DATA16, value);
  }

  void dram_run(uint32_t address, const uint8_t* bytes, size_t count) {
    write_register8(0x44, static_cast<uint8_t>(address >> 16));
    out8(BASE + REGISTER_SELECT, 0x43);
    for (size_t i = 0; i < count; ++i) {
      out16(BASE + DATA16, static_cast<uint16_t>(address + i));
      out8(BASE + DRAM_DATA, bytes[i]);
    }
  }

  // Every voice and ramp stopped at zeros, 14 voices with the frame clock started afresh,
  // the chip running with its DAC on and the output on.
  void known_state() {
    capture(false);
    write_register8(0x0E, 0xC0 | 31);
    write_register8(0x0E, 0xC0 | 13);
    for (uint8_t v = 0; v < 32; ++v) {
      out8(BASE + VOICE_SELECT, v);
      write_register8(0x00, 0x03);
      write_register8(0x0D, 0x03);
      for (uint8_t number : {0x01, 0x02, 0x03, 0x04, 0x05, 0x09, 0x0A, 0x0B}) {
        write_register16(number, 0);
      }
      for (uint8_t number : {0x06, 0x07, 0x08, 0x0C}) write_register8(number, 0);
    }
    for (uint8_t number : {0x41, 0x45, 0x49}) write_register8(number, 0);
    write_register8(0x4C, 0x03);
    out8(BASE + MIX, 0x08);
    quiet_since_check_ = !audible();
  }

  // --- Checks ----------------------------------------------------------------------------
  bool audible() const {
    return (card_->global_register(0x4C) & 0x03) == 0x03 && !(card_->mix_control() & 0x02);
  }

  // Within one operation the card's audibility changes at most once, so a card silent at
  // every boundary since the last check was silent all along.
  void note_audibility() {
    if (audible()) quiet_since_check_ = false;
  }

  void capture(bool on) {
    if (on == capturing_) return;
    if (!on) take_captured();
    card_->set_capture(on ? &capture_ : nullptr);
    capturing_ = on;
    if (on) {
      capture_base_ = card_->frames_rendered();
      captured_ = 0;
    }
  }

  void take_captured() {
    if (!capturing_) return;
    card_->render_to_now();
    const bool silent = quiet_since_check_ && !audible();
    for (size_t i = 0; i + 1 < capture_.size(); i += 2) {
      if (silent && (capture_[i] != 0 || capture_[i + 1] != 0)) {
        fail("a card that is not heard put out sound");
      }
      const uint64_t word = static_cast<uint16_t>(capture_[i]) |
                            (static_cast<uint64_t>(static_cast<uint16_t>(capture_[i + 1])) << 16);
      hash_ = ((hash_ ^ word) * 0x100000001b3u) ^ (hash_ >> 29);
    }
    captured_ += capture_.size() / 2;
    outcome_.captured += capture_.size() / 2;
    capture_.clear();
    if (card_->frames_rendered() - capture_base_ != captured_) {
      fail("the captured frames are not the rendered ones");
    }
  }

  void check() {
    card_->render_to_now();
    take_captured();
    quiet_since_check_ = !audible();

    const int active = card_->active_voices();
    const int from_register = std::max(14, (card_->global_register(0x0E) & 0x1F) + 1);
    if (active != from_register) fail("the voice count is not register 0x0E's");
    if (card_->output_rate() != static_cast<double>(VOICE_CLOCK_HZ) / active) {
      fail("the output rate is not 617400 Hz over the voices");
    }
    // Frames since the clock started, against the elapsed time at the output rate:
    // frames × ticks per frame within a frame of the ticks.
    const uint64_t frames = card_->frames_rendered() - anchor_frames_;
    const unsigned __int128 elapsed =
        static_cast<unsigned __int128>(machine_.now() - anchor_time_) * VOICE_CLOCK_HZ;
    const unsigned __int128 per_frame =
        static_cast<unsigned __int128>(machine::PIT_INPUT_HZ) * static_cast<uint64_t>(active);
    const unsigned __int128 made = static_cast<unsigned __int128>(frames) * per_frame;
    if (made + per_frame < elapsed || made > elapsed + 2 * per_frame) {
      fail("the card's frames do not keep time");
    }
  }

  machine::Machine& machine_;
  machine::GusCard* card_;
  std::vector<int16_t> capture_;
  bool capturing_ = false;
  uint64_t capture_base_ = 0;
  uint64_t captured_ = 0;
  bool quiet_since_check_ = false;
  uint8_t voice_select_ = 0;
  uint8_t register_select_ = 0;
  int active_ = 0;
  uint64_t anchor_time_ = 0;
  uint64_t anchor_frames_ = 0;
  uint64_t hash_ = 0;
  CardOutcome outcome_;
};

// Two cards on one machine, taking turns at the ports: every input goes to the first
// with the vector mix and then to the second with the plain integer mix. Both have seen the
// same traffic since they were made, each input starting from the same known state, so
// they must put out the same frames.
class Harness {
 public:
  Harness()
      : machine_(config()),
        vector_card_(machine_, BASE, 1024, nullptr,
                     machine::GusCardOptions{machine::MixUnits::AVX512}),
        plain_card_(machine_, BASE, 1024, nullptr,
                    machine::GusCardOptions{machine::MixUnits::PLAIN}),
        vector_run_(machine_, vector_card_),
        plain_run_(machine_, plain_card_) {
    // The BIOS tick from power-on: mode 0 fires once and then holds, so no interrupt
    // handler's port access falls among the input's.
    machine_.out8(0x43, 0x30);
    machine_.out8(0x40, 1);
    machine_.out8(0x40, 0);
    machine_.run_for(16);
  }

  CardOutcome run(const uint8_t* data, size_t size) {
    machine_.attach(&vector_card_, vector_card_.port_windows());
    const CardOutcome vector = vector_run_.run(data, size);
    machine_.attach(&plain_card_, plain_card_.port_windows());
    const CardOutcome plain = plain_run_.run(data, size);
    if (vector.operations != plain.operations || vector.frames != plain.frames ||
        vector.captured != plain.captured) {
      fail("the two cards ran the input differently");
    }
    if (vector.hash != plain.hash) fail("the vector mix and the plain mix differ");
    return plain;
  }

 private:
  static machine::Config config() {
    machine::Config c;
    c.speed = machine::Speed::max;
    c.gus_fitted = false;  // the harness brings its own two
    return c;
  }

  // The cards are the harness's, and go before the machine.
  machine::Machine machine_;
  machine::GusCard vector_card_;
  machine::GusCard plain_card_;
  CardRun vector_run_;
  CardRun plain_run_;
};

}  // namespace

CardOutcome card_ports_input(const uint8_t* data, size_t size) {
  static Harness harness;
  return harness.run(data, size);
}

}  // namespace tavrel::fuzzing
