/*
 * Checks how a loader is chosen and run, how samples reach the driver, how a module is released,
 * and the allocation and text helpers that loaders call. The tests register fake loaders whose
 * load operation fills the shared loader_module; load_module then returns a module of its own,
 * which the test gives back to free_module. A Machine has to exist before anything is allocated,
 * as its arena supplies the blocks and counts what is still in use. The loader list,
 * error_message, the fakes, the event log and the recorded driver calls are shared state, so tests
 * that loop over cases put back what the next case depends on.
 */
#include "loader/loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/sample_reader.h"
#include "loader/track.h"
#include "platform/dos.h"
#include "platform/error.h"
#include "tests/loader/loader_fixture.h"

namespace tavrel {
namespace {

using machine::Machine;
using testing::arena_use;
using testing::MemoryFile;
using testing::recorded_loads;
using testing::recorded_unloads;

// Three loaders whose operations log themselves and do what the test asks.
struct FakeLoader {
  const char* name;
  // Zero refuses the file, so a fake takes nothing until a test says so. Its init and load succeed
  // by default, which leaves a test to set just the step it is about.
  uint16_t accepts = 0;
  uint16_t init_result = 1;
  std::function<uint16_t()> load = [] { return uint16_t{1}; };
};

// Calls are logged in the order they happen, across the fakes, so one comparison checks both which
// operations ran and their order.
std::vector<std::string> events;
// Neither the fakes nor the log are put back when a test ends. A test that needs a loader to
// refuse relies on the initial zero in accepts.
FakeLoader fakes[3] = {{"A"}, {"B"}, {"C"}};

// The operations take no argument that says which loader is meant, so the index is built into the
// function: each fake gets its own instance of the four templates.
template <int N>
uint16_t fake_test() {
  events.push_back(std::string("test ") + fakes[N].name);
  return fakes[N].accepts;
}
template <int N>
uint16_t fake_init() {
  events.push_back(std::string("init ") + fakes[N].name);
  return fakes[N].init_result;
}
template <int N>
uint16_t fake_load() {
  // Logged before the test's own function runs, so a load that fails still shows up in the events.
  events.push_back(std::string("load ") + fakes[N].name);
  return fakes[N].load();
}
template <int N>
void fake_cleanup() {
  events.push_back(std::string("cleanup ") + fakes[N].name);
}

// The operations stand in the order init, test, load, cleanup, although test is called before
// init. The first three have the same signature, so swapping two of them would still compile.
LoaderInfo fake_infos[3] = {
    {nullptr, "A", "fake A", fake_init<0>, fake_test<0>, fake_load<0>, fake_cleanup<0>},
    {nullptr, "B", "fake B", fake_init<1>, fake_test<1>, fake_load<1>, fake_cleanup<1>},
    {nullptr, "C", "fake C", fake_init<2>, fake_test<2>, fake_load<2>, fake_cleanup<2>},
};

// Registered as A, B, C and therefore asked as C, B, A. The same three structures are used each
// time, so the list has to be emptied before they are registered again on it.
void register_fakes() {
  for (LoaderInfo& info : fake_infos) register_loader(&info);
}

// The count includes the "." and ".." entries and the descriptor that opendir itself holds. These
// are the same on each call, so the result has a meaning only when compared with an earlier one.
size_t open_files() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir)) ++count;
  ::closedir(dir);
  return count;
}

// The file is closed before its path is returned, so the bytes are written out and the helper
// leaves no descriptor that would upset open_files.
std::string temp_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = ::testing::TempDir() + name;
  FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return path;
}

