// Where the card's output goes on this host: an audio device, a WAV or FLAC file, or
// nothing. They play and store 44100 Hz 16-bit stereo; frames that come at another rate
// (the card with more than 14 voices) are converted on the way by the resampler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "machine/audio_sink.h"

namespace tavrel::hostio {

constexpr uint32_t OUTPUT_RATE_HZ = 44100;

// True for a target that open_audio_sink() takes: "device", "none", or a path ending ".wav"
// or ".flac".
bool known_audio_target(const std::string& target);

// Opens "device", "none", or a path ending ".wav" or ".flac". nullptr with `error` set when
// the target cannot be opened (an unknown device falls back to none inside "device"). The
// frames are taken at OUTPUT_RATE_HZ until set_rate() says otherwise.
std::unique_ptr<machine::AudioSink> open_audio_sink(const std::string& target, std::string& error);

}  // namespace tavrel::hostio
