// One song in memory: the header, the order of patterns, the patterns as tables of track
// indexes, the tracks (TrackStream byte strings), and the instruments with their samples.
// A Module owns everything reachable from it; free_module releases it in a fixed order.
#pragma once

#include <cstdint>

#include "driver/sample_flags.h"

namespace tavrel {

constexpr uint8_t MODULE_FINETUNE_PITCH = 1;
constexpr uint8_t MODULE_LINEAR_PITCH = 2;

constexpr uint8_t ENVELOPE_ON = 1;
constexpr uint8_t ENVELOPE_SUSTAIN = 2;
constexpr uint8_t ENVELOPE_LOOP = 4;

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
};

}  // namespace tavrel
