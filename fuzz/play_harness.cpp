#include "fuzz/play_harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "driver/silent.h"
#include "driver/voice.h"
#include "gus/gf1_voice.h"
#include "gus/gus_driver.h"
#include "gus/gus_memory.h"
#include "loader/mod.h"
#include "loader/uni.h"
#include "loader/xm.h"
#include "machine/gus_card.h"
#include "machine/machine.h"
#include "machine/pic.h"
#include "platform/error.h"
#include "player/player.h"

namespace tavrel::fuzzing {

namespace {

const char* const UNI_ERRORS[] = {
    ERROR_UNKNOWN_FORMAT, ERROR_TRACK_ALLOCATION, ERROR_HEADER,
    ERROR_ALLOCATION,     ERROR_END_OF_FILE,      ERROR_TOO_MANY_CHANNELS,
    ERROR_BAD_POSITION,   ERROR_BAD_TRACK,        nullptr,
};

const char* const MOD_ERRORS[] = {
    ERROR_UNKNOWN_FORMAT, ERROR_TRACK_ALLOCATION, ERROR_HEADER, ERROR_PATTERN,
    ERROR_SAMPLE,         ERROR_ALLOCATION,       nullptr,
};

const char* const XM_ERRORS[] = {
    ERROR_UNKNOWN_FORMAT,    ERROR_TRACK_ALLOCATION, ERROR_HEADER,
    ERROR_PATTERN,           ERROR_INSTRUMENT,       ERROR_SAMPLE,
    ERROR_TOO_MANY_CHANNELS, ERROR_ALLOCATION,       nullptr,
};

// What the GUS driver's sample upload may add to a loader's texts.
const char* const GUS_ERRORS[] = {ERROR_SAMPLE_TOO_BIG, ERROR_OUT_OF_HANDLES, nullptr};

// Driver numbers as registered below: each registration goes to the head of the list.
constexpr int16_t GUS_DEVICE = 1;
constexpr int16_t SILENT_DEVICE = 2;

constexpr uint16_t CARD_PORT = 0x220;
// The card's register select and 8-bit data ports, and its voice count register.
constexpr uint16_t CARD_SELECT = CARD_PORT + 0x103;
constexpr uint16_t CARD_DATA_HIGH = CARD_PORT + 0x105;
constexpr uint8_t CARD_ACTIVE_VOICES = 0x0E;
constexpr int CARD_MIN_VOICES = 14;
constexpr int CARD_MAX_VOICES = 32;

// Timer ticks (1193181 Hz) from one player tick to the next. A song's own tick lasts 20 ms
// at 125 bpm; a twelfth of that still lets every ramp the driver starts run out (rate 0x3F
// needs about 63 frames) and keeps the 64 ticks of a pass to some 4000 card frames.
constexpr uint64_t TICK_GAP = 2048;

// Card frames are captured into this and hashed after every tick; room for a few ticks'
// worth, so that the vector never grows while the card renders.
constexpr size_t CAPTURE_RESERVE = 1 << 16;

[[noreturn]] void fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

bool listed(const char* text, const char* const* list) {
  for (; *list; ++list) {
    if (std::strcmp(text, *list) == 0) return true;
  }
  return false;
}

bool same_text(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return std::strcmp(a, b) == 0;
}

struct Hash {
  uint64_t value = 0xcbf29ce484222325u;
  void add(uint64_t word) {
    value = (value ^ word) * 0x100000001b3u;
    value ^= value >> 29;
  }
};

// How an input is played, taken from its last byte, so that the fuzzer reaches every
// setting with any module.
struct Settings {
  uint16_t loop = 0;
  uint16_t tempo_effects = 1;
  uint16_t panning_effects = 1;
  uint8_t volume = 100;
  int jump_shift = 0;  // ticks the host's jumps come later than the earliest schedule
};

Settings settings_of(const uint8_t* data, size_t size) {
  Settings s;
  uint8_t b = size ? data[size - 1] : 0;
  s.loop = b & 0x01;
  s.tempo_effects = (b & 0x02) ? 0 : 1;
  s.panning_effects = (b & 0x04) ? 0 : 1;
  s.jump_shift = (b >> 3) & 0x03;
  s.volume = (b & 0x20) ? 37 : ((b & 0x40) ? 0 : 100);
  return s;
}

// The host's jumps during a pass: the tick before which each comes, and its direction.
// From position 0 the first step back goes to the song's last position, and the steps on
// pass the end, which ends the song unless it loops.
struct Jump {
  int tick;
  bool next;
};
constexpr Jump JUMPS[] = {{10, true}, {18, false}, {26, false},
                          {34, true}, {42, true},  {50, false}};

struct PassResult {
  const char* error = nullptr;
  int ticks_played = 0;
  uint64_t player_hash = 0;
  uint64_t render_hash = 0;
  uint64_t frames = 0;
};

}  // namespace

const PlayTarget UNI_PLAY = {"uni_play_fuzz", uni_loader_info, UNI_ERRORS};
const PlayTarget MOD_PLAY = {"mod_play_fuzz", mod_loader_info, MOD_ERRORS};
const PlayTarget XM_PLAY = {"xm_play_fuzz", xm_loader_info, XM_ERRORS};

namespace {

class Harness {
 public:
  explicit Harness(const PlayTarget& target) : target_(target), machine_(config()) {
    card_ = machine_.gus;
    if (!card_) fail(target_.name, "the machine has no card");
    // Channel 0 of the interval timer runs the BIOS tick from power-on. A timer interrupt
    // costs the end-of-interrupt's port access, a tick of the clock, at whatever point of a
    // pass it falls; the passes could then no longer be alike. Mode 0 fires once and then
    // holds its output.
    machine_.out8(0x43, 0x30);
    machine_.out8(0x40, 1);
    machine_.out8(0x40, 0);
    machine_.run_for(16);
    timer_interrupts_ = machine_.pic().delivered(0);

    register_driver(&silent_driver_info);
    register_driver(&gus_driver_info);
    register_loader(target_.loader());
    file_ = ::memfd_create(target_.name, 0);
    if (file_ < 0 || file_ > INT16_MAX) fail(target_.name, "no memory file");
    capture_.reserve(CAPTURE_RESERVE);
  }

