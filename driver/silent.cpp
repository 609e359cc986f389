#include "driver/silent.h"

namespace tavrel {

namespace {

uint16_t silent_is_present() {
  return 1;
}

int16_t silent_sample_load(int16_t, uint32_t, uint32_t, uint32_t, uint16_t) {
  // Nothing is read: every sample gets the same handle, which nothing compares.
  return 1;
}

void silent_sample_unload(int16_t) {}
uint16_t silent_init() {
  return 1;
}
void silent_nothing() {}

}  // namespace

DriverInfo silent_driver_info = {
    nullptr,           "No Sound",         "Tavrel Nosound Driver v1.0, by the Tavrel developers",
    silent_is_present, silent_sample_load, silent_sample_unload,
    silent_init,       silent_nothing,     silent_nothing,
    silent_nothing,    silent_nothing,
};

}  // namespace tavrel
