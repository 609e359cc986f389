/*
 * Forwards play control, updates and sample loading to one driver picked from a linked list.
 * Drivers must be registered before driver_init, which selects one by its position and makes it
 * active for the calls that follow. The playing flag gates driver_update and turns a repeated
 * start or stop into a no-op.
 */
#include "driver/driver.h"

#include "driver/voice.h"
#include "platform/error.h"

namespace tavrel {

DriverInfo* driver_list = nullptr;
DriverInfo* active_driver = nullptr;
uint16_t driver_playing = 0;

int16_t driver_device = 0;
uint16_t mix_frequency = 44100;
uint16_t driver_mode = 0;
uint16_t buffer_size = 8192;
uint8_t voice_count = 0;
uint16_t player_tempo_effects = 1;
uint16_t player_panning_effects = 1;
uint16_t player_loop = 0;
uint8_t player_volume = 100;
uint8_t channel_count = 0;
uint8_t driver_sample_reduction = 0;

void register_driver(DriverInfo* driver) {
  // The newest driver becomes position 1 and moves the others up by one.
  driver->next = driver_list;
  driver_list = driver;
}

uint16_t driver_init() {
  if (driver_device == 0) {
    int16_t position = 1;
    DriverInfo* driver = driver_list;
    while (driver && !driver->is_present()) {
      driver = driver->next;
      ++position;
    }
    if (!driver) {
      error_message = ERROR_NO_DEVICE;
      return 0;
    }
    // Kept in the setting, so a later init takes this position without probing again.
    driver_device = position;
  }
  DriverInfo* driver = nullptr;
  if (driver_device >= 1) {
    driver = driver_list;
    // For device 3 this steps twice from the head; a number past the end leaves null.
    for (int16_t position = 1; driver && position < driver_device; ++position) {
      driver = driver->next;
    }
  }
  if (!driver) {
    active_driver = nullptr;
    error_message = ERROR_DEVICE_RANGE;
    return 0;
  }
  active_driver = driver;
  return active_driver->init();
}

void driver_exit() {
  if (active_driver) active_driver->exit();
}

void driver_play_start() {
  if (driver_playing) return;
  // A count of 40 resets voices 0 to 31.
  uint8_t voices = voice_count < MAX_VOICES ? voice_count : MAX_VOICES;
  for (uint8_t v = 0; v < voices; ++v) voice_reset(v);
  if (active_driver) active_driver->play_start();
  driver_playing = 1;
}

void driver_play_stop() {
  if (!driver_playing) return;
  // Cleared first, so a driver_update arriving during play_stop does nothing.
  driver_playing = 0;
  if (active_driver) active_driver->play_stop();
}

void driver_update() {
  if (driver_playing && active_driver) active_driver->update();
}

int16_t driver_sample_load(int16_t file, uint32_t length, uint32_t loop_start, uint32_t loop_end,
                           uint16_t flags) {
  if (!active_driver) {
    error_message = ERROR_NO_DEVICE_SELECTED;
    return -1;
  }
  return active_driver->sample_load(file, length, loop_start, loop_end, flags);
}

void driver_sample_unload(int16_t handle) {
  if (active_driver) active_driver->sample_unload(handle);
}

}  // namespace tavrel