  const PlayTarget& target() const { return target_; }

  PlayOutcome run(const uint8_t* data, size_t size) {
    if (::ftruncate(file_, 0) != 0) fail(target_.name, "cannot empty the memory file");
    if (size && ::pwrite(file_, data, size, 0) != static_cast<ssize_t>(size)) {
      fail(target_.name, "cannot fill the memory file");
    }
    const Settings settings = settings_of(data, size);
    PlayOutcome outcome;
    // The silent driver takes every sample, so a load it refuses fails alike on the card:
    // the loader's part is all there is to it.
    select_driver(SILENT_DEVICE);
    const PassResult silent = pass(false, settings);
    driver_exit();
    if (silent.error) {
      outcome.error = silent.error;
      return outcome;
    }
    // The second GUS pass follows the first on the same driver, as a program that plays
    // one song after another does: what the first left behind must not change it.
    select_driver(GUS_DEVICE);
    const uint32_t card_free = gus_mem_free_total();
    const PassResult first = pass(true, settings);
    if (gus_mem_free_total() != card_free) fail(target_.name, "card memory not all free again");
    const PassResult second = pass(true, settings);
    if (gus_mem_free_total() != card_free) fail(target_.name, "card memory not all free again");
    driver_exit();

    if (!same_text(first.error, second.error))
      fail(target_.name, "the second load ended otherwise");
    if (!first.error) {
      if (first.player_hash != second.player_hash || first.ticks_played != second.ticks_played) {
        fail(target_.name, "the second load played otherwise");
      }
      if (first.frames != second.frames || first.render_hash != second.render_hash) {
        fail(target_.name, "the second load sounded otherwise");
      }
      if (silent.player_hash != first.player_hash || silent.ticks_played != first.ticks_played) {
        fail(target_.name, "the silent driver's pass played otherwise");
      }
    }
    outcome.error = second.error;
    outcome.ticks_played = second.ticks_played;
    outcome.player_hash = second.player_hash;
    outcome.render_hash = second.render_hash;
    outcome.frames = second.frames;
    return outcome;
  }

 private:
  static machine::Config config() {
    machine::Config c;
    c.speed = machine::Speed::max;
    c.gus_fitted = true;
    c.gus_port = CARD_PORT;
    c.gus_ram_kb = 1024;
    c.memory_kb = 640;
    c.environment = {"ULTRASND=220,1,1,5,5"};
    return c;
  }

  bool known_error(const char* text, bool gus) const {
    if (!text) return false;
    return listed(text, target_.known_errors) || (gus && listed(text, GUS_ERRORS));
  }

  void select_driver(int16_t device) {
    driver_device = device;
    error_message = nullptr;
    if (!driver_init()) fail(target_.name, error_message ? error_message : "no driver");
  }

