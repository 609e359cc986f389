/*
 * Keeps a virtual clock in PIT input ticks and runs port accesses, device events and interrupts
 * against it. Port accesses, idle and run_for move clock_ forward; next_due_ caches the earliest
 * device event or scripted key, so devices are brought up to date only once the clock reaches it.
 * Events come first, then the PIC's requests, which are delivered by calling handlers from
 * vectors_ as ordinary functions. A change to an event time has to go through reschedule or
 * event_moved, or next_due_ goes stale.
 */
#include "machine/machine.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "machine/devices.h"
#include "machine/pic.h"

namespace tavrel::machine {

Machine* current_machine = nullptr;

namespace {

int64_t host_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Virtual ticks to host nanoseconds.
int64_t ticks_to_ns(uint64_t ticks) {
  // The product needs 128 bits: ticks × 1,000,000,000 passes 64 bits beyond about 18 billion
  // ticks.
  return static_cast<int64_t>(static_cast<unsigned __int128>(ticks) * 1000000000u / PIT_INPUT_HZ);
}

}  // namespace

uint16_t Device::in16(uint16_t port) {
  return static_cast<uint16_t>(in8(port) | (in8(static_cast<uint16_t>(port + 1)) << 8));
}

// The low byte goes out first, then the high byte to the next port; the cast wraps port 0xFFFF
// round to 0.
void Device::out16(uint16_t port, uint16_t value) {
  out8(port, static_cast<uint8_t>(value));
  out8(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}

// With no input to watch, this sleeps and reports no key, so idle moves the clock all the way to
// its target.
bool Console::wait_input(long long nanoseconds) {
  timespec rest = {static_cast<time_t>(nanoseconds / 1000000000),
                   static_cast<long>(nanoseconds % 1000000000)};
  nanosleep(&rest, nullptr);
  return false;
}

Machine::Machine(const Config& config, HostSide host)
    : config_(config),
      port_map_(65536),
      memory_(std::make_unique<Arena>(config.memory_kb)),
      console_(host.console ? std::move(host.console) : std::make_unique<Console>()) {
  set_environment(config.environment);
  // The PIC comes before the standard devices, so pic_ and irq_requests_ are set by the time those
  // are installed.
  pic_ = static_cast<Pic*>(add_device(std::make_unique<Pic>()));
  irq_requests_ = pic_->requests();
  attach(pic_, pic_->port_windows());
  vectors_[8] = &Machine::bios_timer_handler;
  if (config.quit_after_seconds >= 0) {
    script_key_at(static_cast<uint64_t>(config.quit_after_seconds * PIT_INPUT_HZ));
  }
  // The first machine stays the current one; a later one does not displace it.
  if (!current_machine) current_machine = this;
  install_standard_devices(*this, std::move(host.audio));
  reschedule();
}

Machine::~Machine() {
  shutdown();
  if (current_machine == this) current_machine = nullptr;
}

void Machine::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Only the machine's own devices: one merely attached may already be gone.
  for (auto& device : owned_) device->shutdown();
  console_->flush();
}

int Machine::exit_status(int code) const {
  if (code != 0) return code;
  for (const auto& device : owned_) {
    if (device->failed()) return 1;
  }
  return 0;
}

// The counter is wider than a port so that a range ending at 0xFFFF terminates. Ports already
// mapped pass to the new device, while the old one stays in devices_ and still gets its events.
void Machine::attach(Device* device, uint16_t first_port, uint16_t last_port) {
  for (uint32_t port = first_port; port <= last_port; ++port) port_map_[port] = device;
  if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) {
    devices_.push_back(device);
  }
  reschedule();
}

Device* Machine::add_device(std::unique_ptr<Device> device) {
  Device* raw = device.get();
  owned_.push_back(std::move(device));
  if (std::find(devices_.begin(), devices_.end(), raw) == devices_.end()) devices_.push_back(raw);
  reschedule();
  return raw;
}

void Machine::log_access(uint16_t port, uint16_t value, uint8_t width, bool write) {
  port_log_->push_back(PortAccess{clock_, port, value, width, write});
}

// Events already due run before the read, so the device answers from its state at this tick. A
// port with no device reads all ones: 0xFF or 0xFFFF.
template <typename Value, Value (Device::*Read)(uint16_t)>
Value Machine::read_attended(uint16_t port) {
  if (clock_ >= next_due_) service_events();
  Device* device = port_map_[port];
  const Value value = device ? (device->*Read)(port) : static_cast<Value>(~Value{0});
  if (port_log_) log_access(port, value, sizeof(Value) * 8, false);
  after_access();
  return value;
}

