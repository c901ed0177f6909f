/*
 * Tests validate and validate_dataframe end to end: an empty frame, the fixed order in which the
 * driver appends each check family, the per-column digest of missing rate, distinct count and
 * constancy, options only C++ can set, and how column order and repeated names affect the report.
 * frame returns its list unchanged so columns can be written inline, and strs and codes_of come
 * from the shared test helpers.
 */
#include "validation/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "validation_test_util.h"

namespace qev {
namespace {

using qev_data::Float;
using qev_data::Int;
using qev_data::NamedColumn;
using testing_util::codes_of;
using testing_util::strs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<NamedColumn> frame(std::vector<NamedColumn> cols) { return cols; }

TEST(Pipeline, EmptyFrame) {
  const VetraReport r = validate({}, ValidateOptions{});
  EXPECT_EQ(r.input().n_rows, 0u);
  EXPECT_EQ(r.input().n_cols, 0u);
  EXPECT_TRUE(r.input().column_types.empty());
  EXPECT_TRUE(r.column_beliefs().empty());
  EXPECT_TRUE(r.findings().empty());
  // Even with no columns the report carries three assumptions.
  EXPECT_EQ(r.assumptions().size(), 3u);
}

// Every family of the driver fires once on this frame; the driver returns
// them in its fixed order, the report sorts them.
TEST(Pipeline, DriverAppendOrder) {
  std::vector<std::string> s;
  // Forty rows: s opens with three NA, then alternates v0 and v1; k cycles 1 to 5, x cycles 0 to 9
  // with 1e6 at row 5 and NaN at row 6, and ids holds 30 distinct values.
  for (int i = 0; i < 40; ++i) s.push_back(i < 3 ? "NA" : "v" + std::to_string(i % 2));
  Int k;
  for (int i = 0; i < 40; ++i) k.values.push_back(1 + i % 5);
  Float x;
  for (int i = 0; i < 40; ++i) x.values.push_back(i % 10);
  x.values[5] = 1e6;
  x.values[6] = kNaN;
  Int same{std::vector<int64_t>(40, 0)};
  same.values[39] = 1;
  same.values[38] = 2;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("id" + std::to_string(i % 30));
  auto cols = frame({{"s", strs(s)},
                     {"k", k},
                     {"x", x},
                     {"c", Int{std::vector<int64_t>(40, 7)}},
                     {"ids", strs(ids)}});
  ValidateOptions o;
  o.key_column = "k";
  o.impossible_value_rules = {rule::NonNegative{"x"}, rule::Range{"k", 1, 4}};
  // The schema expects k as Float though it is Int, and lists a column zz the frame lacks.
  o.expected_schema = ExpectedSchema{{{"k", "Float"}, {"zz", "Int"}}, false};
  const auto fs = validate_dataframe(cols, o.config, o.impossible_value_rules, &*o.expected_schema,
                                     o.key_column, o.null_masks);
  std::vector<std::string> mine;
  for (const std::string& c : codes_of(fs)) {
    // Keeps codes starting with E90 that sort as strings before E908, E9016 and E9017 excepted, so
    // the expected list pins only these families' order.
    if (c.rfind("E90", 0) == 0 && c != "E9016" && c != "E9017" && c < "E908") mine.push_back(c);
  }
  EXPECT_EQ(mine,
            (std::vector<std::string>{"E9008",  // sentinels in s
                                      "E9001", "E9002", "E9001", "E9002", "E9002",  // missingness
                                      "E9003",  // duplicate rows
                                      "E9004",  // key column k
                                      "E9010",  // c is constant
                                      "E9014",  // Range on k
                                      "E9015",  // ids
                                      "E9041",  // x
                                      "E9007",  // "NA" in s
                                      "E9023",  // k
                                      "E9024",  // x
                                      "E9021", "E9020", "E9022", "E9022", "E9022", "E9022"}));

  const VetraReport r = validate(cols, o);
  EXPECT_EQ(r.findings().size(), fs.size());
  // The report keeps every finding but orders them by non-decreasing severity.
  for (size_t i = 1; i < r.findings().size(); ++i) {
    EXPECT_LE(r.findings()[i - 1].severity(), r.findings()[i].severity());
  }
}

TEST(ColumnDigest, MissingRateDistinctAndConstancy) {
  std::vector<std::string> s = {"a", "N/A", "b", "N/A"};
  Float f{{1, kNaN, 2, kNaN, 3, 4}};
  Int near{std::vector<int64_t>(100, 1)};
  near.values[0] = 2;
  ValidateOptions o;
  o.null_masks = {{"f", NullMask::from_indices({3, 5})}, {"i", NullMask::from_indices({6, 0})}};
  const auto cols = frame({{"f", f},
                           {"i", Int{{1, 2, 3, 4, 5, 6}}},
                           {"s", strs({"a", "N/A", "b", "N/A", "c", "d"})},
                           {"n", Int{{1, 2, 3, 4, 5, 6}}}});
  const VetraReport r = validate(cols, o);
  struct Case {
    const char* name;
    double missing_rate;
    uint64_t distinct;
  };
  const Case cases[] = {{"f", 0.5, 5},        // NaN rows {1, 3} and mask {3, 5}
                        {"i", 1.0 / 6.0, 6},  // index 6 equals the length
                        {"s", 2.0 / 6.0, 5},  // auto-detected sentinels
                        {"n", 0.0, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ColumnBeliefReport& b = r.column_beliefs().at(c.name);
    EXPECT_EQ(b.column, c.name);
    EXPECT_EQ(b.missing_rate, c.missing_rate);
    EXPECT_EQ(b.distinct_count, c.distinct);
    EXPECT_FALSE(b.is_constant);
    EXPECT_FALSE(b.is_near_constant);
    // The column's findings, in report order.
    std::vector<std::string> want;
    for (const auto& fnd : r.findings()) {
      if (fnd.column() == c.name) want.push_back(fnd.id().to_string());
    }
    std::vector<std::string> got;
    // A column's belief lists the same findings as the report holds for that column, in the
    // report's order.
    for (const auto& fnd : b.findings) got.push_back(fnd.id().to_string());
    EXPECT_EQ(got, want);
    EXPECT_FALSE(got.empty());
  }

  // near has 99 ones and one 2, so it is near constant but not constant; the empty Float e reports
  // a missing rate of 0 and counts as constant.
  const VetraReport n = validate(frame({{"near", near}, {"e", Float{}}}), ValidateOptions{});
  const ColumnBeliefReport& nb = n.column_beliefs().at("near");
  EXPECT_TRUE(nb.is_near_constant);
  EXPECT_FALSE(nb.is_constant);
  EXPECT_EQ(nb.distinct_count, 2u);
  const ColumnBeliefReport& eb = n.column_beliefs().at("e");
  EXPECT_EQ(eb.missing_rate, 0.0);
  EXPECT_TRUE(eb.is_constant);
  EXPECT_FALSE(eb.is_near_constant);
}

// Options Python cannot set reach the checks through the pipeline.
TEST(Pipeline, EngineOnlyOptions) {
  Int v{{1, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  // w has seven distinct values in ten rows, which the default ratio flags as high cardinality; x
  // fills four of them.
  std::vector<std::string> words = {"a", "b", "c", "d", "e", "x", "x", "x", "x", "--"};
  auto cols = frame({{"v", v}, {"w", strs(words)}});
  ValidateOptions o;
  // Runs validate afresh on each call, so it sees the options as they stand at that point.
  auto has = [&](const char* code) {
    const VetraReport r = validate(cols, o);
    for (const auto& f : r.findings()) {
      if (f.code() == code) return true;
    }
    return false;
  };
  EXPECT_FALSE(has("E9014"));
  EXPECT_FALSE(has("E9008"));
  EXPECT_TRUE(has("E9015"));  // 7 of 10 distinct
  o.impossible_value_rules = {rule::AllowedInts{"v", {1, 2}}};
  // v repeats 1, so as key column it yields E9004, and its values beyond 1 and 2 break
  // AllowedInts.
  o.key_column = "v";
  o.expected_schema = ExpectedSchema{{{"v", "Int"}}, true};
  o.config.additional_sentinels = {"--"};
  // w's 0.7 distinct share stays below a 0.8 ratio, and a 0.4 threshold makes x's 40 % share near
  // constant.
  o.config.high_cardinality_ratio = 0.8;
  o.config.near_constant_threshold = 0.4;
  EXPECT_TRUE(has("E9014"));
  EXPECT_TRUE(has("E9004"));
  EXPECT_TRUE(has("E9022"));
  EXPECT_TRUE(has("E9008"));
  EXPECT_FALSE(has("E9015"));
  EXPECT_TRUE(has("E9011"));  // "x" holds 40 % of w
  EXPECT_TRUE(validate(cols, o).column_beliefs().at("w").is_near_constant);
}

TEST(Pipeline, ColumnOrderAndRepeatedNames) {
  auto a = frame({{"a", Int{{1, 2, 3}}}, {"b", Float{{1, 2, 3}}}});
  auto b = frame({{"b", Float{{1, 2, 3}}}, {"a", Int{{1, 2, 3}}}});
  // Column order does not change the run id.
  EXPECT_EQ(validate(a, {}).run_id(), validate(b, {}).run_id());
  // Of two columns named a the later one, a Float of two ones, is the one reported, with one
  // distinct value.
  auto rep = frame({{"a", Int{{1, 2}}}, {"a", Float{{1, 1}}}});
  const VetraReport r = validate(rep, {});
  EXPECT_EQ(r.input().column_types.size(), 1u);
  EXPECT_EQ(r.input().column_types.at("a"), "Float");
  EXPECT_EQ(r.column_beliefs().at("a").distinct_count, 1u);
}

}  // namespace
}  // namespace qev
