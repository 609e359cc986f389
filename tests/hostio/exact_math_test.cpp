// The rounding and the square root that stand in for libm's, against libm, at the values
// where a plain form goes wrong: halves of either sign, the double just below a half, the
// largest doubles with a fraction, whole numbers too large for any, zeros and infinities.
#include "hostio/exact_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tavrel::hostio {
namespace {

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<double> awkward_values() {
  const double below_half = std::nextafter(0.5, 0.0);
  const double two_52 = 4503599627370496.0;
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                1.5,
                                2.5,
                                below_half,
                                std::nextafter(0.5, 1.0),
                                std::nextafter(1.5, 1.0),
                                two_52 - 0.5,
                                two_52 + 1,
                                2 * two_52 - 1,
                                1e300,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::infinity(),
                                0.3,
                                7.0 / 3};
  const size_t count = values.size();
  for (size_t i = 0; i < count; ++i) values.push_back(-values[i]);
  // A spread of ordinary values, each side of every half from -8 to 8.
  for (int h = -16; h <= 16; ++h) {
    const double half = h + 0.5;
    values.insert(values.end(), {half, std::nextafter(half, -100.0), std::nextafter(half, 100.0)});
  }
  return values;
}

TEST(ExactMath, RoundingAsLibmRounds) {
  for (double x : awkward_values()) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << x);
    EXPECT_TRUE(same_bits(whole_part(x), std::trunc(x)));
    EXPECT_TRUE(same_bits(round_half_away(x), std::round(x)));
    if (std::isfinite(x) && std::fabs(x) < 9e18) {
      EXPECT_EQ(round_to_integer(x), std::llround(x));
    }
  }
}

TEST(ExactMath, SquareRootAsLibmTakesIt) {
  for (double x : awkward_values()) {
    if (x < 0) continue;
    SCOPED_TRACE(testing::Message() << std::hexfloat << x);
    EXPECT_TRUE(same_bits(square_root(x), std::sqrt(x)));
  }
  // Two million doubles spread from 1 up to 4 (every 2^32nd), whose roots fall anywhere
  // between two doubles.
  for (uint64_t bits = 0x3FF0000000000000u; bits < 0x4010000000000000u; bits += uint64_t{1} << 32) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    ASSERT_TRUE(same_bits(square_root(x), std::sqrt(x))) << std::hexfloat << x;
  }
  EXPECT_TRUE(std::isnan(square_root(-1.0)));
}

TEST(ExactMath, NotANumberStaysOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(whole_part(nan)));
  EXPECT_TRUE(std::isnan(round_half_away(nan)));
}

}  // namespace
}  // namespace tavrel::hostio
