/*
 * Checks the duplicate-row, key-column and schema findings that DriverCall produces for codes
 * E9003, E9004, E9005 and E9020 to E9022. Rows are compared through cell_bytes, which appends a
 * kind tag and the value bytes of one cell to a string; equal strings mean equal cells. The tests
 * first pin that encoding. They then compare the driver's counts, groups and row samples with
 * plain std::map tallies of the same encoded rows, so a change to cell_bytes or to grouping shows
 * up on both sides.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "stats/cell_bytes.h"
#include "validation_test_util.h"

namespace qev {
namespace {

using qev_data::Categorical;
using qev_data::CategoricalAdaptive;
using qev_data::Float;
using qev_data::Int;
using testing_util::DriverCall;
using testing_util::strs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// cell_bytes appends to its output, so a fresh string holds exactly one cell's encoding.
std::string encode(const qev_data::Column& c, size_t row) {
  std::string b;
  cell_bytes(c, row, b);
  return b;
}

TEST(CellBytes, Encodings) {
  using namespace std::string_literals;
  // An Int and a DateTime of 1 share the value bytes and differ only in the leading kind letter,
  // so cells of different kinds never encode alike.
  EXPECT_EQ(encode(Int{{1}}, 0), "i\x01\0\0\0\0\0\0\0"s);
  EXPECT_EQ(encode(qev_data::DateTime{{1}}, 0), "d\x01\0\0\0\0\0\0\0"s);
  // Every NaN encodes to one fixed pattern whatever its sign, while 0.0 and -0.0 keep distinct
  // bytes; row equality follows these bytes, not the == operator.
  EXPECT_EQ(encode(Float{{kNaN}}, 0), "f" + std::string(8, '\xff'));
  EXPECT_EQ(encode(Float{{-kNaN}}, 0), encode(Float{{kNaN}}, 0));
  EXPECT_NE(encode(Float{{0.0}}, 0), encode(Float{{-0.0}}, 0));
  // Text carries its length before its bytes, which keeps ("ab","c") apart from ("a","bc") once
  // cells are concatenated into a row key.
  EXPECT_EQ(encode(strs({"ab"}), 0), "s\x02\0\0\0\0\0\0\0ab"s);
  // Bool encodes as a single byte; the CellEquality case below shows that 1 and 2 yield the same
  // byte.
  EXPECT_EQ(encode(qev_data::Bool{{1}}, 0), "b\x01"s);
  // A code without a level encodes as the empty text.
  const Categorical cat{{"x"}, {0, 7}};
  EXPECT_EQ(encode(cat, 0), "c\x01\0\0\0\0\0\0\0x"s);
  EXPECT_EQ(encode(cat, 1), "c" + std::string(8, '\0'));
  // An adaptive column built from the single value "x" encodes its row exactly like the plain
  // Categorical's level "x", so the two kinds compare as equal cells.
  EXPECT_EQ(encode(CategoricalAdaptive(qev_data::ByteDict::from_values({"x"})), 0), encode(cat, 0));
}

// Rows: a code past the dictionary, an entry whose span leaves the arena,
// and "x"; the first two encode as the empty text.
CategoricalAdaptive adaptive_with_broken_entry() {
  qev_data::ByteDict dict = qev_data::ByteDict::from_values({"x", "x", "x"});
  // The extra entry is appended after from_values has built the dictionary, so it becomes entry 1
  // and row code 1 points at it.
  dict.spans.push_back({0, 99});
  qev_data::AdaptiveCodes codes = qev_data::AdaptiveCodes::from_u64({7, 1, 0});
  // Replacing the codes after building gives the three rows 7, 1 and 0.
  dict.codes = std::move(codes);
  return CategoricalAdaptive(std::move(dict));
}

TEST(DuplicateRows, CellEquality) {
  struct Case {
    const char* name;
    DriverCall call;
    bool duplicate;
  };
  // Where a case has a second column, it is equal on every row, so whether a duplicate exists
  // depends only on the first column's cells.
  Case cases[] = {
      {"signed zeros differ", DriverCall().add("f", Float{{0.0, -0.0}}).add("i", Int{{1, 1}}),
       false},
      {"NaN equals NaN", DriverCall().add("f", Float{{kNaN, -kNaN}}).add("i", Int{{1, 1}}), true},
      {"length prefixes", DriverCall().add("a", strs({"ab", "a"})).add("b", strs({"c", "bc"})),
       false},
      {"missing level equals empty level", DriverCall().add("c", Categorical{{"", "y"}, {0, 9}}),
       true},
      {"any non-zero bool byte is true",
       DriverCall().add("b", qev_data::Bool{{1, 2}}).add("i", Int{{1, 1}}), true},
      {"adaptive entry outside the arena equals a code outside the dictionary",
       DriverCall().add("c", adaptive_with_broken_entry()).add("i", Int{{1, 1, 1}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One E9003 finding covers every duplicate in the frame, so the size is 1 or 0; in the
    // adaptive case rows 0 and 1 both encode as the empty text and form the one group.
    EXPECT_EQ(c.call.run({"E9003"}).size(), c.duplicate ? 1u : 0u);
  }
}

TEST(DuplicateRows, CountsSeverityAndSample) {
  {
    DriverCall call;
    call.add("a", Int{std::vector<int64_t>(10, 4)})
        .add("b", strs(std::vector<std::string>(10, "q")));
    const auto fs = call.run({"E9003"});
    ASSERT_EQ(fs.size(), 1u);
    // Ten identical rows form one group, and every row after the first counts, giving 9;
    // evidence[1] is that count over the ten rows, 0.9.
    EXPECT_EQ(fs[0].message(), "9 duplicate rows across 1 groups");
    // The finding concerns whole rows, so no column is attached.
    EXPECT_FALSE(fs[0].column().has_value());
    EXPECT_EQ(fs[0].severity(), Severity::kError);
    EXPECT_EQ(fs[0].evidence()[0].count, 9u);
    EXPECT_EQ(fs[0].evidence()[1].value, 0.9);
    // Only five of the ten row indices appear in the sample under the default configuration.
    EXPECT_EQ(fs[0].evidence()[2].text, "0,1,2,3,4");
    EXPECT_EQ(fs[0].sample_size(), 10u);
  }
  {
    // Keys order byte-wise on the little-endian encoding: 256 (00 01 ..)
    // before 1 (01 00 ..), so rows 2-4 come first.
    DriverCall call;
    call.add("a", Int{{1, 1, 256, 256, 256}});
    auto fs = call.run({"E9003"});
    ASSERT_EQ(fs.size(), 1u);
    // Group 256 holds rows 2 to 4 and group 1 holds rows 0 and 1, so 2 + 1 = 3 duplicates in 2
    // groups.
    EXPECT_EQ(fs[0].message(), "3 duplicate rows across 2 groups");
    EXPECT_EQ(fs[0].evidence()[2].text, "2,3,4,0,1");
    call.config.duplicate_sample_cap = 4;
    // A cap of 4 cuts the sample after row 0 of the second group; a cap of 0 below still gives the
    // finding but an empty sample.
    EXPECT_EQ(call.run({"E9003"})[0].evidence()[2].text, "2,3,4,0");
    call.config.duplicate_sample_cap = 0;
    fs = call.run({"E9003"});
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].evidence()[2].text, "");
  }
  struct Case {
    size_t n, equal_rows;  // equal_rows - 1 duplicates
    Severity want;
  };
  // These ratios pin the severity cut-offs: 1/20 = 0.05 is a warning while 1/21 ≈ 0.048 is only a
  // notice, and 3/20 = 0.15 stays a warning while 4/20 = 0.2 is an error.
  const Case cases[] = {{20, 2, Severity::kWarning},
                        {21, 2, Severity::kNotice},
                        {20, 5, Severity::kError},
                        {20, 4, Severity::kWarning}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.equal_rows << " of " << c.n);
    Int col;
    for (size_t i = 0; i < c.n; ++i) {
      // The first equal_rows rows hold 0 and each later row holds its own index, which is at least
      // 2, so exactly equal_rows - 1 duplicates arise.
      col.values.push_back(i < c.equal_rows ? 0 : static_cast<int64_t>(i));
    }
    const auto fs = DriverCall().add("a", col).run({"E9003"});
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].severity(), c.want);
  }
}

// Frames past the size at which rows are grouped in several hash
// partitions: counts, groups and the sample against a plain map of each
// row's encoded cells.
TEST(DuplicateRows, LargeFrameMatchesAMapOfEncodedRows) {
  const size_t n = 200003;
  Int a;
  Float f;
  std::vector<std::string> s;
  for (size_t r = 0; r < n; ++r) {
    // Column a repeats with period 70001: over 200003 rows, values 0 to 60000 appear three times
    // and the rest twice.
    a.values.push_back(static_cast<int64_t>(r % 70001));
    // Rows whose index is a multiple of 5 get a float no other row has; the rest take a's value
    // halved and so keep a's groups.
    f.values.push_back(r % 5 == 0 ? static_cast<double>(r) : (r % 70001) * 0.5);
    s.push_back(r % 7 == 0 ? "seven" : "other");
  }
  f.values[3] = kNaN;
  // Rows 3 and 70004 share a = 3 and s = "other", so they stay one group only because both NaNs
  // encode alike.
  f.values[70004] = -kNaN;  // NaNs are equal cells
  DriverCall call;
  call.add("a", a).add("f", f).add("s", strs(s));
  call.config.duplicate_sample_cap = 7;

  // std::map orders keys byte-wise, which gives the group order the expected sample is built in.
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t r = 0; r < n; ++r) {
    std::string key;
    // Each row key is the concatenation of its cells in frame order.
    for (const auto& nc : call.columns) cell_bytes(nc.column, r, key);
    groups[key].push_back(r);
  }
  uint64_t duplicates = 0, dup_groups = 0;
  std::string sample;
  size_t taken = 0;
  for (const auto& [key, rows] : groups) {  // key order is the sample order
    if (rows.size() < 2) continue;
    ++dup_groups;
    duplicates += rows.size() - 1;
    for (size_t r : rows) {
      // The break ends only the current group; later groups are still counted toward duplicates
      // and dup_groups.
      if (taken == 7) break;
      sample += (taken++ ? "," : "") + std::to_string(r);
    }
  }
  // More than seven duplicate groups make sure the cap of 7 actually truncates the sample.
  ASSERT_GT(dup_groups, 7u);
  const auto fs = call.run({"E9003"});
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].evidence()[0].count, duplicates);
  EXPECT_EQ(fs[0].message(), std::to_string(duplicates) + " duplicate rows across " +
                                 std::to_string(dup_groups) + " groups");
  EXPECT_EQ(fs[0].evidence()[2].text, sample);

  // The same column as a key: groups of equal values.
  call.key = "a";
  const auto keys = call.run({"E9004"});
  ASSERT_EQ(keys.size(), 1u);
  // Every value of a occurs at least twice, so all 70001 values are groups and each row beyond the
  // first of its value repeats: 200003 - 70001 = 130002.
  EXPECT_EQ(keys[0].message(), "key column `a` has " + std::to_string(n - 70001) +
                                   " duplicate values across 70001"
                                   " groups");
}

// Duplicate rows and key duplicates counted from the encoded cells.
uint64_t repeats_of(const DriverCall& call, const std::vector<std::string>& names) {
  std::map<std::string, uint64_t> seen;
  // The row count comes from the first column, so the call must hold at least one column.
  const size_t n = qev_data::column_len(call.columns.front().column);
  uint64_t repeats = 0;
  for (size_t r = 0; r < n; ++r) {
    std::string key;
    for (const auto& nc : call.columns) {
      // Only the named columns contribute, in frame order, so one helper gives both the whole-row
      // count and the single-column key count.
      if (std::find(names.begin(), names.end(), nc.name) != names.end()) cell_bytes(nc.column, r, key);
    }
    // Post-increment: a key seen for the first time adds nothing, so the total is rows minus
    // distinct keys, the duplicate count the driver reports.
    repeats += seen[key]++ > 0 ? 1 : 0;
  }
  return repeats;
}

TEST(DuplicateRows, AColumnWithoutRepeatsMakesEveryRowDistinctAndOnlyThen) {
  const Int same{{4, 4, 4, 4}};
  struct Case {
    const char* name;
    qev_data::Column column;
  };
  const Case cases[] = {
      {"distinct floats", Float{{1.5, 2.5, 3.5, 4.5}}},
      {"one NaN among distinct floats", Float{{1.5, kNaN, 3.5, 4.5}}},
      {"two NaNs are equal cells", Float{{1.5, kNaN, 3.5, -kNaN}}},
      {"signed zeros are distinct cells", Float{{0.0, -0.0, 3.5, 4.5}}},
      {"a repeated float", Float{{1.5, 2.5, 1.5, 4.5}}},
      {"distinct ints", Int{{1, 2, 3, -4}}},
      {"a repeated int", Int{{1, 2, 3, 1}}},
      {"distinct strings", strs({"a", "b", "", "ab"})},
      {"a repeated string", strs({"a", "b", "", "a"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverCall call;
    // The constant column makes whole-row duplicates depend on x alone, so row and key counts are
    // both checked against repeats_of on the same cells.
    call.add("x", c.column).add("same", same);
    const uint64_t want_rows = repeats_of(call, {"x", "same"});
    const auto rows = call.run({"E9003"});
    ASSERT_EQ(rows.size(), want_rows > 0 ? 1u : 0u);
    if (want_rows > 0) {
      EXPECT_EQ(rows[0].evidence()[0].count, want_rows);
    }

    call.key = "x";
    const uint64_t want_keys = repeats_of(call, {"x"});
    const auto keys = call.run({"E9004"});
    ASSERT_EQ(keys.size(), want_keys > 0 ? 1u : 0u);
    if (want_keys > 0) {
      EXPECT_EQ(keys[0].evidence()[0].count, want_keys);
    }
  }
}

TEST(KeyColumn, DuplicatesMissingAndEmpty) {
  DriverCall call;
  call.key = "k";
  call.add("a", Float{{1, 2, 3, 4, 5}}).add("k", Int{{1, 1, 2, 2, 2}});
  auto fs = call.run({"E9004", "E9005"});
  ASSERT_EQ(fs.size(), 1u);
  // Value 1 appears twice and value 2 three times: 1 + 2 = 3 duplicates across 2 groups, the group
  // count also being evidence[1].
  EXPECT_EQ(fs[0].message(), "key column `k` has 3 duplicate values across 2 groups");
  EXPECT_EQ(fs[0].severity(), Severity::kError);
  EXPECT_EQ(fs[0].column(), "k");
  EXPECT_EQ(fs[0].evidence()[0].count, 3u);
  EXPECT_EQ(fs[0].evidence()[1].count, 2u);
  EXPECT_EQ(fs[0].sample_size(), 5u);

  call.key = "nope";
  fs = call.run({"E9004", "E9005"});
  ASSERT_EQ(fs.size(), 1u);
  // A key naming no column gives one not-found finding with no evidence, while sample_size still
  // reports the frame's five rows.
  EXPECT_EQ(fs[0].message(), "key column `nope` not found in dataframe");
  EXPECT_EQ(fs[0].sample_size(), 5u);
  EXPECT_TRUE(fs[0].evidence().empty());

  // A Str key column is counted from its distinct values.
  call.key = "s";
  call.add("s", strs({"x", "x", "y", "", ""}));
  fs = call.run({"E9004"});
  ASSERT_EQ(fs.size(), 1u);
  // The empty string is a value like any other: "x" twice and "" twice give 2 duplicates in 2
  // groups.
  EXPECT_EQ(fs[0].message(), "key column `s` has 2 duplicate values across 2 groups");

  DriverCall empty;
  empty.key = "k";
  empty.add("k", strs({}));
  // An empty key column yields neither a duplicate nor a not-found finding.
  EXPECT_TRUE(empty.run({"E9004", "E9005"}).empty());
}

TEST(Schema, MismatchMissingAndExtra) {
  DriverCall call;
  call.add("zz", strs({"a"})).add("age", Int{{3}}).add("b", qev_data::Bool{{1}});
  EXPECT_TRUE(call.run({"E9020", "E9021", "E9022"}).empty());
  call.schema = ExpectedSchema{{{"age", "int"}, {"gone", "Float"}}, false};
  auto fs = call.run({"E9020", "E9021", "E9022"});
  ASSERT_EQ(testing_util::codes_of(fs),
            (std::vector<std::string>{"E9021", "E9020", "E9022", "E9022"}));
  // Type names compare as written, so the expected "int" does not match the column's type "Int".
  EXPECT_EQ(fs[0].message(), "column `age` has type `Int`, expected `int`");
  EXPECT_EQ(fs[0].evidence()[0].text, "Int");
  EXPECT_EQ(fs[0].evidence()[1].text, "int");
  EXPECT_EQ(fs[1].message(), "expected column `gone` is missing");
  EXPECT_EQ(fs[2].message(), "column `b` is not in the expected schema");
  // b is reported before zz even though zz comes first in the frame.
  EXPECT_EQ(fs[3].column(), "zz");
  EXPECT_EQ(fs[2].severity(), Severity::kNotice);
  call.schema->strict_extra = true;
  // strict_extra raises extra-column findings from notice to error.
  EXPECT_EQ(call.run({"E9022"})[0].severity(), Severity::kError);

  DriverCall empty;
  empty.schema = ExpectedSchema{{{"a", "Int"}, {"b", "Str"}}, true};
  // With every expected column absent, each one gives its own E9020.
  EXPECT_EQ(testing_util::codes_of(empty.run()), (std::vector<std::string>{"E9020", "E9020"}));
}

}  // namespace
}  // namespace qev
