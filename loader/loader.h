// The loader registry and the load pipeline: loaders of file formats register themselves;
// the pipeline asks each whether it knows the file, lets the first that does fill a
// temporary Module, hands every sample's data to the active driver and returns a copy.
// Also the loader toolkit: allocation helpers that report failure, table builders with
// their default contents, and two text helpers.
#pragma once

#include <cstdint>

#include "loader/module.h"

namespace tavrel {

struct LoaderInfo {
  LoaderInfo* next;
  const char* type;
  const char* version;
  uint16_t (*init)();
  uint16_t (*test)();
  uint16_t (*load)();
  void (*cleanup)();
};

extern LoaderInfo* loader_list;
extern int16_t loader_file;
extern Module loader_module;
// Samples of the last load whose data the file ended inside: their missing frames are
// silence. A host program can say so; the song loads all the same.
extern uint16_t loader_samples_short;
// A host's plan for the samples of loader_module, run by load_module after the loader and
// before any sample goes to the driver; it may set each Sample's `reduction`. nil, the
// default and the test player's, hands every sample over as the file has it.
extern void (*loader_sample_plan)();

void register_loader(LoaderInfo* loader);
Module* load_module_file(const char* name);
Module* load_module(int16_t file);
void free_module(Module* module);
void free_module_contents(Module* module);
uint16_t run_loader();
uint16_t load_samples();

// Toolkit, acting on loader_module.
void* loader_allocate(uint16_t size);
void* loader_allocate_zeroed(uint16_t count, uint16_t size);
uint16_t allocate_instruments();
uint16_t allocate_tracks();
uint16_t allocate_patterns();
uint16_t allocate_samples(Instrument* instrument);
uint16_t load_comment(uint16_t length);
char* duplicate_string(const char* field, uint16_t width);

// For loaders of other formats: the bytes of a name field up to its first NUL (what comes
// after it is padding, and often left-over junk from the tracker's memory); a text made from
// them, nil when nothing is left to show, false with "Error allocating structure" only when
// there was text and no block for it; and the size of loader_file in bytes, 0 when unknown.
uint16_t loader_field_width(const uint8_t* field, uint16_t width);
uint16_t loader_copy_field(const uint8_t* field, uint16_t width, char** text);
int32_t loader_file_size();
// Reads `count` bytes from `offset` of loader_file; false when the file does not hold them.
bool loader_read_at(uint32_t offset, void* destination, uint16_t count);

// A short text a loader builds, such as its module type ("XM 1.04 (FastTracker v2.00)"):
// what does not fit is cut off.
struct LoaderText {
  char text[80];
  uint16_t n = 0;
  void add(const char* more);
  void add_bytes(const uint8_t* bytes, uint16_t count);
  // `value` in `base`, at least `digits` digits.
  void add_number(uint16_t value, uint16_t base, uint16_t digits);
  // Makes it a text of the Module, as loader_copy_field does.
  bool copy_to(char** field) const;
};

}  // namespace tavrel
