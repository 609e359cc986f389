#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "driver/silent.h"
#include "driver/voice.h"
#include "gus/gus_driver.h"
#include "gus/gus_memory.h"
#include "host/sample_fit.h"
#include "host/sequence.h"
#include "host/tavrel_host.h"
#include "hostio/host_console.h"
#include "hostio/resampler.h"
#include "loader/loader.h"
#include "loader/standard_loaders.h"
#include "machine/frame_queue.h"
#include "machine/gus_card.h"
#include "machine/machine.h"
#include "platform/error.h"
#include "player/player.h"
#include "timer/timer.h"

namespace tavrel::host {

namespace {

constexpr uint64_t PIT_HZ = machine::PIT_INPUT_HZ;

// Measuring gives up after this much song time, or this many rows, without an end or a
// row coming round again: only a pathological song gets there, and the rows seen are kept.
constexpr uint64_t MEASURE_LIMIT_PIT_TICKS = 6ull * 3600 * PIT_HZ;
constexpr size_t MEASURE_LIMIT_ROWS = 2000000;

// Ticks recorded by the interrupt and not yet read by the foreground. The foreground reads
// them after every idle, which covers one event, so a handful at most wait at a time.
constexpr size_t RECORD_RING = 256;

// The driver and loader records are linked into their lists once per process: linking a
// record a second time would make its list a ring.
bool library_wired = false;

}  // namespace

uint64_t SongLength::frames() const {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(pit_ticks) * OUTPUT_RATE / PIT_HZ);
}

double SongLength::seconds() const {
  return static_cast<double>(pit_ticks) / PIT_HZ;
}

bool SongLength::played(int16_t position) const {
  return position >= 0 && static_cast<size_t>(position) < position_pit_ticks.size() &&
         position_pit_ticks[static_cast<size_t>(position)] != NOT_PLAYED;
}

