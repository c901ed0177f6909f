// Unicode character properties, generated from the Unicode Character
// Database by tools/gen_unicode_tables.py (see that script for the UCD
// version and how to rerun it). Lookups are binary searches over sorted
// range tables; nothing is allocated.
#pragma once

#include <cstdint>

namespace qev::unicode {

enum class GeneralCategory : uint8_t {
  Lu,
  Ll,
  Lt,
  Lm,
  Lo,
  Mn,
  Mc,
  Me,
  Nd,
  Nl,
  No,
  Pc,
  Pd,
  Ps,
  Pe,
  Pi,
  Pf,
  Po,
  Sm,
  Sc,
  Sk,
  So,
  Zs,
  Zl,
  Zp,
  Cc,
  Cf,
  Cs,
  Co,
  Cn,
};

// Version of the Unicode Character Database the tables come from.
extern const char* const kUnicodeVersion;

GeneralCategory general_category(char32_t cp);
bool is_grapheme_extend(char32_t cp);
// Derived properties used by the Final_Sigma rule.
bool is_cased(char32_t cp);
bool is_case_ignorable(char32_t cp);
// Full lower-case mapping (UnicodeData simple mapping overridden by the
// unconditional SpecialCasing entries): writes 1 to 3 code points to `out`
// and returns how many. Unmapped characters map to themselves.
int to_lower_full(char32_t cp, char32_t out[3]);

}  // namespace qev::unicode
