/*
 * Checks string-sentinel detection and numeric sentinel candidates. detect_string_sentinels
 * matches string values exactly against a built-in list plus configured extras, reports E9008 per
 * column and returns a mask of the matching rows, which the driver then counts as missing. With
 * detection off, no mask is made and the driver reports an E9007 candidate instead. E9007 also
 * covers repeated numeric values such as -999, behind count and rate gates.
 */
#include <gtest/gtest.h>

#include "validation/validation.h"
#include "validation_test_util.h"

namespace qev {
namespace {

using qev_data::Float;
using qev_data::Int;
using testing_util::DriverCall;
using testing_util::strs;

// Values v0 to v6 repeat; none of them is a sentinel, so only the rows a test sets can match.
std::vector<std::string> filler(size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) v.push_back("v" + std::to_string(i % 7));
  return v;
}

TEST(StringSentinels, DetectedRowsFoldIntoMaskAndMissingness) {
  std::vector<std::string> v = filler(100);
  v[2] = "NA";
  v[9] = "NA";
  // Three hits in 100 rows make 3.0%: two NA and one empty string.
  v[5] = "";
  DriverCall call;
  call.add("s", strs(v));
  const SentinelDetection d = detect_string_sentinels(call.columns, call.config);
  ASSERT_EQ(d.findings.size(), 1u);
  const ValidationFinding& f = d.findings[0];
  EXPECT_EQ(f.code(), "E9008");
  EXPECT_EQ(f.severity(), Severity::kInfo);
  EXPECT_EQ(f.message(),
            "auto-detected 3 string-sentinel value(s) in `s` (3.0% of rows); folded into the "
            "effective null mask");
  EXPECT_EQ(f.evidence()[0].count, 3u);
  EXPECT_EQ(f.evidence()[1].value, 0.03);
  EXPECT_EQ(f.evidence()[2].label, "sentinels_seen");
  // Seen values are listed in byte order with their counts, so the empty string comes before NA.
  EXPECT_EQ(f.evidence()[2].text, "\"\": 1, \"NA\": 2");
  EXPECT_EQ(f.assumptions()[0],
            "Built-in sentinels: ?, NA, N/A, NULL, null, nan, NaN, None, -, ``");
  EXPECT_EQ(d.masks.at("s").rows, (std::vector<uint64_t>{2, 5, 9}));

  // The driver reports it first and the column is then missing via the mask.
  const auto all = call.run({"E9008", "E9001", "E9002"});
  ASSERT_EQ(testing_util::codes_of(all), (std::vector<std::string>{"E9008", "E9001"}));
  EXPECT_EQ(all[1].message(), "3 of 100 values in `s` are missing (via null mask)");
}

TEST(StringSentinels, ExactForms) {
  struct Case {
    std::string value;
    std::vector<std::string> additional;
    bool detected;
  };
  const Case cases[] = {
      {" NA", {}, false},     {"na", {}, false},      {"NaN", {}, true}, {"nan", {}, true},
      {"Nan", {}, false},     {"None", {}, true},     {"-", {}, true},   {"?", {}, true},
      {"?? ", {"?? "}, true}, {"??", {"?? "}, false}, {"", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DriverCall call;
    call.config.additional_sentinels = c.additional;
    call.add("s", strs({"a", c.value, "b"}));
    EXPECT_EQ(detect_string_sentinels(call.columns, call.config).findings.size(),
              c.detected ? 1u : 0u);
  }
}

TEST(StringSentinels, DisabledStillReportsCandidates) {
  std::vector<std::string> v = filler(100);
  v[10] = v[20] = v[30] = "NA";
  DriverCall call;
  call.config.auto_detect_sentinels = false;
  // "v1" fills 15 of the 100 rows, far above the NA rate.
  call.config.additional_sentinels = {"v1"};  // ignored when disabled
  call.add("s", strs(v));
  EXPECT_TRUE(detect_string_sentinels(call.columns, call.config).masks.empty());
  const auto fs = call.run({"E9008", "E9001", "E9002", "E9007"});
  // Without a mask there is no E9008 and no E9001; the NA rows surface only as a candidate.
  ASSERT_EQ(testing_util::codes_of(fs), (std::vector<std::string>{"E9002", "E9007"}));
  EXPECT_EQ(fs[1].message(),
            "column `s` has 3 occurrences of \"NA\" (3.0%); may be a sentinel missing value");
  EXPECT_EQ(fs[1].evidence()[1].value, 0.03);
  EXPECT_EQ(fs[1].evidence()[2].text, "\"NA\"");
  EXPECT_EQ(fs[1].evidence()[3].text, "string");
}

TEST(SentinelCandidates, CountAndRateGates) {
  auto ints = [](size_t n, size_t hits) {
    Int c{std::vector<int64_t>(n, 7)};
    for (size_t i = 0; i < hits; ++i) c.values[i * 5] = -999;
    return c;
  };
  struct Case {
    const char* name;
    qev_data::Column column;
    std::string want_message;  // empty: no finding
  };
  Float near{std::vector<double>(300, 1.5)};
  for (size_t i = 0; i < 5; ++i) near.values[i] = -999 + 1e-6;
  Float exact{std::vector<double>(300, 1.5)};
  for (size_t i = 0; i < 5; ++i) exact.values[i] = -999.0;
  // -999 sits on every fifth row. Three of 300 (1.0%) is reported, while two of 300 and three of
  // 301 (0.997%) are not; floats must equal the value exactly, and the date-time column yields
  // nothing.
  const Case cases[] = {
      {"3 of 300", ints(300, 3),
       "column `x` has 3 occurrences of -999 (1.0%); may be a sentinel missing value"},
      {"2 of 300", ints(300, 2), ""},
      {"3 of 301", ints(301, 3), ""},
      {"float near", near, ""},
      {"float exact", exact,
       "column `x` has 5 occurrences of -999 (1.7%); may be a sentinel missing value"},
      {"datetime", qev_data::DateTime{std::vector<int64_t>(50, -1)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverCall call;
    call.add("x", c.column);
    const auto fs = call.run({"E9007"});
    if (c.want_message.empty()) {
      EXPECT_TRUE(fs.empty());
      continue;
    }
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].message(), c.want_message);
    EXPECT_EQ(fs[0].evidence()[3].text,
              std::holds_alternative<Int>(c.column) ? "integer" : "numeric");
  }
}

// 9999 fills the first four rows and -1 the next four, yet -1 is reported first, so the findings
// do not follow row order.
TEST(SentinelCandidates, ListOrderWithinColumn) {
  Int c{std::vector<int64_t>(100, 0)};
  for (size_t i = 0; i < 4; ++i) c.values[i] = 9999;
  for (size_t i = 4; i < 8; ++i) c.values[i] = -1;
  DriverCall call;
  call.add("x", c);
  const auto fs = call.run({"E9007"});
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].evidence()[2].text, "-1");
  EXPECT_EQ(fs[1].evidence()[2].text, "9999");
}

}  // namespace
}  // namespace qev
