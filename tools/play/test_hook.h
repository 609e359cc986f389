// Where a test build of tavrel-play looks in: called as each song starts to play, with the
// machine it plays on. The program itself does nothing there (test_hook.cpp); a test build
// links its own definition in that file's place.
#pragma once

namespace tavrel::machine {
class Machine;
}

namespace tavrel::play {

void on_song_started(machine::Machine& machine);

}  // namespace tavrel::play
