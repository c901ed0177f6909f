/*
 * Checks that compose clamps each of the eight components to [0, 1], with NaN counted as 0, and
 * takes the smaller of the two. Its overall is the component sum times 0.125, recomputed from the
 * components rather than taken from the inputs.
 */
#include "drift/algebra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qev {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Compose, ComponentwiseMinimumOfClampedScores) {
  struct Case {
    double a, b, expected;
  };
  const Case cases[] = {
      {0.3, 0.7, 0.3},   {1.5, 0.9, 0.9},  {-2.0, 0.5, 0.0},  {kNaN, 0.6, 0.0},
      {kNaN, kNaN, 0.0}, {kInf, 2.0, 1.0}, {-kInf, 1.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " " + ::testing::PrintToString(c.b));
    const BeliefVector z =
        compose(BeliefVector::single(kSample, c.a), BeliefVector::single(kSample, c.b));
    EXPECT_EQ(z.components[kSample], c.expected);
    // single leaves the other seven components at 1, so for expected 0.3 overall is (7 + 0.3) *
    // 0.125 = 0.9125.
    EXPECT_EQ(z.overall, (7.0 + c.expected) * 0.125);
  }
}

TEST(Compose, IgnoresInputOverallAndSumsInOrder) {
  BeliefVector a, b;
  a.overall = b.overall = -5.0;
  for (size_t i = 0; i < kBeliefComponents; ++i) {
    a.components[i] = 0.1 * static_cast<double>(i);
    b.components[i] = 0.9;
  }
  const BeliefVector z = compose(a, b);
  double sum = 0.0;
  for (size_t i = 0; i < kBeliefComponents; ++i)
    sum += std::fmin(0.1 * static_cast<double>(i), 0.9);
  EXPECT_EQ(z.overall, sum * 0.125);
  // Only index 7 gives 0.1 * 7, which rounds to 0.7000000000000001, so the constraint component is
  // the last of the eight.
  EXPECT_EQ(z.components[kConstraint], 0.7000000000000001);
}

}  // namespace
}  // namespace qev
