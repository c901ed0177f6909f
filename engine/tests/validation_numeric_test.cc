// The per-column numeric summary and the digest built from the driver's
// byproducts must agree exactly with the plain definitions they replace.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "record/numtext.h"
#include "text/text.h"
#include "validation/pipeline.h"
#include "validation/validation_internal.h"

namespace qev {
namespace {

using validation_detail::kNumericSentinels;
using validation_detail::NumericSummary;
using validation_detail::summarize_numeric;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Comparing bit patterns makes 0.0 and -0.0 differ and lets two identical NaNs match, which ==
// would not.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Float columns of several shapes: ties, signed zeros, infinities (also an
// infinite median), NaN, values a few ulps and 1e-12 away from the sentinels.
std::vector<std::vector<double>> float_columns() {
  // A fixed seed keeps every generated column the same from run to run.
  std::mt19937_64 rng(11);
  std::vector<std::vector<double>> out;
  // Six sizes times five shapes give thirty columns.
  for (size_t n : {20, 21, 64, 1000, 5000, 70000}) {
    for (int shape = 0; shape < 5; ++shape) {
      std::vector<double> v;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t r = rng();
        // A sentinel is drawn for every row, but only shape 3 uses it.
        const double s = kNumericSentinels[r % kNumericSentinels.size()];
        switch (shape) {
          case 0:
            // r >> 11 keeps 53 bits, scaled by 2^-40 into [0, 8192) and shifted down by 4000.
            v.push_back(std::ldexp(static_cast<double>(r >> 11), -40) - 4000.0);
            break;
          case 1:
            // About one row in eleven is NaN; the rest are -0.0 or integers from -4 to 4, which
            // gives heavy ties.
            v.push_back(r % 11 == 0 ? kNaN : (r % 5 == 0 ? -0.0 : static_cast<double>(r % 9) - 4));
            break;
          case 2:
            v.push_back(r % 3 == 0 ? kInf : (r % 7 == 0 ? -kInf : static_cast<double>(r % 100)));
            break;
          case 3: {
            double x = s;
            // Steps up to eleven ulps away from the sentinel, and sometimes replaces that with a
            // value 1e-12 to either side, probing the edge of the 1e-12 tolerance used in
            // check_summary.
            for (uint64_t k = 0; k < (r >> 8) % 12; ++k) {
              x = std::nextafter(x, r % 2 ? kInf : -kInf);
            }
            if (r % 13 == 0) x = s + 1e-12;
            if (r % 17 == 0) x = s - 1e-12;
            v.push_back(x);
            break;
          }
          default:
            v.push_back(r % 2 ? kInf : static_cast<double>(r % 4));  // median often inf
        }
      }
      out.push_back(std::move(v));
    }
  }
  return out;
}

// Fails when the reference has no value, then demands bit-identical results.
void expect_same(double got, std::optional<double> want, const char* what) {
  ASSERT_TRUE(want.has_value()) << what;
  EXPECT_EQ(bits(got), bits(*want)) << what << ": " << got << " vs " << *want;
}

template <typename T>
void check_summary(const std::vector<T>& values) {
  // The summary is computed once from the raw values; each field is then checked against an
  // independent reference.
  const NumericSummary s = summarize_numeric(std::span<const T>(values));
  // Reference quantiles use the values converted to double, so int inputs beyond 2^53 are compared
  // after that same rounding.
  std::vector<double> as_f64(values.begin(), values.end());
  qev_data::Column column;
  if constexpr (std::is_same_v<T, double>) {
    column = qev_data::Float{values};
  } else {
    column = qev_data::Int{values};
  }
  const ValueFrequency freq = value_frequency(column);
  EXPECT_EQ(s.frequency.distinct, freq.distinct);
  EXPECT_EQ(s.frequency.top, freq.top);

  uint64_t n = 0;
  for (double x : as_f64) n += std::isnan(x) ? 0 : 1;
  EXPECT_EQ(s.n, n);
  // Quantiles and MAD are only checked once there are at least kOutlierMinValues non-NaN values.
  if (n >= validation_detail::kOutlierMinValues) {
    const auto med = quantile_f64(as_f64, 0.5);
    expect_same(s.q1, quantile_f64(as_f64, 0.25), "q1");
    expect_same(s.median, med, "median");
    expect_same(s.q3, quantile_f64(as_f64, 0.75), "q3");
    std::vector<double> dev;
    for (double x : as_f64) {
      // MAD is the median of absolute deviations from the median, with NaN inputs left out.
      if (!std::isnan(x)) dev.push_back(std::fabs(x - *med));
    }
    const auto mad = quantile_f64(dev, 0.5);
    if (mad) {
      expect_same(s.mad, mad, "mad");
    } else {
      // When the reference gives no median of the deviations, the summary must hold NaN.
      EXPECT_TRUE(std::isnan(s.mad));
    }
  }
  for (size_t i = 0; i < kNumericSentinels.size(); ++i) {
    const double target = kNumericSentinels[i];
    uint64_t want = 0;
    for (T v : values) {
      if constexpr (std::is_same_v<T, double>) {
        // A float hits a sentinel when within 1e-12 of it; an int must equal the sentinel
        // converted by saturating_i64.
        want += std::fabs(v - target) < 1e-12 ? 1 : 0;
      } else {
        want += v == validation_detail::saturating_i64(target) ? 1 : 0;
      }
    }
    EXPECT_EQ(s.sentinel_counts[i], want) << "sentinel " << target;
  }
  if constexpr (std::is_same_v<T, int64_t>) {
    const std::set<int64_t> distinct(values.begin(), values.end());
    // few_distinct lists the sorted distinct ints only while there are at most kLabelMaxDistinct
    // of them, and is empty otherwise.
    if (distinct.size() <= validation_detail::kLabelMaxDistinct) {
      EXPECT_EQ(s.few_distinct, std::vector<int64_t>(distinct.begin(), distinct.end()));
    } else {
      EXPECT_TRUE(s.few_distinct.empty());
    }
  }
}

TEST(NumericSummary, FloatMatchesDefinitions) {
  for (const auto& v : float_columns()) {
    SCOPED_TRACE(testing::Message() << "n=" << v.size());
    check_summary(v);
  }
}

TEST(NumericSummary, IntMatchesDefinitions) {
  std::mt19937_64 rng(5);
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  for (size_t n : {20, 33, 1000, 9000}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<int64_t> v;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t r = rng();
        switch (shape) {
          case 0:
            v.push_back(static_cast<int64_t>(r));
            break;
          case 1:
            v.push_back(static_cast<int64_t>(r % 30) - 999);
            break;
          case 2:
            // Mixes the int64 extremes with -1.
            v.push_back(r % 3 == 0 ? kMin : (r % 3 == 1 ? kMax : -1));
            break;
          default:
            // Values just above 2^53, where some neighbouring ints round to the same double.
            v.push_back((int64_t{1} << 53) + static_cast<int64_t>(r % 5));
            break;
        }
      }
      SCOPED_TRACE(testing::Message() << "n=" << n << " shape=" << shape);
      check_summary(v);
    }
  }
}

