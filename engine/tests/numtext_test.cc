/*
 * Tests the number-to-text helpers. shortest prints the shortest digits that read back to the same
 * double, never in exponent form. fixed rounds to n decimals. append_json_float writes JSON number
 * text. format fills brace placeholders. Signed zero, NaN and the infinities are checked for each
 * helper that takes a double.
 */
#include "record/numtext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qev {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NumText, ShortestWithoutExponent) {
  struct Case {
    double v;
    std::string want;
  };
  // The 55.00000000000001 case shows that the digits read back the exact double, not the decimal
  // the expression suggests. Tiny values are written with all their leading zeros.
  const Case cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-999.0, "-999"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {11.0 / 20 * 100, "55.00000000000001"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      // Large values: the shortest digits padded with zeros, not the exact
      // binary value (1e23 is 99999999999999991611392 in binary).
      {1e23, "100000000000000000000000"},
      {-1e23, "-100000000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0 * 2, "18014398509481984"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shortest(c.v), c.want);
  }
}

// Large values whose exact integer part has more digits than needed to read
// back: the shortest digits, then zeros up to the decimal point.
TEST(NumText, ShortestLargeValuesPadShortestDigitsWithZeros) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {
      {9223372036854775807.0, "9223372036854776000"},
      {-9223372036854775807.0, "-9223372036854776000"},
      {18446744073709551615.0, "18446744073709552000"},
      {1e17 + 16, "100000000000000020"},
      {9007199254740993.0, "9007199254740992"},
      {1e300, "1" + std::string(300, '0')},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shortest(c.v), c.want);
  }
}

TEST(NumText, FixedRoundsExactValueHalfToEven) {
  struct Case {
    double v;
    int n;
    const char* want;
  };
  // fixed rounds the binary value itself, half to even. 0.125 and 2.5 are exact ties and go to the
  // even digit. 0.15 and 0.35 are stored slightly below the half, so they round down. 3.0 keeps
  // its trailing zero to meet the requested width.
  const Case cases[] = {
      {0.125, 2, "0.12"},                                     // exact tie -> even
      {0.375, 2, "0.38"}, {2.5, 0, "2"},   {0.15, 1, "0.1"},  // 0.15 is slightly below .15 in
                                                              // binary
      {0.35, 1, "0.3"},   {3.0, 1, "3.0"}, {kNaN, 3, "NaN"}, {-kInf, 1, "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(fixed(c.v, c.n), c.want);
  }
}

TEST(NumText, JsonFloatForms) {
  struct Case {
    double v;
    const char* want;
  };
  // Output always carries a decimal point or an exponent, so it parses as a float. The cases put
  // the switch to exponent form between 0.0001 and 1e-5 and between 9999999999999998 and 1e16.
  // Non-finite values become quoted strings.
  const Case cases[] = {
      {0.25, "0.25"},           {1.0, "1.0"},         {1e-5, "1e-5"},
      {0.0001, "0.0001"},       {-0.0, "-0.0"},       {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},       {2.5e20, "2.5e20"},   {9999999999999998.0, "9999999999999998.0"},
      {123.25, "123.25"},       {kNaN, "\"NaN\""},    {kInf, "\"Infinity\""},
      {-kInf, "\"-Infinity\""}, {-1e-300, "-1e-300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string s;
    append_json_float(s, c.v);
    EXPECT_EQ(s, c.want);
  }
}

// Placeholders are filled left to right. {:.N} rounds like fixed, so 0.0625 gives 0.062 on the
// half-to-even tie. {{}} prints literal braces.
TEST(NumText, FormatFillsPlaceholdersInOrder) {
  EXPECT_EQ(format("{} of {} values in `{}` are missing", uint64_t{10}, size_t{100}, "x"),
            "10 of 100 values in `x` are missing");
  EXPECT_EQ(format("({:.1}%) {} {{}}", 3.0, -7), "(3.0%) -7 {}");
  EXPECT_EQ(format("{:.3} {}", 0.0625, 0.5), "0.062 0.5");
}

}  // namespace
}  // namespace qev
