#include "loader/loader.h"

#include "driver/driver.h"
#include "driver/sample_reader.h"
#include "loader/track.h"
#include "platform/dos.h"
#include "platform/error.h"

namespace tavrel {

LoaderInfo* loader_list = nullptr;
int16_t loader_file = -1;
Module loader_module;
uint16_t loader_samples_short = 0;
void (*loader_sample_plan)() = nullptr;

// The record is cleared and copied with 16-bit byte counts, and allocated as one block.
static_assert(sizeof(Module) <= 65520, "a Module record must fit one block");

namespace {

// Default pattern length in rows, until a loader reads the real one.
constexpr uint16_t DEFAULT_ROWS = 64;
// A Sample's own panning until the file gives one: the centre.
constexpr uint8_t CENTRE_PANNING = 128;
constexpr uint8_t BLANK = 0x20;

void release(void* block) {
  if (block) mem_free(block);
}

}  // namespace

void register_loader(LoaderInfo* loader) {
  loader->next = loader_list;
  loader_list = loader;
}

Module* load_module_file(const char* name) {
  int16_t file = file_open(name, 0);
  if (file < 0) {
    error_message = ERROR_OPEN_FILE;
    return nullptr;
  }
  Module* module = load_module(file);
  file_close(file);
  return module;
}

Module* load_module(int16_t file) {
  loader_file = file;
  error_message = nullptr;
  loader_samples_short = 0;
  mem_fill(&loader_module, 0, sizeof(Module));
  // Channels 0..3 sit left, right, right, left, and so on: bit 1 of (channel + 1).
  for (uint16_t channel = 0; channel < MAX_CHANNELS; ++channel) {
    loader_module.panning[channel] = ((channel + 1) & 2) ? 255 : 0;
  }
  // A song at full global volume unless its file says otherwise.
  loader_module.initial_global_volume = GLOBAL_VOLUME_MAX;
  if (!run_loader()) {
    free_module_contents(&loader_module);
    return nullptr;
  }
  if (loader_sample_plan) loader_sample_plan();
  if (!load_samples()) {
    free_module_contents(&loader_module);
    return nullptr;
  }
  auto* module = static_cast<Module*>(loader_allocate_zeroed(1, sizeof(Module)));
  if (!module) {
    free_module_contents(&loader_module);
    return nullptr;
  }
  *module = loader_module;
  return module;
}

uint16_t run_loader() {
  LoaderInfo* loader = loader_list;
  while (loader && !loader->test()) loader = loader->next;
  if (!loader) {
    error_message = ERROR_UNKNOWN_FORMAT;
    return 0;
  }
  if (!track_writer_init()) return 0;
  uint16_t result = 0;
  if (loader->init()) result = loader->load();
  loader->cleanup();
  track_writer_cleanup();
  return result;
}

uint16_t load_samples() {
  for (uint16_t i = 0; i < loader_module.num_instruments; ++i) {
    Instrument& instrument = loader_module.instruments[i];
    if (!instrument.samples) continue;
    for (uint16_t s = 0; s < instrument.num_samples; ++s) {
      Sample& sample = instrument.samples[s];
      if (sample.length == 0) continue;
      // Position 0 means the data follows the previous sample's, where the driver left the file.
      if (sample.file_position != 0) {
        file_seek(loader_file, static_cast<int32_t>(sample.file_position), SEEK_FROM_START);
      }
      // A driver that stores the data reads it through the sample reader, which notes a file
      // that delivers less than was asked for.
      sample_reader_short = 0;
      driver_sample_reduction = sample.reduction;
      sample.handle = driver_sample_load(loader_file, sample.length, sample.loop_start,
                                         sample.loop_end, sample.flags);
      driver_sample_reduction = 0;
      if (sample.handle < 0) return 0;
      if (sample_reader_short) ++loader_samples_short;
    }
  }
  return 1;
}

void free_module_contents(Module* module) {
  // The order is fixed: texts and tables first, then the tracks, then every sample's copy in
  // the driver with its instrument, and the song's own texts last. Each pointer is cleared
  // as it goes, so releasing a record twice releases nothing twice.
  release(module->module_type);
  module->module_type = nullptr;
  release(module->pattern_tracks);
  module->pattern_tracks = nullptr;
  release(module->pattern_rows);
  module->pattern_rows = nullptr;
  if (module->tracks) {
    for (uint16_t t = 0; t < module->num_tracks; ++t) {
      release(module->tracks[t]);
      module->tracks[t] = nullptr;
    }
    release(module->tracks);
    module->tracks = nullptr;
  }
  if (module->instruments) {
    for (uint16_t i = 0; i < module->num_instruments; ++i) {
      Instrument& instrument = module->instruments[i];
      if (instrument.samples) {
        for (uint16_t s = 0; s < instrument.num_samples; ++s) {
          Sample& sample = instrument.samples[s];
          if (sample.handle >= 0) driver_sample_unload(sample.handle);
          sample.handle = -1;
          release(sample.name);
          sample.name = nullptr;
        }
        release(instrument.samples);
        instrument.samples = nullptr;
      }
      release(instrument.name);
      instrument.name = nullptr;
    }
    release(module->instruments);
    module->instruments = nullptr;
  }
  release(module->song_name);
  module->song_name = nullptr;
  release(module->comment);
  module->comment = nullptr;
}

void free_module(Module* module) {
  if (!module) return;
  free_module_contents(module);
  mem_free(module);
}

void* loader_allocate(uint16_t size) {
  void* block = mem_alloc(size);
  if (!block) error_message = ERROR_ALLOCATION;
  return block;
}

void* loader_allocate_zeroed(uint16_t count, uint16_t size) {
  // mem_alloc_zeroed forms count × size in 32 bits and refuses more than one block holds,
  // so a table is never smaller than its count says.
  void* block = mem_alloc_zeroed(count, size);
  if (!block) error_message = ERROR_ALLOCATION;
  return block;
}

namespace {

// count × size as a 16-bit count for loader_allocate_zeroed, or failure with the allocation
// error when the count itself does not fit 16 bits.
void* allocate_table(uint32_t count, uint16_t size) {
  if (count > UINT16_MAX) {
    error_message = ERROR_ALLOCATION;
    return nullptr;
  }
  return loader_allocate_zeroed(static_cast<uint16_t>(count), size);
}

}  // namespace

uint16_t allocate_instruments() {
  loader_module.instruments =
      static_cast<Instrument*>(allocate_table(loader_module.num_instruments, sizeof(Instrument)));
  return loader_module.instruments != nullptr;
}

uint16_t allocate_tracks() {
  // A table of far pointers: its limit is the one it has on DOS, 4 bytes an entry.
  loader_module.tracks =
      static_cast<TrackStream**>(mem_alloc_pointer_table(loader_module.num_tracks));
  if (!loader_module.tracks) error_message = ERROR_ALLOCATION;
  return loader_module.tracks != nullptr;
}

uint16_t allocate_patterns() {
  uint32_t entries = static_cast<uint32_t>(loader_module.num_patterns) * loader_module.num_channels;
  loader_module.pattern_tracks = static_cast<uint16_t*>(allocate_table(entries, sizeof(uint16_t)));
  if (!loader_module.pattern_tracks) return 0;
  loader_module.pattern_rows =
      static_cast<uint16_t*>(allocate_table(loader_module.num_patterns, sizeof(uint16_t)));
  if (!loader_module.pattern_rows) return 0;
  for (uint16_t p = 0; p < loader_module.num_patterns; ++p) {
    loader_module.pattern_rows[p] = DEFAULT_ROWS;
  }
  // Every channel of every pattern gets a track of its own, numbered in pattern order; the
  // entry count fits 16 bits, so the numbers do too.
  for (uint32_t e = 0; e < entries; ++e) loader_module.pattern_tracks[e] = static_cast<uint16_t>(e);
  return 1;
}

uint16_t allocate_samples(Instrument* instrument) {
  if (instrument->num_samples == 0) return 1;
  instrument->samples =
      static_cast<Sample*>(allocate_table(instrument->num_samples, sizeof(Sample)));
  if (!instrument->samples) return 0;
  for (uint16_t s = 0; s < instrument->num_samples; ++s) {
    instrument->samples[s].panning = CENTRE_PANNING;
    instrument->samples[s].handle = -1;
  }
  return 1;
}

uint16_t load_comment(uint16_t length) {
  if (length == 0) return 1;
  // length + 1 must not wrap to a tiny block: 65535 bytes of comment plus its NUL cannot be
  // one block anyway.
  if (length == UINT16_MAX) {
    error_message = ERROR_ALLOCATION;
    return 0;
  }
  auto* comment = static_cast<uint8_t*>(loader_allocate(static_cast<uint16_t>(length + 1)));
  if (!comment) return 0;
  loader_module.comment = reinterpret_cast<char*>(comment);
  // A file that ends inside the comment keeps what arrived: the text ends there.
  uint16_t got = file_read(loader_file, comment, length);
  comment[got] = 0;
  for (uint16_t i = 0; i < got; ++i) {
    // Below 0x20 as a signed byte: the control codes and everything from 0x80 up.
    if (static_cast<int8_t>(comment[i]) < static_cast<int8_t>(BLANK)) comment[i] = BLANK;
  }
  return 1;
}

char* duplicate_string(const char* field, uint16_t width) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(field);
  uint16_t count = width;
  while (count > 0 && (bytes[count - 1] <= BLANK || bytes[count - 1] == 0xFF)) --count;
  if (count == 0) return nullptr;
  if (count == UINT16_MAX) return nullptr;  // count + 1 does not fit a block size
  auto* text = static_cast<uint8_t*>(mem_alloc(static_cast<uint16_t>(count + 1)));
  if (!text) return nullptr;
  for (uint16_t i = 0; i < count; ++i) text[i] = bytes[i] < BLANK ? BLANK : bytes[i];
  text[count] = 0;
  return reinterpret_cast<char*>(text);
}