uint64_t SongLength::position_frames(int16_t position) const {
  if (!played(position)) return NOT_PLAYED;
  uint64_t at = position_pit_ticks[static_cast<size_t>(position)];
  return static_cast<uint64_t>(static_cast<unsigned __int128>(at) * OUTPUT_RATE / PIT_HZ);
}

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
  uint32_t card_rate = OUTPUT_RATE;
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
    while (resampler && !card_frames.empty()) {
      const size_t count = card_frames.size();
      // The frames the converter gives for these, and some of what it held back.
      const size_t room = static_cast<size_t>(count * uint64_t{OUTPUT_RATE} / card_rate) + 64;
      size_t taken = 0;
      const size_t produced =
          resampler->process(card_frames.front(), count, &taken, resampled.room(room), room);
      resampled.add(produced);
      card_frames.pop(taken);
      if (taken == 0 && produced == 0) break;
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

namespace {

// The one Engine; the tick handler reaches it here.
Engine::State* live = nullptr;
bool engine_exists = false;

// A load with fitting plans the samples for this many card bytes.
uint64_t fit_budget = 0;
// Each retry plans for an eighth less, for the room that blocks of 32 bytes and banks of
// 256 KB cost beyond the plan's estimate.
constexpr int FIT_ATTEMPTS = 8;

void plan_samples() {
  live->fit = plan_sample_fit(loader_module, fit_budget);
  live->fit.card_bytes = fit_budget;
}

// Runs from the emulated timer interrupt, as the test player's handler does, and records
// what the tick did for the foreground.
void tick_handler() {
  Engine::State& s = *live;
  bool startup = player_startup_ticks != 0;
  s.clock.before_tick(startup);
  // The render begins with the song's first tick: the start-up ticks before it, like the
  // machine's start and the sample upload, are not part of the song.
  if (!s.capturing && !startup) s.begin_capture();
  TickRecord record;
  record.when = s.clock.now();
  bool report = observed_tick(record);
  // A tempo set by this tick times this tick already, as the trackers play it.
  timer_retime_bpm(s.slot, player_tempo);
  s.clock.after_tick(player_tempo);
  // The player sets every channel's volume on every tick; a muted one is put back to 0
  // before the driver reads it.
  for (uint32_t bits = s.muted; bits != 0; bits &= bits - 1) {
    voice_set_volume(static_cast<uint8_t>(__builtin_ctz(bits)), 0);
  }
  driver_update();
  if (report) s.push(record);
}

// A fresh song starts from the channel state of power-on, whatever played or was measured
// before: player_start sets only a few fields of each channel.
void begin_song(const Module* module, int16_t start_position) {
  for (ChannelControl& c : channel_table) c = ChannelControl{};
  player_start(module);
  // The first boundary applies a step of 0 from here: row 0 of the start position.
  player_position = start_position;
}

// A machine with the terminal for its console; the card's frames are captured rather than
// sent anywhere.
std::unique_ptr<machine::Machine> switch_on(const machine::Config& config) {
  machine::HostSide host;
  host.console = std::make_unique<hostio::HostConsole>();
  return std::make_unique<machine::Machine>(config, std::move(host));
}

std::string ultrasnd_entry(uint16_t port) {
  char text[40];
  // Base port in hex, DMA channels 1 and 1, IRQ lines 5 and 5, as the card's installer
  // wrote it.
  std::snprintf(text, sizeof text, "ULTRASND=%X,1,1,5,5", port);
  return text;
}

}  // namespace

bool Engine::State::power_on(std::string& error) {
  machine = switch_on(config);
  machine::set_current(machine.get());
  card = machine->gus;
  used = false;
  timer_install();
  slot = timer_alloc_slot();
  timer_set_callback(slot, tick_handler);
  error_message = nullptr;
  driver_device = driver;
  if (!driver_init()) {
    error = error_message ? error_message : "no sound device";
    timer_remove();
    machine::set_current(nullptr);
    return false;
  }
  return true;
}

void Engine::State::power_off() {
  driver_exit();
  timer_remove();
  machine->shutdown();
  // A new machine's console takes the terminal as this one found it.
  hostio::HostConsole::restore_terminal();
  machine::set_current(nullptr);
  machine.reset();
  card = nullptr;
}

Engine::Engine() : state_(std::make_unique<State>()) {}

std::unique_ptr<Engine> Engine::create(const EngineSetup& setup, std::string& error) {
  if (engine_exists) {
    error = "another Engine exists: the library plays one song at a time in a process";
    return nullptr;
  }
  if (setup.gus_ram_kb != 256 && setup.gus_ram_kb != 512 && setup.gus_ram_kb != 768 &&
      setup.gus_ram_kb != 1024) {
    error = "the card's memory must be 256, 512, 768 or 1024 KB";
    return nullptr;
  }
  if (setup.memory_kb < 64 || setup.memory_kb > 4u * 1024 * 1024) {
    error = "conventional memory must be 64 to 4194304 KB";
    return nullptr;
  }
  if (setup.driver < 0 || setup.driver > 2) {
    error = "driver must be 0 (find one), 1 (GUS) or 2 (no sound)";
    return nullptr;
  }

  std::unique_ptr<Engine> engine(new Engine());
  State& s = *engine->state_;
  s.config.speed = machine::Speed::max;
  s.config.gus_fitted = setup.gus_fitted;
  s.config.gus_port = setup.gus_port;
  s.config.gus_ram_kb = setup.gus_ram_kb;
  s.config.memory_kb = setup.memory_kb;
  if (setup.gus_fitted) s.config.environment.push_back(ultrasnd_entry(setup.gus_port));
  s.driver = setup.driver;
  s.fit_samples = setup.fit_samples;

  if (!library_wired) {
    library_wired = true;
    // Pushed at the head: the GUS is device 1, the silent driver device 2.
    register_driver(&silent_driver_info);
    register_driver(&gus_driver_info);
    register_standard_loaders();
  }
  if (!s.power_on(error)) {
    s.machine.reset();
    return nullptr;
  }
  engine_exists = true;
  live = &s;
  return engine;
}

Engine::~Engine() {
  State& s = *state_;
  if (live != &s) return;  // create() gave up on it
  unload();
  s.power_off();
  live = nullptr;
  engine_exists = false;
}

const char* Engine::driver_name() const {
  return active_driver ? active_driver->name : "";
}

bool Engine::silent() const {
  return active_driver == &silent_driver_info;
}

machine::Machine& Engine::machine() {
  return *state_->machine;
}

bool Engine::State::load_module(std::string& error) {
  // Every song starts on a machine just switched on, so it renders the same whatever
  // played before it.
  if (used) {
    power_off();
    if (!power_on(error)) {
      // The same setup worked before; there is no machine to play on now.
      machine = switch_on(config);
      return false;
    }
  }
  error_message = nullptr;
  fit = SampleFit{};
  const bool fitting = fit_samples && active_driver == &gus_driver_info;
  const uint64_t card_free = fitting ? gus_mem_free_total() : 0;
  loader_sample_plan = fitting ? plan_samples : nullptr;
  Module* loaded = nullptr;
  for (int attempt = 0; attempt < FIT_ATTEMPTS; ++attempt) {
    fit_budget = card_free - card_free * static_cast<uint64_t>(attempt) / FIT_ATTEMPTS;
    if (memory_file >= 0) {
      lseek(memory_file, 0, SEEK_SET);
      loaded = tavrel::load_module(static_cast<int16_t>(memory_file));
    } else {
      loaded = load_module_file(path.c_str());
    }
    if (loaded || !fitting || error_message != ERROR_SAMPLE_TOO_BIG) break;
  }
  loader_sample_plan = nullptr;
  if (fitting) fit.card_bytes = card_free;
  if (!loaded) {
    error = error_message ? error_message : "the module could not be loaded";
    return false;
  }
  module = loaded;
  samples_short = loader_samples_short;
  return true;
}

void Engine::State::drop_module() {
  stop_playing();
  if (!module) return;
  free_module(module);
  module = nullptr;
  // Nothing may point into the freed song.
  player_start(nullptr);
}

bool Engine::load(const std::string& path, std::string& error) {
  State& s = *state_;
  unload();
  s.path = path;
  if (s.load_module(error)) return true;
  s.path.clear();
  return false;
}

bool Engine::load_memory(const void* data, size_t size, std::string& error) {
  State& s = *state_;
  unload();
  // The library reads modules through file handles; a memory file gives the bytes one.
  int file = memfd_create("tavrel-module", MFD_CLOEXEC);
  if (file < 0 || file > INT16_MAX) {
    error = std::string("no memory file for the module: ") +
            (file < 0 ? std::strerror(errno) : "its handle is too large");
    if (file >= 0) close(file);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    ssize_t n = write(file, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("cannot copy the module into memory: ") + std::strerror(errno);
      close(file);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  s.memory_file = file;
  if (s.load_module(error)) return true;
  unload();
  return false;
}

void Engine::unload() {
  State& s = *state_;
  s.drop_module();
  s.path.clear();
  if (s.memory_file >= 0) close(s.memory_file);
  s.memory_file = -1;
}

const Module* Engine::module() const {
  return state_->module;
}

uint16_t Engine::samples_cut_short() const {
  return state_->module ? state_->samples_short : 0;
}

const SampleFit& Engine::sample_fit() const {
  return state_->fit;
}

SongLength Engine::measure(int16_t start_position, bool tempo_effects) {
  State& s = *state_;
  SongLength length;
  if (!s.module) return length;
  stop();
  uint16_t saved_loop = player_loop;
  uint16_t saved_tempo_effects = player_tempo_effects;
  player_loop = 0;
  player_tempo_effects = tempo_effects ? 1 : 0;
  begin_song(s.module, start_position);

  length.position_pit_ticks.assign(static_cast<size_t>(player_song_length()),
                                   SongLength::NOT_PLAYED);
  PassFinder finder;
  SongClock clock;
  clock.start(player_tempo);
  uint64_t ticks = 0;  // played so far
  for (;;) {
    bool startup = player_startup_ticks != 0;
    clock.before_tick(startup);
    TickRecord record;
    record.when = clock.now();
    bool report = observed_tick(record);
    bool done = false;
    if (report && record.ended) {
      done = true;
    } else if (report && finder.completes_pass(record)) {
      length.looping = true;
      done = true;
    } else if (record.when >= MEASURE_LIMIT_PIT_TICKS || finder.rows_seen() >= MEASURE_LIMIT_ROWS) {
      length.looping = true;
      length.unfinished = true;
      done = true;
    }
    if (done) {
      length.ticks = ticks;
      length.pit_ticks = record.when;
      break;
    }
    // The row that ends the pass belongs to the next one; every other row is the pass's.
    if (report && record.boundary && !length.played(record.visit.position) &&
        static_cast<size_t>(record.visit.position) < length.position_pit_ticks.size()) {
      length.position_pit_ticks[static_cast<size_t>(record.visit.position)] = record.when;
    }
    if (!startup) ++ticks;
    clock.after_tick(player_tempo);
  }
  player_loop = saved_loop;
  player_tempo_effects = saved_tempo_effects;
  return length;
}

bool Engine::start(const PlaySettings& settings, std::string& error) {
  State& s = *state_;
  stop();
  if (!s.module) {
    error = "no module is loaded";
    return false;
  }
  // A song played before starts again from a machine just switched on.
  if (s.used) {
    s.drop_module();
    if (!s.load_module(error)) {
      unload();
      return false;
    }
  }
  if (settings.start_position < 0 || settings.start_position >= s.module->num_positions ||
      settings.start_position >= MAX_POSITIONS) {
    error = "the start position is not one of the song's positions";
    return false;
  }
  if (settings.volume > 100 || settings.repeat < -1) {
    error = "volume must be 0 to 100 and repeat -1 or more";
    return false;
  }
  s.settings = settings;
  s.muted = 0;
  player_volume = settings.volume;
  player_loop = settings.repeat != 0 ? 1 : 0;
  player_tempo_effects = settings.tempo_effects ? 1 : 0;
  player_panning_effects = settings.panning_effects ? 1 : 0;
  begin_song(s.module, settings.start_position);
  voice_count = channel_count;
  driver_play_start();

  // The card runs at 617400 / voices Hz; at 14 voices that is already the output's rate
  // and the frames go out as they are.
  s.card_rate = s.card ? s.card->output_rate() : OUTPUT_RATE;
  s.resampler.reset();
  if (s.card_rate != OUTPUT_RATE) {
    // The converter adds no dither: the same song renders the same every time. Without
    // it the card's frames go out as they are.
    std::string why;
    s.resampler = hostio::Resampler::create(s.card_rate, OUTPUT_RATE, why);
  }
  s.resampled.clear();
  s.capturing = false;
  s.record_head = s.record_tail = 0;
  s.song_ended = false;
  s.song_ended_when = 0;
  s.output_given = 0;
  s.end_known = false;
  s.end_output = 0;
  s.passes = 0;
  s.finder.reset();

  // Armed with the song's own tempo, so the first intervals are already the song's.
  s.clock.start(player_tempo);
  timer_set_bpm(s.slot, player_tempo);
  timer_enable(s.slot);
  s.playing = true;
  s.used = true;
  return true;
}

void Engine::State::stop_playing() {
  if (!playing) return;
  // The slot stops before the output and the song it reads.
  timer_disable(slot);
  driver_play_stop();
  end_capture();
  resampler.reset();
  resampled.clear();
  playing = false;
}

void Engine::stop() {
  state_->stop_playing();
}

size_t Engine::render(int16_t* frames, size_t count) {
  State& s = *state_;
  if (!s.playing) return 0;
  size_t done = 0;
  while (done < count) {
    machine::FrameQueue& ready = s.ready();
    size_t waiting = ready.size();
    // Nothing past the song's end.
    if (s.end_known) {
      waiting = static_cast<size_t>(
          std::min<uint64_t>(waiting, s.end_output - std::min(s.end_output, s.output_given)));
    }
    if (waiting > 0) {
      size_t n = std::min(waiting, count - done);
      std::copy_n(ready.front(), 2 * n, frames + 2 * done);
      ready.pop(n);
      done += n;
      s.output_given += n;
      continue;
    }
    if (s.all_made()) break;
    s.step();
  }
  return done;
}

bool Engine::finished() const {
  const State& s = *state_;
  return s.playing && s.end_known && s.output_given >= s.end_output;
}

void Engine::next_position() {
  State& s = *state_;
  if (!s.playing) return;
  // What played before the jump counts no more towards a pass.
  s.read_records();
  s.finder.reset();
  player_next_position();
}

void Engine::prev_position() {
  State& s = *state_;
  if (!s.playing) return;
  s.read_records();
  s.finder.reset();
  player_prev_position();
}

void Engine::set_volume(uint8_t percent) {
  state_->settings.volume = percent > 100 ? 100 : percent;
  player_volume = state_->settings.volume;
}

void Engine::set_muted(uint8_t channel, bool muted) {
  if (channel >= MAX_CHANNELS) return;
  uint32_t bit = uint32_t{1} << channel;
  state_->muted = muted ? state_->muted | bit : state_->muted & ~bit;
}

bool Engine::muted(uint8_t channel) const {
  return channel < MAX_CHANNELS && (state_->muted >> channel & 1) != 0;
}

void Engine::set_repeat(int32_t repeat) {
  State& s = *state_;
  s.settings.repeat = repeat < -1 ? -1 : repeat;
  player_loop = s.settings.repeat != 0 ? 1 : 0;
}

PlayStatus Engine::status() const {
  const State& s = *state_;
  PlayStatus status;
  status.playing = s.playing;
  status.finished = finished();
  status.volume = s.settings.volume;
  status.repeat = s.settings.repeat;
  status.pass = s.passes;
  status.frames = s.output_given;
  if (!s.module || !s.playing) return status;
  const Module& m = *s.module;
  status.positions = m.num_positions;
  status.channels = channel_count;
  status.position = player_position;
  if (player_position >= 0 && player_position < player_song_length()) {
    status.pattern = m.positions[player_position];
  }
  status.row = player_row;
  status.speed = player_speed;
  status.tempo = player_tempo;
  return status;
}

uint8_t Engine::voice_volume(uint8_t voice) const {
  return voice < MAX_VOICES ? voice_table[voice].volume : 0;
}

}  // namespace tavrel::host