  PassResult pass(bool gus, const Settings& settings) {
    machine::Arena& arena = machine_.memory();
    const uint32_t blocks = arena.blocks_in_use();
    const uint32_t paragraphs = arena.paragraphs_in_use();

    PassResult result;
    ::lseek(file_, 0, SEEK_SET);
    error_message = nullptr;
    Module* module = load_module(static_cast<int16_t>(file_));
    if (module) {
      play(*module, gus, settings, result);
      free_module(module);
      // Nothing may point into the freed song.
      player_start(nullptr);
    } else {
      if (!known_error(error_message, gus)) {
        fail(target_.name, error_message ? error_message : "a failed load without an error text");
      }
      result.error = error_message;
    }
    if (gus) {
      for (int16_t h = 0; h < GUS_SAMPLE_HANDLES; ++h) {
        if (gus_sample_address[h] != 0) fail(target_.name, "a sample handle stayed taken");
      }
    }
    if (arena.blocks_in_use() != blocks || arena.paragraphs_in_use() != paragraphs) {
      fail(target_.name, "conventional memory not back where it started");
    }
    if (machine_.pic().delivered(0) != timer_interrupts_) {
      fail(target_.name, "a timer interrupt came during a pass");
    }
    return result;
  }

  // The card counts its frames from the last change of its voice count. Changing it here,
  // just before the driver's play start sets it, starts the card's frame clock at the
  // same point of every pass, whatever the passes before took.
  // The voices the card runs for the song: one a channel, 14 at least.
  static int card_voices() {
    int voices = voice_count;
    if (voices < CARD_MIN_VOICES) voices = CARD_MIN_VOICES;
    if (voices > CARD_MAX_VOICES) voices = CARD_MAX_VOICES;
    return voices;
  }

  void restart_card_clock() {
    const int voices = card_voices();
    const int other = voices == CARD_MAX_VOICES ? CARD_MIN_VOICES : CARD_MAX_VOICES;
    machine_.out8(CARD_SELECT, CARD_ACTIVE_VOICES);
    machine_.out8(CARD_DATA_HIGH, static_cast<uint8_t>((other - 1) | 0xC0));
  }

  void take_capture(Hash& hash, PassResult& result) {
    const int16_t* frame = capture_.data();
    const size_t frames = capture_.size() / 2;
    for (size_t i = 0; i < frames; ++i, frame += 2) {
      hash.add(static_cast<uint16_t>(frame[0]) |
               (static_cast<uint32_t>(static_cast<uint16_t>(frame[1])) << 16));
    }
    result.frames += frames;
    capture_.clear();
  }

  void play(const Module& module, bool gus, const Settings& settings, PassResult& result) {
    // Every song starts from the channels and voices of power-on, as the host engine gives
    // it: player_start sets only a few fields of each channel.
    for (ChannelControl& c : channel_table) c = ChannelControl{};
    for (VoiceState& v : voice_table) v = VoiceState{};
    for (auto& handles : playable_) handles.reset();
    player_start(&module);
    player_loop = settings.loop;
    player_tempo_effects = settings.tempo_effects;
    player_panning_effects = settings.panning_effects;
    player_volume = settings.volume;
    voice_count = channel_count;
    if (gus) restart_card_clock();
    driver_play_start();
    if (gus && card_->active_voices() != card_voices()) {
      fail(target_.name, "the card does not run the song's voices");
    }
    if (gus) {
      capture_.clear();
      card_->set_capture(&capture_);
    }

    Hash player;
    Hash render;
    const uint64_t allocations = machine_.memory().allocations();
    const Jump* jump = JUMPS;
    const Jump* const jumps_end = JUMPS + sizeof JUMPS / sizeof JUMPS[0];
    for (int tick = 0; tick < PLAY_TICKS; ++tick) {
      if (jump != jumps_end && tick == jump->tick + settings.jump_shift) {
        if (jump->next) {
          player_next_position();
        } else {
          player_prev_position();
        }
        ++jump;
      }
      player_tick();
      check_tick();
      hash_player(player);
      note_playable();
      driver_update();
      if (machine_.memory().allocations() != allocations) fail(target_.name, "a tick allocated");
      if (!player_song_ended()) ++result.ticks_played;
      machine_.run_for(TICK_GAP);
      if (gus) {
        take_capture(render, result);
        check_card_voices();
      }
    }
    driver_play_stop();
    if (gus) {
      card_->render_to_now();
      take_capture(render, result);
      card_->set_capture(nullptr);
    }
    result.player_hash = player.value;
    result.render_hash = render.value;
  }

  // The timer divides by the tempo: no tick may leave it at 0. (Volumes are not checked:
  // envelope values from a file outside 0..256 give any 8-bit voice volume by design, and
  // the GUS driver limits it to 64.)
  void check_tick() const {
    if (player_tempo == 0) fail(target_.name, "tempo 0");
  }

