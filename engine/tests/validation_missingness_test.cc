/*
 * Checks the missingness findings: E9001 counts missing values, E9002 flags non-float columns that
 * lack a null mask, and E9006 reports mask indices past the column's end. Float columns count NaN
 * as missing and union it with any mask; other kinds rely on the mask alone. The missingness
 * helper runs validate_dataframe on one column and keeps only these three codes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "validation/validation.h"

namespace qev {
namespace {

using qev_data::Column;
using qev_data::Float;
using qev_data::Int;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs the driver on one column and keeps only the missingness codes.
std::vector<ValidationFinding> missingness(Column col, NullMaskMap masks = {},
                                           std::string name = "x") {
  std::vector<qev_data::NamedColumn> cols;
  cols.push_back({std::move(name), std::move(col)});
  ValidationConfig config;
  // Default config and empty values for the other driver inputs leave only the column and the
  // masks varying between tests.
  auto all = validate_dataframe(cols, config, {}, nullptr, std::nullopt, masks);
  std::vector<ValidationFinding> out;
  for (auto& f : all) {
    if (f.code() == "E9001" || f.code() == "E9002" || f.code() == "E9006") out.push_back(f);
  }
  return out;
}

Column floats_with_nan(size_t n, size_t n_nan) {
  Float f{std::vector<double>(n, 1.0)};
  // NaNs fill the last n_nan rows, from n - 1 downward.
  for (size_t i = 0; i < n_nan; ++i) f.values[n - 1 - i] = kNaN;
  return f;
}

TEST(Missingness, EmptyFrameGivesNothing) {
  EXPECT_TRUE(validate_dataframe({}, ValidationConfig{}, {}, nullptr, std::nullopt, {}).empty());
}

TEST(Missingness, FloatNaNWithoutMask) {
  auto fs = missingness(floats_with_nan(100, 10));
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].code(), "E9001");
  EXPECT_EQ(fs[0].severity(), Severity::kWarning);
  EXPECT_EQ(fs[0].message(), "10 of 100 values in `x` are missing");
  EXPECT_EQ(fs[0].assumptions(), std::vector<std::string>{"NaN values treated as missing"});
  EXPECT_EQ(fs[0].evidence()[0].count, 10u);
  // evidence[1] is the missing share, 10 / 100 = 0.1.
  EXPECT_EQ(fs[0].evidence()[1].value, 0.1);
  EXPECT_EQ(fs[0].sample_size(), 100u);
}

TEST(Missingness, FloatMaskUnionAndOutOfBounds) {
  // Mask rows 0, 1, 2 and 99 plus NaN rows 90 to 99 give 13 missing, with row 99 counted once; 500
  // lies past the 100 rows and goes to E9006 instead.
  NullMaskMap masks{{"x", NullMask::from_indices({500, 2, 1, 0, 99})}};  // row 99 is NaN
  auto fs = missingness(floats_with_nan(100, 10), masks);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].code(), "E9006");
  EXPECT_EQ(fs[0].message(),
            "null mask for `x` contains 1 out-of-bounds index(es); these will be ignored");
  EXPECT_EQ(fs[0].evidence()[0].count, 1u);
  EXPECT_EQ(fs[0].evidence()[1].count, 100u);
  EXPECT_EQ(fs[0].evidence()[2].text, "500");
  EXPECT_EQ(fs[0].sample_size(), 100u);
  EXPECT_EQ(fs[1].message(), "13 of 100 values in `x` are missing");
  EXPECT_EQ(fs[1].assumptions().size(), 2u);
}

TEST(Missingness, NonFloatColumns) {
  {
    auto fs = missingness(Int{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                          {{"x", NullMask::from_indices({3, 3, 7})}});
    ASSERT_EQ(fs.size(), 1u);
    // The repeated index 3 counts once, so rows 3 and 7 make 2 of 10.
    EXPECT_EQ(fs[0].message(), "2 of 10 values in `x` are missing (via null mask)");
    EXPECT_EQ(fs[0].evidence()[2].label, "type");
    EXPECT_EQ(fs[0].evidence()[2].text, "Int");
    EXPECT_EQ(fs[0].severity(), Severity::kWarning);
  }
  {
    auto fs = missingness(qev_data::Bool{{1, 0}});
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].code(), "E9002");
    EXPECT_EQ(fs[0].message(),
              "column `x` is of type `Bool`; no null mask supplied so missingness cannot be "
              "inferred");
  }
  {
    auto fs = missingness(Int{{1, 2}}, {{"x", NullMask::from_indices({5, 6, 7, 8})}});
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].code(), "E9006");
    // All four indices are out of bounds, so no E9001 appears, and the sample lists only three of
    // them.
    EXPECT_EQ(fs[0].evidence()[2].text, "5,6,7");
  }
  {
    // Masks for names that are not columns are inert.
    auto fs = missingness(floats_with_nan(4, 0), {{"y", NullMask::from_indices({0})}});
    EXPECT_TRUE(fs.empty());
  }
}

TEST(Missingness, SeverityCutOffs) {
  struct Case {
    size_t n, n_nan;
    Severity want;
  };
  // Cut-offs: 1/2 = 0.5 is an error, 0.499 and 0.1 are warnings, 0.0999 is a notice.
  const Case cases[] = {{2, 1, Severity::kError},
                        {1000, 499, Severity::kWarning},
                        {1000, 100, Severity::kWarning},
                        {10000, 999, Severity::kNotice}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_nan);
    auto fs = missingness(floats_with_nan(c.n, c.n_nan));
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].severity(), c.want);
  }
}

TEST(NullMasks, FromIndicesAndMerge) {
  // from_indices sorts the rows and drops duplicates.
  EXPECT_EQ(NullMask::from_indices({7, 3, 3}).rows, (std::vector<uint64_t>{3, 7}));
  const NullMaskMap user{{"a", NullMask::from_indices({1, 5})}};
  const NullMaskMap autos{{"a", NullMask::from_indices({2, 5})},
                          {"b", NullMask::from_indices({0})}};
  const NullMaskMap merged = merge_null_mask_maps(user, autos);
  // Merging unions the rows per name, keeps names found in either map and leaves the inputs
  // unchanged.
  EXPECT_EQ(merged.at("a").rows, (std::vector<uint64_t>{1, 2, 5}));
  EXPECT_EQ(merged.at("b").rows, (std::vector<uint64_t>{0}));
  EXPECT_EQ(user.at("a").rows.size(), 2u);
}

}  // namespace
}  // namespace qev
