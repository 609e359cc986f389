// One song in memory: the header, the order of patterns, the patterns as tables of track
// indexes, the tracks (TrackStream byte strings), and the instruments with their samples.
// A Module owns everything reachable from it; free_module releases it in a fixed order.
#pragma once

#include <cstdint>

// Relative, so that the same include holds installed (under include/tavrel/).
#include "../driver/sample_flags.h"

namespace tavrel {

constexpr uint8_t MODULE_FINETUNE_PITCH = 1;
constexpr uint8_t MODULE_LINEAR_PITCH = 2;

constexpr uint8_t ENVELOPE_ON = 1;
constexpr uint8_t ENVELOPE_SUSTAIN = 2;
constexpr uint8_t ENVELOPE_LOOP = 4;

// Compatibility modes: the tracker whose rules a song was written for. Mode 0 is the
// player's own rules; the others switch on the named rules of player/rules.h.
constexpr uint8_t COMPAT_NONE = 0;
constexpr uint8_t COMPAT_PROTRACKER = 1;
constexpr uint8_t COMPAT_SCREAMTRACKER3 = 2;
constexpr uint8_t COMPAT_FASTTRACKER2 = 3;
constexpr uint8_t COMPAT_IMPULSETRACKER = 4;  // reserved
constexpr uint8_t COMPAT_LAST = COMPAT_IMPULSETRACKER;
// Module::compat_flags: a song's own switches of its tracker, as its file says them.
// The song's periods are held to the Amiga's three octaves: ProTracker's range for the
// sample's finetune (mode 1, when every note of the song lies in it; the player's
// amiga_period_limits rule), Scream Tracker 3's "Amiga limits" (mode 2).
constexpr uint16_t COMPAT_FLAG_AMIGA_LIMITS = 0x0001;
// Scream Tracker 3.00's volume slides: the plain slides act on every tick (mode 2).
constexpr uint16_t COMPAT_FLAG_FAST_VOLUME_SLIDES = 0x0002;

// Global volume, 0..64, as a song starts unless its file says otherwise.
constexpr uint8_t GLOBAL_VOLUME_MAX = 64;
// A sample's volume, and a channel's: 0..64.
constexpr uint8_t VOLUME_MAX = 64;

// The first opcode past those of UN04, and how many opcode numbers lie from there up: a
// Module carries an operand count for each of them.
constexpr int FIRST_EXTENDED_OPCODE = 28;
constexpr int EXTENDED_OPCODES = 256 - FIRST_EXTENDED_OPCODE;

constexpr int ENVELOPE_POINTS = 12;
constexpr int NOTE_COUNT = 96;
constexpr int MAX_CHANNELS = 32;
constexpr int MAX_POSITIONS = 256;

struct EnvelopePoint {
  int16_t position;  // ticks since the note started
  int16_t value;
};

struct Envelope {
  uint8_t flags;  // ENVELOPE_*
  uint8_t num_points;
  uint8_t sustain_point;
  uint8_t loop_start;
  uint8_t loop_end;
  EnvelopePoint points[ENVELOPE_POINTS];
};

// The envelope step reads the points on either side of its position: up to num_points - 1
// without a loop, up to loop_end with one, and from loop_start + 1 where the loop begins
// again. These limits keep every index inside the 12 points; all else about an envelope,
// a sustain point or a loop past the points in use included, plays as it is stored. For an
// Envelope and for the player's running copy of one.
template <typename EnvelopeHeader>
void envelope_limit_points(EnvelopeHeader& envelope) {
  if (envelope.num_points > ENVELOPE_POINTS) envelope.num_points = ENVELOPE_POINTS;
  if (envelope.loop_end > ENVELOPE_POINTS - 1) envelope.loop_end = ENVELOPE_POINTS - 1;
  if (envelope.loop_start > ENVELOPE_POINTS - 2) envelope.loop_start = ENVELOPE_POINTS - 2;
}

struct Sample {
  uint16_t rate;  // Hz of the middle note, or a finetune value with MODULE_FINETUNE_PITCH
  int8_t transpose;
  uint8_t volume;   // 0..64
  uint8_t panning;  // 0..255, with SAMPLE_OWN_PANNING
  uint32_t length;  // frames
  uint32_t loop_start;
  uint32_t loop_end;
  uint16_t flags;          // SAMPLE_*
  uint32_t file_position;  // byte offset of the data; 0: at the file's current position
  char* name;
  int16_t handle;  // the active driver's handle; -1 while none
  // How the driver was asked to store the data (driver_sample_reduction): 0 as the file has
  // it. Set before the upload by a host whose card cannot hold the song; no file stores it.
  uint8_t reduction;
};

struct Instrument {
  uint8_t num_samples;
  uint8_t note_samples[NOTE_COUNT];
  Envelope volume_envelope;
  Envelope panning_envelope;
  uint8_t reserved[4];
  uint16_t fadeout;
  char* name;
  Sample* samples;  // nil when num_samples is 0
  // The auto-vibrato, run on the pitch of every note the instrument plays: waveform (0 sine,
  // 1 square, 2 ramp down, 3 ramp up), ticks to reach full depth (0 at once), depth 0..15
  // (0 none) and phase step per tick (256 to a cycle).
  uint8_t vibrato_type;
  uint8_t vibrato_sweep;
  uint8_t vibrato_depth;
  uint8_t vibrato_rate;
};

// A TrackStream: row entries then a 0 terminator byte.
using TrackStream = uint8_t;

struct Module {
  uint8_t num_channels;
  uint16_t num_positions;
  uint16_t num_patterns;
  uint16_t num_tracks;
  uint16_t num_instruments;
  uint8_t initial_speed;
  uint8_t initial_tempo;
  uint8_t positions[MAX_POSITIONS];
  uint8_t panning[MAX_CHANNELS];
  uint8_t flags;  // MODULE_*
  char* song_name;
  char* module_type;
  char* comment;
  Instrument* instruments;
  uint16_t* pattern_tracks;  // num_patterns × num_channels
  uint16_t* pattern_rows;    // num_patterns
  TrackStream** tracks;      // num_tracks
  // --- What the extended UNI file adds; a UN04 song has the defaults -------------------
  uint8_t compat;                 // COMPAT_*
  uint16_t compat_flags;          // the song's own switches of its tracker (player/rules.h)
  uint8_t initial_global_volume;  // 0..64, read in a compatibility mode; 64 otherwise
  uint8_t restart_position;       // where a looping song goes on after its last position
  // Operand count of each opcode from FIRST_EXTENDED_OPCODE up, as the song's file defines
  // them; `extended_opcodes` of them are defined, the rest have none and no meaning.
  uint8_t extended_opcodes;
  uint8_t extended_operands[EXTENDED_OPCODES];
};

}  // namespace tavrel
