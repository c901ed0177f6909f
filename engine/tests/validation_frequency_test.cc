/*
 * Checks the per-column frequency statistics distinct_count and top_value_freq, and the findings
 * built on them: constant (E9010), near-constant (E9011) and high-cardinality (E9015) columns. The
 * frequency cases fix what counts as one value for each column kind. The driver cases then pin
 * thresholds, severities and message text through DriverCall.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "stats/stats.h"
#include "validation_test_util.h"

namespace qev {
namespace {

using qev_data::Bool;
using qev_data::Categorical;
using qev_data::CategoricalAdaptive;
using qev_data::Float;
using qev_data::Int;
using testing_util::DriverCall;
using testing_util::strs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ValueCounts, EqualityPerKind) {
  const double other_nan = std::bit_cast<double>(0x7ff0000000000123ULL);
  qev_data::ByteDict dict = qev_data::ByteDict::from_values({"a", "b", "a"});
  dict.spans.push_back({0, 1});  // an entry no row uses still counts
  struct Case {
    const char* name;
    qev_data::Column column;
    uint64_t distinct, top;
  };
  // NaNs of any bit pattern count as one value and signed zeros as two. Categorical counts its
  // codes, so the out-of-range 99 is a third value and unused levels do not count; the adaptive
  // column instead counts dictionary entries, used or not, giving 3.
  const Case cases[] = {
      {"NaNs are one value", Float{{kNaN, other_nan, -kNaN, 1.0}}, 2, 3},
      {"signed zeros differ", Float{{0.0, -0.0, 0.0}}, 2, 2},
      {"strings", strs({"a", "b", "a", "", ""}), 3, 2},
      {"bool", Bool{{1, 0, 0}}, 2, 2},
      {"codes, levels ignored", Categorical{{"x", "y"}, {0, 1, 99, 99}}, 3, 2},
      {"adaptive dictionary size", CategoricalAdaptive(dict), 3, 2},
      {"datetime", qev_data::DateTime{{5, 5, 5}}, 1, 3},
      {"empty", Int{}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(distinct_count(c.column), c.distinct);
    EXPECT_EQ(top_value_freq(c.column), c.top);
  }
  // Many distinct values exercise the counters' growth.
  Int many;
  // The 40000 residues times 7919 stay distinct; residues below 20000 occur three times in 100000
  // rows and the rest twice, so the top frequency is 3.
  for (int64_t i = 0; i < 100000; ++i) many.values.push_back(i % 40000 * 7919);
  EXPECT_EQ(distinct_count(many), 40000u);
  EXPECT_EQ(top_value_freq(many), 3u);
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) words.push_back("w" + std::to_string(i % 3000));
  EXPECT_EQ(distinct_count(strs(words)), 3000u);
}

TEST(ConstantColumns, ConstantAndNearConstant) {
  {
    const auto fs =
        DriverCall().add("x", Float{std::vector<double>(5, kNaN)}).run({"E9010", "E9011"});
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].code(), "E9010");
    EXPECT_EQ(fs[0].message(), "column `x` is constant");
    EXPECT_EQ(fs[0].severity(), Severity::kWarning);
    // Five NaNs are one value, so the column is constant with a distinct count of 1.
    EXPECT_EQ(fs[0].evidence()[0].count, 1u);
  }
  {
    Float f{std::vector<double>(100, 0.0)};
    f.values[42] = -0.0;
    const auto fs = DriverCall().add("x", f).run({"E9010", "E9011"});
    ASSERT_EQ(fs.size(), 1u);
    // -0.0 differs from 0.0, leaving 99 of 100 rows on the top value; 0.99 meets the default
    // threshold named in the assumption.
    EXPECT_EQ(fs[0].message(), "column `x` is near-constant: top value occupies 99.0% of rows");
    EXPECT_EQ(fs[0].severity(), Severity::kNotice);
    EXPECT_EQ(fs[0].evidence()[0].value, 0.99);
    EXPECT_EQ(fs[0].evidence()[1].count, 2u);
    EXPECT_EQ(fs[0].assumptions(), std::vector<std::string>{"near-constant threshold 0.99"});
  }
  {
    Bool b{std::vector<uint8_t>(200, 0)};
    b.values[0] = 1;
    DriverCall call;
    call.add("b", b);
    // 199 of 200 rows are 0, a share of 0.995; a threshold of 0.999 is above that, so the next run
    // reports nothing.
    EXPECT_EQ(call.run({"E9011"})[0].message(),
              "column `b` is near-constant: top value occupies 99.5% of rows");
    call.config.near_constant_threshold = 0.999;
    EXPECT_TRUE(call.run({"E9011"}).empty());
  }
  // An empty column is neither constant nor near-constant.
  EXPECT_TRUE(DriverCall().add("e", Int{}).run({"E9010", "E9011"}).empty());
}

// `rows` rows all holding the first of `entries` dictionary entries.
CategoricalAdaptive adaptive_entries(size_t entries, size_t rows) {
  std::vector<std::string> values;
  for (size_t i = 0; i < entries; ++i) values.push_back("v" + std::to_string(i));
  qev_data::ByteDict dict = qev_data::ByteDict::from_values(values);
  // Every row uses code 0, so any distinctness here comes only from the dictionary size.
  dict.codes = qev_data::AdaptiveCodes::from_u64(std::vector<uint64_t>(rows, 0));
  return CategoricalAdaptive(std::move(dict));
}

TEST(HighCardinality, RatioAndKinds) {
  auto distinct_strings = [](size_t n_distinct, size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("s" + std::to_string(i % n_distinct));
    return strs(v);
  };
  struct Case {
    const char* name;
    qev_data::Column column;
    std::string want;  // empty: no E9015
  };
  // Nine fully distinct rows report nothing while ten do, so a minimum row count lies between
  // them. 9 of 20 (45%) stays silent while 11 of 20 and 5 of 10 report, placing the default ratio
  // above 0.45 and at most 0.5. The percentage is printed without rounding, hence
  // 55.00000000000001.
  const Case cases[] = {
      {"nine rows", distinct_strings(9, 9), ""},
      {"ten distinct", distinct_strings(10, 10),
       "column `c` has 10 distinct Str values out of 10 rows (100%)"},
      {"plain f64 percent", distinct_strings(11, 20),
       "column `c` has 11 distinct Str values out of 20 rows (55.00000000000001%)"},
      {"below ratio", distinct_strings(9, 20), ""},
      {"levels, not used codes",
       Categorical{{"a", "b", "c", "d", "e", "f", "g", "h"}, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
       "column `c` has 8 distinct Categorical values out of 10 rows (80%)"},
      {"int never", Int{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, ""},
      {"datetime never", qev_data::DateTime{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, ""},
      {"dictionary entries, used or not", adaptive_entries(5, 10),
       "column `c` has 5 distinct CategoricalAdaptive values out of 10 rows (50%)"},
  };
  // Categorical reports its eight levels although only two codes occur; Int and DateTime columns
  // never report, however distinct they are.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fs = DriverCall().add("c", c.column).run({"E9015"});
    if (c.want.empty()) {
      EXPECT_TRUE(fs.empty());
      continue;
    }
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].message(), c.want);
    EXPECT_EQ(fs[0].severity(), Severity::kNotice);
  }
  // A threshold no ratio reaches (NaN compares false) reports nothing.
  {
    DriverCall call;
    call.add("c", distinct_strings(10, 10));
    // NaN as the ratio makes every comparison false, so no column qualifies.
    call.config.high_cardinality_ratio = kNaN;
    EXPECT_TRUE(call.run({"E9015"}).empty());
  }
  // The Categorical above uses two codes: not constant, not near-constant.
  EXPECT_TRUE(DriverCall()
                  .add("c", Categorical{{"a", "b", "c"}, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}})
                  .run({"E9010", "E9011"})
                  .empty());
}

}  // namespace
}  // namespace qev
