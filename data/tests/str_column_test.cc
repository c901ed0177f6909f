// Str keeps 32-bit offsets until its arena outgrows them, then 64-bit ones:
// every way of appending must give the same values on both sides of the
// switch and across it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "column.h"

namespace qev_data {
namespace {

std::vector<std::string> values_of(const Str& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) out.emplace_back(s[i]);
  return out;
}

// Appends through every entry point; `expected` follows along.
void fill(Str& s, std::vector<std::string>& expected) {
  for (const char* v : {"alpha", "", "be"}) {
    s.push_back(v);
    expected.emplace_back(v);
  }
  // A packed block with 32-bit offsets starting past 0, then one with 64-bit offsets.
  const char data[] = "xxhello worldZ";
  const int32_t off32[] = {2, 7, 8, 13};
  s.append_packed(data, off32, 3);
  for (std::string v : {"hello", " ", "world"}) expected.push_back(v);
  const int64_t off64[] = {13, 14, 14};
  s.append_packed(data, off64, 2);
  expected.emplace_back("Z");
  expected.emplace_back("");
  Str other;
  other.push_back("p");
  other.push_back("qq");
  other.push_back("unused");
  s.append_prefix(other, 2);
  expected.emplace_back("p");
  expected.emplace_back("qq");
}

TEST(StrColumn, ValuesAreTheSameWithNarrowAndWideOffsets) {
  for (uint64_t limit : {uint64_t{0}, uint64_t{6}, uint64_t{12}, uint64_t{30}, ~uint64_t{0}}) {
    SCOPED_TRACE(limit);
    Str s = Str::with_narrow_limit(limit);
    std::vector<std::string> expected;
    fill(s, expected);
    EXPECT_EQ(values_of(s), expected);
    EXPECT_EQ(s.wide(), s.bytes().size() > limit);
    EXPECT_EQ(s.offset(s.size()), s.bytes().size());

    // Appending a wide column's prefix into a narrow one and back.
    Str narrow;
    narrow.append_prefix(s, s.size());
    EXPECT_FALSE(narrow.wide());
    EXPECT_EQ(values_of(narrow), expected);
    Str wide = Str::with_narrow_limit(0);
    wide.append_prefix(narrow, 4);
    EXPECT_TRUE(wide.wide());
    EXPECT_EQ(values_of(wide), std::vector<std::string>(expected.begin(), expected.begin() + 4));

    s.truncate(4);
    EXPECT_EQ(values_of(s), std::vector<std::string>(expected.begin(), expected.begin() + 4));
    EXPECT_EQ(s.bytes().size(), s.offset(4));
    s.push_back("tail");
    EXPECT_EQ(s[4], "tail");
  }
}

TEST(StrColumn, ReserveBeyondTheNarrowLimitWidensBeforeWriting) {
  Str s = Str::with_narrow_limit(8);
  s.push_back("abc");
  s.reserve(10, 100);
  EXPECT_TRUE(s.wide());
  EXPECT_EQ(values_of(s), std::vector<std::string>{"abc"});
  s.push_back("defghijkl");
  EXPECT_EQ(s[1], "defghijkl");
}

}  // namespace
}  // namespace qev_data
