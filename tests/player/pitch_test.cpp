// Notes to periods and periods to frequencies in the three pitch modes, the shared
// interpolation, and the fixed tables.
#include <gtest/gtest.h>

#include <cmath>

#include "player/player.h"

namespace tavrel {
namespace {

class PlayerPitch : public testing::Test {
 protected:
  void use_flags(uint8_t flags) {
    module.flags = flags;
    player_module = &module;
  }
  Module module{};
};

TEST_F(PlayerPitch, TablesHoldTheirTellingEntries) {
  EXPECT_EQ(period_table[0], 27392);
  EXPECT_EQ(period_table[11], 14512);
  EXPECT_EQ(sine_table[0], 0);
  EXPECT_EQ(sine_table[16], 255);
  EXPECT_EQ(sine_table[31], 24);
  EXPECT_EQ(finetune_period_table[0], 907 * 32);
  EXPECT_EQ(finetune_period_table[8], 27392);
  EXPECT_EQ(finetune_period_table[103], 431 * 32);
  EXPECT_EQ(finetune_period_table[104], 13696);
  EXPECT_EQ(linear_frequency_table[0], 16726);
  EXPECT_EQ(linear_frequency_table[188], 19819);
  EXPECT_EQ(linear_frequency_table[703], 31546);
  EXPECT_EQ(linear_frequency_table[767], 33421);
  for (int k = 0; k < 768; ++k) {
    auto expected =
        static_cast<uint16_t>(std::floor(16726.0L * std::pow(2.0L, k / 768.0L) + 0.001L));
    EXPECT_EQ(linear_frequency_table[k], expected) << "entry " << k;
  }
}

TEST_F(PlayerPitch, WorkedValuesInEveryMode) {
  const struct {
    uint8_t flags;
    uint8_t note;
    uint16_t rate;
    uint16_t period;
    uint32_t frequency;
  } cases[] = {
      {0, 48, 8363, 1712, 8363},
      {0, 60, 8363, 856, 16726},
      {0, 0, 8363, 27392, 522},
      {0, 48, 16726, 856, 16726},
      {0, 7, 0, 4242, 3375},  // no rate: a fixed period
      {0, 90, 0, 4242, 3375},
      // The linear bit alone changes only the conversion to frequency.
      {MODULE_LINEAR_PITCH, 48, 8363, 1712, 114152},
      {MODULE_FINETUNE_PITCH | MODULE_LINEAR_PITCH, 48, 128, 4608, 8363},
      {MODULE_FINETUNE_PITCH | MODULE_LINEAR_PITCH, 60, 128, 3840, 16726},
      {MODULE_FINETUNE_PITCH | MODULE_LINEAR_PITCH, 48, 0, 4672, 7893},
      {MODULE_FINETUNE_PITCH, 48, 128, 1705, 8397},
      {MODULE_FINETUNE_PITCH, 48, 0, 1814, 7893},
      {MODULE_FINETUNE_PITCH, 48, 255, 1616, 8860},  // C# at finetune 0
      // B with the top finetunes reaches toward the C above: 13696 >> 4.
      {MODULE_FINETUNE_PITCH, 59, 255, 856, 16726},
      // Finetunes past 255 count as 255.
      {MODULE_FINETUNE_PITCH, 48, 4000, 1616, 8860},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "flags " << int(c.flags) << " note " << int(c.note) << " rate " << c.rate);
    use_flags(c.flags);
    uint16_t period = get_period(c.note, c.rate);
    EXPECT_EQ(period, c.period);
    EXPECT_EQ(period_frequency(period), c.frequency);
  }
}

TEST_F(PlayerPitch, RatePeriodsThatDoNotFitStayAtTheLowestPitch) {
  // 27392 * 8363 / 3000 = 76360: past 16 bits.
  EXPECT_EQ(rate_period(0, 3000), 65535);
  EXPECT_EQ(rate_period(0, 3495), 65535);
  EXPECT_EQ(rate_period(0, 3496), 65526);
  EXPECT_EQ(rate_period(0, 1), 65535);
  EXPECT_EQ(rate_period(255, 8363), 0);  // shifted right by 21
}

TEST_F(PlayerPitch, LinearPeriodsWrapIn16Bits) {
  EXPECT_EQ(linear_period(0, 0), 7744);
  EXPECT_EQ(linear_period(121, 0), static_cast<uint16_t>(7744 - 64 * 121));
  EXPECT_EQ(linear_period(127, 0), 65152);  // 7744 - 8128
  EXPECT_EQ(linear_period(0, 65535), static_cast<uint16_t>(7744 - 32767));
}

TEST_F(PlayerPitch, LinearFrequencyFollowsTheRuleBeyondItsRange) {
  const struct {
    uint16_t period;
    uint32_t frequency;
  } cases[] = {
      {7680, 522}, {4608, 8363}, {1537, 133684}, {1536, 133808}, {7681, 522},
      {8000, 391}, {40, 516240}, {0, 535232},    {65535, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linear_frequency(c.period), c.frequency) << "period " << c.period;
  }
  // One octave is 768 units, above and below the table's own range; the pitch only rises
  // as the period falls.
  for (uint16_t p = 40; p + 768 <= 9000; ++p) {
    ASSERT_EQ(linear_frequency(p),
              2 * linear_frequency(static_cast<uint16_t>(p + 768)) + (linear_frequency(p) & 1))
        << "period " << p;
    ASSERT_GE(linear_frequency(p), linear_frequency(static_cast<uint16_t>(p + 1)));
  }
}

TEST_F(PlayerPitch, PeriodFrequencyDividesTheClock) {
  use_flags(0);
  EXPECT_EQ(period_frequency(40), 357954u);
  EXPECT_EQ(period_frequency(8000), 1789u);
  EXPECT_EQ(period_frequency(0), 14318184u);  // counts as period 1
  use_flags(MODULE_FINETUNE_PITCH);
  EXPECT_EQ(period_frequency(1712), 8363u);
}

TEST_F(PlayerPitch, InterpolateDrawsTheStraightLine) {
  const struct {
    int16_t x, x1, x2, y1, y2, result;
  } cases[] = {
      {5, 3, 3, 77, -9, 77},      // one point: its value, without dividing
      {1, 0, 10, 256, 128, 244},  // truncated toward zero
      {9, 0, 10, 256, 128, 141},
      {129, 0, 256, 0, -256, -129},  // the product leaves 16 bits
      {3, 10, 0, 0, 100, 70},        // a falling x axis
      {8, 0, 15, 27392, 27200, 27290},
      {-5, 0, 10, 0, 100, -50},
      // 65535 × 65535 wraps in the 32 bits the product is formed in: -131071 / 65535.
      {32767, -32768, 32767, -32768, 32767, 32766},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interpolate(c.x, c.x1, c.x2, c.y1, c.y2), c.result)
        << c.x << " between " << c.x1 << " and " << c.x2;
  }
}

}  // namespace
}  // namespace tavrel
