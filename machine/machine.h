// The emulated PC under the system: a virtual clock, a port bus with devices, the CPU's
// interrupt flag and vector table, the interrupt controller (a device of its own), the BIOS
// timer tick, conventional memory, the DOS environment and the console. What it needs of the
// host it is lent: a console and a sink for the card's sound (HostSide).
//
// Everything is single-threaded and deterministic. Time moves only through port accesses
// (one tick of the interval timer's input clock each) and through idle, which jumps to the
// next device event.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/arena.h"
#include "machine/audio_sink.h"
#include "machine/config.h"
#include "machine/console.h"
#include "machine/zeroed_array.h"

namespace tavrel::machine {

// Input clock of the 8253/8254 interval timer, in Hz. The virtual clock counts these ticks.
constexpr uint32_t PIT_INPUT_HZ = 1193181;

constexpr uint64_t NO_EVENT = UINT64_MAX;

// A far procedure in the interrupt vector table: a plain function, as DOS sees it.
using InterruptProcedure = void (*)();

class Machine;
class Pic;
class Pit;
class Display;
class GusCard;

// Ports first..last, both included, that one device answers.
struct PortWindow {
  uint16_t first;
  uint16_t last;
};

// A device on the port bus. A device brings itself up to the current virtual time
// (Machine::now()) before it applies any access.
class Device {
 public:
  virtual ~Device() = default;
  virtual uint8_t in8(uint16_t port) { return 0xFF; }
  virtual void out8(uint16_t port, uint8_t value) {}
  // 16-bit accesses default to the byte at the port (low) and at port + 1 (high).
  virtual uint16_t in16(uint16_t port);
  virtual void out16(uint16_t port, uint16_t value);
  // True when reads of `port` made one after another, with nothing else between them, leave
  // the device as the last of them alone would and read what it reads: the machine may then
  // take such a row of reads as one access that lasts as many ticks.
  virtual bool repeated_reads_collapse(uint16_t port) const { return false; }
  // The last tick through which reads of `port` give, under `mask`, what a read at `tick`
  // gives, for a device whose reads of that port change nothing; `tick` itself when it
  // cannot say.
  virtual uint64_t reads_unchanged_until(uint16_t port, uint8_t mask, uint64_t tick) const {
    return tick;
  }
  // Takes `count` pairs of writes, a 16-bit one of words[i] to `word_port` and then an
  // 8-bit one of bytes[i] to `byte_port`, both ports its own, as that many out16 and out8
  // calls would make them, the last at now() and each one tick after the one before; the
  // machine asks this only when nothing comes between them. False, having changed nothing,
  // when it takes them one by one instead.
  virtual bool write_pairs(uint16_t word_port, const uint16_t* words, uint16_t byte_port,
                           const uint8_t* bytes, size_t count) {
    return false;
  }
  // Earliest virtual time at which the device wants advance() called; NO_EVENT for none.
  // A device whose answer changes outside advance() calls Machine::reschedule().
  virtual uint64_t next_event() const { return NO_EVENT; }
  // Brings the device's state up to `now`: timer expiries, rendered audio.
  virtual void advance(uint64_t now) {}
  // Called once before the machine goes away: flush and close outputs.
  virtual void shutdown() {}
  // True when the device's host side could not do its part (the card's output file could
  // not be written).
  virtual bool failed() const { return false; }
};

// One port access, as recorded by the optional port log.
struct PortAccess {
  uint64_t time;
  uint16_t port;
  uint16_t value;
  uint8_t width;  // 8 or 16
  bool write;
};

// What the host lends a machine for its life. Either may be left out: a machine without a
// console has the plain one (text goes nowhere, no key comes), a card without a sink is
// heard by nobody.
struct HostSide {
  std::unique_ptr<Console> console;
  std::unique_ptr<AudioSink> audio;  // the card's output; unused when no card is fitted
};

// The sound card's port handlers (gus_card.cpp), for the machine's common access.
uint8_t card_in8(Device* card, uint16_t port);
void card_out8(Device* card, uint16_t port, uint8_t value);
uint16_t card_in16(Device* card, uint16_t port);
void card_out16(Device* card, uint16_t port, uint16_t value);

class Machine {
 public:
  explicit Machine(const Config& config = Config{}, HostSide host = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const Config& config() const { return config_; }

  // --- Clock -----------------------------------------------------------------------------
  uint64_t now() const { return clock_; }
  // Moves the clock forward by `ticks` as if the CPU ran that long without port I/O
  // (for tests and host tools); devices fire and interrupts are delivered on the way.
  void run_for(uint64_t ticks);

  // --- Port bus (each access costs one tick, then is a delivery point) -------------------
  // Inline, as every access of the system goes through them: the common access, with no
  // event due at its tick and no log, is the device's own work and two comparisons.
  uint8_t in8(uint16_t port) { return read<uint8_t, &Device::in8, &card_in8>(port); }
  void out8(uint16_t port, uint8_t value) {
    write<uint8_t, &Device::out8, &card_out8>(port, value);
  }
  uint16_t in16(uint16_t port) { return read<uint16_t, &Device::in16, &card_in16>(port); }
  void out16(uint16_t port, uint16_t value) {
    write<uint16_t, &Device::out16, &card_out16>(port, value);
  }
  // `count` reads of one port in a row, as that many in8() calls make them (a tick each, a
  // delivery point after each); returns what the last one reads (0xFF for none). One bus
  // operation when nothing can come between them: no event falls due on the way, no
  // interrupt waits for a delivery point, no log records each access, and the device says
  // its reads collapse.
  uint8_t in8_repeated(uint16_t port, uint32_t count);
  // Reads `port` while it gives `value` under `mask`, at most `most` times, as a loop of
  // in8() calls makes them; returns how many gave it (the read that did not is not
  // counted). The reads a device says give the same, up to the next event, are one bus
  // operation when no interrupt waits and no log records each access.
  uint32_t in8_while(uint16_t port, uint8_t mask, uint8_t value, uint32_t most);
  // `count` pairs of writes, out16(word_port, words[i]) and then out8(byte_port, bytes[i]),
  // as those calls make them; the pairs up to the next event are one bus operation when no
  // interrupt waits, no log records each access, and the device takes them together.
  void write_pairs(uint16_t word_port, const uint16_t* words, uint16_t byte_port,
                   const uint8_t* bytes, size_t count);
  // Maps ports first..last to a device. The machine does not own it unless it was added.
  void attach(Device* device, uint16_t first_port, uint16_t last_port);
  // Maps every window a device declares to it.
  template <size_t N>
  void attach(Device* device, const std::array<PortWindow, N>& windows) {
    for (const PortWindow& window : windows) attach(device, window.first, window.last);
  }
  // Takes ownership of a device (attach it separately for its ports).
  Device* add_device(std::unique_ptr<Device> device);
  // Records every port access into `log` while set; nullptr stops recording.
  void set_port_log(std::vector<PortAccess>* log) {
    port_log_ = log;
    plain_until_ = port_log_ ? 0 : next_due_;
  }

  // --- CPU interrupt flag and vectors ------------------------------------------------------
  bool interrupts_enabled() const { return interrupt_flag_; }
  void disable_interrupts() { interrupt_flag_ = false; }
  // Sets the flag; a delivery point.
  void enable_interrupts();
  InterruptProcedure vector(uint8_t number) const { return vectors_[number]; }
  void set_vector(uint8_t number, InterruptProcedure procedure) { vectors_[number] = procedure; }

  // --- 8259 interrupt controller (IRQ 0..7, vectors 8..15, port 0x20) ----------------------
  // Always fitted: the CPU takes its interrupts through it.
  Pic& pic() { return *pic_; }
  const Pic& pic() const { return *pic_; }

  // --- BIOS --------------------------------------------------------------------------------
  // The BIOS's own interrupt 8 handler, which vector 8 holds at start: it counts the BIOS
  // clock ticks and acknowledges the interrupt controller.
  static void bios_timer_handler();
  uint64_t bios_ticks() const { return bios_ticks_; }

  // --- Idle and events ---------------------------------------------------------------------
  // The foreground has nothing to do: jump (or, in realtime, wait) to the next device
  // event, bring the devices up to it and deliver what is due. Sleeps when nothing is due.
  void idle();
  // A device's next_event() changed outside its advance().
  void reschedule();
  // The same for a device that knows its next_event() moved from `before` to `after`: the
  // machine asks the other devices only when this one was due first and is now due later.
  void event_moved(uint64_t before, uint64_t after);
  // True while the audio device's queue paces the clock (then idle does not wait itself).
  void set_audio_paced(bool paced) { audio_paced_ = paced; }

  // --- Keyboard ----------------------------------------------------------------------------
  // The console's key test: an idle point. True when a key waits (a real one on standard
  // input, a scripted one whose time has come, or a termination signal); the key stays.
  bool key_waiting();
  // Takes a key out of the buffer: its byte, or -1 when none waits.
  int read_key();
  // A scripted key arrives at the given emulated time (in clock ticks).
  void script_key_at(uint64_t time);

  // --- Memory, environment, console --------------------------------------------------------
  Arena& memory() { return *memory_; }
  // The DOS environment block: NAME=value entries, each NUL-terminated, then an empty one.
  const char* environment_block() const { return environment_.data(); }
  void set_environment(const std::vector<std::string>& entries);
  Console& console() { return *console_; }

  // --- Standard devices (nullptr when absent) ----------------------------------------------
  Pit* pit = nullptr;
  Display* display = nullptr;
  GusCard* gus = nullptr;
  // Names `card` as the sound card that the common access calls directly.
  void set_card(Device* card) { card_ = card; }

  // Flushes outputs and shuts devices down; also run by the destructor.
  void shutdown();
  // The status the program's process ends with when the program asks for `code`: 1 instead
  // of 0 when a device's host side failed (the card's output file could not be written),
  // as for a bad setting.
  int exit_status(int code) const;

 private:
  template <typename Value, Value (Device::*Read)(uint16_t), Value (*CardRead)(Device*, uint16_t)>
  Value read(uint16_t port) {
    ++clock_;
    if (!plain_access()) return read_attended<Value, Read>(port);
    Device* device = port_map_[port];
    // Nothing answers: the bus floats high.
    Value value = static_cast<Value>(~Value{0});
    if (device == card_ && device) {
      value = CardRead(device, port);
    } else if (device) {
      value = (device->*Read)(port);
    }
    after_access();
    return value;
  }
  template <typename Value, void (Device::*Write)(uint16_t, Value),
            void (*CardWrite)(Device*, uint16_t, Value)>
  void write(uint16_t port, Value value) {
    ++clock_;
    if (!plain_access()) return write_attended<Value, Write>(port, value);
    Device* device = port_map_[port];
    if (device == card_ && device) {
      CardWrite(device, port, value);
    } else if (device) {
      (device->*Write)(port, value);
    }
    after_access();
  }
  bool plain_access() const { return clock_ < plain_until_; }
  void after_access() {
    // A device may have changed its schedule through the access itself. A request is rare,
    // so it is looked at before the flag.
    if (__builtin_expect(clock_ >= next_due_ || (*irq_requests_ != 0 && interrupt_flag_), 0)) {
      attend_after_access();
    }
  }
  // The rare paths of a port access stay out of line, so that the common one is short: an
  // event due at the access's tick, the log, an interrupt to deliver after it.
  template <typename Value, Value (Device::*Read)(uint16_t)>
  [[gnu::noinline]] Value read_attended(uint16_t port);
  template <typename Value, void (Device::*Write)(uint16_t, Value)>
  [[gnu::noinline]] void write_attended(uint16_t port, Value value);
  [[gnu::noinline]] void attend_after_access();
  [[gnu::noinline]] void service_events();
  void deliver_interrupts();
  [[gnu::noinline, gnu::cold]] void log_access(uint16_t port, uint16_t value, uint8_t width,
                                               bool write);

  Config config_;
  // The sound card, whose ports carry most of the traffic: the common access calls its
  // handlers directly (card_in8 and the others), not through the device's table.
  Device* card_ = nullptr;
  uint64_t clock_ = 0;
  uint64_t next_due_ = NO_EVENT;
  // Accesses before this tick are plain: next_due_, or 0 while the log records them all.
  uint64_t plain_until_ = NO_EVENT;
  ZeroedArray<Device*> port_map_;
  std::vector<std::unique_ptr<Device>> owned_;
  std::vector<Device*> devices_;
  std::vector<PortAccess>* port_log_ = nullptr;
  bool interrupt_flag_ = true;
  InterruptProcedure vectors_[256] = {};
  Pic* pic_ = nullptr;
  const uint8_t* irq_requests_ = nullptr;  // the controller's request register
  uint64_t bios_ticks_ = 0;
  uint64_t key_time_ = NO_EVENT;
  bool audio_paced_ = false;
  bool realtime_anchored_ = false;
  uint64_t anchor_clock_ = 0;
  int64_t anchor_host_ns_ = 0;
  bool shut_down_ = false;
  std::unique_ptr<Arena> memory_;
  std::vector<char> environment_;
  std::unique_ptr<Console> console_;
};

// The machine the program runs on; the platform layer reaches it through this pointer,
// inline, since every port access goes through it.
extern Machine* current_machine;
inline Machine& current() {
  return *current_machine;
}
inline bool has_current() {
  return current_machine != nullptr;
}
inline void set_current(Machine* machine) {
  current_machine = machine;
}

}  // namespace tavrel::machine
