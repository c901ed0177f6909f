/*
 * Checks the impossible-value rules through the full driver. A table pins which values each rule
 * kind flags, the E9014 message with its share of all rows, and the sample of offending rows. A
 * second test ties severity to that share, and the last shows that rules naming a missing column
 * or a column of the wrong kind give E9012 or E9013, in rule order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "validation_test_util.h"

namespace qev {
namespace {

using qev_data::Float;
using qev_data::Int;
using testing_util::DriverCall;
using testing_util::strs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ImpossibleValues, KindsAndSamples) {
  std::vector<std::string> words(10, "ok");
  words[7] = "zz";
  struct Case {
    const char* name;
    qev_data::Column column;
    ImpossibleValueRule rule;
    std::string message, sample;  // empty message: no finding
  };
  // The denominator is every row, NaN included: one bad value in four rows is 25%. Bounds are
  // inclusive, a NaN lower bound flags nothing below, and allowed-value matching tells -0.0 from
  // 0.0, so allowing 0.0 still flags -0.0.
  const Case cases[] = {
      {"int range", Int{{5, -1, 130, 40}}, rule::Range{"x", 0, 120},
       "2 impossible values in `x` (50.00% of rows)", "row1=-1,row2=130"},
      {"float range skips NaN, bounds inclusive", Float{{0, 120, kNaN, 121.5}},
       rule::Range{"x", 0, 120}, "1 impossible values in `x` (25.00% of rows)", "row3=121.5"},
      {"NaN bound", Float{{-5, 500}}, rule::Range{"x", kNaN, 100},
       "1 impossible values in `x` (50.00% of rows)", "row1=500"},
      {"non-negative keeps -0.0", Float{{-0.0, 0.0, 1}}, rule::NonNegative{"x"}, "", ""},
      {"positive flags both zeros", Float{{0.0, -0.0, 2}}, rule::Positive{"x"},
       "2 impossible values in `x` (66.67% of rows)", "row0=0,row1=-0"},
      {"positive int", Int{{1, 0, -3}}, rule::Positive{"x"},
       "2 impossible values in `x` (66.67% of rows)", "row1=0,row2=-3"},
      {"allowed 1.0", Float{{0.0, -0.0, 1.0}}, rule::AllowedFloats{"x", {1.0}},
       "2 impossible values in `x` (66.67% of rows)", "row0=0,row1=-0"},
      {"allowed 0.0", Float{{0.0, -0.0, 1.0}}, rule::AllowedFloats{"x", {0.0}},
       "2 impossible values in `x` (66.67% of rows)", "row1=-0,row2=1"},
      {"allowed ints", Int{{1, 2, 3, 4}}, rule::AllowedInts{"x", {4, 2}},
       "2 impossible values in `x` (50.00% of rows)", "row0=1,row2=3"},
      {"allowed strings", strs(words), rule::AllowedStrings{"x", {"ok"}},
       "1 impossible values in `x` (10.00% of rows)", "row7=\"zz\""},
      {"first three samples", Int{{-1, -2, -3, -4}}, rule::NonNegative{"x"},
       "4 impossible values in `x` (100.00% of rows)", "row0=-1,row1=-2,row2=-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverCall call;
    call.add("x", c.column);
    call.rules = {c.rule};
    // E9012 and E9013 are kept as well, so an empty result also shows that no rule was skipped or
    // unmatched.
    const auto fs = call.run({"E9012", "E9013", "E9014"});
    if (c.message.empty()) {
      EXPECT_TRUE(fs.empty());
      continue;
    }
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].code(), "E9014");
    EXPECT_EQ(fs[0].message(), c.message);
    // The sample sits in the third evidence slot and lists at most three rows, in row order.
    EXPECT_EQ(fs[0].evidence()[2].label, "sample");
    EXPECT_EQ(fs[0].evidence()[2].text, c.sample);
  }
}

TEST(ImpossibleValues, SeverityByRate) {
  struct Case {
    size_t bad;
    Severity want;
    std::string percent;
  };
  // On 1000 rows, a rate of 0.1% is a notice, 1% is a warning and 10% is an error; the percentage
  // keeps two decimals.
  const Case cases[] = {{1, Severity::kNotice, "0.10%"},
                        {10, Severity::kWarning, "1.00%"},
                        {100, Severity::kError, "10.00%"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    Int col{std::vector<int64_t>(1000, 1)};
    for (size_t i = 0; i < c.bad; ++i) col.values[i] = -1;
    DriverCall call;
    call.add("x", col);
    call.rules = {rule::NonNegative{"x"}};
    const auto fs = call.run({"E9014"});
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].severity(), c.want);
    EXPECT_EQ(fs[0].message(),
              std::to_string(c.bad) + " impossible values in `x` (" + c.percent + " of rows)");
    EXPECT_EQ(fs[0].sample_size(), 1000u);
  }
}

// Findings follow rule order. AllowedInts on a Float column and NonNegative on a string column are
// skipped with E9013, the rule on the missing column gives E9012, and Range still checks `f`,
// where both 1.5 and 2 exceed 1.
TEST(ImpossibleValues, MissingColumnAndWrongKindInRuleOrder) {
  DriverCall call;
  call.add("f", Float{{1.5, 2}}).add("s", strs({"a", "b"}));
  call.rules = {rule::AllowedInts{"f", {1}}, rule::NonNegative{"s"}, rule::Positive{"gone"},
                rule::Range{"f", 0, 1}};
  const auto fs = call.run({"E9012", "E9013", "E9014"});
  ASSERT_EQ(testing_util::codes_of(fs),
            (std::vector<std::string>{"E9013", "E9013", "E9012", "E9014"}));
  EXPECT_EQ(fs[0].message(),
            "rule `Discriminant(2)` is not applicable to column `f` of type `Float` (skipped)");
  EXPECT_EQ(fs[0].severity(), Severity::kWarning);
  // A skipped rule reports its column's row count, while a missing column reports 0 and is an
  // error.
  EXPECT_EQ(fs[0].sample_size(), 2u);
  EXPECT_EQ(fs[1].message(),
            "rule `Discriminant(4)` is not applicable to column `s` of type `Str` (skipped)");
  EXPECT_EQ(fs[2].message(), "impossible-value rule references missing column `gone`");
  EXPECT_EQ(fs[2].column(), "gone");
  EXPECT_EQ(fs[2].sample_size(), 0u);
  EXPECT_EQ(fs[2].severity(), Severity::kError);
}

}  // namespace
}  // namespace qev
