/*
 * Checks the quantile helpers and the outlier findings E9040 (mild) and E9041 (extreme). Table
 * cases pin the single-p and multi-p quantiles, including dropped NaNs, p outside range and
 * infinities, and a seeded test requires the multi-p path to match the single-p one bit for bit.
 * The outlier tests go through DriverCall, which runs the whole validation and keeps only the
 * requested codes. The last test rebuilds the counts by classifying every row with OutlierFences
 * built from summarize_numeric's own summary, so the driver and the fence logic must agree.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "record/numtext.h"
#include "stats/stats.h"
#include "validation/family_findings.h"
#include "validation/validation_internal.h"
#include "validation_test_util.h"

namespace qev {
namespace {

using qev_data::Float;
using qev_data::Int;
using testing_util::DriverCall;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The expected values fit linear interpolation at position p·(n−1) over the sorted non-NaN values.
// For {1,2,3,4} and p = 0.25 the position is 0.75, giving 1 + 0.75·(2−1) = 1.75.
TEST(Quantiles, Table) {
  struct Case {
    std::vector<double> values;
    double p;
    std::optional<double> want;
  };
  const Case cases[] = {
      {{3, 1, 2}, 0.5, 2.0},
      {{1, 2, 3, 4}, 0.25, 1.75},
      {{kNaN, 5}, 0.9, 5.0},
      {{}, 0.5, std::nullopt},
      {{kNaN}, 0.5, std::nullopt},
      {{1, 2}, 1.5, std::nullopt},
      {{1, 2}, -0.1, std::nullopt},
      {{1, 2}, kNaN, std::nullopt},
      // A whole-number position returns the order statistic itself.
      {{1, kInf}, 1.0, kInf},
      {{1, kInf}, 0.0, 1.0},
      {{-kInf, 1, 2}, 0.0, -kInf},
      {{-kInf, 1, kInf}, 0.5, 1.0},
      // Two equal infinite neighbours: the quantile is that value, not NaN.
      {{-kInf, -kInf, 1}, 0.25, -kInf},
      {{1, kInf, kInf}, 0.75, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.values.size());
    EXPECT_EQ(quantile_f64(c.values, c.p), c.want);
    const double p[] = {c.p};
    EXPECT_EQ(quantiles_f64(c.values, p)[0], c.want);
  }
  // The input lists +0.0 before -0.0, yet the result must put -0.0 first, so the sort has to tell
  // signed zeros apart, which plain < does not. The NaN is dropped, leaving three values.
  const std::vector<double> zeros = sort_filter_nan(std::vector<double>{0.0, kNaN, -0.0, -1});
  ASSERT_EQ(zeros.size(), 3u);
  EXPECT_TRUE(std::signbit(zeros[1]));
  EXPECT_FALSE(std::signbit(zeros[2]));
}

TEST(Quantiles, SelectionMatchesSorting) {
  std::mt19937_64 rng(7);
  const double ps[] = {0.25, 0.5, 0.75, 0.0, 1.0, 0.1, 0.999, 0.5};
  for (size_t n : {1, 2, 3, 20, 101, 4096}) {
    std::vector<double> v;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t r = rng();
      // About one value in nine is NaN and some are -0.0. The rest are the 50 half-integers from
      // -25.5 to 23.5, so the larger columns are full of ties.
      v.push_back(r % 9 == 0 ? kNaN : (r % 7 == 0 ? -0.0 : static_cast<double>(r % 50) - 25.5));
    }
    const auto got = quantiles_f64(v, ps);
    for (size_t i = 0; i < std::size(ps); ++i) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " p=" << ps[i]);
      const auto want = quantile_f64(v, ps[i]);
      ASSERT_EQ(got[i].has_value(), want.has_value());
      if (want) {
        // Bit patterns are compared so that -0.0 and +0.0 count as different, which EXPECT_EQ on
        // doubles would not do.
        EXPECT_EQ(std::bit_cast<uint64_t>(*got[i]), std::bit_cast<uint64_t>(*want));
      }
    }
  }
}

// After the overrides, the sorted column gives q1 = 2 and q3 = 8 at positions 9.75 and 29.25, so
// the IQR is 6. The 1.5×IQR fences are −7 and 17, and the 3×IQR fences are −16 and 26; 19 falls
// between 17 and 26, and the other four overrides fall outside 3×IQR.
TEST(Outliers, MildAndExtreme) {
  Int c;
  for (int64_t i = 0; i < 40; ++i) c.values.push_back(i % 10);
  c.values[4] = 250;
  c.values[17] = -80;
  c.values[30] = 999;
  c.values[35] = 500;
  c.values[20] = 19;  // beyond 1.5 x IQR only
  const auto fs = DriverCall().add("x", c).run({"E9040", "E9041"});
  ASSERT_EQ(testing_util::codes_of(fs), (std::vector<std::string>{"E9040", "E9041"}));
  // The four extreme rows also lie beyond the 1.5×IQR fence but are not counted as mild, so each
  // row lands in one class at most.
  EXPECT_EQ(fs[0].message(), "column `x` has 1 mild outliers (1.5×IQR or |mod-Z| ≥ 3.5)");
  EXPECT_EQ(fs[0].severity(), Severity::kNotice);
  EXPECT_EQ(fs[0].evidence()[1].label, "iqr_q1_q3");
  EXPECT_EQ(fs[0].evidence()[1].value, 2.0);
  EXPECT_EQ(fs[0].evidence()[1].max, 8.0);
  EXPECT_EQ(fs[0].evidence()[2].value, 6.0);
  EXPECT_EQ(fs[0].evidence()[3].label, "mad");
  EXPECT_EQ(fs[0].evidence()[3].value, 3.0);
  EXPECT_EQ(fs[1].message(), "column `x` has 4 extreme outliers (3×IQR or |mod-Z| ≥ 5.0)");
  EXPECT_EQ(fs[1].severity(), Severity::kWarning);
  // The sample holds only the first three extreme rows in row order; row 35 (500) is counted but
  // left out.
  EXPECT_EQ(fs[1].evidence()[1].text, "row4=250,row17=-80,row30=999");
  EXPECT_EQ(fs[1].evidence()[2].label, "iqr_q1_q3");
  EXPECT_EQ(fs[1].sample_size(), 40u);
}

TEST(Outliers, GatesAndCombinedRules) {
  auto with_nan = [](size_t n_values, size_t n_nan) {
    Float f;
    for (size_t i = 0; i < n_values; ++i) f.values.push_back(static_cast<double>(i % 5));
    f.values[0] = 1e6;
    for (size_t i = 0; i < n_nan; ++i) f.values.push_back(kNaN);
    return f;
  };
  // Nineteen real values plus 30 NaN make 49 rows and still give no finding, while twenty real
  // values pass, so the size gate counts only non-NaN values.
  EXPECT_TRUE(DriverCall().add("x", with_nan(19, 30)).run({"E9040", "E9041"}).empty());
  const auto twenty = DriverCall().add("x", with_nan(20, 30)).run({"E9041"});
  ASSERT_EQ(twenty.size(), 1u);
  EXPECT_EQ(twenty[0].sample_size(), 20u);  // NaN rows are not counted
  EXPECT_EQ(twenty[0].evidence()[1].text, "row0=1000000");

  // 90 % equal values: no spread, so nothing however extreme the rest.
  Float flat{std::vector<double>(100, 3.0)};
  // With ten of 100 rows at 1e9, q1, the median and q3 all stay at 3 (q3 sits at position 74.25),
  // and the MAD is 0.
  for (size_t i = 0; i < 10; ++i) flat.values[i] = 1e9;
  EXPECT_TRUE(DriverCall().add("x", flat).run({"E9040", "E9041"}).empty());

  // 41 lies beyond the 3 x IQR fence (q3 10 + 30) while its |z| is 2.09.
  Float bimodal;
  for (int i = 0; i < 10; ++i) bimodal.values.push_back(0);
  for (int i = 0; i < 10; ++i) bimodal.values.push_back(10);
  bimodal.values.push_back(41);
  const auto fs = DriverCall().add("x", bimodal).run({"E9040", "E9041"});
  // 41 also lies beyond the 1.5×IQR fence at 25, yet it appears only under E9041.
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].code(), "E9041");
  EXPECT_EQ(fs[0].evidence()[1].text, "row20=41");
}

// Mild and extreme counts and the extreme sample, against classifying every
// row with the fences of the column's own summary: columns with long tails,
// ties, signed zeros and infinities on one or both sides (an infinite median
// among them).
TEST(Outliers, CountsMatchClassifyingEveryRow) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  // counted tallies the columns whose summary sets outliers_counted, and fallback tallies the
  // rest; the closing checks require both paths to occur.
  int counted = 0, fallback = 0;
  for (int shape = 0; shape < 8; ++shape) {
    for (size_t n : {25, 200, 5001}) {
      Float f;
      for (size_t i = 0; i < n; ++i) {
        double v = normal(rng);
        switch (shape) {
          case 0: v = std::exp(2.0 * v); break;                  // one long tail
          case 1: v = std::round(v * 2.0); break;                // ties
          case 2: v = (i % 3 == 0) ? -0.0 : (i % 3 == 1 ? 0.0 : v * 1e-3); break;
          case 3: if (i % 17 == 0) v = i % 2 ? kInf : -kInf; break;
          case 4: if (i % 5 == 0) v = kInf; break;
          case 5: v = i % 3 ? kInf : v; break;                   // infinite median
          case 6: if (i % 11 == 0) v = kNaN; else v = std::pow(v, 3.0); break;
          default: v = i % 50 == 0 ? 1e12 * v : std::floor(v * 10.0); break;
        }
        f.values.push_back(v);
      }
      SCOPED_TRACE(testing::Message() << "shape " << shape << " n " << n);
      const auto summary = validation_detail::summarize_numeric(std::span<const double>(f.values));
      (summary.outliers_counted ? counted : fallback) += 1;
      // fences is optional. When it is empty, no row is classified, so the driver must report
      // nothing for that column.
      const auto fences =
          validation_detail::OutlierFences::of(summary.q1, summary.median, summary.q3, summary.mad);
      uint64_t mild = 0, extreme = 0;
      std::string sample;
      for (size_t r = 0; r < f.values.size(); ++r) {
        const double x = f.values[r];
        if (std::isnan(x) || !fences) continue;
        const auto c = fences->classify(x);
        mild += c == validation_detail::OutlierClass::kMild;
        // The post-increment keeps counting past three, while only the first three extreme rows
        // enter the expected sample.
        if (c == validation_detail::OutlierClass::kExtreme && extreme++ < 3) {
          sample += (sample.empty() ? "row" : ",row") + std::to_string(r) + "=";
          append_shortest(sample, x);
        }
      }
      const auto fs = DriverCall().add("x", f).run({"E9040", "E9041"});
      size_t at = 0;
      if (mild > 0) {
        ASSERT_GT(fs.size(), at);
        EXPECT_EQ(fs[at].code(), "E9040");
        EXPECT_EQ(fs[at++].evidence()[0].count, mild);
      }
      if (extreme > 0) {
        ASSERT_GT(fs.size(), at);
        EXPECT_EQ(fs[at].code(), "E9041");
        EXPECT_EQ(fs[at].evidence()[0].count, extreme);
        EXPECT_EQ(fs[at++].evidence()[1].text, sample);
      }
      EXPECT_EQ(fs.size(), at);
    }
  }
  EXPECT_GT(counted, 10);
  EXPECT_GT(fallback, 0);
}

}  // namespace
}  // namespace qev
