/*
 * Checks two column-shape findings through the driver. E9023 flags integer columns whose few
 * distinct values pack densely into a small range, and E9024 reports skewness and excess kurtosis
 * outside a normal range, with the most frequent values as evidence. Tables pin messages, evidence
 * slots and silent cases, and a seeded test checks how tied modes are chosen by comparing against
 * formatting every value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "record/numtext.h"
#include "text/text.h"
#include "validation_test_util.h"

namespace qev {
namespace {

using qev_data::Float;
using qev_data::Int;
using testing_util::DriverCall;

// Cycles through 1 to k over n rows, so each of the k values appears about n/k times.
Int cycle(int64_t k, size_t n) {
  Int c;
  for (size_t i = 0; i < n; ++i) c.values.push_back(1 + static_cast<int64_t>(i) % k);
  return c;
}

TEST(LabelEncodingRisk, DenseSmallIntRanges) {
  {
    const auto fs = DriverCall().add("c", cycle(5, 40)).run({"E9023"});
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].message(),
              "column `c` has 5 distinct Int values densely packed in [1, 5] — looks like a "
              "label-encoded nominal, not an ordinal numeric");
    EXPECT_EQ(fs[0].severity(), Severity::kNotice);
    EXPECT_EQ(fs[0].evidence()[0].count, 5u);
    // The range evidence is 1 to 5. The next slot is span over distinct count, (5−1+1)/5 = 1.
    EXPECT_EQ(fs[0].evidence()[1].value, 1.0);
    EXPECT_EQ(fs[0].evidence()[1].max, 5.0);
    EXPECT_EQ(fs[0].evidence()[2].value, 1.0);
    EXPECT_EQ(fs[0].evidence()[3].text, "1,2,3,4,5");
  }
  const auto twelve = DriverCall().add("c", cycle(12, 36)).run({"E9023"});
  ASSERT_EQ(twelve.size(), 1u);
  // There are twelve distinct values, but the listed sample stops at eight.
  EXPECT_EQ(twelve[0].evidence()[3].text, "1,2,3,4,5,6,7,8");

  Int sparse;
  for (int i = 0; i < 40; ++i) sparse.values.push_back(std::vector<int64_t>{1, 2, 3, 10}[i % 4]);
  Int extremes = cycle(3, 40);
  extremes.values[0] = std::numeric_limits<int64_t>::min();
  extremes.values[1] = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    qev_data::Column column;
  };
  // These cases stay silent. {1,2,3,10} spans 10 over 4 values, a density of 2.5; the others are
  // 31 distinct values, a single value, only 29 rows, int64 min and max (whose span overflows),
  // and a date-time column.
  const Case silent[] = {
      {"density 2.5", sparse},      {"k = 31", cycle(31, 62)},
      {"k = 1", cycle(1, 40)},      {"29 rows", cycle(5, 29)},
      {"span overflows", extremes}, {"datetime", qev_data::DateTime{cycle(5, 40).values.to_vector()}}};
  for (const Case& c : silent) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(DriverCall().add("c", c.column).run({"E9023"}).empty());
  }
}

TEST(DistributionShape, LabelsDigitsAndModes) {
  struct Case {
    const char* name;
    qev_data::Column column;
    std::string message, modes;  // empty message: no finding
    uint64_t n_valid;
  };
  Int spike{std::vector<int64_t>(25, 0)};
  spike.values.push_back(100);
  Int ones{std::vector<int64_t>(30, 0)};
  ones.values.insert(ones.values.end(), 5, 1);
  // The zeros column has the same moments as the spike column but counts -0 and 0 as two modes.
  // The NaN is left out of the 26 valid values.
  Float zeros{std::vector<double>(12, 0.0)};
  zeros.values.insert(zeros.values.end(), 13, -0.0);
  zeros.values.push_back(100.0);
  zeros.values.push_back(std::numeric_limits<double>::quiet_NaN());
  Int nineteen{std::vector<int64_t>(18, 0)};
  nineteen.values.push_back(100);
  // The moments match population formulas. One 100 among 26 rows is a two-point column with p =
  // 1/26, so skew (1−2p)/√(p(1−p)) = 4.8 and excess kurtosis 1/(p(1−p)) − 6 = 21.04. Five ones in
  // 35 rows give 2.041 and 2.167, and only the skewness is reported as out of range.
  const Case cases[] = {
      {"spike", spike,
       "column `x` distribution shape: skewness and kurtosis both outside normal range (skew = "
       "4.800, excess_kurt = 21.040)",
       "\"0\":25, \"100\":1", 26},
      {"skew only", ones,
       "column `x` distribution shape: skewness outside normal range (skew = 2.041, excess_kurt "
       "= 2.167)",
       "\"0\":30, \"1\":5", 35},
      {"signed zeros are two modes", zeros,
       "column `x` distribution shape: skewness and kurtosis both outside normal range (skew = "
       "4.800, excess_kurt = 21.040)",
       "\"-0\":13, \"0\":12, \"100\":1", 26},
      {"constant", Int{std::vector<int64_t>(40, 3)}, "", "", 0},
      {"19 values", nineteen, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fs = DriverCall().add("x", c.column).run({"E9024"});
    if (c.message.empty()) {
      EXPECT_TRUE(fs.empty());
      continue;
    }
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].message(), c.message);
    EXPECT_EQ(fs[0].evidence()[2].count, c.n_valid);
    // Modes are listed as quoted texts, highest count first.
    EXPECT_EQ(fs[0].evidence()[3].text, c.modes);
  }
}

// With thousands of values tied at one occurrence the three modes are the
// three byte-wise smallest texts; compare against formatting every value.
TEST(DistributionShape, TiedModesAreSmallestTexts) {
  struct Range {
    const char* name;
    int min_exp, max_exp;
    bool negatives;
  };
  const Range ranges[] = {{"mixed", -9, 9, true},
                          {"at least one", 0, 12, false},
                          {"fractions", -12, -1, false},
                          {"negative fractions", -7, -1, true}};
  for (const Range& range : ranges) {
    SCOPED_TRACE(range.name);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::set<double> seen;
    Float f;
    // Values are drawn until 5000 distinct ones exist, so every mode has a count of 1. A few are
    // rounded to whole numbers to produce short texts.
    while (f.values.size() < 5000) {
      const int e = range.min_exp + static_cast<int>(rng() % (range.max_exp - range.min_exp + 1));
      double v = mantissa(rng) * std::pow(10.0, e);
      if (range.negatives && rng() % 2) v = -v;
      if (rng() % 50 == 0) v = std::round(v);  // some short texts
      if (seen.insert(v).second) f.values.push_back(v);
    }
    f.values.push_back(range.negatives ? -1e30 : 1e30);  // a far tail
    std::vector<std::string> texts;
    // Byte order puts "-" before the digits, so in signed ranges negative texts come first. The
    // expected modes are the three smallest shortest-form texts.
    for (double v : f.values) texts.push_back(shortest(v));
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    std::string want;
    for (size_t i = 0; i < 3; ++i) {
      if (i) want += ", ";
      want += debug_quote(texts[i]) + ":1";
    }
    const auto fs = DriverCall().add("x", f).run({"E9024"});
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].evidence()[3].text, want);
  }
}

}  // namespace
}  // namespace qev
