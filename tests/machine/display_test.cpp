#include "machine/display.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/machine.h"

namespace tavrel::machine {
namespace {

// A stretch of ticks over which the status stayed the same.
struct StatusRun {
  uint64_t start;
  uint64_t length;
  uint8_t status;
};

std::vector<StatusRun> runs(uint64_t from, uint64_t to) {
  std::vector<StatusRun> result;
  for (uint64_t t = from; t < to; ++t) {
    uint8_t status = Display::status_at(t);
    if (result.empty() || result.back().status != status) {
      result.push_back(StatusRun{t, 0, status});
    }
    ++result.back().length;
  }
  return result;
}

TEST(Display, PortGivesTheStatusOfTheMomentOfTheRead) {
  Machine machine;
  ASSERT_NE(machine.display, nullptr);
  std::vector<uint8_t> seen;
  for (int i = 0; i < 2 * 17045; ++i) {
    uint8_t status = machine.in8(0x3DA);
    ASSERT_EQ(status, Display::status_at(machine.now())) << machine.now();
    ASSERT_EQ(status & ~0x09, 0) << machine.now();
  }
}

TEST(Display, FrameOf449LinesWithTwoBlankChangesPerShownLine) {
  // One whole frame, starting at a frame boundary.
  std::vector<StatusRun> frame = runs(17045 * 3, 17045 * 4);
  int blank_changes = 0;
  for (size_t i = 1; i < frame.size(); ++i) {
    if ((frame[i].status ^ frame[i - 1].status) & 0x01) ++blank_changes;
  }
  // 400 shown lines: into the blank at dot 640 and out of it at the next line's start; the
  // last line's blank runs on into the vertical blank, and the frame's first line starts
  // shown, so 399 + 400 changes fall inside the frame.
  EXPECT_EQ(blank_changes, 799);
  EXPECT_EQ(frame.front().status, 0x00);
  // Shown parts of a line last 640 of 800 dots (about 30.4 of 37.96 ticks), blanks about 7.6.
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    if (frame[i].status == 0x00) {
      EXPECT_GE(frame[i].length, 30u);
      EXPECT_LE(frame[i].length, 31u);
    }
  }
  // Then the vertical blank: 12 lines, the retrace over 2 lines, 35 lines.
  size_t retrace = 0;
  while (retrace < frame.size() && frame[retrace].status != 0x09) ++retrace;
  ASSERT_LT(retrace, frame.size());
  EXPECT_EQ(frame[retrace].start - 17045 * 3, (412u * 17045 + 448) / 449);
  EXPECT_NEAR(static_cast<double>(frame[retrace].length), 2 * 17045.0 / 449, 1.0);
  ASSERT_EQ(retrace + 2, frame.size());
  EXPECT_EQ(frame[retrace + 1].status, 0x01);
  EXPECT_EQ(frame[retrace - 1].status, 0x01);
  EXPECT_NEAR(static_cast<double>(frame[retrace - 1].length), (12 + 160.0 / 800) * 17045.0 / 449,
              1.0);
}

TEST(Display, RetraceBeginsOnceEvery17045Ticks) {
  std::vector<uint64_t> starts;
  uint8_t previous = Display::status_at(0);
  for (uint64_t t = 1; t < 10 * 17045; ++t) {
    uint8_t status = Display::status_at(t);
    if ((status & 0x08) && !(previous & 0x08)) starts.push_back(t);
    previous = status;
  }
  ASSERT_EQ(starts.size(), 10u);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], 17045u);
}

// How long the status stays as it is, under a mask, from any tick: the last tick of the
// same value, as a walk tick by tick finds it, wherever in the frame it starts (the frame
// that starts at tick 0 and one far later).
TEST(Display, StatusStaysUntilTheTickBeforeItsNextChange) {
  Machine machine;
  ASSERT_NE(machine.display, nullptr);
  for (uint64_t frame_start : {uint64_t{0}, uint64_t{17045} * 1000}) {
    for (uint8_t mask : {uint8_t{0x08}, uint8_t{0x01}, uint8_t{0x09}}) {
      SCOPED_TRACE(::testing::Message() << "frame at " << frame_start << ", mask " << int{mask});
      // Two frames, so that every tick of the first has its change ahead of it.
      const uint64_t length = 2 * 17045;
      std::vector<uint64_t> last(length);
      last[length - 1] = frame_start + length - 1;
      for (uint64_t i = length - 1; i-- > 0;) {
        const uint64_t t = frame_start + i;
        const bool same = (Display::status_at(t) & mask) == (Display::status_at(t + 1) & mask);
        last[i] = same ? last[i + 1] : t;
      }
      size_t wrong = 0;
      for (uint64_t i = 0; i < 17045; ++i) {
        wrong += machine.display->reads_unchanged_until(0x3DA, mask, frame_start + i) != last[i];
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

}  // namespace
}  // namespace tavrel::machine
