// tavrel-play's test hook in its shutdown test build: every machine that played says how it
// left the timer as it is switched off (tests/reliability/shutdown_probe.h).
#include "tests/reliability/shutdown_probe.h"
#include "tools/play/test_hook.h"

namespace tavrel::play {

void on_song_started(machine::Machine& machine) {
  reliability::watch_shutdown(machine);
}

}  // namespace tavrel::play
