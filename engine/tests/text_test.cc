#include "text/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text/unicode_tables.h"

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
      {"\xc2\xa0", "\"\\u{a0}\""},                             // NO-BREAK SPACE, Zs
      {"e\xcc\x81", "\"e\\u{301}\""},                          // combining acute, Grapheme_Extend
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                      // precomposed stays
      {"\xc2\x85", "\"\\u{85}\""},                             // Cc
      {"\xe2\x80\x8b", "\"\\u{200b}\""},                       // ZERO WIDTH SPACE, Cf
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u{2028}\\u{2029}\""},  // Zl, Zp
      {"\xe3\x80\x80", "\"\\u{3000}\""},                       // IDEOGRAPHIC SPACE, Zs
      {"\xee\x80\x80", "\"\\u{e000}\""},                       // private use, Co
      {"\xcd\xb8", "\"\\u{378}\""},                            // unassigned, Cn
      {"\xf3\xa0\x80\x81", "\"\\u{e0001}\""},                  // LANGUAGE TAG, Cf
      {"\xe2\x80\x8d", "\"\\u{200d}\""},                       // ZWJ: Cf and Grapheme_Extend
      {"\xef\xb8\x8f", "\"\\u{fe0f}\""},                       // variation selector, Mn
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},            // emoji, So
      {"\xe2\x80\x99", "\"\xe2\x80\x99\""},                    // right single quote, Pf
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                    // a real U+FFFD is copied
      // Invalid UTF-8 reads as U+FFFD, one per maximal invalid subpart.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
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
      {"\xc4\xb0", "i\xcc\x87"},  // U+0130 -> i + U+0307
      {"\xc4\xb0STANBUL", "i\xcc\x87stanbul"},
      {"I\xc4\xb1", "i\xc4\xb1"},                // dotless i stays, no Turkish rule
      {"E\xcc\x81", "e\xcc\x81"},                // combining mark kept
      {"\xc3\x89", "\xc3\xa9"},                  // precomposed E acute
      {"\xc3\x9f", "\xc3\x9f"},                  // sharp s unchanged when lowering
      {"\xe1\xba\x9e", "\xc3\x9f"},              // capital sharp s
      {"\xc7\x85", "\xc7\x86"},                  // title-case DZ with caron
      {"\xe2\x84\xaa", "k"},                     // KELVIN SIGN
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // DESERET capital long I
      {"\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0",
       "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"},
      {"A\xff"
       "B",
       "a\xef\xbf\xbd"
       "b"},  // invalid byte read as U+FFFD
      // Final sigma.
      {"\xce\x9f\xce\x94\xce\xa5\xce\xa3\xce\xa3\xce\x95\xce\xa5\xce\xa3",
       "\xce\xbf\xce\xb4\xcf\x85\xcf\x83\xcf\x83\xce\xb5\xcf\x85\xcf\x82"},
      {"A\xce\xa3", "a\xcf\x82"},  // Latin letter counts as cased
      {"A\xce\xa3"
       "b",
       "a\xcf\x83"
       "b"},
      {"A.\xce\xa3", "a.\xcf\x82"},  // full stop is case-ignorable
      {"A\xce\xa3.b", "a\xcf\x83.b"},
      {"1\xce\xa3", "1\xcf\x83"},
      {"\xff\xce\xa3", "\xef\xbf\xbd\xcf\x83"},
      {"A\xff\xce\xa3", "a\xef\xbf\xbd\xcf\x83"},
      // U+02B0 (and U+0345) are both cased and case-ignorable: the walk on
      // either side skips them and never takes them as the cased letter.
      {"A\xce\xa3\xca\xb0", "a\xcf\x82\xca\xb0"},
      {"1\xca\xb0\xce\xa3", "1\xca\xb0\xcf\x83"},
      {"a\xce\xa3\xca\xb0"
       "b",
       "a\xcf\x83\xca\xb0"
       "b"},
      {"\xca\xb0\xce\xa3", "\xca\xb0\xcf\x83"},
      {"A\xca\xb0\xce\xa3", "a\xca\xb0\xcf\x82"},
      {"A\xca\xb0.\xcd\x85\xce\xa3\xcd\x85\xca\xb0", "a\xca\xb0.\xcd\x85\xcf\x82\xcd\x85\xca\xb0"},
      {"A\xce\xa3\xcd\x85"
       "B",
       "a\xcf\x83\xcd\x85"
       "b"},
      {"\xcd\x85\xce\xa3", "\xcd\x85\xcf\x83"},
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

