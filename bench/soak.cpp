// Soak: the default module played in a loop (player_loop 1) for a day of emulated time,
// wired as the test player wires it, from the emulated timer interrupt through the GUS
// driver to the card, at full speed. The card's output is rendered and mixed in full and
// handed to a sink that keeps nothing but looks at every sample.
//
// What must hold, and is checked as it goes:
//   - the BIOS clock: after every timer interrupt the BIOS tick count is exactly the length
//     of the intervals that have run (as the service records them) divided by 65536, and
//     within one tick of the machine's own clock divided by 65536;
//   - memory: conventional memory holds the same blocks and paragraphs at every emulated
//     hour, and the process's resident memory stays flat;
//   - the output: the mix clips but never wraps, so no sample jumps to the other end of
//     the range (a sign flip of more than three quarters of it);
//   - the song plays on: it never ends, and the interrupt allocates nothing from DOS.
// Prints one line per emulated hour, then the summary and the wall time. Exit code 1 when
// any check fails.
//
//   tavrel-soak [HOURS [MODULE]]      (default 24 hours of bin/testmod.uni)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "driver/driver.h"
#include "driver/silent.h"
#include "gus/gus_driver.h"
#include "loader/loader.h"
#include "loader/uni.h"
#include "machine/audio_sink.h"
#include "machine/gus_card.h"
#include "machine/machine.h"
#include "platform/error.h"
#include "player/player.h"
#include "timer/timer.h"

namespace {

using namespace tavrel;

constexpr uint64_t HOUR = 3600ull * machine::PIT_INPUT_HZ;
constexpr uint16_t CARD_PORT = 0x220;
// A jump between two neighbouring samples of more than three quarters of the range, from
// one sign to the other, is a wrap: no sound the mix makes with its headroom comes near.
constexpr int32_t WRAP_JUMP = 49152;
// Resident memory may wander by a page or two of allocator bookkeeping, never grow.
constexpr long FLAT_RSS_BYTES = 1 << 20;

struct OutputStats {
  uint64_t frames = 0;
  uint64_t wraps = 0;
  uint64_t clipped = 0;  // samples at either end of the range
  int32_t peak = 0;
  int16_t last[2] = {0, 0};
};

// Renders are handed here; it keeps no sample, only what the checks need.
class CheckingSink : public machine::AudioSink {
 public:
  explicit CheckingSink(OutputStats& stats) : stats_(stats) {}
  void write(const int16_t* frames, size_t count) override {
    for (size_t i = 0; i < 2 * count; ++i) {
      const int32_t value = frames[i];
      const int32_t previous = stats_.last[i & 1];
      if ((value ^ previous) < 0 && std::abs(value - previous) > WRAP_JUMP) ++stats_.wraps;
      if (value == INT16_MAX || value == INT16_MIN) ++stats_.clipped;
      stats_.peak = std::max(stats_.peak, std::abs(value));
      stats_.last[i & 1] = static_cast<int16_t>(value);
    }
    stats_.frames += count;
  }

