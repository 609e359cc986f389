// The GUS driver as the driver layer sees it. The GF1 plays every voice by itself from card
// memory: the driver never mixes, it rewrites pitch, volume and pan of each voice every
// tick, ramps every volume change, and restarts the voices the player kicked.
#pragma once

#include <cstdint>

#include "driver/driver.h"

namespace tavrel {

extern DriverInfo gus_driver_info;

uint16_t gus_is_present();
uint16_t gus_init();
void gus_exit();
void gus_play_start();
void gus_play_stop();
void gus_update();

}  // namespace tavrel
