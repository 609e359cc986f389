#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/driver.h"
#include "driver/silent.h"
#include "driver/voice.h"
#include "gus/gus_driver.h"
#include "gus/gus_memory.h"
#include "host/engine_state.h"
#include "hostio/host_console.h"
#include "loader/loader.h"
#include "loader/standard_loaders.h"
#include "machine/machine.h"
#include "platform/error.h"
#include "player/player.h"
#include "timer/timer.h"

namespace tavrel::host {

namespace {

// Measuring gives up after this much song time, or this many rows, without an end or a
// row coming round again: only a pathological song gets there, and the rows seen are kept.
constexpr uint64_t MEASURE_LIMIT_PIT_TICKS = 6ull * 3600 * PIT_HZ;
constexpr size_t MEASURE_LIMIT_ROWS = 2000000;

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

// A machine with the terminal for its console; the card's frames are captured rather than
// sent anywhere.
std::unique_ptr<machine::Machine> switch_on(const machine::Config& config) {
  machine::HostSide host;
  host.console = std::make_unique<hostio::HostConsole>();
  return std::make_unique<machine::Machine>(config, std::move(host));
}

std::string ultrasnd_entry(uint16_t port) {
  // Base port in hex, DMA channels 1 and 1, IRQ lines 5 and 5, as the card's installer
  // wrote it. Put together as the loaders put their texts together: the only formatted
  // print of a render would bring in the C library's printf machinery, pages the program
  // touches for nothing else.
  LoaderText entry;
  entry.add("ULTRASND=");
  entry.add_number(port, 16, 1);
  entry.add(",1,1,5,5");
  return std::string(entry.text, entry.n);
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
  // Only the course is wanted: nothing of the channels' output, which is half of a tick's
  // work, and no driver reads the voices meanwhile.
  player_course_only = 1;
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
  player_course_only = 0;
  player_loop = saved_loop;
  player_tempo_effects = saved_tempo_effects;
  return length;
}

}  // namespace tavrel::host