uint16_t loader_field_width(const uint8_t* field, uint16_t width) {
  uint16_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return n;
}

uint16_t loader_copy_field(const uint8_t* field, uint16_t width, char** text) {
  uint16_t n = loader_field_width(field, width);
  *text = duplicate_string(reinterpret_cast<const char*>(field), n);
  // duplicate_string drops trailing blanks, control codes and 0xFF bytes: nil is a failure
  // only when something was left.
  while (n > 0 && (field[n - 1] <= BLANK || field[n - 1] == 0xFF)) --n;
  if (n != 0 && !*text) {
    error_message = ERROR_ALLOCATION;
    return 0;
  }
  return 1;
}

int32_t loader_file_size() {
  int32_t size = file_seek(loader_file, 0, SEEK_FROM_END);
  return size < 0 ? 0 : size;
}

bool loader_read_at(uint32_t offset, void* destination, uint16_t count) {
  // DOS seeks to signed 32-bit offsets.
  if (offset > static_cast<uint32_t>(INT32_MAX)) return false;
  if (file_seek(loader_file, static_cast<int32_t>(offset), SEEK_FROM_START) !=
      static_cast<int32_t>(offset)) {
    return false;
  }
  return file_read(loader_file, destination, count) == count;
}

void LoaderText::add(const char* more) {
  while (*more && n + 1u < sizeof text) text[n++] = *more++;
}

void LoaderText::add_bytes(const uint8_t* bytes, uint16_t count) {
  for (uint16_t i = 0; i < count && n + 1u < sizeof text; ++i)
    text[n++] = static_cast<char>(bytes[i]);
}

void LoaderText::add_number(uint16_t value, uint16_t base, uint16_t digits) {
  char digit[16];
  uint16_t count = 0;
  do {
    digit[count++] = "0123456789ABCDEF"[value % base];
    value = static_cast<uint16_t>(value / base);
  } while ((value != 0 || count < digits) && count < sizeof digit);
  while (count > 0 && n + 1u < sizeof text) text[n++] = digit[--count];
}

bool LoaderText::copy_to(char** field) const {
  return loader_copy_field(reinterpret_cast<const uint8_t*>(text), n, field) != 0;
}

}  // namespace tavrel