// No loader is registered here, so the error comes from having nobody to ask and does not depend
// on the bytes in the file.
TEST(LoadModule, WithoutALoaderTheFormatIsUnknown) {
  Machine machine;
  MemoryFile file({'U', 'N', '0', '4'});
  EXPECT_EQ(load_module(file.handle()), nullptr);
  EXPECT_STREQ(error_message, "Unknown module format.");
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

// Loader A would accept anything, so the empty event log shows that the failed open ended the load
// before the search for a loader began.
TEST(LoadModule, AMissingFileIsNotOfferedToAnyLoader) {
  Machine machine;
  register_fakes();
  fakes[0].accepts = 1;
  EXPECT_EQ(load_module_file("/nonexistent/testmod.uni"), nullptr);
  EXPECT_STREQ(error_message, "Error opening file");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

TEST(LoadModule, TheNamedFileIsClosedAfterSuccessAndFailure) {
  Machine machine;
  register_fakes();
  std::string path = temp_file("closed.bin", {1, 2, 3});
  // Counted after the file has been written and before the first load, so a difference can only
  // come from load_module_file or free_module.
  size_t before = open_files();
  // With 1, loader B takes the file and the load succeeds; with 0 no loader takes it and the
  // module is null. Both ways out have to close the file, and free_module is given the null as
  // well.
  for (uint16_t accepts : {1, 0}) {
    fakes[1].accepts = accepts;
    Module* module = load_module_file(path.c_str());
    EXPECT_EQ(module != nullptr, accepts == 1);
    free_module(module);
    EXPECT_EQ(open_files(), before) << "accepts " << accepts;
  }
  // load_module itself leaves the handle to its caller.
  MemoryFile file({1, 2, 3});
  // Loader B still refuses after the loop, so this is a failed load, and the handle has to stay
  // open even then. fcntl would return -1 for a closed descriptor.
  free_module(load_module(file.handle()));
  EXPECT_NE(::fcntl(file.handle(), F_GETFD), -1);
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

// Runs the same choice of loader four times, with a different step failing each time. B is taken
// before A can be asked, and cleanup follows init even when init or load fails.
TEST(RunLoader, TestsTheLastRegisteredFirstAndCleansUpOnce) {
  struct Case {
    const char* name;
    uint16_t init_result;
    uint16_t load_result;
    uint64_t fail_allocation;  // 1: the track writer's buffer
    std::vector<std::string> events;
    const char* error;
  };
  // In the last case the track writer's buffer cannot be allocated, which happens after the tests
  // but before init. Neither init nor cleanup is called then, and that is the one case with an
  // error text, as the fakes set none themselves.
  const Case cases[] = {
      {"success", 1, 1, 0, {"test C", "test B", "init B", "load B", "cleanup B"}, nullptr},
      {"load fails", 1, 0, 0, {"test C", "test B", "init B", "load B", "cleanup B"}, nullptr},
      {"init fails", 0, 1, 0, {"test C", "test B", "init B", "cleanup B"}, nullptr},
      {"no track buffer", 1, 1, 1, {"test C", "test B"}, "error allocating track"},
  };
  for (const Case& c : cases) {
    Machine machine;
    // The same structures are registered again for each case, so the list must start empty. The
    // log is cleared for the same reason: the events are compared as a whole.
    loader_list = nullptr;
    events.clear();
    register_fakes();
    fakes[1].accepts = 1;
    fakes[0].accepts = 1;  // never reached: B is tested first
    fakes[1].init_result = c.init_result;
    uint16_t load_result = c.load_result;
    // The result is captured by value because the function is kept in the global fakes, which
    // outlive this pass of the loop.
    fakes[1].load = [load_result] {
      // The track writer is there while the loader runs.
      track_writer_reset();
      // One empty row is enough for track_finish to return a stream. That stream is a block of its
      // own and never becomes part of the module, so it has to be freed here or the count at the
      // end would not be zero.
      track_end_row();
      TrackStream* track = track_finish();
      EXPECT_NE(track, nullptr);
      mem_free(track);
      return load_result;
    };
    MemoryFile file({0});
    // 1 makes the next allocation fail and 0 lets them all through. It is set right before the
    // load so that the failure falls on the load's first allocation.
    machine.memory().fail_allocation(c.fail_allocation);
    Module* module = load_module(file.handle());
    EXPECT_EQ(module != nullptr, c.init_result && c.load_result && !c.fail_allocation) << c.name;
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_STREQ(error_message, c.error) << c.name;
    free_module(module);
    EXPECT_EQ(machine.memory().blocks_in_use(), 0u) << c.name;
  }
}

TEST(LoadModule, ALoaderThatSetsNothingGivesDefaultPannings) {
  Machine machine;
  register_fakes();
  fakes[2].accepts = 1;
  // A text from an earlier failure must be gone after a load that succeeds, so one is planted
  // here.
  error_message = "left over";
  MemoryFile file({0});
  Module* module = load_module(file.handle());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(error_message, nullptr);
  // The caller gets a module of its own: the shared loader_module is the loaders' work area and is
  // filled again by the next load.
  EXPECT_NE(module, &loader_module);
  // The pattern repeats every four channels: channel 5 has 5 % 4 = 1 and so 255, channel 7 has 7 %
  // 4 = 3 and so 0. It covers all MAX_CHANNELS entries even though this module has no channels.
  const uint8_t cycle[4] = {0, 255, 255, 0};
  for (int channel = 0; channel < MAX_CHANNELS; ++channel) {
    EXPECT_EQ(module->panning[channel], cycle[channel % 4]) << channel;
  }
  EXPECT_EQ(module->num_channels, 0);
  EXPECT_EQ(module->instruments, nullptr);
  EXPECT_EQ(module->song_name, nullptr);
  free_module(module);
  free_module(nullptr);
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

// Two instruments: three samples at file offset 100 (4 bytes), none, the data right after
// (3 frames of 16 bits); one sample at offset 10 (5 bytes).
uint16_t load_three_samples(bool silent) {
  // Runs as a fake's load operation and fills loader_module. The counts must be set before the
  // allocators are called, as they size the tables. The sample in the middle keeps length 0, and
  // the one after it is given no file_position, so its data is taken from where the previous
  // sample ended: 100 + 4 = 104. With silent set, the structure is the same but no sample has
  // frames.
  loader_module.num_instruments = 2;
  if (!allocate_instruments()) return 0;
  Instrument& first = loader_module.instruments[0];
  first.num_samples = 3;
  if (!allocate_samples(&first)) return 0;
  first.samples[0].length = silent ? 0 : 4;
  first.samples[0].file_position = 100;
  first.samples[2].length = silent ? 0 : 3;
  first.samples[2].flags = SAMPLE_16BIT | SAMPLE_LOOP;
  first.samples[2].loop_start = 1;
  first.samples[2].loop_end = 3;
  Instrument& second = loader_module.instruments[1];
  second.num_samples = 1;
  if (!allocate_samples(&second)) return 0;
  second.samples[0].length = silent ? 0 : 5;
  second.samples[0].file_position = 10;
  second.samples[0].flags = SAMPLE_SIGNED;
  return 1;
}

// The values count up by one, so in a file made with first = 0 the byte at offset 104 is 104, and
// the contents of a sample show where it was read. Values wrap after 255; the files here stay at
// 200 bytes or less.
std::vector<uint8_t> bytes_from(uint8_t first, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

TEST(LoadSamples, HandsEachSampleToTheDriverAtItsData) {
  Machine machine;
  testing::use_recording_driver();
  register_fakes();
  fakes[0].accepts = 1;
  fakes[0].load = [] { return load_three_samples(false); };
  std::vector<uint8_t> bytes = bytes_from(0, 200);
  MemoryFile file(bytes);
  Module* module = load_module(file.handle());
  ASSERT_NE(module, nullptr);
  ASSERT_EQ(recorded_loads.size(), 3u);
  struct Expected {
    int64_t position;
    uint32_t length;
    uint16_t flags;
    size_t bytes;
  };
  // Lengths are in frames while the last column is in bytes: the 16-bit sample has 3 frames and so
  // 6 bytes, at offsets 104 to 109. The third sample lies before the others in the file, so the
  // loader has to seek backwards for it.
  const Expected expected[] = {
      {100, 4, 0, 4}, {104, 3, SAMPLE_16BIT | SAMPLE_LOOP, 6}, {10, 5, SAMPLE_SIGNED, 5}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recorded_loads[i].file_position, expected[i].position) << i;
    EXPECT_EQ(recorded_loads[i].length, expected[i].length) << i;
    EXPECT_EQ(recorded_loads[i].flags, expected[i].flags) << i;
    EXPECT_EQ(recorded_loads[i].bytes,
              bytes_from(static_cast<uint8_t>(expected[i].position), expected[i].bytes))
        << i;
  }
  EXPECT_EQ(recorded_loads[1].loop_start, 1u);
  EXPECT_EQ(recorded_loads[1].loop_end, 3u);
  // The recording driver numbers its handles from 0 in the order of the calls. The empty sample
  // has no part in this, which is why the next one gets 1 and not 2.
  EXPECT_EQ(module->instruments[0].samples[0].handle, 0);
  EXPECT_EQ(module->instruments[0].samples[1].handle, -1);  // length 0: never handed over
  EXPECT_EQ(module->instruments[0].samples[2].handle, 1);
  EXPECT_EQ(module->instruments[1].samples[0].handle, 2);
  free_module(module);
  // The unloads follow the order of the instruments and their samples. The handle of -1 is
  // skipped, as the driver never had that sample.
  EXPECT_EQ(recorded_unloads, (std::vector<int16_t>{0, 1, 2}));
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

TEST(LoadSamples, ARefusedSampleUnloadsTheOnesBeforeIt) {
  // refuse is the number of the load call that the driver turns down, counted from 1. With 3, the
  // first two samples are already loaded and must be unloaded again; the refused one has no handle
  // to give back.
  struct Case {
    size_t refuse;
    bool silent;
    size_t loads;
    std::vector<int16_t> unloads;
  };
  const Case cases[] = {
      {1, false, 1, {}},
      {3, false, 3, {0, 1}},
      {1, true, 0, {}},  // no sample has frames: no driver call at all, so nothing to refuse
  };
  testing::use_recording_driver();
  for (const Case& c : cases) {
    Machine machine;
    // The recording driver stays in use for the whole loop, so its lists are emptied by hand
    // before each case.
    recorded_loads.clear();
    recorded_unloads.clear();
    testing::refuse_load_number = c.refuse;
    loader_list = nullptr;
    register_fakes();
    fakes[0].accepts = 1;
    bool silent = c.silent;
    fakes[0].load = [silent] { return load_three_samples(silent); };
    MemoryFile file(bytes_from(0, 200));
    Module* module = load_module(file.handle());
    EXPECT_EQ(recorded_loads.size(), c.loads) << c.refuse;
    EXPECT_EQ(recorded_unloads, c.unloads) << c.refuse;
    if (c.silent) {
      EXPECT_NE(module, nullptr);
    } else {
      EXPECT_EQ(module, nullptr);
      // The driver's own message has to reach the caller; the loader must not replace it while it
      // releases what was loaded.
      EXPECT_STREQ(error_message, testing::REFUSAL);
    }
    free_module(module);
    EXPECT_EQ(machine.memory().blocks_in_use(), 0u) << c.refuse;
  }
}

// A driver that stores its samples reads them through the sample reader, as the GUS does.
int16_t reading_sample_load(int16_t file, uint32_t length, uint32_t, uint32_t, uint16_t flags) {
  // Room for the samples of these tests, the largest of which has 6 bytes. The contents are not
  // looked at, as the test is about how much of the file could be read.
  static uint8_t copy[64];
  sample_reader_setup(file, flags, flags);
  // The length comes in frames, so a 16-bit sample needs twice as many bytes: 3 frames are 6
  // bytes.
  sample_reader_read(copy, length * ((flags & SAMPLE_16BIT) ? 2 : 1));
  // Every sample gets the same handle, which does no harm here because unloading does nothing in
  // this driver.
  return 0;
}
uint16_t reading_yes() {
  return 1;
}
void reading_nothing(int16_t) {}
void reading_idle() {}
DriverInfo reading_driver = {
    nullptr,      "Reading",           "reads through the sample reader",
    reading_yes,  reading_sample_load, reading_nothing,
    reading_yes,  reading_idle,        reading_idle,
    reading_idle, reading_idle,
};

// The samples that the file ends inside of are counted for the host, load by load.
TEST(LoadSamples, CountsTheSamplesTheFileEndsInside) {
  Machine machine;
  register_driver(&reading_driver);
  ASSERT_TRUE(driver_init());
  register_fakes();
  fakes[0].accepts = 1;
  fakes[0].load = [] { return load_three_samples(false); };
  struct Case {
    size_t file_bytes;
    uint16_t short_samples;
  };
  // The 16-bit sample takes bytes 104..109, the first one 100..103.
  for (Case c : {Case{106, 1}, Case{100, 2}, Case{200, 0}, Case{110, 0}, Case{109, 1}}) {
    // With 106 bytes the first sample is whole and the 16-bit one lacks its last 4, so the count
    // is 1. With 100 bytes both are missing, while the sample at offsets 10 to 14 is still whole,
    // so it is 2. 110 bytes are exactly enough, and 109 are one too few. The load succeeds each
    // time, and the zero for 200 bytes shows that the count starts again with every load.
    MemoryFile file(bytes_from(0, c.file_bytes));
    Module* module = load_module(file.handle());
    ASSERT_NE(module, nullptr) << c.file_bytes;
    EXPECT_EQ(loader_samples_short, c.short_samples) << c.file_bytes;
    free_module(module);
  }
}

// Every block of a hand-built Module has a size of its own (block k: 4 × (k + 1) paragraphs), so
// the paragraphs still in use when the driver is asked to unload a sample show exactly how
// far the release has gone.
TEST(FreeModule, ReleasesInItsFixedOrder) {
  Machine machine;
  testing::use_recording_driver();
  int next_block = 0;
  // Running sums: block 0 has 4 paragraphs and block 1 has 8, so freed_before[1] is 4 and
  // freed_before[2] is 12. The blocks have to be made in the order in which they are expected to
  // be released, or the sums would not match.
  uint32_t freed_before[32] = {};  // paragraphs of blocks 0..k-1
  auto block = [&](size_t at_least) {
    size_t paragraphs = (static_cast<size_t>(next_block) + 1) * 4;
    // The size depends on the block's place and not on what it holds, so this makes sure that the
    // table stored in it fits.
    EXPECT_GE(paragraphs * 16, at_least);
    freed_before[next_block + 1] = freed_before[next_block] + static_cast<uint32_t>(paragraphs);
    ++next_block;
    return mem_alloc(static_cast<uint16_t>(paragraphs * 16));
  };
  // The module's own block is not one of the numbered ones. Its paragraphs are the starting value
  // of total, because it is still there while the samples are unloaded.
  auto* module = static_cast<Module*>(mem_alloc_zeroed(1, sizeof(Module)));
  uint32_t total = machine.memory().paragraphs_in_use();
  module->module_type = static_cast<char*>(block(1));  // 0
  module->num_patterns = 1;
  module->num_channels = 1;
  module->pattern_tracks = static_cast<uint16_t*>(block(2));  // 1
  module->pattern_rows = static_cast<uint16_t*>(block(2));    // 2
  module->num_tracks = 3;
  void* track0 = block(1);                                                       // 3
  void* track2 = block(1);                                                       // 4
  module->tracks = static_cast<TrackStream**>(block(3 * sizeof(TrackStream*)));  // 5
  module->tracks[0] = static_cast<TrackStream*>(track0);
  module->tracks[1] = nullptr;
  module->tracks[2] = static_cast<TrackStream*>(track2);
  module->num_instruments = 3;
  // Built on the stack first, because the names and sample tables must be allocated before the
  // instrument table if block numbers are to follow the order of release. The finished values are
  // copied into the arena at the end.
  Instrument instruments[3] = {};
  instruments[0].num_samples = 3;
  Sample first[3] = {};
  first[0].handle = 0;
  first[0].name = static_cast<char*>(block(1));  // 6
  // This sample was never given to the driver, so no unload is expected for it, but its name still
  // has to be freed.
  first[1].handle = -1;
  first[1].name = static_cast<char*>(block(1));  // 7
  first[2].handle = 7;
  first[2].name = static_cast<char*>(block(1));                        // 8
  instruments[0].samples = static_cast<Sample*>(block(sizeof first));  // 9
  instruments[0].name = static_cast<char*>(block(1));                  // 10
  // A count without a table: the release must not follow the null pointer, but must still free
  // this instrument's name.
  instruments[1].num_samples = 2;                                      // but no samples table
  instruments[1].name = static_cast<char*>(block(1));                  // 11
  instruments[2].num_samples = 1;
  Sample third[1] = {};
  third[0].handle = 3;
  third[0].name = static_cast<char*>(block(1));                               // 12
  instruments[2].samples = static_cast<Sample*>(block(sizeof third));         // 13
  module->instruments = static_cast<Instrument*>(block(sizeof instruments));  // 14
  module->song_name = static_cast<char*>(block(1));                           // 15
  module->comment = static_cast<char*>(block(1));                             // 16
  mem_copy(instruments[0].samples, first, sizeof first);
  mem_copy(instruments[2].samples, third, sizeof third);
  mem_copy(module->instruments, instruments, sizeof instruments);
  total += freed_before[next_block];
  // Confirms that a block takes exactly the paragraphs asked for, with nothing added. The sums
  // below depend on that.
  ASSERT_EQ(machine.memory().paragraphs_in_use(), total);

  // Blocks 0 to 5 make 4 × (1 + 2 + ... + 6) = 84 paragraphs, so the first value recorded should
  // be total - 84. Blocks 0 to 7 make 144 and blocks 0 to 11 make 312, which give the other two.
  std::vector<uint32_t> in_use_at_unload;
  testing::on_unload = [&](int16_t) {
    in_use_at_unload.push_back(machine.memory().paragraphs_in_use());
  };
  free_module(module);
  EXPECT_EQ(recorded_unloads, (std::vector<int16_t>{0, 7, 3}));
  // Handle 0: the type, both pattern tables, the tracks and their table are gone. Handle 7:
  // also the names of the two samples before it. Handle 3: also the first instrument's
  // last sample name, its samples, its name and the second instrument's name.
  EXPECT_EQ(in_use_at_unload,
            (std::vector<uint32_t>{total - freed_before[6], total - freed_before[8],
                                   total - freed_before[12]}));
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

TEST(FreeModule, CopesWithALoadThatStoppedHalfWay) {
  Machine machine;
  testing::use_recording_driver();
  // A nil pointer is how the release knows that a table was never made, so the shared module has
  // to be zeroed before the load is imitated by hand.
  mem_fill(&loader_module, 0, sizeof(Module));
  loader_module.num_instruments = 3;
  loader_module.num_tracks = 4;
  loader_module.num_patterns = 2;
  loader_module.num_channels = 4;
  ASSERT_TRUE(allocate_instruments());
  ASSERT_TRUE(allocate_tracks());
  ASSERT_TRUE(allocate_patterns());
  // One track of four is present, as if the load had stopped among the tracks. The other entries
  // are still nil from allocate_tracks and have to be passed over.
  loader_module.tracks[1] = static_cast<TrackStream*>(mem_alloc(3));
  // The two samples still have the handle -1 that allocate_samples gives them, which is why no
  // unload is expected.
  loader_module.instruments[0].num_samples = 2;
  ASSERT_TRUE(allocate_samples(&loader_module.instruments[0]));
  // The second instrument's block said 5 samples, but its table was never made.
  loader_module.instruments[1].num_samples = 5;
  // Releases what the module points to but not the module itself, since loader_module is not a
  // block of the arena.
  free_module_contents(&loader_module);
  EXPECT_TRUE(recorded_unloads.empty());
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
  // A second release finds nothing left to release.
  free_module_contents(&loader_module);
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

TEST(Toolkit, TablesGetTheirDefaults) {
  Machine machine;
  // Filled with 0xFF so that no default can be there by chance: each value checked below must have
  // been written by the allocators.
  mem_fill(&loader_module, 0xFF, sizeof(Module));
  loader_module.num_instruments = 2;
  loader_module.num_tracks = 3;
  loader_module.num_patterns = 3;
  loader_module.num_channels = 5;
  ASSERT_TRUE(allocate_instruments());
  ASSERT_TRUE(allocate_tracks());
  ASSERT_TRUE(allocate_patterns());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(loader_module.instruments[i].num_samples, 0);
    EXPECT_EQ(loader_module.instruments[i].name, nullptr);
    EXPECT_EQ(loader_module.instruments[i].samples, nullptr);
  }
  for (int t = 0; t < 3; ++t) EXPECT_EQ(loader_module.tracks[t], nullptr);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(loader_module.pattern_rows[p], 64);
  // Each entry starts out with its own index as its track, so pattern 2, channel 3 of 5 has entry
  // 2 × 5 + 3 = 13 and track 13.
  for (int e = 0; e < 15; ++e) EXPECT_EQ(loader_module.pattern_tracks[e], e);

  Instrument& instrument = loader_module.instruments[0];
  // No samples is a success without a block, so callers need not treat an empty instrument as a
  // special case.
  ASSERT_TRUE(allocate_samples(&instrument));  // no samples: stays nil
  EXPECT_EQ(instrument.samples, nullptr);
  instrument.num_samples = 2;
  ASSERT_TRUE(allocate_samples(&instrument));
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(instrument.samples[s].panning, 128);
    EXPECT_EQ(instrument.samples[s].handle, -1);
    EXPECT_EQ(instrument.samples[s].length, 0u);
    EXPECT_EQ(instrument.samples[s].name, nullptr);
  }
  free_module_contents(&loader_module);
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

// A table whose count × size does not fit one block fails whole; it is never allocated
// smaller than its count.
TEST(Toolkit, TablesTooLargeForOneBlockFail) {
  struct Case {
    const char* name;
    uint16_t instruments, tracks, patterns;
    uint8_t channels;
    int failing;  // 0 instruments, 1 tracks, 2 patterns
  };
  // A block holds at most 65520 bytes. 16381 pointers of 4 bytes need 65524. 65535 × 32 entries do
  // not fit a 16-bit count at all, whereas 2048 × 16 = 32768 entries do, but at 2 bytes each they
  // need 65536. 40000 rows need 80000 bytes; that case has no channels, so the entries cannot be
  // what fails.
  const Case cases[] = {
      {"instruments", 65535, 1, 1, 1, 0},
      {"tracks past 16380 far pointers", 1, 16381, 1, 1, 1},
      {"pattern entries past 16 bits", 1, 1, 65535, 32, 2},
      {"pattern entries of more than a block", 1, 1, 2048, 16, 2},
      {"pattern rows of more than a block", 1, 1, 40000, 0, 2},
  };
  for (const Case& c : cases) {
    Machine machine;
    mem_fill(&loader_module, 0, sizeof(Module));
    loader_module.num_instruments = c.instruments;
    loader_module.num_tracks = c.tracks;
    loader_module.num_patterns = c.patterns;
    loader_module.num_channels = c.channels;
    error_message = nullptr;
    // The three allocators run from left to right whatever the others return, so the case also
    // shows that one table failing does not stop the other two.
    uint16_t results[3] = {allocate_instruments(), allocate_tracks(), allocate_patterns()};
    for (int table = 0; table < 3; ++table)
      EXPECT_EQ(results[table], table != c.failing) << c.name << " " << table;
    EXPECT_STREQ(error_message, "Error allocating structure") << c.name;
    // The tables that did succeed are still there and must be released although one is missing.
    free_module_contents(&loader_module);
    EXPECT_EQ(machine.memory().blocks_in_use(), 0u) << c.name;
  }
  Machine machine;
  // One byte more than the largest block of 4095 paragraphs, 4095 × 16 = 65520.
  EXPECT_EQ(loader_allocate(65521), nullptr);
  EXPECT_STREQ(error_message, "Error allocating structure");
  error_message = nullptr;
  // 4096 × 16 is 65536, which would be 0 in 16 bits. The product has to be checked at full width,
  // or the call would appear to succeed with far too small a block.
  EXPECT_EQ(loader_allocate_zeroed(4096, 16), nullptr);
  EXPECT_STREQ(error_message, "Error allocating structure");
  Instrument instrument{};
  instrument.num_samples = 255;
  error_message = nullptr;
  // Here the failure is forced in the arena and does not come from the size of the table.
  machine.memory().fail_allocation(1);
  EXPECT_FALSE(allocate_samples(&instrument));
  EXPECT_STREQ(error_message, "Error allocating structure");
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

TEST(Toolkit, DuplicateStringTrimsAndBlanksControlBytes) {
  struct Case {
    // A std::string rather than a C string, so that a field can contain NUL bytes and still know
    // its full length.
    std::string field;
    const char* expected;  // nullptr for nil
  };
  // Blanks, control bytes and 0xFF are removed from the end, and control bytes before that become
  // blanks; a field with nothing left gives nil, not an empty string. Some literals are split
  // because a hex escape takes in all the hex digits after it: \x1F followed directly by c would
  // be read as one number.
  const Case cases[] = {
      {"Lead    ", "Lead"},
      {std::string("Bass\0\0\0", 7), "Bass"},
      {"  \xFF \xFF", nullptr},
      {std::string("\0\0", 2), nullptr},
      {"", nullptr},
      {"a\tb\x1F"
       "c\x01 ",
       "a b c"},
      {"caf\xE9\xFF", "caf\xE9"},  // a trailing 0xFF goes, 0xE9 stays
      {"\xFF"
       "x",
       "\xFF"
       "x"},  // 0xFF inside the text stays
      {"\x80\xFE", "\x80\xFE"},
      {std::string("x\0y", 3), "x y"},
  };
  for (const Case& c : cases) {
    Machine machine;
    char* text = duplicate_string(c.field.data(), static_cast<uint16_t>(c.field.size()));
    if (!c.expected) {
      EXPECT_EQ(text, nullptr) << c.field;
    } else {
      ASSERT_NE(text, nullptr) << c.field;
      EXPECT_STREQ(text, c.expected);
      mem_free(text);
    }
    EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
  }
  Machine machine;
  machine.memory().fail_allocation(1);
  error_message = nullptr;
  EXPECT_EQ(duplicate_string("name", 4), nullptr);
  EXPECT_EQ(error_message, nullptr);  // no text of its own
  // A field as wide as a 16-bit count allows cannot have its NUL added in one block.
  std::vector<char> wide(65535, 'x');
  EXPECT_EQ(duplicate_string(wide.data(), 65535), nullptr);
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

TEST(Toolkit, LoadCommentBlanksEverythingBelowBlankAsSignedBytes) {
  // The length is what the file claims for the comment, and may be smaller or larger than what is
  // really there.
  struct Case {
    std::string file;
    uint16_t length;
    const char* expected;
  };
  // As a signed byte, anything from 0x80 up is negative and so below the blank, which is why 0xE9
  // is blanked here although duplicate_string keeps it. 0x7F is 127 and stays. Carriage return and
  // line feed become one blank each, so the text keeps its length.
  const Case cases[] = {
      {"Hello\r\nworld", 12, "Hello  world"},
      {"caf\xE9 \x7F\x80\xFF~", 9, "caf  \x7F  ~"},
      {std::string("a\0b", 3), 3, "a b"},
      {"partly", 4, "part"},
      {"short", 9, "short"},  // the file ends first: the text keeps what arrived
  };
  for (const Case& c : cases) {
    Machine machine;
    mem_fill(&loader_module, 0, sizeof(Module));
    MemoryFile file(std::vector<uint8_t>(c.file.begin(), c.file.end()));
    // load_comment reads from this shared handle. load_module is not involved here, so the test
    // has to set it.
    loader_file = file.handle();
    ASSERT_TRUE(load_comment(c.length)) << c.expected;
    ASSERT_NE(loader_module.comment, nullptr);
    EXPECT_STREQ(loader_module.comment, c.expected);
    free_module_contents(&loader_module);
    EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
  }
  Machine machine;
  mem_fill(&loader_module, 0, sizeof(Module));
  // A length of 0 succeeds without allocating anything, and the comment stays nil.
  EXPECT_TRUE(load_comment(0));
  EXPECT_EQ(loader_module.comment, nullptr);
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
  // In the first pass the arena refuses a comment of 10 bytes. In the second it refuses nothing,
  // but 65535 bytes and the closing NUL make 65536, more than one block holds. Unlike
  // duplicate_string, load_comment reports both with an error text.
  for (uint64_t fail : {1, 0}) {
    machine.memory().fail_allocation(fail);
    error_message = nullptr;
    EXPECT_FALSE(load_comment(fail ? 10 : 65535));
    EXPECT_STREQ(error_message, "Error allocating structure");
    EXPECT_EQ(loader_module.comment, nullptr);
  }
  EXPECT_EQ(machine.memory().blocks_in_use(), 0u);
}

}  // namespace
}  // namespace tavrel