// The three most frequent values, count descending then text ascending,
// straight from the definition.
template <typename T>
std::string reference_top_modes(const std::vector<T>& values) {
  std::map<std::string, uint64_t> counts;
  for (T v : values) {
    std::string t;
    if constexpr (std::is_same_v<T, double>) {
      if (std::isnan(v)) continue;
      // Counting by text makes values with the same shortest text one mode.
      append_shortest(t, v);
    } else {
      append_i64(t, v);
    }
    ++counts[t];
  }
  // std::map already orders the texts ascending; the stable sort by count keeps that order among
  // equal counts.
  std::vector<std::pair<std::string, uint64_t>> modes(counts.begin(), counts.end());
  std::stable_sort(modes.begin(), modes.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (size_t i = 0; i < modes.size() && i < 3; ++i) {
    // Each mode is written as quoted text, a colon and the count, joined by ", ".
    if (i) out.append(", ");
    append_debug_quote(out, modes[i].first);
    out.push_back(':');
    append_u64(out, modes[i].second);
  }
  return out;
}

TEST(NumericSummary, TopModesMatchDefinition) {
  std::mt19937_64 rng(17);
  auto heavy_tail = [](std::vector<double>& v) {
    v.push_back(1e6);  // makes the shape reported
  };
  // Ties across magnitude classes and signs: the smallest texts are not the
  // smallest values ("10" < "9", "-0" < "-1", "1000.5" < "101").
  int compared = 0;
  for (int shape = 0; shape < 8; ++shape) {
    for (size_t n : {25, 200, 3000}) {
      std::vector<double> v;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t r = rng();
        const double k = static_cast<double>(r % 40);
        switch (shape) {
          case 0:
            v.push_back(static_cast<double>(r % 2000) / 4 - 100);
            break;
          case 1:
            v.push_back(std::ldexp(static_cast<double>(r >> 11), -53) * 1e4);
            break;
          case 2:
            v.push_back(r % 5 == 0 ? -0.0 : (r % 5 == 1 ? 0.0 : k));
            break;
          case 3:
            v.push_back(std::pow(10.0, k - 20) * (r % 2 ? 1 : -1));
            break;
          case 4:
            v.push_back(std::nextafter(std::pow(10.0, k), r % 2 ? kInf : 0.0));
            break;
          case 5:
            v.push_back(r % 7 == 0 ? kInf : (r % 7 == 1 ? -kInf : k));
            break;
          case 6:
            v.push_back(r % 3 == 0 ? kNaN : static_cast<double>(r % 4) + 0.5);
            break;
          default:
            v.push_back(static_cast<double>(r % 1000) * 1e17);
            break;
        }
      }
      heavy_tail(v);
      const NumericSummary s = summarize_numeric(std::span<const double>(v));
      // Modes are compared only when the summary reports a shape, which is why every column gets
      // the heavy tail.
      if (!s.shape.reported) continue;
      ++compared;
      EXPECT_EQ(s.top_modes, reference_top_modes(v)) << "shape=" << shape << " n=" << n;
    }
  }
  for (int shape = 0; shape < 3; ++shape) {
    std::vector<int64_t> v;
    for (size_t i = 0; i < 500; ++i) {
      const uint64_t r = rng();
      const int64_t small = static_cast<int64_t>(r % 3);
      v.push_back(shape == 0   ? static_cast<int64_t>(r % 2000) - 1000
                  : shape == 1 ? static_cast<int64_t>(r)
                               : (r % 2 ? std::numeric_limits<int64_t>::min() : small));
    }
    v.push_back(std::numeric_limits<int64_t>::max());
    const NumericSummary s = summarize_numeric(std::span<const int64_t>(v));
    if (!s.shape.reported) continue;
    ++compared;
    EXPECT_EQ(s.top_modes, reference_top_modes(v)) << "int shape=" << shape;
  }
  // 24 float columns and 3 int columns are tried; at least 15 must reach the comparison.
  EXPECT_GE(compared, 15);  // the table must reach the mode code
}

