/*
 * Tests ExactSum under the kPlainAdd infinity policy, which rounds a sum of doubles once to the
 * nearest even double. The helper exact feeds terms through add and reads result. reference_sum
 * computes the same correctly rounded value by a separate partials method. Fixed cases cover ties,
 * subnormals, signed zero, and overflow in the middle of a sum versus at its end. Random cases
 * check agreement with the reference, independence from term order, and that merging two sums with
 * add(Sum) gives the same bits in either order. Counted add(value, count) is checked against
 * expanded copies and against counts near 2^64.
 */
#include "stats/exact_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace qev {
namespace {

using Sum = ExactSum<Infinity::kPlainAdd>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
// The smallest positive subnormal, 2^-1074. Sums of a few of these are exact multiples of it,
// which the subnormal cases rely on.
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// Adds the terms in order to a fresh Sum. With no terms, the tests expect the result to be +0.
double exact(const std::vector<double>& terms) {
  Sum s;
  for (double x : terms) s.add(x);
  return s.result();
}

// A second, independent exactly rounded sum: Shewchuk's partials with the
// final half-way correction (the algorithm of Python's math.fsum). Valid
// while no partial overflows.
double reference_sum(const std::vector<double>& terms) {
  std::vector<double> partials;
  for (double x : terms) {
    size_t i = 0;
    for (double y : partials) {
      // Keeps the larger magnitude in x so that hi - x is exact and lo is the exact rounding error
      // of hi.
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double hi = x + y;
      const double lo = y - (hi - x);
      // Only nonzero errors are kept, compacted in place over index i, so partials stays a short
      // list of non-overlapping values in increasing magnitude.
      if (lo != 0.0) partials[i++] = lo;
      x = hi;
    }
    // Drops the slots the compaction freed, then appends the running total as the largest partial.
    partials.resize(i);
    partials.push_back(x);
  }
  size_t n = partials.size();
  double hi = 0.0, lo = 0.0;
  if (n > 0) {
    // Sums from the largest partial downward and stops at the first inexact step; lo then holds
    // the rounding error of hi.
    hi = partials[--n];
    while (n > 0) {
      const double x = hi;
      const double y = partials[--n];
      hi = x + y;
      lo = y - (hi - x);
      if (lo != 0.0) break;
    }
    // Half-way correction. If lo and the next smaller partial share a sign, the true sum lies
    // beyond lo, so hi moves by 2*lo whenever doubling lo lands exactly on a neighbouring double
    // (y == x - hi), as it does when lo is exactly half an ulp.
    if (n > 0 && ((lo < 0 && partials[n - 1] < 0) || (lo > 0 && partials[n - 1] > 0))) {
      const double y = lo * 2;
      const double x = hi + y;
      if (y == x - hi) hi = x;
    }
  }
  return hi;
}

// Comparing bit patterns tells +0 from -0, which EXPECT_EQ on doubles treats as equal.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

struct Case {
  const char* name;
  std::vector<double> terms;
  double expected;
};

TEST(ExactSum, HardCasesRoundOnceToNearestEven) {
  // 2^-53 is half an ulp of 1.0, so 1 + e53 is an exact tie. Cases with an extra 2^-160 show that
  // a term 107 binades lower still decides the rounding.
  const double e53 = std::ldexp(1.0, -53);
  // An ulp of kMax is 2^971. Adding 2^969 stays below the half-way point and keeps kMax. Adding
  // 2^970 is an exact tie whose even neighbour is 2^1024, so the result is infinity.
  const std::vector<Case> cases = {
      {"cancelling giants keep the small term", {1e308, 1.0, -1e308}, 1.0},
      {"tenths add to one", std::vector<double>(10, 0.1), 1.0},
      {"half an ulp above one ties to even (down)", {1.0, e53}, 1.0},
      {"half an ulp above an odd mantissa ties up", {1.0 + 2 * e53, e53}, 1.0 + 4 * e53},
      {"just above half an ulp rounds up", {1.0, e53, std::ldexp(1.0, -160)}, 1.0 + 2 * e53},
      {"just below half an ulp rounds down", {1.0, e53, -std::ldexp(1.0, -160)}, 1.0},
      {"negative ties to even", {-1.0, -e53}, -1.0},
      {"subnormals add exactly", {kTiny, kTiny, kTiny}, 3 * kTiny},
      {"subnormal into the lowest normal",
       {std::ldexp(1.0, -1022) - kTiny, kTiny},
       std::ldexp(1.0, -1022)},
      {"overflow on the way but not at the end", {kMax, kMax, -kMax}, kMax},
      {"finite total past the range", {kMax, kMax}, kInf},
      {"negative finite total past the range", {-kMax, -kMax}, -kInf},
      {"total just below the overflow threshold", {kMax, std::ldexp(1.0, 969)}, kMax},
      {"total at the overflow threshold", {kMax, std::ldexp(1.0, 970)}, kInf},
      {"exact cancellation is +0", {-0.5, 0.5, -0.0}, 0.0},
      {"zeros only", {-0.0, -0.0}, 0.0},
      {"nothing", {}, 0.0},
  };
  // exact is called a second time only to print the value when the bits differ.
  for (const Case& c : cases) {
    EXPECT_EQ(bits(exact(c.terms)), bits(c.expected)) << c.name << ": got " << exact(c.terms);
  }
}

TEST(ExactSum, NonFiniteTermsFollowTheirPolicy) {
  struct NonFinite {
    std::vector<double> terms;
    double plain;  // kPlainAdd
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<NonFinite> cases = {
      {{1.0, kInf, -5.0}, kInf}, {{-kInf, 1.0}, -kInf},      {{kInf, -kInf}, nan},
      {{1.0, nan}, nan},         {{kMax, kMax, kInf}, kInf},
  };
  for (const NonFinite& c : cases) {
    Sum plain;
    // kKahan is the other policy; for every row here it must give NaN, even where kPlainAdd gives
    // an infinity.
    ExactSum<Infinity::kKahan> kahan;
    for (double x : c.terms) {
      plain.add(x);
      kahan.add(x);
    }
    // NaN never compares equal, so a NaN expectation is checked with isnan.
    if (std::isnan(c.plain)) {
      EXPECT_TRUE(std::isnan(plain.result()));
    } else {
      EXPECT_EQ(plain.result(), c.plain);
    }
    EXPECT_TRUE(std::isnan(kahan.result())) << "a row-order sum is not finite after these terms";
  }
}

// Terms spread over the whole exponent range, with cancellations.
std::vector<double> wide_terms(std::mt19937_64& rng, size_t n) {
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-1074, 1000);
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) {
    // Every third term uses the full exponent draw, down into the subnormals. The others divide it
    // by 8, with truncation, keeping exponents between -134 and 125. No term reaches 2^1000, so
    // reference_sum's partials cannot overflow.
    const double x = std::ldexp(mant(rng), expo(rng) / (i % 3 == 0 ? 1 : 8));
    out.push_back(x);
    // Every fifth term is followed by -0.75 times itself, so the sums contain partial
    // cancellation.
    if (i % 5 == 0) out.push_back(-x * 0.75);
  }
  return out;
}