template <typename Value, void (Device::*Write)(uint16_t, Value)>
void Machine::write_attended(uint16_t port, Value value) {
  if (clock_ >= next_due_) service_events();
  if (port_log_) log_access(port, value, sizeof(Value) * 8, true);
  if (Device* device = port_map_[port]) (device->*Write)(port, value);
  after_access();
}

// The templates are defined in this source file, so the forms used elsewhere are instantiated here
// for the linker.
template uint8_t Machine::read_attended<uint8_t, &Device::in8>(uint16_t);
template uint16_t Machine::read_attended<uint16_t, &Device::in16>(uint16_t);
template void Machine::write_attended<uint8_t, &Device::out8>(uint16_t, uint8_t);
template void Machine::write_attended<uint16_t, &Device::out16>(uint16_t, uint16_t);

// Only the last value is returned, so the reads can become one when the device agrees, nothing is
// logged, no interrupt is deliverable and no event falls within the count ticks. Otherwise they
// run singly.
uint8_t Machine::in8_repeated(uint16_t port, uint32_t count) {
  Device* device = port_map_[port];
  const bool one_operation = device && !port_log_ && clock_ + count < next_due_ &&
                             !(interrupt_flag_ && pic_->requesting()) &&
                             device->repeated_reads_collapse(port);
  if (!one_operation) {
    uint8_t value = 0xFF;
    for (uint32_t i = 0; i < count; ++i) value = in8(port);
    return value;
  }
  if (count == 0) return 0xFF;
  clock_ += count;
  const uint8_t value = device->in8(port);
  after_access();
  return value;
}

// Counts the leading reads that match, at most `most`; the read that fails has taken place but is
// not counted. After a match it skips reads that must agree. With the clock at 100, the next event
// at 150 and the device steady beyond that, 49 reads are skipped and the clock stands at 149. The
// device must not answer with a time before clock_, or the unsigned difference wraps.
uint32_t Machine::in8_while(uint16_t port, uint8_t mask, uint8_t value, uint32_t most) {
  Device* device = port_map_[port];
  uint32_t matched = 0;
  while (matched < most) {
    if ((in8(port) & mask) != value) return matched;
    ++matched;
    if (!device || port_log_ || (interrupt_flag_ && *irq_requests_) || next_due_ <= clock_ + 1) {
      continue;
    }
    // The reads after it that give the same, up to the tick before the next event.
    const uint64_t same =
        std::min(device->reads_unchanged_until(port, mask, clock_), next_due_ - 1);
    const uint64_t skip = std::min<uint64_t>(same - clock_, most - matched);
    clock_ += skip;
    matched += static_cast<uint32_t>(skip);
  }
  return matched;
}

void Machine::write_pairs(uint16_t word_port, const uint16_t* words, uint16_t byte_port,
                          const uint8_t* bytes, size_t count) {
  Device* device = port_map_[word_port];
  size_t done = 0;
  bool together = device && device == port_map_[byte_port];
  while (done < count) {
    // The pairs whose ticks all come before the next event.
    size_t fit = 0;
    if (together && !port_log_ && !(interrupt_flag_ && *irq_requests_) && next_due_ > clock_) {
      // A pair takes two ticks. With the clock at 100 and an event at 110, (10 - 1) / 2 = 4 pairs
      // fit and end at 108; the fifth would meet the event.
      fit = static_cast<size_t>(std::min<uint64_t>(count - done, (next_due_ - clock_ - 1) / 2));
    }
    if (fit > 0) {
      clock_ += 2 * fit;
      // The device sees the clock as it stands after the whole batch. If it refuses, it must have
      // taken none of the pairs, because the clock is put back and they are written again singly.
      if (device->write_pairs(word_port, words + done, byte_port, bytes + done, fit)) {
        done += fit;
        after_access();
        continue;
      }
      clock_ -= 2 * fit;
      together = false;  // the device takes them one by one
    }
    // One pair as two accesses: the one that meets the event, or all for such a device.
    out16(word_port, words[done]);
    out8(byte_port, bytes[done]);
    ++done;
  }
}

void Machine::attend_after_access() {
  if (clock_ >= next_due_) service_events();
  if (interrupt_flag_ && pic_->requesting()) deliver_interrupts();
}

void Machine::reschedule() {
  // A scripted key that has arrived is no longer an event: it waits in the buffer.
  uint64_t due = key_time_ > clock_ ? key_time_ : NO_EVENT;
  for (Device* device : devices_) due = std::min(due, device->next_event());
  next_due_ = due;
  plain_until_ = port_log_ ? 0 : due;
}

