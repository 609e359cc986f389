#pragma once

#include <memory>

namespace tavrel::machine {

class AudioSink;
class Machine;

// Fits the standard PC's devices as the machine's configuration says: the interval timer,
// the display adapter's status port, and the GUS card with its output going to `audio`.
void install_standard_devices(Machine& machine, std::unique_ptr<AudioSink> audio);

// Fits the GUS card when the configuration says so, its output going to `audio` (nowhere
// when that is nullptr).
void install_gus_card(Machine& machine, std::unique_ptr<AudioSink> audio);

}  // namespace tavrel::machine
