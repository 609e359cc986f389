// The Engine's insides: the machine it plays on, the loaded song, and the frames on their
// way from the card to render(). The timer interrupt's handler writes the capture and the
// records; the foreground reads them.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "host/sample_fit.h"
#include "host/sequence.h"
#include "host/tavrel_host.h"
#include "hostio/resampler.h"
#include "machine/frame_queue.h"
#include "machine/gus_card.h"
#include "machine/machine.h"

namespace tavrel::host {

inline constexpr uint64_t PIT_HZ = machine::PIT_INPUT_HZ;

// Ticks recorded by the interrupt and not yet read by the foreground. The foreground reads
// them after every idle, which covers one event, so a handful at most wait at a time.
inline constexpr size_t RECORD_RING = 256;

struct Engine::State {
  machine::Config config;
  int16_t driver = 0;
  std::unique_ptr<machine::Machine> machine;
  machine::GusCard* card = nullptr;
  int16_t slot = -1;
  // The machine has played since it was switched on.
  bool used = false;
  Module* module = nullptr;
  // Where the loaded module came from, so that it can be loaded again: a path, or a memory
  // file holding the bytes given to load_memory (-1 for none).
  std::string path;
  int memory_file = -1;
  uint16_t samples_short = 0;  // of the loaded module
  uint32_t muted = 0;          // bit n: channel n is silent
  bool fit_samples = true;
  SampleFit fit;  // of the loaded module
  PlaySettings settings;
  bool playing = false;

  // --- Written by the tick handler -------------------------------------------------------
  bool capturing = false;
  uint64_t first_tick_time = 0;  // virtual clock at the song's first tick
  SongClock clock;               // song time of each tick
  // Card frames since the first tick, made there by the card and not yet taken (without a
  // card, the silence the song's time takes).
  machine::FrameQueue card_frames;
  std::array<TickRecord, RECORD_RING> records{};
  size_t record_head = 0;  // next to write
  size_t record_tail = 0;  // next to read
  // The song's end is kept apart as well, so that no full ring can lose it.
  bool song_ended = false;
  uint64_t song_ended_when = 0;

  // --- Foreground ------------------------------------------------------------------------
  double card_rate = OUTPUT_RATE;  // frames a second: 617400 / the card's voices
  // From the card's rate to OUTPUT_RATE, when they differ; the card's frames are the output
  // otherwise.
  std::unique_ptr<hostio::Resampler> resampler;
  machine::FrameQueue resampled;
  uint64_t silent_frames = 0;  // frames of silence made so far, without a card
  uint64_t output_given = 0;   // frames render() returned since start
  bool end_known = false;
  uint64_t end_output = 0;  // the song's last output frame + 1
  uint32_t passes = 0;
  PassFinder finder;

  // Switches the machine on and brings the library up on it as the test player does: the
  // timer service with its slot, then the driver.
  bool power_on(std::string& error);
  // The reverse, with no song loaded.
  void power_off();
  // Loads the module from its source on a machine just switched on.
  bool load_module(std::string& error);
  // Stops the song and frees the module; its source stays for a reload.
  void drop_module();
  void stop_playing();

  void begin_capture() {
    capturing = true;
    first_tick_time = machine->now();
    card_frames.clear();
    silent_frames = 0;
    if (card) {
      // Frames up to now belong to the time before the song.
      card->render_to_now();
      card->capture_into(&card_frames);
    }
  }

  void end_capture() {
    if (card) card->capture_into(nullptr);
    capturing = false;
    card_frames.clear();
  }

  void push(const TickRecord& record) {
    if (record.ended && !song_ended) {
      song_ended = true;
      song_ended_when = record.when;
    }
    size_t next = (record_head + 1) % RECORD_RING;
    if (next == record_tail) return;  // the foreground is far behind: drop, never block
    records[record_head] = record;
    record_head = next;
  }

  // The song ends `when` timer ticks after its first tick: at the frame that SongLength
  // gives for that time.
  void set_end(uint64_t when) {
    if (end_known) return;
    end_known = true;
    end_output = static_cast<uint64_t>(static_cast<unsigned __int128>(when) * OUTPUT_RATE / PIT_HZ);
  }

  // Reads what the interrupt recorded: the end, and the passes.
  void read_records() {
    while (record_tail != record_head) {
      const TickRecord& record = records[record_tail];
      record_tail = (record_tail + 1) % RECORD_RING;
      if (end_known) continue;
      if (record.ended) {
        set_end(record.when);
      } else if (finder.completes_pass(record)) {
        ++passes;
        if (settings.repeat >= 0 && passes > static_cast<uint32_t>(settings.repeat)) {
          set_end(record.when);
        }
      }
    }
    if (song_ended) set_end(song_ended_when);
  }

  // The frames render() takes from: the card's own, or those resampled from them.
  machine::FrameQueue& ready() { return resampler ? resampled : card_frames; }
  // Frames made for render() since start, the song's end cut off or not.
  uint64_t made() { return output_given + ready().size(); }

  // Turns what the card handed on at its latest slices into output: each slice comes whole
  // at its own event, so the card renders in slices and not at every step.
  void take_frames() {
    if (!capturing) return;
    if (!card) {
      uint64_t ticks = machine->now() - first_tick_time;
      uint64_t due =
          static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * OUTPUT_RATE / PIT_HZ);
      if (due > silent_frames) {
        const size_t n = static_cast<size_t>(due - silent_frames);
        std::fill_n(card_frames.room(n), 2 * n, int16_t{0});
        card_frames.add(n);
        silent_frames = due;
      }
    }
    if (resampler && !card_frames.empty()) {
      const size_t count = card_frames.size();
      const size_t produced = resampler->process(card_frames.front(), count,
                                                 resampled.room(resampler->output_for(count)));
      resampled.add(produced);
      card_frames.pop(count);
    }
  }

  bool all_made() { return end_known && made() >= end_output; }

  // One step of the machine: the next event (a timer interrupt, a slice of the card's
  // output), then what it brought.
  void step() {
    machine->idle();
    read_records();
    take_frames();
  }
};

// A fresh song starts from the channel state of power-on, whatever played or was measured
// before: player_start sets only a few fields of each channel.
void begin_song(const Module* module, int16_t start_position);

}  // namespace tavrel::host
