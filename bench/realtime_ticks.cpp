// How well the emulated machine keeps real time: the timer service with one slot at
// 125 bpm (a tick every 23863 PIT ticks, 20 ms) on a machine paced by the host's clock.
// The slot's callback notes the host's monotonic time; the foreground only idles. Prints
// the mean tick spacing, the 99th percentile of each spacing's deviation from 20 ms, and
// the process's CPU time over the run.
//
//   tavrel-bench-realtime-ticks [seconds]   (default 30)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "machine/machine.h"
#include "timer/timer.h"

namespace {

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double cpu_seconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Filled from the interrupt: room is made beforehand, nothing is allocated there.
std::vector<int64_t> tick_times;

void on_tick() {
  if (tick_times.size() < tick_times.capacity()) tick_times.push_back(monotonic_ns());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
    return 2;
  }
  tavrel::machine::Config config;
  config.speed = tavrel::machine::Speed::realtime;
  config.audio = "none";
  tavrel::machine::Machine machine{config};
  tick_times.reserve(static_cast<size_t>(seconds * 60) + 100);

  tavrel::timer_install();
  int16_t slot = tavrel::timer_alloc_slot();
  tavrel::timer_set_callback(slot, on_tick);
  tavrel::timer_set_bpm(slot, 125);
  tavrel::timer_enable(slot);

  const double period_ns = 23863.0 * 1e9 / tavrel::machine::PIT_INPUT_HZ;
  int64_t start = monotonic_ns();
  double cpu_start = cpu_seconds();
  int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  while (monotonic_ns() < end) machine.idle();
  double cpu_used = cpu_seconds() - cpu_start;
  double wall = static_cast<double>(monotonic_ns() - start) / 1e9;

  tavrel::timer_disable(slot);
  tavrel::timer_remove();

  // The first tick comes from the start-up interval (the slot was overdue there).
  if (tick_times.size() < 3) {
    std::fprintf(stderr, "too few ticks: %zu\n", tick_times.size());
    return 1;
  }
  std::vector<double> spacing;
  for (size_t i = 2; i < tick_times.size(); ++i) {
    spacing.push_back(static_cast<double>(tick_times[i] - tick_times[i - 1]));
  }
  double mean = static_cast<double>(tick_times.back() - tick_times[1]) /
                static_cast<double>(spacing.size());
  std::vector<double> deviation;
  for (double s : spacing) deviation.push_back(std::fabs(s - period_ns));
  std::sort(deviation.begin(), deviation.end());
  double p99 = deviation[std::min(deviation.size() - 1,
                                  static_cast<size_t>(std::ceil(0.99 * deviation.size())) - 1)];
  double worst = deviation.back();

  std::printf("ticks                 %zu over %.1f s\n", tick_times.size(), wall);
  std::printf("mean spacing          %.4f ms (nominal %.4f ms, %+.4f%%; target within 0.1%%)\n",
              mean / 1e6, period_ns / 1e6, (mean - period_ns) / period_ns * 100);
  std::printf("99th pct deviation    %.3f ms (worst %.3f ms; target under 2 ms)\n", p99 / 1e6,
              worst / 1e6);
  std::printf("CPU time              %.3f s = %.3f%% of one core (target under 2%%)\n", cpu_used,
              cpu_used / wall * 100);
  return 0;
}
