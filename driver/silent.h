// The silent driver: always present, accepts every request, outputs nothing.
#pragma once

#include "driver/driver.h"

namespace tavrel {

extern DriverInfo silent_driver_info;

}  // namespace tavrel