// Every character c assigned in both Unicode versions, read by the sigma rule
// as the reference reads it: after the sigma ("A\u03a3c"), before it
// ("c\u03a3") and between a cased letter and the sigma ("Ac\u03a3").
TEST(FoldCase, SigmaNextToEveryAssignedCharacterMatchesReference) {
  enum class Reading { kSkipped, kCased, kOther };
  auto in_runs = [](const auto& runs, char32_t cp) {
    const auto* it = std::lower_bound(std::begin(runs), std::end(runs), cp,
                                      [](const ReferenceRange& r, char32_t c) { return r.hi < c; });
    return it != std::end(runs) && it->lo <= cp;
  };
  const std::string final_sigma = "\xcf\x82", small_sigma = "\xcf\x83";
  auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  size_t checked = 0, mismatches = 0;
  for (const auto& range : kReferenceAssigned) {
    for (char32_t cp = range.lo; cp <= range.hi; ++cp) {
      if (qev::unicode::general_category(cp) == qev::unicode::GeneralCategory::Cn) continue;
      const Reading reading = in_runs(kReferenceSigmaSkipped, cp) ? Reading::kSkipped
                              : in_runs(kReferenceSigmaCased, cp) ? Reading::kCased
                                                                  : Reading::kOther;
      const std::string c = utf8(cp);
      const std::string after = qev::fold_case("A\xce\xa3" + c);
      const std::string before = qev::fold_case(c + "\xce\xa3");
      const std::string between = qev::fold_case("A" + c + "\xce\xa3");
      const bool ok =
          after.compare(1, 2, reading == Reading::kCased ? small_sigma : final_sigma) == 0 &&
          ends_with(before, reading == Reading::kCased ? final_sigma : small_sigma) &&
          ends_with(between, reading == Reading::kOther ? small_sigma : final_sigma);
      ++checked;
      if (!ok && ++mismatches <= 10) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(checked, 140000u);
}

// Every character assigned in both the reference's Unicode version and ours
// lower-cases exactly as the reference says.
TEST(FoldCase, EveryAssignedCharacterMatchesReference) {
  size_t checked = 0, mismatches = 0;
  for (const auto& range : kReferenceAssigned) {
    for (char32_t cp = range.lo; cp <= range.hi; ++cp) {
      if (qev::unicode::general_category(cp) == qev::unicode::GeneralCategory::Cn) continue;
      const auto* it =
          std::lower_bound(std::begin(kReferenceLower), std::end(kReferenceLower), cp,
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

TEST(NormalizeWhitespacePunct, TrimsStripsTerminalsAndLowerCases) {
  const Case cases[] = {
      {" USA ", "usa"},
      {"USA.", "usa"},
      {"usa!? ", "usa"},
      {"U.S.A.", "u.s.a"},
      {"...", ""},
      {"", ""},
      {"  Paris , ", "paris"},
      {"!Paris", "!paris"},
      {"a . b", "a . b"},
      {"\xc2\xa0"
       "Caf\xc3\xa9\xe3\x80\x80;",
       "caf\xc3\xa9"},                            // Unicode whitespace at both ends
      {"\xce\x9f\xce\xa3.", "\xce\xbf\xcf\x82"},  // sigma final once the dot is gone
      {"x\xe2\x80\xa6", "x\xe2\x80\xa6"},         // ellipsis is not in the set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qev::debug_quote(c.input));
    EXPECT_EQ(qev::normalize_whitespace_punct(c.input, ".,!?;:"), c.expected);
  }
}

TEST(StripCombiningMarks, DropsMarksAndFoldsLatinLetters) {
  struct MarkCase {
    std::string input, expected;
    bool has_mark;
  };
  const MarkCase cases[] = {
      {"", "", false},
      {"cafe\xcc\x81", "cafe", true},
      {"caf\xc3\xa9", "cafe", false},
      {"\xc5\x92uvre", "\xc5\x92uvre", false},  // Œ unchanged
      {"\xc5\x93uvre", "auvre", false},         // œ becomes a
      {"Stra\xc3\x9f"
       "e",
       "Strase", false},
      {"\xc3\x86\xc3\xa6",
       "\xc3\x86"
       "a",
       false},                                                              // Æ unchanged, æ -> a
      {"\xc3\x80\xc3\xbf\xc5\xb8\xc5\xbe\xc5\xbf", "AyYz\xc5\xbf", false},  // ſ above the table
      {"\xc4\xb0\xc4\xb1\xc5\x89", "Iin", false},
      {"\xc3\x90\xc3\x97\xc3\x9e\xc3\xb0\xc3\xb7\xc3\xbe\xc4\xb2\xc4\xb3\xc4\xb8\xc5\x8a\xc5\x8b",
       "\xc3\x90\xc3\x97\xc3\x9e\xc3\xb0\xc3\xb7\xc3\xbe\xc4\xb2\xc4\xb3\xc4\xb8\xc5\x8a\xc5\x8b",
       false},
      {"a\xe1\xaa\xb0"
       "b\xe1\xb7\x80"
       "c\xe2\x83\x90"
       "d\xef\xb8\xa0",
       "abcd", true},
      {"\xcd\xaf\xcd\xb0", "\xcd\xb0", true},  // U+036F dropped, U+0370 kept
      {"\xd0\xb9", "\xd0\xb9", false},         // Cyrillic precomposed stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qev::debug_quote(c.input));
    EXPECT_EQ(qev::strip_combining_marks(c.input), c.expected);
    EXPECT_EQ(qev::has_combining_mark(c.input), c.has_mark);
  }
}

TEST(ScriptBucket, FirstMatchingRange) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {'a', "latin"},
      {' ', "latin"},
      {0x7f, "latin"},
      {0xe9, "latin_extended"},
      {0x24f, "latin_extended"},
      {0x250, "other"},
      {0x301, "other"},
      {0x370, "greek"},
      {0x3ff, "greek"},
      {0x430, "cyrillic"},
      {0x500, "cyrillic_supp"},
      {0x531, "armenian"},
      {0x5d0, "hebrew"},
      {0x627, "arabic"},
      {0x700, "other"},
      {0x915, "devanagari"},
      {0x4e00, "cjk"},
      {0x9fff, "cjk"},
      {0x3042, "hiragana"},
      {0x30a2, "katakana"},
      {0xac00, "hangul"},
      {0xd7af, "hangul"},
      {0x1f600, "other"},
  };
  for (const auto& [cp, bucket] : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_EQ(qev::script_bucket(cp), bucket);
  }
}

TEST(MojibakeSignatures, NonOverlappingWindows) {
  const std::pair<std::string, uint64_t> cases[] = {
      {"", 0},
      {"\xc3\x83", 0},                           // one character
      {"Caf\xc3\x83\xc2\xa9", 1},                // CafÃ©
      {"\xc3\x83\xc2\xa9\xc3\x83\xc2\xa9", 2},   // Ã©Ã©
      {"\xc3\xa2\xe2\x82\xac\xe2\x84\xa2s", 1},  // â€™s
      {"\xc3\x83\xc3\x83\xc3\x83", 1},           // ÃÃÃ: the second Ã is consumed
      {"\xc3\x82"
       "a",
       1},  // Â + ASCII letter
      {"\xc3\x82"
       "1",
       0},                          // Â + digit
      {"\xc3\xa2\xe2\x80\x94", 1},  // â + em dash
      {"\xc3\xa2"
       "a",
       0},
      {"caf\xc3\xa9", 0},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(qev::debug_quote(input));
    EXPECT_EQ(qev::count_mojibake_signatures(input), expected);
  }
}

TEST(CharCount, CountsScalarValuesShortAndLong) {
  std::string mixed;
  // 4 characters, 10 bytes each round.
  for (int i = 0; i < 10; ++i) mixed += "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  for (size_t len = 0; len <= mixed.size(); ++len) {
    // Cutting at every byte: compare with a byte-by-byte count.
    const std::string_view s(mixed.data(), len);
    uint64_t expected = 0;
    for (unsigned char b : s) expected += (b & 0xc0) != 0x80;
    SCOPED_TRACE(len);
    EXPECT_EQ(qev::char_count(s), expected);
  }
  EXPECT_EQ(qev::char_count(mixed), 40u);
}

TEST(Levenshtein, BoundedDistance) {
  struct LevCase {
    std::string a, b;
    uint64_t bound;
    std::optional<uint64_t> expected;
  };
  const LevCase cases[] = {
      {"kitten", "mitts", 2, std::nullopt},
      {"kitten", "mitts", 3, 3},
      {"kitten", "sitting", 3, 3},
      {"", "", 0, 0},
      {"", "ab", 2, 2},
      {"", "abc", 2, std::nullopt},  // length gap alone exceeds the bound
      {"London", "Londn", 2, 1},
      {"Lond", "London", 2, 2},
      {"caf\xc3\xa9", "cafe", 1, 1},  // one character, two bytes
      {"\xc3\xa9\xc3\xa9", "ee", 2, 2},
      {"abcdef", "badcfe", 3, std::nullopt},  // three swaps cost 4
      {"abcdef", "badcfe", 4, 4},
      {std::string(100, 'a') + "b", std::string(100, 'a') + "c", 1, 1},  // rows on the heap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(qev::levenshtein_within(c.a, c.b, c.bound), c.expected);
    EXPECT_EQ(qev::levenshtein_within(c.b, c.a, c.bound), c.expected);
  }
}

// The bounded distance agrees with a plain full-matrix distance on many small
// strings over a tiny alphabet (shared prefixes, suffixes and band edges).
TEST(Levenshtein, AgreesWithFullMatrix) {
  const char32_t alphabet[] = {'a', 'b', 'c', 0xe9};
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
  for (int iter = 0; iter < 3000; ++iter) {
    std::u32string a, b;
    for (uint32_t k = next() % 12; k > 0; --k) a.push_back(alphabet[next() % 4]);
    b = a;
    for (uint32_t edits = next() % 5; edits > 0; --edits) {
      const size_t at = b.empty() ? 0 : next() % (b.size() + 1);
      switch (next() % 3) {
        case 0:
          b.insert(b.begin() + at, alphabet[next() % 4]);
          break;
        case 1:
          if (at < b.size()) b.erase(b.begin() + at);
          break;
        default:
          if (at < b.size()) b[at] = alphabet[next() % 4];
          break;
      }
    }
    std::vector<std::vector<uint64_t>> d(a.size() + 1, std::vector<uint64_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      for (size_t j = 1; j <= b.size(); ++j) {
        d[i][j] = std::min(
            {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
      }
    }
    const uint64_t full = d[a.size()][b.size()];
    for (uint64_t bound = 0; bound <= 4; ++bound) {
      const auto got = qev::levenshtein_within(a, b, bound);
      ASSERT_EQ(got, full <= bound ? std::optional<uint64_t>(full) : std::nullopt)
          << "iteration " << iter << " bound " << bound;
    }
  }
}

TEST(UnicodeTables, Properties) {
  using qev::unicode::general_category;
  using qev::unicode::GeneralCategory;
  EXPECT_EQ(general_category('A'), GeneralCategory::Lu);
  EXPECT_EQ(general_category(0x4e00), GeneralCategory::Lo);  // inside a First/Last range
  EXPECT_EQ(general_category(0xac01), GeneralCategory::Lo);  // Hangul syllable range
  EXPECT_EQ(general_category(0xd800), GeneralCategory::Cs);
  EXPECT_EQ(general_category(0xf0000), GeneralCategory::Co);
  EXPECT_EQ(general_category(0xfffe), GeneralCategory::Cn);
  EXPECT_EQ(general_category(0x10ffff), GeneralCategory::Cn);
  EXPECT_EQ(general_category(0x11f00), GeneralCategory::Mn);  // Kawi, new in 15.0
  EXPECT_TRUE(qev::unicode::is_grapheme_extend(0x301));
  EXPECT_TRUE(qev::unicode::is_grapheme_extend(0x200c));
  EXPECT_FALSE(qev::unicode::is_grapheme_extend(0x903));  // spacing mark
  EXPECT_TRUE(qev::unicode::is_cased(0x2b0));
  EXPECT_TRUE(qev::unicode::is_case_ignorable(0x2b0));
  EXPECT_TRUE(qev::unicode::is_case_ignorable('\''));
  EXPECT_FALSE(qev::unicode::is_cased('1'));
  EXPECT_STREQ(qev::unicode::kUnicodeVersion, "15.0.0");
}

// One trim serves the personal-data recognisers and the punctuation fold:
// whole characters only, never part of an invalid sequence.
TEST(TrimWhiteSpace, WholeCharactersAtBothEnds) {
  struct TrimCase {
    std::string input, terminal, expected;
  };
  const TrimCase cases[] = {
      {"", "", ""},
      {"  a b \t", "", "a b"},
      {"\xe3\x80\x80x\xe3\x80\x80", "", "x"},         // U+3000 at both ends
      {"\xc2\xa0z\xc2\x85", "", "z"},                 // NBSP, NEL
      {"\xe3\x80\x80", "", ""},                       // only whitespace
      {"a\x80", "", "a\x80"},                         // stray continuation byte
      {"a\xe3\x80", "", "a\xe3\x80"},                 // truncated U+3000
      {"\x80\x80\x80\x80 ", "", "\x80\x80\x80\x80"},  // long stray run
      {"ab.! ,", ".,!", "ab"},                        // terminal chars at the end
      {" .ab", ".", ".ab"},                           // not at the start
      {"ab\xe2\x80\xa6", ".", "ab\xe2\x80\xa6"},      // U+2026 is not ASCII
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(qev::trim_white_space(c.input, c.terminal), c.expected) << c.input;
  }
}

}  // namespace
