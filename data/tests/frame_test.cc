/*
 * Tests what DataFrame::from_columns accepts or rejects and how the column types read their rows.
 * from_columns returns a variant whose alternative 0 is the frame and alternative 1 the length
 * error, so each case checks index() before std::get. Codes or dictionary spans that point outside
 * the stored data are expected to read as empty bytes.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include "text/text.h"

namespace qev_data {
namespace {

// An all-zero Int column of n rows, since only its length matters to these tests.
Column ints(size_t n) { return Int{std::vector<int64_t>(n, 0)}; }

TEST(DataFrame, EmptyAndZeroLengthFramesAreValid) {
  auto empty = DataFrame::from_columns({});
  ASSERT_EQ(empty.index(), 0u);
  EXPECT_EQ(std::get<0>(empty).n_rows(), 0u);
  EXPECT_EQ(std::get<0>(empty).n_cols(), 0u);
  std::vector<NamedColumn> cols;
  cols.push_back({"a", ints(0)});
  cols.push_back({"b", Str{}});
  auto zero = DataFrame::from_columns(std::move(cols));
  ASSERT_EQ(zero.index(), 0u);
  EXPECT_EQ(std::get<0>(zero).n_rows(), 0u);
  EXPECT_EQ(std::get<0>(zero).n_cols(), 2u);
}

// The first column sets the expected length of 3, so "c\"d" with 2 rows is reported and the later
// 5-row column "e" is not; debug_quote escapes the quote inside the name.
TEST(DataFrame, FirstMismatchIsReported) {
  std::vector<NamedColumn> cols;
  cols.push_back({"a", ints(3)});
  cols.push_back({"b", ints(3)});
  cols.push_back({"c\"d", ints(2)});
  cols.push_back({"e", ints(5)});
  auto r = DataFrame::from_columns(std::move(cols));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r).debug(qev::debug_quote),
            "ColumnLengthMismatch { expected: 3, got: 2, column: \"c\\\"d\" }");
}

TEST(Columns, TypeNamesLengthsAndCategoricalReads) {
  Categorical cat{{"x", "y"}, {0, 1, 7}};
  EXPECT_EQ(cat.row_bytes(1), "y");
  // Code 7 has no dictionary entry, so the read gives empty bytes.
  EXPECT_EQ(cat.row_bytes(2), "");
  const Column cols[] = {Int{}, Float{}, Str{}, Bool{}, cat, CategoricalAdaptive{}, DateTime{}};
  const char* names[] = {"Int",     "Float", "Str", "Bool", "Categorical", "CategoricalAdaptive",
                         "DateTime"};
  for (size_t i = 0; i < std::size(cols); ++i) EXPECT_EQ(type_name(cols[i]), names[i]);
  EXPECT_EQ(column_len(cols[4]), 3u);
}

TEST(ByteDict, WidthsAndOutOfRangeReads) {
  const std::vector<uint64_t> widths = {200, 60000, 70000, 1ULL << 40};
  // Width is the smallest of 8/16/32/64 bits that holds the largest code: 200 fits 8, 60000 fits
  // 16, 70000 needs 32 and 2^40 needs 64.
  const int want[] = {8, 16, 32, 64};
  for (size_t i = 0; i < widths.size(); ++i) {
    const AdaptiveCodes codes = AdaptiveCodes::from_u64({0, widths[i]});
    EXPECT_EQ(codes.width(), want[i]);
    std::vector<uint64_t> seen(codes.iter().begin(), codes.iter().end());
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, widths[i]}));
  }
  ByteDict d;
  d.arena = "abc";
  d.spans = {{0, 2}, {2, 5}};
  d.codes = AdaptiveCodes::from_u64({0, 1, 9});
  EXPECT_EQ(d.row_bytes(0), "ab");
  EXPECT_EQ(d.row_bytes(1), "");  // span past the arena
  EXPECT_EQ(d.row_bytes(2), "");  // code without a span
  // from_values stores each distinct value once, so three rows share two spans, and the copy must
  // keep both the codes and the spans.
  const CategoricalAdaptive col(ByteDict::from_values({"p", "q", "p"}));
  const CategoricalAdaptive copy = col;
  EXPECT_EQ(copy.dict().row_bytes(2), "p");
  EXPECT_EQ(copy.dict().spans.size(), 2u);
}

}  // namespace
}  // namespace qev_data
