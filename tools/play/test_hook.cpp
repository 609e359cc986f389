/*
 * Ignores the machine it is given, so playback goes on unchanged.
 */
#include "tools/play/test_hook.h"

namespace tavrel::play {

void on_song_started(machine::Machine&) {}

}  // namespace tavrel::play