  // The samples each voice may be heard playing: the one the player last started on it, and
  // every one queued for its loop end since then. The GUS driver puts a queued loop in place
  // when the voice comes round, so a voice may go on with a queued sample after a later
  // queue has taken its place in the voice table (a sample without data queued after it
  // lets the voice play out the loop it took over, then stop).
  void note_playable() {
    for (uint8_t v = 0; v < voice_count && v < MAX_VOICES; ++v) {
      const VoiceState& s = voice_table[v];
      if (s.kick) {
        playable_[v].reset();
        if (s.handle >= 0 && s.handle < GUS_SAMPLE_HANDLES) playable_[v].set(s.handle);
      }
      if (s.queued && s.queued_handle >= 0 && s.queued_handle < GUS_SAMPLE_HANDLES) {
        playable_[v].set(s.queued_handle);
      }
    }
  }

  // Every running voice of the card plays inside the DRAM block of a sample it may be
  // playing (note_playable): its loop start, end and position, in the address form of its
  // data (16-bit voices count words within the 256 KB bank; a block that crosses a bank,
  // which the driver allows, is not checked).
  void check_card_voices() const {
    for (uint8_t v = 0; v < voice_count && v < MAX_VOICES; ++v) {
      const uint16_t control = card_->voice_register(v, 0x00);
      if (control & (GF1_MODE_STOPPED | GF1_MODE_STOP)) continue;
      bool any_sample = false;
      bool inside = false;
      for (int16_t h = 0; h < GUS_SAMPLE_HANDLES && !inside; ++h) {
        if (!playable_[v].test(static_cast<size_t>(h))) continue;
        const Placement p = placement(v, control, h);
        any_sample = any_sample || p != Placement::no_sample;
        inside = p == Placement::inside;
      }
      if (!any_sample) fail(target_.name, "a voice runs without a sample on the card");
      if (!inside) fail(target_.name, "a voice plays outside its sample");
    }
  }

  enum class Placement { no_sample, outside, inside };

  // Whether voice v's loop start, end and position lie inside the DRAM block of a sample
  // (a 16-bit block across a bank, which the driver allows, counts as inside).
  Placement placement(uint8_t v, uint16_t control, int16_t handle) const {
    if (handle < 0 || handle >= GUS_SAMPLE_HANDLES || gus_sample_address[handle] == 0) {
      return Placement::no_sample;
    }
    uint32_t low = gus_sample_address[handle];
    uint32_t high = low + gus_sample_size[handle];
    if (control & GF1_MODE_16BIT) {
      if ((low & 0xC0000u) != ((high - 1) & 0xC0000u)) return Placement::inside;
      low = gf1_addr16(low);
      high = gf1_addr16(high - 1) + 1;
    }
    const uint32_t loop_start = card_address(v, 0x02);
    const uint32_t end = card_address(v, 0x04);
    const uint32_t position = card_address(v, 0x0A);
    bool in =
        loop_start >= low && loop_start <= end && end <= high && position >= low && position <= end;
    return in ? Placement::inside : Placement::outside;
  }

  // A voice's address register pair (high word at `high`, low word after it) as the chip
  // reads it: the high word holds address bits 19..7, the low word bits 6..0 above the
  // 9-bit fraction.
  uint32_t card_address(uint8_t voice, uint8_t high) const {
    return (static_cast<uint32_t>(card_->voice_register(voice, high)) << 7) |
           ((card_->voice_register(voice, static_cast<uint8_t>(high + 1)) >> 9) & 0x7Fu);
  }

  // What the player decided this tick: its place in the song and every voice's settings,
  // without the sample handle, which is the driver's own, and the kick flag, which only the
  // GUS driver clears.
  static void hash_player(Hash& hash) {
    hash.add(static_cast<uint16_t>(player_position));
    hash.add(player_row);
    hash.add(player_tick_count);
    hash.add(player_speed);
    hash.add(player_tempo);
    hash.add(player_song_ended());
    for (uint8_t v = 0; v < voice_count && v < MAX_VOICES; ++v) {
      const VoiceState& s = voice_table[v];
      hash.add(s.flags);
      hash.add(s.start);
      hash.add(s.size);
      hash.add(s.loop_start);
      hash.add(s.loop_end);
      hash.add(s.frequency);
      hash.add(s.volume);
      hash.add(s.panning);
    }
  }

  const PlayTarget& target_;
  machine::Machine machine_;
  machine::GusCard* card_ = nullptr;
  uint64_t timer_interrupts_ = 0;
  int file_ = -1;
  std::vector<int16_t> capture_;
  std::array<std::bitset<GUS_SAMPLE_HANDLES>, MAX_VOICES> playable_;
};

}  // namespace

PlayOutcome play_input(const PlayTarget& target, const uint8_t* data, size_t size) {
  static Harness harness(target);
  if (&harness.target() != &target) fail(target.name, "one target per process");
  return harness.run(data, size);
}

}  // namespace tavrel::fuzzing
