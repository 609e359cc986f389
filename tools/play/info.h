// What --info prints about a module, and the time and text formats the player shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/tavrel_host.h"
#include "loader/module.h"

namespace tavrel::play {

// Frames of the output (44100 a second) as seconds.
double frames_to_seconds(uint64_t frames);

// A clock: M:SS, or H:MM:SS from an hour on, of the whole seconds that have passed.
std::string format_time(double seconds);
// A length in the same form, to the nearest second (halves up): a song of 3:35.68 lasts
// 3:36, a render of 2.5 s 0:03.
std::string format_duration(double seconds);
// "M:SS", or "looping, one pass M:SS".
std::string format_length(const host::SongLength& length);
// A module's text made safe for a terminal: control and non-ASCII bytes become '.'. A nil
// text is empty.
std::string printable(const char* text);

// How the song's samples were fitted into the card, in a few words; empty when they fit as
// they are.
std::string describe_fit(const host::SampleFit& fit);

// Aligned "Key....: value" lines, each ending in a newline.
// `length` is the length of the tune that plays; `subsongs` are all the song's tunes, listed
// when there is more than one; `fit` says how the samples were fitted into the card.
std::string describe_module(const std::string& path, uint64_t file_size, const Module& module,
                            const host::SongLength& length,
                            const std::vector<host::Subsong>& subsongs, const host::SampleFit& fit);

// A heading, then the instruments and their samples, a line each (an instrument of several
// samples a line for each of them too); those without a name or a sample with data are
// left out.
std::string describe_instruments(const Module& module);

}  // namespace tavrel::play