TEST(SortU64, MatchesStdSort) {
  std::mt19937_64 rng(3);
  // Shapes: full range, few values, a varying middle span, one varying bit,
  // all equal, a span whose width is not a multiple of the digit width,
  // already sorted and reversed.
  for (size_t n : {0, 1, 100, 4095, 4096, 4097, 100000}) {
    for (int shape = 0; shape < 8; ++shape) {
      std::vector<uint64_t> v(n);
      for (size_t i = 0; i < n; ++i) {
        const uint64_t r = rng();
        const uint64_t k[] = {
            r, r % 7, (r % 1000) << 40, (r & 1) << 63, ~0ULL - 5, (r >> 20) | 3, i * 3, ~i};
        // Each row computes all eight candidates and keeps the one for the current shape.
        v[i] = k[shape];
      }
      std::vector<uint64_t> want = v;
      std::sort(want.begin(), want.end());
      sort_u64(v);
      EXPECT_EQ(v, want) << "n=" << n << " shape=" << shape;
    }
  }
}

TEST(SortTotalOrder, MatchesStdSortOnKeys) {
  std::mt19937_64 rng(4);
  const double inf = std::numeric_limits<double>::infinity();
  const double pool[] = {0.0, -0.0, inf, -inf, 5e-324, -5e-324, 1.0, -1.0, 1e308, -2.5};
  for (size_t n : {3, 4095, 4096, 50000}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<double> v(n);
      for (double& x : v) {
        const uint64_t r = rng();
        // Shape 0 uses raw bit patterns with the exponent cleared and a random sign; shape 1 draws
        // from signed zeros, infinities, the smallest subnormals and large values; shapes 2 and 3
        // spread ordinary values.
        x = shape == 0   ? std::bit_cast<double>(r & ~(0x7ffULL << 52)) * (r % 2 ? 1 : -1)
            : shape == 1 ? pool[r % 10]
            : shape == 2
                ? static_cast<double>(r % 100000) * 0.01
                : std::ldexp(static_cast<double>(r >> 11), static_cast<int>(r % 300) - 150);
      }
      std::vector<uint64_t> want;
      // Orders are compared through total_order_key, so the placement of -0.0 against 0.0 and the
      // exact bits of every value are both checked.
      for (double x : v) want.push_back(total_order_key(x));
      std::sort(want.begin(), want.end());
      sort_total_order(v);
      std::vector<uint64_t> got;
      for (double x : v) got.push_back(total_order_key(x));
      EXPECT_EQ(got, want) << "n=" << n << " shape=" << shape;
    }
  }
}

