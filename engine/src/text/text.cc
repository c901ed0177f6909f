/*
 * Implements the UTF-8 and Unicode helpers declared in text.h. `utf8_next` is the one decoder:
 * `utf8_valid`, `utf8_lossy`, the quoting functions and `fold_case` all walk their input through
 * it and rely on its rule that invalid bytes come back as U+FFFD. To tell a replacement from a
 * real U+FFFD, callers check how many bytes it consumed. Quoting uses `needs_unicode_escape`,
 * which reads properties from the generated tables. Lower-casing keeps one flag across the loop
 * for the "before" half of Final_Sigma and scans ahead with `cased_follows` for the "after" half.
 */
#include "text/text.h"

#include "record/numtext.h"
#include "text/unicode_tables.h"

namespace qev {

char32_t utf8_next(std::string_view s, size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Reading p[pos] here is why the caller must keep pos < s.size().
  const unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need;
  char32_t cp;
  // Only the second byte gets a narrowed range. E0 needs A0..BF (no overlong forms), ED needs
  // 80..9F (no surrogates), F0 needs 90..BF (no overlong forms) and F4 needs 80..8F (nothing above
  // U+10FFFF).
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    ++pos;
    return 0xfffd;
  }
  size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    const unsigned char lo_k = k == 0 ? lo : 0x80;
    const unsigned char hi_k = k == 0 ? hi : 0xbf;
    // The offending byte is not consumed. With "E2 82 41", pos stops on 41, so the next call
    // decodes 'A'. A sequence cut off at the end of the string stops at n in the same way.
    if (i >= n || p[i] < lo_k || p[i] > hi_k) {
      pos = i;  // maximal invalid subpart ends before the offending byte
      return 0xfffd;
    }
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  pos = i;
  return cp;
}

// Expects a scalar value and writes 1 to 4 bytes. For example, U+00E9 gives C0|3 = C3, then 80|29
// = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

bool utf8_valid(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    if (utf8_next(s, pos) == 0xfffd) {
      // A real U+FFFD is three bytes EF BF BD; anything else was a replacement.
      if (pos - start != 3 || s.substr(start, 3) != "\xef\xbf\xbd") return false;
    }
  }
  return true;
}

// A valid input is copied unchanged. Otherwise each character is re-encoded, and every invalid
// subpart becomes the three bytes EF BF BD, so the output can be longer than the input.
std::string utf8_lossy(std::string_view s) {
  if (utf8_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t pos = 0;
  while (pos < s.size()) append_utf8(out, utf8_next(s, pos));
  return out;
}

namespace {

// Every ASCII control, 00..1F and 7F, gets an escape, but \0, \t, \r and \n never reach here
// because the switch above catches them. U+0020 is excluded even though it is Zs.
bool needs_unicode_escape(char32_t cp) {
  if (cp == 0x20) return false;
  if (cp < 0x80) return cp < 0x20 || cp == 0x7f;
  using unicode::GeneralCategory;
  if (unicode::is_grapheme_extend(cp)) return true;
  switch (unicode::general_category(cp)) {
    case GeneralCategory::Cc:
    case GeneralCategory::Cf:
    case GeneralCategory::Cs:
    case GeneralCategory::Co:
    case GeneralCategory::Cn:
    case GeneralCategory::Zl:
    case GeneralCategory::Zp:
    case GeneralCategory::Zs:
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_debug_quote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t pos = 0;
  // Characters that need no escape are copied as their original bytes rather than re-encoded.
  while (pos < s.size()) {
    const size_t start = pos;
    const char32_t cp = utf8_next(s, pos);
    switch (cp) {
      case '\\':
        out.append("\\\\");
        continue;
      case '"':
        out.append("\\\"");
        continue;
      case '\0':
        out.append("\\0");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(cp)) {
      out.append("\\u{");
      char buf[8];
      int k = 8;
      char32_t v = cp;
      do {
        buf[--k] = kHex[v & 0xf];
        v >>= 4;
      } while (v);
      out.append(buf + k, 8 - k);
      out.push_back('}');
    } else if (cp == 0xfffd && pos - start != 3) {
      append_utf8(out, cp);  // invalid bytes read as U+FFFD
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_debug_quote(out, s);
  return out;
}

// Hard-coded ranges rather than a table lookup.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

namespace {

// Final_Sigma, "after" half: skips every case-ignorable character after
// `pos` and tells whether the character reached is cased. A character that is
// both (U+02B0 and the other modifier letters with Other_Lowercase) is skipped.
bool cased_follows(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    const char32_t cp = utf8_next(s, pos);
    if (!unicode::is_case_ignorable(cp)) return unicode::is_cased(cp);
  }
  return false;
}

}  // namespace

std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Final_Sigma, "before" half: whether the last character of the text so
  // far that is not case-ignorable is cased. Case-ignorable characters leave
  // it unchanged, even those that are cased too.
  bool after_cased = false;
  size_t pos = 0;
  while (pos < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    // ASCII fast path: adding 32 lower-cases A..Z. Case-ignorable bytes such as the apostrophe or
    // the full stop leave after_cased unchanged.
    if (b < 0x80) {
      ++pos;
      const bool upper = b >= 'A' && b <= 'Z';
      out.push_back(static_cast<char>(upper ? b + 32 : b));
      if (!unicode::is_case_ignorable(b)) after_cased = upper || (b >= 'a' && b <= 'z');
      continue;
    }
    const char32_t cp = utf8_next(s, pos);
    // Capital sigma becomes final ς (U+03C2) only after a cased character and with no cased one
    // following, so "ΟΔΟΣ" ends in ς while a lone "Σ" gives σ.
    if (cp == 0x3a3) {
      append_utf8(out, after_cased && !cased_follows(s, pos) ? 0x3c2 : 0x3c3);
    } else {
      char32_t buf[3];
      // Returns how many code points it wrote into buf, since a full mapping can give more than
      // one character.
      const int n = unicode::to_lower_full(cp, buf);
      for (int i = 0; i < n; ++i) append_utf8(out, buf[i]);
    }
    if (!unicode::is_case_ignorable(cp)) after_cased = unicode::is_cased(cp);
  }
  return out;
}

}  // namespace qev
