// The library's error text, and every text it can hold. Each layer points error_message at
// one of these just before it reports a failure; the front end prints it. Tests and fuzz
// targets name the texts they expect through these constants.
#pragma once

namespace tavrel {

// Nil when there is no error.
extern const char* error_message;

// --- The load pipeline and the loaders -------------------------------------------------
inline constexpr char ERROR_OPEN_FILE[] = "Error opening file";
inline constexpr char ERROR_UNKNOWN_FORMAT[] = "Unknown module format.";
inline constexpr char ERROR_ALLOCATION[] = "Error allocating structure";
inline constexpr char ERROR_TRACK_ALLOCATION[] = "error allocating track";
inline constexpr char ERROR_HEADER[] = "Error loading header";
inline constexpr char ERROR_PATTERN[] = "Error loading pattern";
inline constexpr char ERROR_SAMPLE[] = "Error loading sample";
inline constexpr char ERROR_END_OF_FILE[] = "Unexpected end of file";
inline constexpr char ERROR_TOO_MANY_CHANNELS[] = "Too many channels";
inline constexpr char ERROR_BAD_POSITION[] = "Pattern number out of range";
inline constexpr char ERROR_BAD_TRACK[] = "Bad track data";
inline constexpr char ERROR_NO_CHANNELS[] = "Module has no channels";
inline constexpr char ERROR_INSTRUMENT[] = "Error loading instrument";

// --- The driver layer and the GUS driver ------------------------------------------------
inline constexpr char ERROR_NO_DEVICE[] = "You don't have any of the supported sound-devices";
inline constexpr char ERROR_DEVICE_RANGE[] = "Device number out of range";
inline constexpr char ERROR_NO_DEVICE_SELECTED[] = "No sound device selected";
inline constexpr char ERROR_GUS_NOT_DETECTED[] = "Couldn't detect gus, please check env. string";
inline constexpr char ERROR_OUT_OF_HANDLES[] = "out of sample-handles";
inline constexpr char ERROR_SAMPLE_TOO_BIG[] = "sample too big";

}  // namespace tavrel
