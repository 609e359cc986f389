// The driver layer: the DriverInfo interface, the registry of drivers, device selection,
// play control, the per-tick update, sample forwarding and the library's settings.
#pragma once

#include <cstdint>

namespace tavrel {

struct DriverInfo {
  DriverInfo* next;
  const char* name;
  const char* version;
  uint16_t (*is_present)();
  // file handle, length, loop start, loop end (frames), sample flags -> handle, < 0 on failure
  int16_t (*sample_load)(int16_t file, uint32_t length, uint32_t loop_start, uint32_t loop_end,
                         uint16_t flags);
  void (*sample_unload)(int16_t handle);
  uint16_t (*init)();
  void (*exit)();
  void (*play_start)();
  void (*play_stop)();
  void (*update)();
};

// Layer state.
extern DriverInfo* driver_list;
extern DriverInfo* active_driver;
extern uint16_t driver_playing;

// Library settings, at their defaults before the program's first statement.
extern int16_t driver_device;            // 0: autodetect; n >= 1: n-th driver of the list
extern uint16_t mix_frequency;           // Hz; no driver of this system reads it
extern uint16_t driver_mode;             // mode bits; the GUS driver sets bits 0 and 1
extern uint16_t buffer_size;             // no driver of this system reads it
extern uint8_t voice_count;              // voices in use, at most 32
extern uint16_t player_tempo_effects;    // speed effect values of 32 or more set the tempo
extern uint16_t player_panning_effects;  // panning effects set the channel panning
extern uint16_t player_loop;             // restart at position 0 when the song ends
extern uint8_t player_volume;            // master volume, percent
extern uint8_t channel_count;            // channels the player drives

// How the next driver_sample_load is to store its sample, for a song whose samples the
// device cannot hold as they are: REDUCTION_8BIT keeps 16-bit frames as 8-bit ones, and
// the low four bits halve the rate that many times (each run of 2^n frames kept as their
// mean). 0 stores the sample as it is. The load pipeline sets it from each Sample's
// `reduction`; a driver without a memory of its own ignores it.
extern uint8_t driver_sample_reduction;
constexpr uint8_t REDUCTION_8BIT = 0x80;
constexpr uint8_t REDUCTION_HALVINGS = 0x0F;

// The voice table has this many entries; voice_count is limited to it wherever it is used.
constexpr uint8_t MAX_VOICES = 32;

void register_driver(DriverInfo* driver);
uint16_t driver_init();
void driver_exit();
void driver_play_start();
void driver_play_stop();
void driver_update();
int16_t driver_sample_load(int16_t file, uint32_t length, uint32_t loop_start, uint32_t loop_end,
                           uint16_t flags);
void driver_sample_unload(int16_t handle);

}  // namespace tavrel