// The pipeline builds the digest from what the driver already counted; the
// result must equal the digest built from scratch.
TEST(ColumnDigest, FromDriverByproductsEqualsStandalone) {
  std::vector<qev_data::NamedColumn> columns;
  columns.push_back({"f", qev_data::Float{{0.0, -0.0, kNaN, 1.0, kNaN, 1.0, 2.0, 2.0, 2.0, 2.0}}});
  columns.push_back({"i", qev_data::Int{{1, 1, 1, 1, 1, 1, 1, 1, 1, 2}}});
  columns.push_back({"s", qev_data::Str(std::vector<std::string>{"NA", "a", "", "a", "b", "b", "c",
                                                                 "N/A", "a", "a"})});
  columns.push_back({"b", qev_data::Bool{{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}});
  columns.push_back({"i", qev_data::Int{{5, 4, 3, 2, 1, 5, 4, 3, 2, 1}}});
  ValidateOptions options;
  // Index 12 lies past the ten rows.
  options.null_masks["f"] = NullMask::from_indices({1, 2, 12});
  options.null_masks["s"] = NullMask::from_indices({1});
  options.config.near_constant_threshold = 0.9;

  const VetraReport report = validate(columns, options);
  // build_column_digest recomputes from the columns, options and findings alone, which gives the
  // reference for the digest the pipeline builds.
  const auto standalone = build_column_digest(columns, options, report.findings());
  // Beliefs are keyed by column name, so the two "i" columns leave one entry on each side.
  ASSERT_EQ(report.column_beliefs().size(), standalone.size());
  for (const auto& [name, want] : standalone) {
    SCOPED_TRACE(name);
    const ColumnBeliefReport& got = report.column_beliefs().at(name);
    EXPECT_EQ(got.column, want.column);
    // missing_rate is compared bit for bit, so both paths must round identically.
    EXPECT_EQ(bits(got.missing_rate), bits(want.missing_rate));
    EXPECT_EQ(got.distinct_count, want.distinct_count);
    EXPECT_EQ(got.is_constant, want.is_constant);
    EXPECT_EQ(got.is_near_constant, want.is_near_constant);
    ASSERT_EQ(got.findings.size(), want.findings.size());
    for (size_t k = 0; k < got.findings.size(); ++k) {
      // The findings attached to each column must match in order, by id.
      EXPECT_EQ(got.findings[k].id(), want.findings[k].id());
    }
  }
  // "s": rows 0, 2 and 7 hold sentinels, row 1 is masked by the caller.
  EXPECT_EQ(report.column_beliefs().at("s").missing_rate, 0.4);
  // The later "i" replaces the earlier one: five distinct values.
  EXPECT_EQ(report.column_beliefs().at("i").distinct_count, 5u);
  EXPECT_TRUE(report.column_beliefs().at("b").is_constant);
}

}  // namespace
}  // namespace qev
