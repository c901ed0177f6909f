// Placeholder tables until the generator output lands: ASCII-only answers.
#include "unicode_tables.h"

namespace qev::unicode {

// Only C0/C1 controls and the two spaces U+0020 and U+00A0 are told apart; every other code point,
// ASCII letters and digits included, is reported as Lo.
GeneralCategory general_category(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return GeneralCategory::Cc;
  if (cp == 0x20 || cp == 0xa0) return GeneralCategory::Zs;
  return GeneralCategory::Lo;
}
bool is_grapheme_extend(char32_t cp) { return cp >= 0x300 && cp <= 0x36f; }
// OR-ing 0x20 folds 'A'-'Z' onto 'a'-'z' and leaves every code point of 0x80 or more above 'z', so
// only ASCII letters count as cased.
bool is_cased(char32_t cp) { return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z'; }
bool is_case_ignorable(char32_t cp) { return cp == '\'' || cp == '.' || cp == ':'; }
int to_lower_full(char32_t cp, char32_t out[3]) {
  out[0] = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return 1;
}

}  // namespace qev::unicode
