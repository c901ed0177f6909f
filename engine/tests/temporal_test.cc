/*
 * Tests detect_temporal_issues, which checks one named time column against an optional cutoff and
 * an optional gap threshold. It reports findings in a fixed order: E9050 for decreasing
 * neighbours, then E9052 for rows after the cutoff, then E9053 for large gaps. A missing or
 * non-temporal column yields only E9054. Further tests check how time_values reads each column
 * kind, and the evidence, assumptions and next checks each finding carries; int64 extremes check
 * that printing and differences do not wrap.
 */
#include "guardrails/temporal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qev {
namespace {

using qev_data::NamedColumn;

// The gap from kMin to kMax is 2^64 - 1, which an int64 cannot hold.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::vector<std::string> codes(const std::vector<ValidationFinding>& f) {
  std::vector<std::string> out;
  for (const ValidationFinding& x : f) out.push_back(x.code());
  return out;
}

// The values become a single Int column named "t"; passing nullopt skips the cutoff or gap check.
std::vector<ValidationFinding> run_ints(std::vector<int64_t> t, std::optional<int64_t> cutoff,
                                        std::optional<int64_t> gap) {
  const std::vector<NamedColumn> cols = {{"t", qev_data::Int{std::move(t)}}};
  return detect_temporal_issues(cols, "t", cutoff, gap);
}

std::string sample(const ValidationFinding& f, const std::string& label) {
  for (const FindingEvidence& e : f.evidence()) {
    if (e.label == label) return e.text;
  }
  return "<none>";
}

TEST(Temporal, OrderCheck) {
  struct Case {
    std::vector<int64_t> t;
    std::string message;  // empty: sorted
    std::string first_violation;
  };
  // The count is of adjacent pairs where the later value is smaller, so {5, 4, 3} has two and
  // equal neighbours count as sorted. first_violation names the later row of the first such pair.
  const std::vector<Case> cases = {
      {{1, 2, 2, 3}, "", ""},
      {{3, 1, 2},
       "time column `t` is not sorted: 1 non-decreasing pair(s) found",
       "row 1 (3 -> 1)"},
      {{5, 4, 3},
       "time column `t` is not sorted: 2 non-decreasing pair(s) found",
       "row 1 (5 -> 4)"},
      {{kMax, kMin},
       "time column `t` is not sorted: 1 non-decreasing pair(s) found",
       "row 1 (9223372036854775807 -> -9223372036854775808)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<ValidationFinding> f = run_ints(c.t, std::nullopt, std::nullopt);
    if (c.message.empty()) {
      EXPECT_TRUE(f.empty());
      continue;
    }
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code(), "E9050");
    EXPECT_EQ(f[0].severity(), Severity::kWarning);
    EXPECT_EQ(f[0].message(), c.message);
    EXPECT_EQ(f[0].column(), std::optional<std::string>("t"));
    EXPECT_EQ(f[0].sample_size(), c.t.size());
    EXPECT_EQ(sample(f[0], "first_violation"), c.first_violation);
  }
}

TEST(Temporal, CutoffCheck) {
  // Above the cutoff of 100 are 150, 200, 300 and 101, so the count is 4; 100 itself is not
  // counted. The rows are also unsorted, so E9050 comes first. The sample lists the first three
  // violating rows only, leaving out row5=101.
  const std::vector<ValidationFinding> f =
      run_ints({50, 150, 100, 200, 300, 101}, 100, std::nullopt);
  ASSERT_EQ(codes(f), (std::vector<std::string>{"E9050", "E9052"}));
  const ValidationFinding& e = f.back();
  EXPECT_EQ(e.code(), "E9052");
  EXPECT_EQ(e.severity(), Severity::kError);
  EXPECT_EQ(e.message(), "4 rows have timestamp > cutoff 100 in `t` (future-leakage candidate)");
  EXPECT_EQ(sample(e, "sample_violations"), "row1=150,row3=200,row4=300");
  EXPECT_EQ(e.evidence()[0].count, 4u);
  EXPECT_EQ(e.evidence()[1].value, 100.0);
  EXPECT_TRUE(run_ints({1, 2, 100}, 100, std::nullopt).empty());
}

TEST(Temporal, GapCheck) {
  struct Case {
    std::vector<int64_t> t;
    int64_t threshold;
    std::string message;  // empty: no E9053
  };
  // {0, 5, 30, 31, 60} has gaps 5, 25, 1 and 29. Two exceed 10, and the largest is reported at row
  // 4, the later row of its pair. When gaps tie, the first is reported. A single value has no gaps
  // whatever the threshold. For kMin to kMax the gap is clamped to kMax instead of wrapping.
  const std::vector<Case> cases = {
      {{0, 5, 30, 31, 60}, 10, "2 gap(s) larger than 10 units in `t`; largest = 29 at row 4"},
      {{0, 20, 40}, 10, "2 gap(s) larger than 10 units in `t`; largest = 20 at row 1"},
      {{7}, -5, ""},
      {{3, 3}, -1, "1 gap(s) larger than -1 units in `t`; largest = 0 at row 0"},
      {{kMin, kMax},
       0,
       "1 gap(s) larger than 0 units in `t`; largest = 9223372036854775807 at row 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<ValidationFinding> f = run_ints(c.t, std::nullopt, c.threshold);
    if (c.message.empty()) {
      EXPECT_TRUE(f.empty());
      continue;
    }
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code(), "E9053");
    EXPECT_EQ(f[0].severity(), Severity::kNotice);
    EXPECT_EQ(f[0].message(), c.message);
  }
}

TEST(Temporal, TimeValuesFromColumnKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const qev_data::Column f = qev_data::Float{{1.9, 1.2, -1.9, nan, 1e300, -1e300, -0.5}};
  // Floats are truncated toward zero (-1.9 becomes -1), NaN becomes 0, and values beyond the int64
  // range clamp to kMax or kMin.
  EXPECT_EQ(*time_values(f), (std::vector<int64_t>{1, 1, -1, 0, kMax, kMin, 0}));
  EXPECT_EQ(*time_values(qev_data::DateTime{{4, 2}}), (std::vector<int64_t>{4, 2}));
  EXPECT_FALSE(time_values(qev_data::Bool{{1}}));
  EXPECT_FALSE(time_values(qev_data::Str(std::vector<std::string>{"1"})));
}

TEST(Temporal, MissingOrNonTemporalColumnIsE9054Only) {
  const std::vector<NamedColumn> cols = {{"s", qev_data::Str(std::vector<std::string>{"9", "1"})},
                                         {"b", qev_data::Bool{{1, 0}}},
                                         {"f", qev_data::Float{{1.9, 1.2}}}};
  // Str, Bool and an absent name all give only E9054, so no other check runs. sample_size still
  // counts the frame's two rows.
  for (const char* name : {"s", "b", "nope"}) {
    SCOPED_TRACE(name);
    const std::vector<ValidationFinding> f = detect_temporal_issues(cols, name, 0, 0);
    ASSERT_EQ(codes(f), std::vector<std::string>{"E9054"});
    EXPECT_EQ(f[0].severity(), Severity::kError);
    EXPECT_EQ(f[0].message(), std::string("time column `") + name +
                                  "` not found or not a temporal type (Int / Float / DateTime)");
    EXPECT_EQ(f[0].sample_size(), 2u);
    EXPECT_EQ(f[0].suggested_next_checks(),
              std::vector<std::string>{"verify the column name and that it's a temporal type"});
  }
  EXPECT_TRUE(detect_temporal_issues(cols, "f", std::nullopt, std::nullopt).empty());
  // f reads as {1, 1}: it is sorted with a zero gap, so only the cutoff of 0 fires.
  EXPECT_EQ(codes(detect_temporal_issues(cols, "f", 0, 100)), std::vector<std::string>{"E9052"});
}

TEST(Temporal, FindingRecordsInFull) {
  // Evidence as "kind label=value", then assumptions and suggested checks.
  auto describe = [](const ValidationFinding& f) {
    std::vector<std::string> out;
    for (const FindingEvidence& e : f.evidence()) {
      // std::to_string prints six decimals, hence values like 100.000000.
      std::string v = e.kind == FindingEvidence::Kind::kCount    ? std::to_string(e.count)
                      : e.kind == FindingEvidence::Kind::kSample ? e.text
                                                                 : std::to_string(e.value);
      out.push_back(std::string(e.kind_name()) + " " + e.label + "=" + v);
    }
    for (const std::string& a : f.assumptions()) out.push_back("assume " + a);
    for (const std::string& n : f.suggested_next_checks()) out.push_back("next " + n);
    return out;
  };
  // The pairs 10 -> 0 and 500 -> 120 decrease, and rows 2 and 3 are above the cutoff. The gaps are
  // -10, 500 and -380, so a decrease counts as a negative gap and only 500 exceeds 50.
  const std::vector<ValidationFinding> f = run_ints({10, 0, 500, 120}, 100, 50);
  ASSERT_EQ(codes(f), (std::vector<std::string>{"E9050", "E9052", "E9053"}));
  EXPECT_EQ(describe(f[0]),
            (std::vector<std::string>{
                "count n_unsorted_pairs=2", "sample first_violation=row 1 (10 -> 0)",
                "assume time-series checks assume non-decreasing order",
                "assume if this is intentional (e.g. multi-source merge), declare a key and sort",
                "next df.sort_by(time_col) before validation"}));
  EXPECT_EQ(describe(f[1]),
            (std::vector<std::string>{
                "count n_after_cutoff=2", "metric cutoff_timestamp=100.000000",
                "sample sample_violations=row2=500,row3=120",
                "assume future-leakage typically means features were computed at score time, not "
                "event time",
                "next verify feature pipeline computes features as-of the event timestamp",
                "next filter rows with timestamp > cutoff before training"}));
  EXPECT_EQ(f[2].message(), "1 gap(s) larger than 50 units in `t`; largest = 500 at row 2");
  EXPECT_EQ(describe(f[2]),
            (std::vector<std::string>{
                "count n_gaps=1", "metric max_gap=500.000000", "metric gap_threshold=50.000000",
                "assume gaps may indicate ingestion outages or intentional batch boundaries",
                "next verify whether the gap corresponds to a known event",
                "next if expected, raise gap_threshold accordingly"}));
  for (const ValidationFinding& x : f) {
    EXPECT_EQ(x.column(), std::optional<std::string>("t"));
    EXPECT_EQ(x.sample_size(), 4u);
    EXPECT_FALSE(x.row_range());
  }
  // With no columns at all, E9054 carries no evidence and no assumptions, and its sample size is
  // 0.
  EXPECT_TRUE(detect_temporal_issues({}, "t", 0, 0)[0].assumptions().empty());
  EXPECT_TRUE(detect_temporal_issues({}, "t", 0, 0)[0].evidence().empty());
  EXPECT_EQ(detect_temporal_issues({}, "t", 0, 0)[0].sample_size(), 0u);
}

TEST(Temporal, AllThreeInOrder) {
  EXPECT_EQ(codes(run_ints({10, 0, 500}, 100, 50)),
            (std::vector<std::string>{"E9050", "E9052", "E9053"}));
}

}  // namespace
}  // namespace qev
