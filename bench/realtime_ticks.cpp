// How well the emulated machine keeps real time: the timer service with one slot at
// 125 bpm (a tick every 23863 PIT ticks, 20 ms) on a machine paced by the host's clock.
// The slot's callback notes the host's monotonic time; the foreground only idles. Prints
// the mean tick spacing, the 99th percentile of each spacing's deviation from 20 ms, and
// the CPU time the machine's thread used over the run.
//
// Meanwhile a second thread sleeps to the same 20 ms grid with the host's own absolute
// timer and reports its spacing the same way: the part of the jitter that the host's
// scheduler gives any sleeper, however it is paced.
//
//   tavrel-bench-realtime-ticks [seconds]   (default 30)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "timer/timer.h"

namespace {

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CPU time of the calling thread: the machine's, without the baseline sleeper's.
double cpu_seconds() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Filled from the interrupt: room is made beforehand, nothing is allocated there.
std::vector<int64_t> tick_times;

void on_tick() {
  if (tick_times.size() < tick_times.capacity()) tick_times.push_back(monotonic_ns());
}

struct Spacing {
  double mean_ns;
  double p99_ns;
  double worst_ns;
};

// Spacings from the second one on: the slot's first tick ends the start-up interval (it was
// overdue there), not one of its own.
Spacing spacing_of(const std::vector<int64_t>& times, double period_ns) {
  std::vector<double> deviation;
  for (size_t i = 2; i < times.size(); ++i) {
    deviation.push_back(std::fabs(static_cast<double>(times[i] - times[i - 1]) - period_ns));
  }
  std::sort(deviation.begin(), deviation.end());
  size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(deviation.size()))) - 1;
  return Spacing{
      static_cast<double>(times.back() - times[1]) / static_cast<double>(times.size() - 2),
      deviation[std::min(p99, deviation.size() - 1)], deviation.back()};
}

void sleep_on_grid(int64_t start, int64_t end, int64_t period_ns, std::vector<int64_t>& times) {
  for (int64_t due = start + period_ns; due < end; due += period_ns) {
    timespec ts = {static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
    times.push_back(monotonic_ns());
  }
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
  tavrel::machine::Machine machine{config};
  tick_times.reserve(static_cast<size_t>(seconds * 60) + 100);

  tavrel::timer_install();
  int16_t slot = tavrel::timer_alloc_slot();
  tavrel::timer_set_callback(slot, on_tick);
  tavrel::timer_set_bpm(slot, 125);
  tavrel::timer_enable(slot);

  const double period_ns = 23863.0 * 1e9 / tavrel::machine::PIT_INPUT_HZ;
  int64_t start = monotonic_ns();
  int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  std::vector<int64_t> host_times;
  host_times.reserve(tick_times.capacity());
  std::thread sleeper(sleep_on_grid, start, end, static_cast<int64_t>(period_ns),
                      std::ref(host_times));
  double cpu_start = cpu_seconds();
  while (monotonic_ns() < end) machine.idle();
  double cpu_used = cpu_seconds() - cpu_start;
  double wall = static_cast<double>(monotonic_ns() - start) / 1e9;
  sleeper.join();

  tavrel::timer_disable(slot);
  tavrel::timer_remove();

  if (tick_times.size() < 3 || host_times.size() < 3) {
    std::fprintf(stderr, "too few ticks: %zu\n", tick_times.size());
    return 1;
  }
  Spacing ticks = spacing_of(tick_times, period_ns);
  Spacing host = spacing_of(host_times, static_cast<double>(static_cast<int64_t>(period_ns)));
  std::printf("ticks                 %zu over %.1f s\n", tick_times.size(), wall);
  std::printf("mean spacing          %.4f ms (nominal %.4f ms, %+.4f%%; target within 0.1%%)\n",
              ticks.mean_ns / 1e6, period_ns / 1e6, (ticks.mean_ns - period_ns) / period_ns * 100);
  std::printf("99th pct deviation    %.3f ms (worst %.3f ms; target under 2 ms)\n",
              ticks.p99_ns / 1e6, ticks.worst_ns / 1e6);
  std::printf("CPU time              %.3f s = %.3f%% of one core (target under 2%%)\n", cpu_used,
              cpu_used / wall * 100);
  std::printf("host sleeper          99th pct deviation %.3f ms, worst %.3f ms\n",
              host.p99_ns / 1e6, host.worst_ns / 1e6);
  return 0;
}
