// tavrel-play: plays tracker modules on the emulated PC with its Gravis UltraSound, through
// the library's host interface, to the audio device or into a WAV or FLAC file.
//
//   tavrel-play [OPTION]... FILE...        (tavrel-play --help for the options)
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/tavrel_host.h"
#include "hostio/audio_sink.h"
#include "hostio/host_console.h"
#include "hostio/settings.h"
#include "machine/machine.h"
#include "tools/play/choice.h"
#include "tools/play/info.h"
#include "tools/play/options.h"
#include "tools/play/output.h"
#include "tools/play/report.h"
#include "tools/play/session.h"

#ifndef TAVREL_VERSION
#define TAVREL_VERSION "unknown"
#endif

namespace tavrel::play {
namespace {

// Ended by a termination signal: with everything wound down and the terminal back as it
// was, the program ends by that same signal, as the shell or script that sent it expects
// (it reads 128 + the signal's number).
int end_by_signal() {
  const int number = hostio::HostConsole::signal_number();
  std::fflush(nullptr);
  ::signal(number, SIG_DFL);
  ::raise(number);
  return 128 + number;
}

int print_info(const Options& options, host::Engine& engine) {
  bool failed = false;
  bool first = true;
  for (const std::string& path : options.files) {
    if (hostio::HostConsole::signalled()) return -1;
    std::string error;
    Choice choice;
    bool loaded = load_module(engine, path, error);
    if (loaded) report_cut_short(path, engine);
    if (!loaded || !choose(options, engine, choice, error)) {
      report(path + ": " + error);
      failed = true;
      continue;
    }
    struct stat st {};
    uint64_t size = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (!first) std::printf("\n");
    first = false;
    const Module& module = *engine.module();
    std::printf("%s", describe_module(path, size, module, choice.length, choice.subsongs,
                                      engine.sample_fit())
                          .c_str());
    if (options.verbosity >= 2) std::printf("%s", describe_instruments(module).c_str());
    std::fflush(stdout);
    engine.unload();
  }
  return failed ? 1 : 0;
}

int run(int argc, char** argv) {
  Options options;
  std::string error;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!parse_options(arguments, options, error)) {
    report(error);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM);
    return 2;
  }
  if (options.help) {
    std::printf("%s", usage_text());
    return 0;
  }
  if (options.version) {
    std::printf("%s %s\n", PROGRAM, TAVREL_VERSION);
    return 0;
  }

  // The machine's own settings come from the environment, as for every program on it;
  // the options take precedence.
  hostio::Settings environment;
  environment.machine.memory_kb = host::EngineSetup{}.memory_kb;
  if (!hostio::settings_from_environment(environment, error)) {
    report(error);
    return 2;
  }
  host::EngineSetup setup;
  setup.gus_fitted = environment.machine.gus_fitted;
  setup.gus_port = environment.machine.gus_port;
  setup.gus_ram_kb = options.gus_ram_kb ? options.gus_ram_kb : environment.machine.gus_ram_kb;
  setup.memory_kb = environment.machine.memory_kb;
  setup.driver = options.driver;
  std::unique_ptr<host::Engine> engine = host::Engine::create(setup, error);
  if (!engine) {
    report(error);
    return 1;
  }
  if (options.info) {
    int status = print_info(options, *engine);
    if (status < 0) {
      engine.reset();
      return end_by_signal();
    }
    return status;
  }

  std::string output = options.output;
  if (output.empty() && environment.audio != "device" && environment.audio != "none") {
    output = environment.audio;
  }
  Target target = output == NULL_OUTPUT         ? Target::discard
                  : !output.empty()             ? Target::file
                  : environment.audio == "none" ? Target::silence
                                                : Target::device;
  bool paced = (target == Target::device || target == Target::silence) &&
               environment.machine.speed == machine::Speed::realtime;
  if (options.verbosity >= 2) {
    std::printf("Driver: %s; card %s, %u KB\n", engine->driver_name(),
                setup.gus_fitted ? "fitted" : "absent", setup.gus_ram_kb);
  }
  if (engine->silent() && options.driver != 2) {
    // Silence that nobody asked for: say so, and what would give sound.
    char port[8];
    std::snprintf(port, sizeof port, "%X", setup.gus_port);
    report(setup.gus_fitted
               ? std::string("no Gravis UltraSound answers at port ") + port +
                     ": the songs play through the silent driver, in silence; set "
                     "TAVREL_GUS_PORT to the card's port"
               : std::string("no card is fitted (TAVREL_GUS_PORT=none): the songs play "
                             "through the silent driver, in silence; unset TAVREL_GUS_PORT "
                             "for the card at port 220, or give --driver 2 to mean it"));
  }

  Session session(options, *engine, target, paced);
  OutputFile file;
  if (target == Target::file) {
    if (!file.open(output, error)) {
      // Opening a FIFO waits for its reader; a signal then ends the wait and the program.
      if (hostio::HostConsole::signalled()) {
        engine.reset();
        return end_by_signal();
      }
      report(error);
      return 1;
    }
    session.set_file(&file);
  } else if (target == Target::device) {
    std::unique_ptr<machine::AudioSink> device = hostio::open_audio_sink("device", error);
    if (!device) {
      report(error);
      return 1;
    }
    session.set_device(std::move(device));
  }

  After after = session.run();
  int status = session.any_failed() ? 1 : 0;
  if (target == Target::file) {
    if (after == After::interrupted || after == After::failed_output ||
        session.frames_written() == 0) {
      // Nothing whole to keep: no file is left behind.
      file.discard();
      if (after == After::failed_output) status = 1;
    } else if (!file.commit(error)) {
      report(error);
      status = 1;
    } else if (options.verbosity > 0) {
      std::printf("Wrote %s: %s\n", output.c_str(),
                  format_duration(frames_to_seconds(file.frames())).c_str());
    }
  }
  engine.reset();
  hostio::HostConsole::restore_terminal();
  if (after == After::interrupted) return end_by_signal();
  return status;
}

}  // namespace
}  // namespace tavrel::play

int main(int argc, char** argv) {
  return tavrel::play::run(argc, argv);
}