// An earlier time simply becomes the next one. If the event that moved later may have been the
// earliest, all devices are asked again: when 500 becomes 900, another may be due at 600.
void Machine::event_moved(uint64_t before, uint64_t after) {
  if (after < next_due_) {
    next_due_ = after;
    plain_until_ = port_log_ ? 0 : after;
  } else if (before <= next_due_ && after != before) {
    reschedule();
  }
}

void Machine::service_events() {
  // Devices may schedule events that are due at once (a count of 1); bring each up to now
  // until nothing more is due.
  for (int round = 0; round < 64; ++round) {
    // advance must not attach or add devices, since growing devices_ would invalidate this loop.
    // The 64 rounds bound a device that stays due.
    for (Device* device : devices_) {
      if (device->next_event() <= clock_) device->advance(clock_);
    }
    reschedule();
    if (next_due_ > clock_) break;
  }
}

void Machine::run_for(uint64_t ticks) {
  uint64_t end = clock_ + ticks;
  while (clock_ < end) {
    // At least one tick passes each round, so an event still due after servicing cannot stall the
    // loop.
    uint64_t target = std::min(end, std::max(next_due_, clock_ + 1));
    clock_ = target;
    service_events();
    deliver_interrupts();
  }
}

void Machine::enable_interrupts() {
  interrupt_flag_ = true;
  if (pic_->requesting()) deliver_interrupts();
}

void Machine::deliver_interrupts() {
  while (interrupt_flag_) {
    const int line = pic_->acknowledge();
    if (line < 0) return;
    // As the CPU does for an interrupt: flags pushed, interrupt flag cleared, far call
    // through the vector; iret restores the flags.
    bool saved = interrupt_flag_;
    interrupt_flag_ = false;
    if (InterruptProcedure handler = vectors_[8 + line]) handler();
    interrupt_flag_ = saved;
  }
}

void Machine::bios_timer_handler() {
  Machine& machine = current();
  ++machine.bios_ticks_;
  machine.out8(0x20, 0x20);
}

void Machine::idle() {
  console_->flush();
  uint64_t target = next_due_;
  if (target == NO_EVENT) {
    // Nothing is due: sleep rather than spin, and wake for a key.
    console_->wait_input(20 * 1000000LL);
    // The virtual clock stood still while host time passed, so the old anchor no longer relates
    // the two.
    realtime_anchored_ = false;
    return;
  }
  if (target > clock_) {
    if (config_.speed == Speed::realtime && !audio_paced_) {
      if (!realtime_anchored_) {
        realtime_anchored_ = true;
        anchor_clock_ = clock_;
        anchor_host_ns_ = host_now_ns();
      }
      // Measured from the fixed anchor rather than the last wait, so oversleeping and rounding do
      // not add up.
      int64_t due_ns = anchor_host_ns_ + ticks_to_ns(target - anchor_clock_);
      int64_t wait = due_ns - host_now_ns();
      if (wait > 0 && console_->wait_input(wait)) {
        // A key came early: the clock moves only as far as the host's time has.
        int64_t passed = host_now_ns() - anchor_host_ns_;
        uint64_t reached =
            anchor_clock_ +
            static_cast<uint64_t>(static_cast<unsigned __int128>(std::max<int64_t>(passed, 0)) *
                                  PIT_INPUT_HZ / 1000000000u);
        // Never back before the present tick, nor past the event.
        target = std::clamp(reached, clock_, target);
      } else if (wait < -200 * 1000000LL) {
        // Far behind the host (the process was stopped): start counting afresh.
        realtime_anchored_ = false;
      }
    }
    clock_ = target;
  }
  service_events();
  deliver_interrupts();
}

void Machine::script_key_at(uint64_t time) {
  key_time_ = time;
  reschedule();
}

// Idles once when no key is there, so a program polling for keys still lets time pass.
bool Machine::key_waiting() {
  auto waiting = [this] {
    return clock_ >= key_time_ || console_->interrupted() || console_->input_waiting();
  };
  if (waiting()) return true;
  idle();
  return waiting();
}

int Machine::read_key() {
  int byte = console_->read_byte();
  if (byte >= 0) return byte;
  if (clock_ >= key_time_) {
    // The scripted key is given once, as Escape, and only after real input has been tried.
    key_time_ = NO_EVENT;
    reschedule();
    return 0x1B;
  }
  return -1;
}

void Machine::set_environment(const std::vector<std::string>& entries) {
  environment_.clear();
  for (const std::string& entry : entries) {
    // An empty entry would put two zero bytes together and end the block early.
    if (entry.empty()) continue;
    environment_.insert(environment_.end(), entry.begin(), entry.end());
    environment_.push_back('\0');
  }
  environment_.push_back('\0');
  environment_.push_back('\0');
}

}  // namespace tavrel::machine
