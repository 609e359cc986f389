// The Gravis UltraSound card: the GF1 chip's register file, its DRAM, 32 voices with volume
// ramps, and the stereo output that goes to an audio sink.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "machine/audio_sink.h"
#include "machine/frame_queue.h"
#include "machine/machine.h"

namespace tavrel::machine {

// The vector units the card's mix and output may use, narrowest first: plain integer code,
// AVX2, AVX-512 (F, BW and VBMI). Whatever is used, the frames are the same.
enum class MixUnits : uint8_t { PLAIN, AVX2, AVX512 };

// How one card mixes.
struct GusCardOptions {
  // The widest units the card may mix with; it takes the widest of them that the host has.
  MixUnits widest_units = MixUnits::AVX512;
};

class GusCard : public Device {
 public:
  // Answers the ports of its port windows. `sink` may be nullptr (output discarded). The
  // card powers up held in reset (register 0x4C = 0). A card the machine does not own must
  // be destroyed (or shut down) before the machine.
  GusCard(Machine& machine, uint16_t base_port, uint32_t ram_kb, std::unique_ptr<AudioSink> sink,
          const GusCardOptions& options = {});
  ~GusCard() override;

  // The ports the card answers: base + 0x000..0x00F and base + 0x100..0x10F.
  std::array<PortWindow, 2> port_windows() const;

  uint8_t in8(uint16_t port) override;
  void out8(uint16_t port, uint8_t value) override;
  uint16_t in16(uint16_t port) override;
  void out16(uint16_t port, uint16_t value) override;
  bool repeated_reads_collapse(uint16_t port) const override;
  bool write_pairs(uint16_t word_port, const uint16_t* words, uint16_t byte_port,
                   const uint8_t* bytes, size_t count) override;
  uint64_t next_event() const override;
  void advance(uint64_t now) override;
  void shutdown() override;
  bool failed() const override;
  // Renders every frame due up to the machine's current time. An access renders first what
  // it can see or change (its voice, or all of them), so every register change still takes
  // effect at the exact frame of its tick.
  void render_to_now();

  // --- Inspection, for tests (no port traffic, no virtual time) ----------------------------
  uint16_t base_port() const;
  const uint8_t* dram() const;
  uint32_t dram_size() const;
  // A voice register as the chip holds it, by its write number 0x00..0x0D (16-bit registers
  // whole, 8-bit registers in the low byte).
  uint16_t voice_register(int voice, uint8_t number) const;
  // A global register by number (0x0E, 0x41, 0x43, 0x44, 0x45, 0x49, 0x4C).
  uint16_t global_register(uint8_t number) const;
  uint8_t mix_control() const;
  uint8_t dma_latch() const;
  uint8_t irq_latch() const;
  int active_voices() const;
  double output_rate() const;  // 617400 / active voices, in Hz: 19293.75 at 32
  // Every output frame at the chip's rate (left, right interleaved) is appended here while set.
  void set_capture(std::vector<int16_t>* stereo_frames);
  // The same for a host that takes the frames as they come: each stretch is made straight
  // into the queue's room, a slice at a time at most.
  void capture_into(FrameQueue* queue);
  uint64_t frames_rendered() const;
  // The units the card mixes with: the widest its options allow that the host has.
  MixUnits mix_units() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Fits a card that the machine owns from now on: attaches its port windows and sets
// machine.gus.
GusCard* fit_gus_card(Machine& machine, std::unique_ptr<GusCard> card);

}  // namespace tavrel::machine
