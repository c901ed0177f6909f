#include "text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "unicode_tables.h"

namespace {

struct ReferenceRange {
  char32_t lo, hi;
};
struct ReferenceLower {
  char32_t cp;
  const char* lower;
};
struct ReferenceString {
  const char* input;
  const char* lower;
};
#include "lower_reference.inc"

std::string utf8(char32_t cp) {
  std::string s;
  qev::append_utf8(s, cp);
  return s;
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(DebugQuote, EscapesAndCopies) {
  const Case cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"O'Neil", "\"O'Neil\""},
      {"a\tb", "\"a\\tb\""},
      {"\\ \" \r\n", "\"\\\\ \\\" \\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"a b", "\"a b\""},
      {"\xc2\xa0", "\"\\u{a0}\""},              // NO-BREAK SPACE, Zs
      {"e\xcc\x81", "\"e\\u{301}\""},          // combining acute, Grapheme_Extend
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},      // precomposed stays
      {"\xc2\x85", "\"\\u{85}\""},              // Cc
      {"\xe2\x80\x8b", "\"\\u{200b}\""},        // ZERO WIDTH SPACE, Cf
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u{2028}\\u{2029}\""},  // Zl, Zp
      {"\xe3\x80\x80", "\"\\u{3000}\""},        // IDEOGRAPHIC SPACE, Zs
      {"\xee\x80\x80", "\"\\u{e000}\""},        // private use, Co
      {"\xcd\xb8", "\"\\u{378}\""},             // unassigned, Cn
      {"\xf3\xa0\x80\x81", "\"\\u{e0001}\""},   // LANGUAGE TAG, Cf
      {"\xe2\x80\x8d", "\"\\u{200d}\""},        // ZWJ: Cf and Grapheme_Extend
      {"\xef\xb8\x8f", "\"\\u{fe0f}\""},        // variation selector, Mn
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji, So
      {"\xe2\x80\x99", "\"\xe2\x80\x99\""},     // right single quote, Pf
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is copied
      // Invalid UTF-8 reads as U+FFFD, one per maximal invalid subpart.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(qev::debug_quote(c.input), c.expected);
  }
}

TEST(FoldCase, CornerCases) {
  const Case cases[] = {
      {"", ""},
      {"Hello, World 42", "hello, world 42"},
      {"\xc4\xb0", "i\xcc\x87"},                        // U+0130 -> i + U+0307
      {"\xc4\xb0STANBUL", "i\xcc\x87stanbul"},
      {"I\xc4\xb1", "i\xc4\xb1"},                       // dotless i stays, no Turkish rule
      {"E\xcc\x81", "e\xcc\x81"},                       // combining mark kept
      {"\xc3\x89", "\xc3\xa9"},                         // precomposed E acute
      {"\xc3\x9f", "\xc3\x9f"},                         // sharp s unchanged when lowering
      {"\xe1\xba\x9e", "\xc3\x9f"},                     // capital sharp s
      {"\xc7\x85", "\xc7\x86"},                         // title-case DZ with caron
      {"\xe2\x84\xaa", "k"},                            // KELVIN SIGN
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},         // DESERET capital long I
      {"\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"},
      {"A\xff" "B", "a\xef\xbf\xbd" "b"},               // invalid byte read as U+FFFD
      // Final sigma.
      {"\xce\x9f\xce\x94\xce\xa5\xce\xa3\xce\xa3\xce\x95\xce\xa5\xce\xa3",
       "\xce\xbf\xce\xb4\xcf\x85\xcf\x83\xcf\x83\xce\xb5\xcf\x85\xcf\x82"},
      {"A\xce\xa3", "a\xcf\x82"},                        // Latin letter counts as cased
      {"A\xce\xa3" "b", "a\xcf\x83" "b"},
      {"A.\xce\xa3", "a.\xcf\x82"},                      // full stop is case-ignorable
      {"A\xce\xa3.b", "a\xcf\x83.b"},
      {"1\xce\xa3", "1\xcf\x83"},
      {"\xff\xce\xa3", "\xef\xbf\xbd\xcf\x83"},
      {"A\xff\xce\xa3", "a\xef\xbf\xbd\xcf\x83"},
      // U+02B0 is both cased and case-ignorable: as a cased letter before the
      // sigma it makes it final, and after it it keeps it medial.
      {"\xca\xb0\xce\xa3", "\xca\xb0\xcf\x82"},
      {"A\xce\xa3\xca\xb0", "a\xcf\x83\xca\xb0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qev::debug_quote(c.input));
    EXPECT_EQ(qev::fold_case(c.input), c.expected);
  }
}

TEST(FoldCase, SigmaInEveryPositionMatchesReference) {
  for (const auto& r : kReferenceSigma) {
    SCOPED_TRACE(qev::debug_quote(r.input));
    EXPECT_EQ(qev::fold_case(r.input), r.lower);
  }
}

// Every character assigned in both the reference's Unicode version and ours
// lower-cases exactly as the reference says.
TEST(FoldCase, EveryAssignedCharacterMatchesReference) {
  size_t checked = 0, mismatches = 0;
  for (const auto& range : kReferenceAssigned) {
    for (char32_t cp = range.lo; cp <= range.hi; ++cp) {
      if (qev::unicode::general_category(cp) == qev::unicode::GeneralCategory::Cn) continue;
      const auto* it = std::lower_bound(
          std::begin(kReferenceLower), std::end(kReferenceLower), cp,
          [](const ReferenceLower& e, char32_t c) { return e.cp < c; });
      const std::string expected =
          it != std::end(kReferenceLower) && it->cp == cp ? std::string(it->lower) : utf8(cp);
      ++checked;
      if (qev::fold_case(utf8(cp)) != expected && ++mismatches <= 10) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(checked, 140000u);  // the whole repertoire was walked
}

TEST(UnicodeTables, Properties) {
  using qev::unicode::GeneralCategory;
  using qev::unicode::general_category;
  EXPECT_EQ(general_category('A'), GeneralCategory::Lu);
  EXPECT_EQ(general_category(0x4e00), GeneralCategory::Lo);   // inside a First/Last range
  EXPECT_EQ(general_category(0xac01), GeneralCategory::Lo);   // Hangul syllable range
  EXPECT_EQ(general_category(0xd800), GeneralCategory::Cs);
  EXPECT_EQ(general_category(0xf0000), GeneralCategory::Co);
  EXPECT_EQ(general_category(0xfffe), GeneralCategory::Cn);
  EXPECT_EQ(general_category(0x10ffff), GeneralCategory::Cn);
  EXPECT_EQ(general_category(0x11f00), GeneralCategory::Mn);  // Kawi, new in 15.0
  EXPECT_TRUE(qev::unicode::is_grapheme_extend(0x301));
  EXPECT_TRUE(qev::unicode::is_grapheme_extend(0x200c));
  EXPECT_FALSE(qev::unicode::is_grapheme_extend(0x903));      // spacing mark
  EXPECT_TRUE(qev::unicode::is_cased(0x2b0));
  EXPECT_TRUE(qev::unicode::is_case_ignorable(0x2b0));
  EXPECT_TRUE(qev::unicode::is_case_ignorable('\''));
  EXPECT_FALSE(qev::unicode::is_cased('1'));
  EXPECT_STREQ(qev::unicode::kUnicodeVersion, "15.0.0");
}

}  // namespace
