// The queue between the card and a host: frames come out in the order they went in, whole,
// however the taking and the making interleave, while the waiting frames move down or to a
// larger store.
#include "machine/frame_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>

namespace tavrel::machine {
namespace {

TEST(FrameQueue, FramesComeOutInOrderHoweverMakingAndTakingInterleave) {
  struct Case {
    uint32_t make_most;  // frames made at a time, 1..make_most
    uint32_t take_most;  // frames taken at a time, 0..take_most
  };
  // Taking less than is made keeps frames waiting as the store fills (they move down or the
  // store grows); taking more drains it often (it starts at the front again).
  const Case cases[] = {{1, 1}, {7, 3}, {300, 1000}, {512, 200}, {1000, 20}, {4096, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make_most);
    SCOPED_TRACE(c.take_most);
    FrameQueue queue;
    std::deque<int16_t> expected;
    uint32_t state = 12345;
    auto next = [&state](uint32_t below) {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) % below;
    };
    int16_t value = 0;
    size_t wrong = 0;
    for (int round = 0; round < 3000; ++round) {
      const size_t make = 1 + next(c.make_most);
      int16_t* room = queue.room(make);
      // More room than is used: only what add() counts waits.
      for (size_t i = 0; i < 2 * make; ++i) {
        room[i] = value;
        expected.push_back(value++);
      }
      queue.add(make);
      ASSERT_EQ(queue.size() * 2, expected.size());
      size_t take = std::min<size_t>(next(c.take_most + 1), queue.size());
      const int16_t* front = queue.front();
      for (size_t i = 0; i < 2 * take; ++i) {
        wrong += front[i] != expected.front();
        expected.pop_front();
      }
      queue.pop(take);
    }
    EXPECT_EQ(wrong, 0u);
    queue.pop(queue.size() + 10);  // more than waits takes what waits
    EXPECT_TRUE(queue.empty());
  }
}

}  // namespace
}  // namespace tavrel::machine
