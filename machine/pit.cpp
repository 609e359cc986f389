#include "machine/pit.h"

namespace tavrel::machine {

namespace {

// The counter of a count register or counting element: 0 stands for 65536.
uint32_t span_of(uint16_t value) {
  return value == 0 ? 65536u : value;
}

// One counter of the chip, computed lazily: `ce` is the counting element at time `base`, and
// while the counter runs every later value follows from the clock.
//
// Modelled: mode 0 (interrupt on terminal count; the element keeps counting down past zero,
// wrapping, and the output stays high until the next control word or count), mode 2 (rate
// generator) and mode 3, which runs as mode 2 here (its output rises once per count as well;
// the element is read counting by one, not by two). Modes 1, 4 and 5 count down like mode 0
// but do not drive the output. Binary counting only: the BCD bit is ignored.
struct Channel {
  uint8_t mode = 0;
  uint8_t access = 3;         // 1: low byte only, 2: high byte only, 3: low then high
  uint16_t count_reg = 0;     // the count written, 0 meaning 65536
  uint16_t ce = 0;            // the counting element at `base`
  uint64_t base = 0;          // the element holds `ce` at this tick and counts from it
  bool loaded = false;        // a whole count was written since the control word
  bool half_written = false;  // access 3: the low byte came, the high byte is awaited
  uint8_t low_byte = 0;
  bool gate = true;
  bool out = true;
  bool pending = false;        // modes 2, 3: a count written while running waits for the
  uint16_t pending_count = 0;  // next reload
  bool read_high = false;      // access 3: the next read gives the high byte
  bool latched = false;
  uint16_t latch = 0;

  bool periodic() const { return mode == 2 || mode == 3; }
  // In mode 0 the first byte of a two-byte count stops the counter until the second comes.
  bool counting() const { return loaded && gate && !(mode == 0 && half_written); }

  struct Snapshot {
    uint16_t ce;
    bool out;
    uint16_t count_reg;
    bool pending;
    bool edge;  // the output rose since `base`
  };

  Snapshot at(uint64_t t) const {
    Snapshot s{ce, out, count_reg, pending, false};
    if (!counting() || t <= base) return s;
    uint64_t elapsed = t - base;
    uint32_t span = span_of(ce);
    if (periodic()) {
      if (elapsed < span) {
        s.ce = static_cast<uint16_t>(span - elapsed);
      } else {
        // The element went 1 -> reload: the output's rising edge. A count written while
        // the counter ran is the one reloaded.
        s.edge = true;
        if (pending) {
          s.count_reg = pending_count;
          s.pending = false;
        }
        uint32_t period = span_of(s.count_reg);
        uint64_t into = (elapsed - span) % period;
        s.ce = static_cast<uint16_t>(period - into);
      }
      // The output is low for the one clock at which the element holds 1.
      s.out = s.ce != 1;
    } else {
      if (mode == 0 && !out && elapsed >= span) {
        s.out = true;
        s.edge = true;
      }
      s.ce = static_cast<uint16_t>(static_cast<uint64_t>(ce) - elapsed);
    }
    return s;
  }

  uint64_t next_edge() const {
    if (!counting()) return NO_EVENT;
    if (!periodic() && (mode != 0 || out)) return NO_EVENT;
    return base + span_of(ce);
  }

  // Brings the counter up to `t`; true when the output rose on the way.
  bool sync(uint64_t t) {
    if (!counting() || t <= base) return false;
    Snapshot s = at(t);
    ce = s.ce;
    out = s.out;
    count_reg = s.count_reg;
    pending = s.pending;
    base = t;
    return s.edge;
  }

  // A whole count arrived at tick `now`.
  void write_count(uint16_t value, uint64_t now) {
    if (periodic() && loaded) {
      // A rate generator finishes its period with the old count; with the gate off the
      // new count is simply the one its next start uses.
      if (gate) {
        pending = true;
        pending_count = value;
      } else {
        count_reg = value;
      }
      return;
    }
    count_reg = value;
    ce = value;
    // The count reaches the counting element on the next clock.
    base = now + 1;
    loaded = true;
    pending = false;
    out = periodic() || mode != 0;
  }
};

}  // namespace

struct Pit::State {
  Machine& machine;
  InterruptLine irq;
  Channel channels[3];
  uint8_t port61 = 0;  // as last written
  State(Machine& m, InterruptLine line) : machine(m), irq(line) {}

  // Brings a channel up to tick `t` (now by default); channel 0's rising edge raises its
  // interrupt line.
  void sync(int index) { sync(index, machine.now()); }
  void sync(int index, uint64_t t) {
    if (channels[index].sync(t) && index == 0) irq.raise();
  }

