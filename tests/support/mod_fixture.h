// Builds MOD files in memory, cell by cell, for the loader's tests, the converter's test and
// the fuzz seeds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tavrel::testing_mod {

struct ModSample {
  std::string name;
  uint16_t length_words = 0;
  uint8_t finetune = 0;  // the whole header byte
  uint8_t volume = 64;
  uint16_t repeat = 0;         // words (bytes in a 15-sample file)
  uint16_t repeat_length = 1;  // words; 1 is no loop
  // Empty: length_words × 2 bytes of a ramp that differs per sample.
  std::vector<uint8_t> data;
};

inline ModSample plain_sample(const std::string& name, uint16_t length_words) {
  ModSample sample;
  sample.name = name;
  sample.length_words = length_words;
  return sample;
}

struct ModCell {
  uint16_t period = 0;
  uint8_t sample = 0;
  uint8_t effect = 0;
  uint8_t parameter = 0;
};

struct ModFile {
  std::string title = "fixture";
  bool fifteen_samples = false;
  std::string tag = "M.K.";  // 31-sample files only
  // Bytes between the tag and the patterns (Digital Tracker's four).
  std::vector<uint8_t> after_tag;
  uint8_t restart = 127;  // the byte after the song length
  uint8_t channels = 4;   // how the pattern data is laid out
  uint8_t song_length = 1;
  std::vector<uint8_t> orders = {0};  // the rest of the 128 entries are 0
  std::vector<ModSample> samples;     // sample 1 first; missing ones are empty
  uint16_t stored_patterns = 1;
  // (pattern, row, channel) -> cell; every other cell is empty.
  std::map<std::tuple<int, int, int>, ModCell> cells;
  bool startrekker8 = false;  // FLT8 layout: two 4-channel halves per pattern
};

inline std::vector<uint8_t> sample_bytes(const ModSample& sample, size_t index) {
  if (!sample.data.empty()) return sample.data;
  std::vector<uint8_t> bytes(sample.length_words * 2u);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + index * 31 + 1);
  return bytes;
}

inline void put_word(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

inline void put_field(std::vector<uint8_t>& out, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i)
    out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

inline std::vector<uint8_t> build_mod(const ModFile& desc) {
  std::vector<uint8_t> out;
  put_field(out, desc.title, 20);
  size_t sample_count = desc.fifteen_samples ? 15 : 31;
  for (size_t s = 0; s < sample_count; ++s) {
    ModSample sample = s < desc.samples.size() ? desc.samples[s] : ModSample{};
    put_field(out, sample.name, 22);
    put_word(out, sample.length_words);
    out.push_back(sample.finetune);
    out.push_back(sample.volume);
    put_word(out, sample.repeat);
    put_word(out, sample.repeat_length);
  }
  out.push_back(desc.song_length);
  out.push_back(desc.restart);
  for (size_t i = 0; i < 128; ++i) out.push_back(i < desc.orders.size() ? desc.orders[i] : 0);
  if (!desc.fifteen_samples) {
    put_field(out, desc.tag, 4);
    out.insert(out.end(), desc.after_tag.begin(), desc.after_tag.end());
  }
  for (int p = 0; p < desc.stored_patterns; ++p) {
    std::vector<uint8_t> pattern(64u * desc.channels * 4u);
    for (int row = 0; row < 64; ++row) {
      for (int c = 0; c < desc.channels; ++c) {
        auto it = desc.cells.find({p, row, c});
        if (it == desc.cells.end()) continue;
        const ModCell& cell = it->second;
        size_t offset = desc.startrekker8
                            ? static_cast<size_t>(((c / 4) * 64 + row) * 4 + c % 4) * 4
                            : static_cast<size_t>(row * desc.channels + c) * 4;
        pattern[offset] = static_cast<uint8_t>((cell.sample & 0xF0) | ((cell.period >> 8) & 0x0F));
        pattern[offset + 1] = static_cast<uint8_t>(cell.period & 0xFF);
        pattern[offset + 2] =
            static_cast<uint8_t>(((cell.sample & 0x0F) << 4) | (cell.effect & 0x0F));
        pattern[offset + 3] = cell.parameter;
      }
    }
    out.insert(out.end(), pattern.begin(), pattern.end());
  }
  for (size_t s = 0; s < desc.samples.size() && s < sample_count; ++s) {
    std::vector<uint8_t> bytes = sample_bytes(desc.samples[s], s);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// A 4-channel song of two patterns that uses notes, samples, loops and a few effects.
inline ModFile small_song() {
  ModFile desc;
  desc.title = "small song";
  desc.song_length = 3;
  desc.orders = {0, 1, 0};
  desc.stored_patterns = 2;
  desc.samples = {
      {"bass", 64, 0, 48, 0, 1, {}},
      {"lead", 100, 0x03, 64, 20, 40, {}},
      {"hat", 16, 0x0E, 32, 0, 1, {}},
  };
  desc.cells[{0, 0, 0}] = {428, 1, 0xF, 0x05};
  desc.cells[{0, 0, 1}] = {214, 2, 0x0, 0x37};
  desc.cells[{0, 4, 2}] = {856, 3, 0xC, 0x20};
  desc.cells[{0, 8, 0}] = {0, 0, 0xA, 0x04};
  desc.cells[{0, 16, 3}] = {320, 2, 0x4, 0x46};
  desc.cells[{1, 0, 0}] = {381, 1, 0x3, 0x08};
  desc.cells[{1, 2, 1}] = {0, 0, 0xE, 0xC3};
  desc.cells[{1, 32, 2}] = {0, 0, 0xD, 0x00};
  return desc;
}

inline bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  return std::fclose(f) == 0 && written == bytes.size();
}

}  // namespace tavrel::testing_mod
