// What a GUS card holds: the port-level state, the global registers, the voices, DRAM, the
// frame clock and the mix of the frames not yet handed on. gus_card.cpp has the ports, the
// frame clock and the lazy rendering; gus_register_file.cpp the registers' meanings.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "machine/gus_card.h"
#include "machine/gus_dram.h"
#include "machine/gus_mix.h"
#include "machine/gus_output.h"
#include "machine/gus_registers.h"
#include "machine/gus_voice.h"

namespace tavrel::machine {

struct GusCard::State {
  // Output frames handed to the sink at once.
  static constexpr uint32_t SLICE_FRAMES = 1024;
  // Frames a voice may be mixed ahead of the output (the accumulator's length).
  static constexpr uint32_t ACC_FRAMES = 2048;

  Machine& machine;
  uint16_t base;
  uint32_t ram_size;
  gf1::Mixer mixer;
  gf1::Dram dram;
  std::array<gf1::Voice, gf1::MAX_VOICES> voices{};

  // Port-level state.
  uint8_t mix = 0;
  uint8_t dma_latch = 0;
  uint8_t irq_latch = 0;
  uint8_t register_control = 0;
  uint8_t midi_control = 0;
  uint8_t voice_select = 0;
  uint8_t register_select = 0;
  uint16_t data = 0;  // the data word at 0x104 (low) and 0x105 (high)

  // Global registers.
  uint8_t active_register = 0;  // 0x0E as written
  int active = gf1::MIN_VOICES;
  uint8_t dma_control = 0;       // 0x41
  uint16_t dma_address = 0;      // 0x42
  uint16_t dram_low = 0;         // 0x43
  uint8_t dram_high = 0;         // 0x44
  uint8_t timer_control = 0;     // 0x45
  uint8_t timer1 = 0;            // 0x46
  uint8_t timer2 = 0;            // 0x47
  uint8_t sampling_rate = 0;     // 0x48
  uint8_t sampling_control = 0;  // 0x49
  uint8_t joystick_trim = 0;     // 0x4B
  uint8_t reset = 0;             // 0x4C: the chip powers up held in reset

  // The frame clock: frame j since the epoch happens at tick
  // epoch + ceil(j × 1193181 × N / 617400).
  uint64_t epoch = 0;
  uint64_t epoch_frames = 0;
  uint64_t frames_rendered = 0;
  uint32_t slice_fill = 0;  // frames since the last slice went out
  // Tick of frame epoch_frames, the next to render: an access before it renders nothing.
  uint64_t next_frame_tick = 0;

  std::vector<int16_t>* capture = nullptr;
  FrameQueue* queue = nullptr;
  std::vector<int16_t> pending;  // frames of the current slice, for the sink
  gf1::Output output;
  bool shut_down = false;

  // Frames due at the latest access: frames_due() of its tick.
  uint64_t reached = 0;
  // The mix of the frames from epoch_frames on, as far as each voice has been rendered.
  std::array<int64_t, ACC_FRAMES> acc_left{};
  std::array<int64_t, ACC_FRAMES> acc_right{};
  // Frames from epoch_frames on that a voice may have added to; the sums after are 0.
  uint32_t acc_used = 0;
  std::array<int16_t, 2 * SLICE_FRAMES> block{};

  State(Machine& m, uint16_t base_port, uint32_t ram_kb, std::unique_ptr<AudioSink> sink,
        const GusCardOptions& options);

  // --- The frame clock (gus_card.cpp) ----------------------------------------------------
  uint64_t ticks_per_frame_numerator() const {
    return uint64_t{PIT_INPUT_HZ} * static_cast<uint64_t>(active);
  }
  uint64_t frame_tick(uint64_t j) const;
  uint64_t frames_due(uint64_t now) const;
  bool wants_events() const { return capture || queue || output.consumes(); }
  uint64_t next_event() const;
  void set_active(uint8_t value);

  // --- Lazy rendering (gus_card.cpp) -----------------------------------------------------
  bool running() const { return reset & gf1::RESET_RUN; }
  bool audible() const {
    return running() && (reset & gf1::RESET_DAC) && !(mix & gf1::MIX_OUTPUT_OFF);
  }
  // Nobody takes the output (no capture, a sink that discards it): the voices only move.
  bool mixing() const { return audible() && wants_events(); }
  // Notes the frames due at `now`, as every access does; most accesses come between two
  // frames and only compare.
  uint64_t due_at(uint64_t now) {
    if (now >= next_frame_tick) note_frames(now);
    return reached;
  }
  [[gnu::noinline]] void note_frames(uint64_t now);
  gf1::Mix mix_from(uint64_t frame, bool heard);
  void render(gf1::Voice& v, uint64_t end, bool heard);
  [[gnu::noinline]] void catch_up(int index);
  void finish(uint64_t target);
  void render_to(uint64_t now) {
    // Nothing due since the last frame handed on: no voice is ahead of it either.
    const uint64_t due = due_at(now);
    if (due > epoch_frames) finish(due);
  }
  // An access to voice register `number` (written under 0x00..0x0D, read under 0x80..0x8D)
  // at `now` needs nothing first: it comes within the frame of the last access, and its
  // voice has been rendered that far or is not active.
  bool voice_access_ready(uint8_t number, uint64_t now) const {
    if ((number & 0x7F) > 0x0D || now >= next_frame_tick) return false;
    const int index = voice_select & 0x1F;
    return index >= active || voices[static_cast<size_t>(index)].rendered >= reached;
  }
  // What an access to register `number` needs first: a voice's own register its voice
  // brought up to now, one that every voice reads or changes all of them, others nothing.
  // Most accesses come within a frame of the last one to the same voice and only compare.
  void prepare_register(uint8_t number) {
    const uint64_t now = machine.now();
    due_at(now);
    if (number <= 0x0D || (number >= 0x80 && number <= 0x8D)) {
      const int index = voice_select & 0x1F;
      if (index < active && voices[static_cast<size_t>(index)].rendered < reached) {
        catch_up(index);
      }
    } else if (number == 0x0E || number == 0x4C || number == 0x8F) {
      render_to(now);
    }
  }
  // Everything the accesses so far have made due, as inspection expects to find it.
  void settle() { finish(reached); }
  void emit_mixed(int count, bool mixed);
  void emit(const int16_t* frames, int n);
  void flush();

  // --- Ports (gus_card.cpp) ---------------------------------------------------------------
  // An 8-bit read or write of the port at `offset` from the base, as GusCard::in8 and out8
  // leave them.
  [[gnu::noinline]] uint8_t in8(uint16_t offset);
  [[gnu::noinline]] void out8(uint16_t offset, uint8_t value);

  // --- Registers (gus_register_file.cpp) -------------------------------------------------
  gf1::Voice& voice() { return voices[voice_select & 0x1F]; }
  uint32_t dram_address() const { return ((uint32_t{dram_high} << 16) | dram_low) & 0xFFFFFF; }
  void write_register(uint8_t number, uint16_t word);
  uint16_t read_register(uint8_t number, bool consume);
  uint8_t irq_source(bool consume);
  uint8_t irq_status() const;
  uint8_t peek_dram() const;
  void poke_dram(uint8_t value);
};

}  // namespace tavrel::machine