  void control_word(uint8_t value) {
    int index = value >> 6;
    if (index == 3) return;  // the 8254's read-back command: not fitted
    Channel& ch = channels[index];
    sync(index);
    uint8_t access = (value >> 4) & 3;
    if (access == 0) {
      // Counter latch: the value now, held until read out; a second latch before that
      // changes nothing.
      if (!ch.latched) {
        ch.latched = true;
        ch.latch = ch.ce;
      }
      return;
    }
    uint8_t mode = (value >> 1) & 7;
    if (mode >= 6) mode = static_cast<uint8_t>(mode - 4);  // 6 and 7 are 2 and 3
    ch.mode = mode;
    ch.access = access;
    // The counter stops where it is until a new count is written.
    ch.loaded = false;
    ch.half_written = false;
    ch.read_high = false;
    ch.latched = false;
    ch.pending = false;
    ch.out = mode != 0;
  }

  void write_counter(int index, uint8_t value) {
    Channel& ch = channels[index];
    sync(index);
    uint64_t now = machine.now();
    switch (ch.access) {
      case 1:
        ch.write_count(value, now);
        break;
      case 2:
        ch.write_count(static_cast<uint16_t>(value << 8), now);
        break;
      default:
        if (!ch.half_written) {
          ch.low_byte = value;
          ch.half_written = true;
        } else {
          ch.half_written = false;
          ch.write_count(static_cast<uint16_t>(ch.low_byte | (value << 8)), now);
        }
        break;
    }
  }

  uint8_t read_counter(int index) {
    Channel& ch = channels[index];
    sync(index);
    uint16_t value = ch.latched ? ch.latch : ch.ce;
    bool high;
    bool done;
    switch (ch.access) {
      case 1:
        high = false;
        done = true;
        break;
      case 2:
        high = true;
        done = true;
        break;
      default:
        high = ch.read_high;
        ch.read_high = !ch.read_high;
        done = high;
        break;
    }
    if (done) ch.latched = false;
    return static_cast<uint8_t>(high ? value >> 8 : value);
  }

  void set_gate2(bool gate) {
    Channel& ch = channels[2];
    sync(2);
    if (gate == ch.gate) return;
    ch.gate = gate;
    if (!gate) {
      // Counting stops; a rate generator's output is forced high.
      if (ch.periodic()) ch.out = true;
      return;
    }
    if (!ch.loaded) return;
    if (ch.periodic()) {
      // A rising gate restarts a rate generator from its count on the next clock.
      if (ch.pending) {
        ch.count_reg = ch.pending_count;
        ch.pending = false;
      }
      ch.ce = ch.count_reg;
      ch.base = machine.now() + 1;
      ch.out = true;
    } else {
      ch.base = machine.now();
    }
  }
};

Pit::Pit(Machine& machine, InterruptLine irq) : state_(std::make_unique<State>(machine, irq)) {
  uint64_t now = machine.now();
  Channel& ch0 = state_->channels[0];
  ch0.mode = 2;
  ch0.count_reg = 0;
  ch0.ce = 0;
  ch0.base = now;
  ch0.loaded = true;
  // DRAM refresh: a rate generator at 18 ticks (about 15 us).
  Channel& ch1 = state_->channels[1];
  ch1.mode = 2;
  ch1.count_reg = 18;
  ch1.ce = 18;
  ch1.base = now;
  ch1.loaded = true;
  // The speaker's channel after the power-on beep: square wave at 896 Hz, gate off.
  Channel& ch2 = state_->channels[2];
  ch2.mode = 3;
  ch2.count_reg = 1331;
  ch2.ce = 1331;
  ch2.base = now;
  ch2.loaded = true;
  ch2.gate = false;
}

Pit::~Pit() = default;

uint8_t Pit::in8(uint16_t port) {
  switch (port) {
    case 0x40:
    case 0x41:
    case 0x42:
      return state_->read_counter(port - 0x40);
    case 0x61: {
      // The bits read back as written, except bit 5, channel 2's output, and bit 4, the
      // refresh toggle, which is not modelled and reads 0.
      state_->sync(2);
      uint8_t value = static_cast<uint8_t>(state_->port61 & 0xCF);
      if (state_->channels[2].out) value |= 0x20;
      return value;
    }
    default:
      return 0xFF;  // the control port cannot be read
  }
}

void Pit::out8(uint16_t port, uint8_t value) {
  // Only channel 0 makes events; a write elsewhere, a latch or half a count leaves it.
  const uint64_t before = state_->channels[0].next_edge();
  switch (port) {
    case 0x40:
    case 0x41:
    case 0x42:
      state_->write_counter(port - 0x40, value);
      break;
    case 0x43:
      state_->control_word(value);
      break;
    case 0x61:
      state_->port61 = value;
      state_->set_gate2(value & 1);
      break;
    default:
      return;
  }
  state_->machine.event_moved(before, state_->channels[0].next_edge());
}

uint64_t Pit::next_event() const {
  return state_->channels[0].next_edge();
}

void Pit::advance(uint64_t now) {
  state_->sync(0, now);
}

uint8_t Pit::mode(int channel) const {
  return state_->channels[channel].mode;
}

uint32_t Pit::reload_count(int channel) const {
  return span_of(state_->channels[channel].count_reg);
}

uint16_t Pit::current_count(int channel) const {
  return state_->channels[channel].at(state_->machine.now()).ce;
}

bool Pit::output(int channel) const {
  return state_->channels[channel].at(state_->machine.now()).out;
}

}  // namespace tavrel::machine