 private:
  OutputStats& stats_;
};

// --- The timer, watched -----------------------------------------------------------------------

machine::Machine* the_machine = nullptr;
int16_t play_slot = -1;
uint64_t elapsed_pit = 0;       // sum of the intervals that ran, as the service records them
uint64_t clock_mismatches = 0;  // interrupts after which the BIOS count was off
uint64_t interrupts = 0;
uint64_t counting_from = 0;  // machine time at which the service's first interval began
int64_t worst_behind = 0;    // BIOS ticks behind the machine's clock, at worst
int64_t worst_ahead = 0;     // and ahead of it
uint64_t last_entered = 0;   // machine time at which the last interrupt was entered

void tick_handler() {
  player_tick();
  timer_set_bpm(play_slot, player_tempo);
  driver_update();
}

// Interrupt 8 as the CPU enters it: the interval that just ran is the one the service
// recorded for it, which it still holds.
void watched_interrupt() {
  elapsed_pit += static_cast<uint32_t>(timer_last_count);
  ++interrupts;
  // As the interrupt is entered the BIOS ticks counted are those of the boundaries before
  // it. (Checked here: a BIOS tick can come in a nested interrupt while this one's callback
  // runs.)
  last_entered = the_machine->now();
  const auto bios = static_cast<int64_t>(the_machine->bios_ticks());
  const auto boundaries = static_cast<int64_t>((the_machine->now() - counting_from - 1) / 65536);
  worst_behind = std::max(worst_behind, boundaries - bios);
  worst_ahead = std::max(worst_ahead, bios - boundaries);
  timer_interrupt();
  if (the_machine->bios_ticks() != elapsed_pit / 65536) ++clock_mismatches;
}

long resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

int main(int argc, char** argv) {
  const int hours = argc > 1 ? std::atoi(argv[1]) : 24;
  const std::string module_path =
      argc > 2 ? argv[2] : std::string(TAVREL_BINARY_DIR) + "/bin/testmod.uni";
  if (hours <= 0) {
    std::fprintf(stderr, "tavrel-soak: HOURS must be a positive number\n");
    return 2;
  }

  // The test player's machine: DOS memory, max speed; the card is fitted here by hand so
  // that its output goes to the checking sink.
  machine::Config config;
  config.gus_fitted = false;
  config.speed = machine::Speed::max;
  config.environment = {"ULTRASND=220,1,1,5,5"};
  machine::Machine machine(config);
  machine::set_current(&machine);
  the_machine = &machine;
  OutputStats output;
  machine::fit_gus_card(machine,
                        std::make_unique<machine::GusCard>(machine, CARD_PORT, 1024,
                                                           std::make_unique<CheckingSink>(output)));

  register_driver(&silent_driver_info);
  register_driver(&gus_driver_info);
  register_loader(uni_loader_info());
  timer_install();
  play_slot = timer_alloc_slot();
  timer_set_callback(play_slot, tick_handler);
  const uint64_t installed_at = machine.now();
  // The install's count was written last and starts on the next clock.
  counting_from = installed_at + 1;
  machine.set_vector(8, watched_interrupt);
  if (!driver_init()) {
    std::fprintf(stderr, "tavrel-soak: %s\n", error_message ? error_message : "no driver");
    return 1;
  }
  Module* module = load_module_file(module_path.c_str());
  if (!module) {
    std::fprintf(stderr, "tavrel-soak: %s: %s\n", module_path.c_str(), error_message);
    return 1;
  }
  std::printf("Soak: %s, \"%s\", %u channels, looping, %d hours of emulated time\n",
              module_path.c_str(), module->song_name ? module->song_name : "", module->num_channels,
              hours);
  player_start(module);
  player_loop = 1;
  voice_count = channel_count;
  driver_play_start();
  timer_set_bpm(play_slot, 125);
  timer_enable(play_slot);

  const uint32_t arena_blocks = machine.memory().blocks_in_use();
  const uint32_t arena_paragraphs = machine.memory().paragraphs_in_use();
  const uint64_t arena_requests = machine.memory().allocations();
  long rss_first = 0, rss_low = 0, rss_high = 0;
  bool arena_flat = true;
  bool song_on = true;
  const auto wall_start = std::chrono::steady_clock::now();

  std::printf("%4s %12s %14s %8s %6s %8s %6s %10s %6s\n", "hour", "BIOS ticks", "frames", "wraps",
              "peak", "clipped", "blocks", "paragraphs", "RSS KB");
  for (int hour = 1; hour <= hours; ++hour) {
    const uint64_t until = installed_at + static_cast<uint64_t>(hour) * HOUR;
    while (machine.now() < until) machine.idle();
    const long rss = resident_bytes();
    if (hour == 1) rss_first = rss_low = rss_high = rss;
    rss_low = std::min(rss_low, rss);
    rss_high = std::max(rss_high, rss);
    const uint32_t blocks = machine.memory().blocks_in_use();
    const uint32_t paragraphs = machine.memory().paragraphs_in_use();
    arena_flat = arena_flat && blocks == arena_blocks && paragraphs == arena_paragraphs;
    song_on = song_on && !player_song_ended();
    std::printf("%4d %12llu %14llu %8llu %6d %8llu %6u %10u %6ld\n", hour,
                static_cast<unsigned long long>(machine.bios_ticks()),
                static_cast<unsigned long long>(output.frames),
                static_cast<unsigned long long>(output.wraps), output.peak,
                static_cast<unsigned long long>(output.clipped), blocks, paragraphs, rss / 1024);
    std::fflush(stdout);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  timer_disable(play_slot);
  driver_play_stop();
  free_module(module);
  driver_exit();
  timer_remove();

  // The BIOS clock against the machine's own: the intervals the service recorded must add
  // up to the time that passed, and the BIOS ticks follow it to within one.
  const uint64_t emulated = machine.now() - installed_at;
  // Each interrupt is entered at the terminal count that ends the interval before it.
  const double lost_seconds =
      (static_cast<double>(last_entered - counting_from) - static_cast<double>(elapsed_pit)) /
      machine::PIT_INPUT_HZ;
  const bool clock_exact = clock_mismatches == 0 && machine.bios_ticks() == elapsed_pit / 65536;
  const bool clock_on_time = worst_behind <= 1 && worst_ahead <= 1;
  const bool rss_flat = rss_high - rss_low <= FLAT_RSS_BYTES;
  const bool no_requests = machine.memory().allocations() == arena_requests;
  std::printf("\nEmulated time..........: %.1f s (%llu PIT ticks), %llu timer interrupts\n",
              static_cast<double>(emulated) / machine::PIT_INPUT_HZ,
              static_cast<unsigned long long>(emulated),
              static_cast<unsigned long long>(interrupts));
  std::printf(
      "Elapsed PIT count......: %llu; / 65536 = %llu; BIOS ticks %llu; off after %llu interrupts: "
      "%s\n",
      static_cast<unsigned long long>(elapsed_pit),
      static_cast<unsigned long long>(elapsed_pit / 65536),
      static_cast<unsigned long long>(machine.bios_ticks()),
      static_cast<unsigned long long>(clock_mismatches), clock_exact ? "exact" : "WRONG");
  std::printf(
      "BIOS clock against the machine's: %.6f s lost by the last interrupt; at worst %lld ticks "
      "behind, "
      "%lld ahead: %s\n",
      lost_seconds, static_cast<long long>(worst_behind), static_cast<long long>(worst_ahead),
      clock_on_time ? "within one tick" : "OFF");
  std::printf(
      "Output.................: %llu frames, peak %d, %llu samples clipped, %llu wraps: %s\n",
      static_cast<unsigned long long>(output.frames), output.peak,
      static_cast<unsigned long long>(output.clipped),
      static_cast<unsigned long long>(output.wraps), output.wraps == 0 ? "none" : "WRAPPED");
  std::printf(
      "Conventional memory....: %u blocks, %u paragraphs every hour: %s; DOS requests while "
      "playing: %llu\n",
      arena_blocks, arena_paragraphs, arena_flat ? "flat" : "CHANGED",
      static_cast<unsigned long long>(machine.memory().allocations() - arena_requests));
  std::printf("Resident memory........: %.2f MB at hour 1, %.2f to %.2f MB over the run: %s\n",
              static_cast<double>(rss_first) / (1 << 20), static_cast<double>(rss_low) / (1 << 20),
              static_cast<double>(rss_high) / (1 << 20), rss_flat ? "flat" : "GREW");
  std::printf("Song...................: %s\n", song_on ? "played on throughout" : "ENDED");
  std::printf("Wall time..............: %.1f s (%.0fx real time)\n", wall,
              static_cast<double>(emulated) / machine::PIT_INPUT_HZ / wall);
  const bool ok = clock_exact && clock_on_time && output.wraps == 0 && arena_flat && rss_flat &&
                  song_on && no_requests;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