TEST(ExactSum, MatchesAnIndependentExactSumAndIgnoresOrderAndGrouping) {
  std::mt19937_64 rng(15);
  for (int round = 0; round < 200; ++round) {
    // Sizes cycle through 1 to 40 drawn terms.
    std::vector<double> terms = wide_terms(rng, 1 + round % 40);
    const double want = reference_sum(terms);
    const double got = exact(terms);
    ASSERT_EQ(bits(got), bits(want)) << "round " << round;
    for (int p = 0; p < 5; ++p) {
      std::shuffle(terms.begin(), terms.end(), rng);
      ASSERT_EQ(bits(exact(terms)), bits(want));
      // Split into two partial sums merged either way round.
      const size_t cut = rng() % (terms.size() + 1);
      Sum a, b;
      for (size_t i = 0; i < terms.size(); ++i) (i < cut ? a : b).add(terms[i]);
      // The merges work on copies, so a and b stay unchanged for the other order.
      Sum ab = a, ba = b;
      ab.add(b);
      ba.add(a);
      ASSERT_EQ(bits(ab.result()), bits(want));
      ASSERT_EQ(bits(ba.result()), bits(want));
    }
  }
}

TEST(ExactSum, RepeatedTermsAddAsThatManyCopies) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 100; ++round) {
    const std::vector<double> values = wide_terms(rng, 6);
    std::vector<double> expanded;
    Sum counted;
    for (double v : values) {
      // Counts run from 0 to 49, so adds with a zero count, which must contribute nothing, occur
      // too.
      const uint64_t c = rng() % 50;
      counted.add(v, c);
      expanded.insert(expanded.end(), c, v);
    }
    ASSERT_EQ(bits(counted.result()), bits(reference_sum(expanded))) << "round " << round;
  }
  // Counts beyond what any loop could add: 2^64 - 1 copies of one is 2^64
  // after rounding; the largest double that many times, less as many copies
  // but one, is the largest double again.
  Sum ones;
  ones.add(1.0, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ones.result(), std::ldexp(1.0, 64));
  Sum giants;
  giants.add(kMax, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(giants.result(), kInf);
  // The exact total is now kMax, so the sum must have kept kMax * (2^64 - 1) exactly, not the
  // infinity it reported.
  giants.add(-kMax, std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_EQ(giants.result(), kMax);
  Sum tenths;
  // Ten counted copies of 0.1 must round to 1.0, matching ten separate adds.
  tenths.add(0.1, 10);
  EXPECT_EQ(tenths.result(), 1.0);
}

}  // namespace
}  // namespace qev
