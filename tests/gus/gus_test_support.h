// What the GUS tests share: a machine with a card and "ULTRASND" set, a sample file on disk
// (the shared DataFile), and the port log decoded into GF1 register accesses.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine/config.h"
#include "machine/gus_card.h"
#include "machine/machine.h"
#include "platform/dos.h"
#include "tests/support/data_file.h"

namespace tavrel::test {

using Bytes = std::vector<uint8_t>;

inline machine::Config gus_config(const std::string& ultrasnd = "220,1,1,5,5",
                                  uint32_t ram_kb = 1024, uint16_t port = 0x220) {
  machine::Config config;
  config.gus_fitted = true;
  config.gus_port = port;
  config.gus_ram_kb = ram_kb;
  config.environment = {"PATH=C:\\DOS", "ULTRASND=" + ultrasnd};
  return config;
}

// One access to a GF1 register through the select port, with the voice selected then.
struct RegisterAccess {
  bool write;
  uint8_t voice;
  uint8_t reg;
  uint16_t value;
};

inline std::vector<RegisterAccess> register_accesses(const std::vector<machine::PortAccess>& log,
                                                     uint16_t base = 0x220) {
  std::vector<RegisterAccess> out;
  uint8_t voice = 0;
  uint8_t reg = 0;
  for (const machine::PortAccess& a : log) {
    uint16_t offset = static_cast<uint16_t>(a.port - base);
    if (a.write && offset == 0x102) voice = static_cast<uint8_t>(a.value);
    if (a.write && offset == 0x103) reg = static_cast<uint8_t>(a.value);
    if (offset == 0x104 || offset == 0x105) out.push_back({a.write, voice, reg, a.value});
  }
  return out;
}

// The values written to a register of a voice, in order.
inline std::vector<uint16_t> writes_to(const std::vector<machine::PortAccess>& log, uint8_t voice,
                                       uint8_t reg) {
  std::vector<uint16_t> values;
  for (const RegisterAccess& a : register_accesses(log)) {
    if (a.write && a.voice == voice && a.reg == reg) values.push_back(a.value);
  }
  return values;
}

// The DRAM byte address of a voice's current position as last written to 0x0A/0x0B.
inline uint32_t written_position(const std::vector<machine::PortAccess>& log, uint8_t voice) {
  auto high = writes_to(log, voice, 0x0A);
  auto low = writes_to(log, voice, 0x0B);
  if (high.empty() || low.empty()) return UINT32_MAX;
  return (static_cast<uint32_t>(high.back()) << 7) | ((low.back() >> 9) & 0x7Fu);
}

// An address register pair of the card, as a byte address (or word address in 16-bit form).
inline uint32_t card_address(const machine::GusCard& card, int voice, uint8_t high_reg) {
  return (static_cast<uint32_t>(card.voice_register(voice, high_reg)) << 7) |
         ((card.voice_register(voice, static_cast<uint8_t>(high_reg + 1)) >> 9) & 0x7Fu);
}

// Port traffic spelled out from the GF1's register map, to compare with a port log access
// for access: writes with their values, reads by port and width and, where a step says what
// must come back, by value too.
struct ExpectedAccess {
  uint16_t offset;  // from the base port
  uint8_t width;
  bool write;
  uint16_t value;
  bool check_value;
};

class Traffic {
 public:
  Traffic& out8(uint16_t offset, uint8_t value) { return add({offset, 8, true, value, true}); }
  Traffic& out16(uint16_t offset, uint16_t value) { return add({offset, 16, true, value, true}); }
  Traffic& in8(uint16_t offset) { return add({offset, 8, false, 0, false}); }
  Traffic& write8(uint8_t reg, uint8_t value) { return out8(0x103, reg).out8(0x105, value); }
  Traffic& write16(uint8_t reg, uint16_t value) { return out8(0x103, reg).out16(0x104, value); }
  Traffic& read8(uint8_t reg) { return out8(0x103, reg).in8(0x105); }
  // A read that must give `value`: what the steps after it are built on.
  Traffic& read8_giving(uint8_t reg, uint8_t value) {
    return out8(0x103, reg).add({0x105, 8, false, value, true});
  }
  Traffic& delay(int times = 1) {
    for (int i = 0; i < 7 * times; ++i) in8(0x107);
    return *this;
  }
  // Voice and ramp control are written, then written again after a delay.
  Traffic& write_twice(uint8_t reg, uint8_t value) {
    return write8(reg, value).delay().write8(reg, value);
  }
  // Bytes within one 64 KB page of DRAM: the high address once, then address and byte.
  Traffic& poke_run(uint32_t address, const std::vector<uint8_t>& bytes) {
    out8(0x103, 0x44).out8(0x105, static_cast<uint8_t>(address >> 16)).out8(0x103, 0x43);
    for (uint8_t byte : bytes) {
      out16(0x104, static_cast<uint16_t>(address++)).out8(0x107, byte);
    }
    return *this;
  }
  // A DRAM byte address into a voice register pair, with a 9-bit fraction of 0.
  static uint16_t high(uint32_t address) { return static_cast<uint16_t>((address >> 7) & 0x1FFF); }
  static uint16_t low(uint32_t address) { return static_cast<uint16_t>((address & 0x7F) << 9); }

  const std::vector<ExpectedAccess>& accesses() const { return accesses_; }

 private:
  Traffic& add(const ExpectedAccess& access) {
    accesses_.push_back(access);
    return *this;
  }
  std::vector<ExpectedAccess> accesses_;
};

// Compares a port log with the traffic expected; names the first access that differs.
inline void expect_traffic(const std::vector<machine::PortAccess>& log, const Traffic& expected,
                           const std::string& what, uint16_t base = 0x220) {
  const std::vector<ExpectedAccess>& want = expected.accesses();
  auto describe = [](uint16_t offset, uint8_t width, bool write, uint16_t value) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%u 0x%03X%s0x%X", write ? "out" : "in", width, offset,
                  write ? " <- " : " -> ", value);
    return std::string(text);
  };
  const size_t n = std::min(log.size(), want.size());
  for (size_t i = 0; i < n; ++i) {
    const machine::PortAccess& a = log[i];
    const ExpectedAccess& e = want[i];
    const uint16_t offset = static_cast<uint16_t>(a.port - base);
    const bool same = offset == e.offset && a.width == e.width && a.write == e.write &&
                      (!e.check_value || a.value == e.value);
    ASSERT_TRUE(same) << what << ": access " << i << " is "
                      << describe(offset, a.width, a.write, a.value) << ", expected "
                      << describe(e.offset, e.width, e.write, e.value);
  }
  ASSERT_EQ(log.size(), want.size()) << what << ": accesses in all";
}

using testing::DataFile;

// Bytes that differ from their neighbours, so that a copy from the wrong place shows.
inline Bytes pattern(size_t count, uint8_t seed = 1) {
  Bytes data(count);
  for (size_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return data;
}

}  // namespace tavrel::test
