// What the GUS tests share: a machine with a card and "ULTRASND" set, a sample file on disk,
// and the port log decoded into GF1 register accesses.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "machine/config.h"
#include "machine/gus_card.h"
#include "machine/machine.h"
#include "platform/dos.h"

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

// Sample data in a file, opened through the DOS layer.
class DataFile {
 public:
  explicit DataFile(const Bytes& bytes) {
    char path[] = "/tmp/tavrel-gus-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (!bytes.empty()) {
      EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    close(fd);
    path_ = path;
    handle_ = file_open(path_.c_str(), 0);
    EXPECT_GE(handle_, 0);
  }
  ~DataFile() {
    file_close(handle_);
    unlink(path_.c_str());
  }
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  int16_t handle() const { return handle_; }
  int32_t position() const { return file_seek(handle_, 0, SEEK_FROM_CURRENT); }
  void rewind() const { file_seek(handle_, 0, SEEK_FROM_START); }

 private:
  std::string path_;
  int16_t handle_ = -1;
};

// Bytes that differ from their neighbours, so that a copy from the wrong place shows.
inline Bytes pattern(size_t count, uint8_t seed = 1) {
  Bytes data(count);
  for (size_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return data;
}

}  // namespace tavrel::test
