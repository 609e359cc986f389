// The interrupt path allocates nothing. The default module and the corpus MODs play from
// the emulated timer interrupt through the GUS driver on the card, wired as the test player
// wires them, while every allocation of the process is counted: the heap's (operator new in
// all its forms, and malloc, calloc and realloc, which the link routes through here) and
// conventional memory's (the arena's own count of requests). Inside the interrupt there
// must be none, over the whole of every song.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/silent.h"
#include "gus/gus_driver.h"
#include "loader/loader.h"
#include "loader/standard_loaders.h"
#include "machine/machine.h"
#include "machine/pic.h"
#include "platform/error.h"
#include "player/player.h"
#include "tests/support/corpus.h"
#include "timer/timer.h"

namespace {

// Interrupts in progress (a slot's callback runs with interrupts enabled, so one interrupt
// can arrive inside another), and the heap allocations made while one was.
int interrupt_depth = 0;
uint64_t interrupt_allocations = 0;

void note_allocation() {
  if (interrupt_depth > 0) ++interrupt_allocations;
}

}  // namespace

// --- The heap, counted ------------------------------------------------------------------------

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void* __wrap_malloc(size_t size) {
  note_allocation();
  return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
  note_allocation();
  return __real_calloc(count, size);
}
void* __wrap_realloc(void* block, size_t size) {
  note_allocation();
  return __real_realloc(block, size);
}
}

namespace {

void* counted_new(size_t size) {
  note_allocation();
  // Straight to the allocator, past the counting wrapper: one allocation counts once.
  if (void* block = __real_malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}

void* counted_aligned_new(size_t size, std::align_val_t alignment) {
  note_allocation();
  size_t a = static_cast<size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  if (void* block = std::aligned_alloc(a, (size + a - 1) / a * a)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) {
  return counted_new(size);
}
void* operator new[](size_t size) {
  return counted_new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  note_allocation();
  return __real_malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  note_allocation();
  return __real_malloc(size ? size : 1);
}
void* operator new(size_t size, std::align_val_t alignment) {
  return counted_aligned_new(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return counted_aligned_new(size, alignment);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete(void* block, size_t, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, size_t, std::align_val_t) noexcept {
  std::free(block);
}

namespace tavrel {
namespace {

int16_t play_slot = -1;

// As the test player's: the tick, the slot re-armed, the driver's update.
void tick_handler() {
  player_tick();
  timer_set_bpm(play_slot, player_tempo);
  driver_update();
}

// Interrupt 8 as the CPU enters it: the timer service's handler, with the count open.
void counted_interrupt() {
  ++interrupt_depth;
  timer_interrupt();
  --interrupt_depth;
}

std::vector<std::string> songs() {
  std::vector<std::string> paths = {std::string(TAVREL_BINARY_DIR) + "/bin/testmod.uni"};
  std::vector<std::string> corpus = testing::corpus_files(".mod");
  if (corpus.empty()) std::printf("%s: the default module only\n", testing::no_corpus().c_str());
  paths.insert(paths.end(), corpus.begin(), corpus.end());
  return paths;
}

// A song that loops plays one pass and more: the longest corpus song's pass is 3:21.
constexpr uint64_t SONG_LIMIT_TICKS = 4ull * 60 * machine::PIT_INPUT_HZ;

TEST(InterruptPath, AllocatesNothingOverTheDefaultModuleAndTheCorpus) {
  machine::Config config;
  config.gus_fitted = true;
  config.environment = {"ULTRASND=220,1,1,5,5"};
  machine::Machine machine(config);
  machine::set_current(&machine);
  register_driver(&silent_driver_info);
  register_driver(&gus_driver_info);
  register_standard_loaders();
  timer_install();
  play_slot = timer_alloc_slot();
  timer_set_callback(play_slot, tick_handler);
  // Interrupt 8 now reaches the timer service through the counter.
  machine.set_vector(8, counted_interrupt);
  ASSERT_TRUE(driver_init());
  ASSERT_EQ(active_driver, &gus_driver_info);

  for (const std::string& path : songs()) {
    SCOPED_TRACE(path);
    Module* module = load_module_file(path.c_str());
    ASSERT_NE(module, nullptr) << error_message;
    player_start(module);
    player_loop = 0;
    voice_count = channel_count;
    driver_play_start();
    timer_set_bpm(play_slot, 125);

    const uint64_t arena_before = machine.memory().allocations();
    const uint64_t interrupts_before = machine.pic().delivered(0);
    interrupt_allocations = 0;
    const uint64_t end = machine.now() + SONG_LIMIT_TICKS;
    timer_enable(play_slot);
    while (!player_song_ended() && machine.now() < end) machine.idle();
    timer_disable(play_slot);
    const uint64_t interrupts = machine.pic().delivered(0) - interrupts_before;
    const uint64_t arena_requests = machine.memory().allocations() - arena_before;

    EXPECT_EQ(interrupt_allocations, 0u) << "heap allocations inside the interrupt";
    EXPECT_EQ(arena_requests, 0u) << "DOS memory requests while the song played";
    // The song did play from the interrupt: a minute of ticks at least.
    EXPECT_GT(interrupts, 3000u);
    driver_play_stop();
    free_module(module);
  }
  driver_exit();
  timer_remove();
}

// The count itself works: operator new (twice: the vector and its elements) and malloc
// inside the interrupt are each seen.
int callbacks = 0;
std::vector<int>* kept = nullptr;
// Kept where the compiler must store it, so the malloc is not optimised away.
void* volatile block = nullptr;

TEST(InterruptPath, TheCountSeesEachAllocationInTheInterrupt) {
  machine::Machine machine;
  machine::set_current(&machine);
  timer_install();
  play_slot = timer_alloc_slot();
  timer_set_callback(play_slot, [] {
    ++callbacks;
    delete kept;
    kept = new std::vector<int>(16);
    block = std::malloc(8);
    std::free(block);
  });
  machine.set_vector(8, counted_interrupt);
  timer_set_bpm(play_slot, 125);
  interrupt_allocations = 0;
  timer_enable(play_slot);
  for (int i = 0; i < 10; ++i) machine.idle();
  timer_disable(play_slot);
  timer_remove();
  delete kept;
  ASSERT_GT(callbacks, 0);
  EXPECT_EQ(interrupt_allocations, 3u * static_cast<uint64_t>(callbacks));
}

}  // namespace
}  // namespace tavrel
