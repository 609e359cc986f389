// Writes a Module and its sample data as a UNI file, in exactly the layout the UNI loader
// reads. A host-side tool: tests, the default module's composer and the converter use it.
// A song that uses only what UN04 can say is written as UN04; one with a compatibility
// mode, opcodes past UN04's, a restart position or an instrument's auto-vibrato as UN05.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loader/module.h"

namespace tavrel {

// `sample_data` holds one entry per sample, in instrument order and within an instrument in
// sample order (samples of length 0 included, with no bytes): the sample's frames as the
// file stores them, in the encoding its flags name (length bytes, or 2 × length for
// SAMPLE_16BIT). The Module is only read; its file_position and handle fields are ignored.
bool uni_write(const Module& module, const std::vector<std::vector<uint8_t>>& sample_data,
               std::vector<uint8_t>& file, std::string& error);
bool uni_write_file(const Module& module, const std::vector<std::vector<uint8_t>>& sample_data,
                    const std::string& path, std::string& error);

}  // namespace tavrel
