// Text folds and character-level measures used by the categorical and
// personal-data passes (declared in text.h).
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "text/text.h"

namespace qev {

namespace {

bool is_terminal(char32_t cp, std::string_view terminal_chars) {
  return cp < 0x80 && terminal_chars.find(static_cast<char>(cp)) != std::string_view::npos;
}

// Start of the last character of s[0, end) (end > 0): the nearest preceding
// byte that is not a continuation byte, at most three bytes back; a longer
// run of stray continuation bytes is taken one byte at a time.
size_t last_char_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  const size_t limit = end >= 4 ? end - 4 : 0;
  while (i > limit && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  // Confirm the candidate decodes to exactly [i, end); otherwise one byte.
  size_t pos = i;
  utf8_next(s, pos);
  return pos == end ? i : end - 1;
}

bool in_combining_block(char32_t cp) {
  return (cp >= 0x300 && cp <= 0x36f) || (cp >= 0x1ab0 && cp <= 0x1aff) ||
         (cp >= 0x1dc0 && cp <= 0x1dff) || (cp >= 0x20d0 && cp <= 0x20ff) ||
         (cp >= 0xfe20 && cp <= 0xfe2f);
}

// ASCII replacement of U+00C0 + i; a space means "unchanged".
constexpr char kLatinBase[] =
    "AAAAAA CEEEEIIII NOOOOO OUUUUY saaaaaaaceeeeiiii nooooo ouuuuy y"
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIi  JjKk LlLlLlL"
    "lLlNnNnNnn  OoOoOo aRrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZz";
static_assert(sizeof(kLatinBase) - 1 == 0x17f - 0xc0);

bool is_cp1252_second_char(char32_t c) {
  switch (c) {
    case 0x2013:
    case 0x2014:
    case 0x2018:
    case 0x2019:
    case 0x201a:
    case 0x201c:
    case 0x201d:
    case 0x201e:
    case 0x2020:
    case 0x2021:
    case 0x2022:
    case 0x2026:
    case 0x2030:
    case 0x20ac:
    case 0x2122:
    case 0x0152:
    case 0x0153:
    case 0x0160:
    case 0x0161:
    case 0x02c6:
    case 0x02dc:
      return true;
    default:
      return false;
  }
}

bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string_view trim_white_space(std::string_view s, std::string_view terminal_chars) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t pos = begin;
    if (!is_white_space(utf8_next(s, pos))) break;
    begin = pos;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t start = std::max(last_char_start(s, end), begin);
    size_t pos = start;
    const char32_t cp = utf8_next(s, pos);
    if (pos != end || !(is_white_space(cp) || is_terminal(cp, terminal_chars))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string normalize_whitespace_punct(std::string_view s, std::string_view terminal_chars) {
  return fold_case(trim_white_space(s, terminal_chars));
}

std::string strip_combining_marks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    const char32_t cp = utf8_next(s, pos);
    if (in_combining_block(cp)) continue;
    if (cp >= 0xc0 && cp <= 0x17e && kLatinBase[cp - 0xc0] != ' ') {
      out.push_back(kLatinBase[cp - 0xc0]);
    } else if (cp == 0xfffd && pos - start != 3) {
      append_utf8(out, cp);
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  return out;
}

bool has_combining_mark(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (in_combining_block(utf8_next(s, pos))) return true;
  }
  return false;
}

std::string_view script_bucket(char32_t cp) {
  if (cp < 0x80) return "latin";
  if (cp < 0x250) return "latin_extended";
  if (cp >= 0x370 && cp <= 0x3ff) return "greek";
  if (cp >= 0x400 && cp <= 0x4ff) return "cyrillic";
  if (cp >= 0x500 && cp <= 0x52f) return "cyrillic_supp";
  if (cp >= 0x530 && cp <= 0x58f) return "armenian";
  if (cp >= 0x590 && cp <= 0x5ff) return "hebrew";
  if (cp >= 0x600 && cp <= 0x6ff) return "arabic";
  if (cp >= 0x900 && cp <= 0x97f) return "devanagari";
  if (cp >= 0x4e00 && cp <= 0x9fff) return "cjk";
  if (cp >= 0x3040 && cp <= 0x309f) return "hiragana";
  if (cp >= 0x30a0 && cp <= 0x30ff) return "katakana";
  if (cp >= 0xac00 && cp <= 0xd7af) return "hangul";
  return "other";
}

uint64_t count_mojibake_signatures(std::string_view s) {
  uint64_t hits = 0;
  size_t pos = 0;
  if (s.empty()) return 0;
  char32_t p = utf8_next(s, pos);
  while (pos < s.size()) {
    const char32_t c = utf8_next(s, pos);
    const bool latin1_residue =
        (p == 0xc2 || p == 0xc3) && ((c >= 0x80 && c <= 0xff) || is_ascii_letter(c));
    const bool hit = latin1_residue || (p == 0xe2 && is_cp1252_second_char(c));
    if (hit) {
      ++hits;
      if (pos >= s.size()) break;
      p = utf8_next(s, pos);  // windows never overlap
    } else {
      p = c;
    }
  }
  return hits;
}

uint64_t char_count(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t continuation = 0;
  size_t i = 0;
  if (n >= 32) {
    // Eight bytes at a time: a continuation byte has bit 7 set and bit 6
    // clear; shifting left by one lines bit 6 up with bit 7 of the same byte.
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      continuation += static_cast<size_t>(std::popcount(w & ~(w << 1) & kHigh));
    }
  }
  for (; i < n; ++i) continuation += (p[i] & 0xc0) == 0x80;
  return n - continuation;
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) out.push_back(utf8_next(s, pos));
  return out;
}

std::optional<uint64_t> levenshtein_within(std::u32string_view a, std::u32string_view b,
                                           uint64_t bound) {
  std::u32string_view shorter = a.size() <= b.size() ? a : b;
  std::u32string_view longer = a.size() <= b.size() ? b : a;
  if (longer.size() - shorter.size() > bound) return std::nullopt;
  // A shared prefix or suffix never changes the distance.
  while (!shorter.empty() && shorter.front() == longer.front()) {
    shorter.remove_prefix(1);
    longer.remove_prefix(1);
  }
  while (!shorter.empty() && shorter.back() == longer.back()) {
    shorter.remove_suffix(1);
    longer.remove_suffix(1);
  }
  const size_t m = shorter.size(), n = longer.size();
  if (m == 0) return n;  // n <= bound, checked above
  // Cell (i, j) is at least |i - j|, so only the diagonal band of half-width
  // `band` can hold a value within the bound; cells outside it read as kOver.
  const size_t band = static_cast<size_t>(std::min<uint64_t>(bound, n));
  const uint64_t kOver = band + 1;
  constexpr size_t kStack = 64;
  uint64_t stack_rows[2 * (kStack + 1)];
  std::vector<uint64_t> heap_rows;
  uint64_t* prev = stack_rows;
  if (m > kStack) {
    heap_rows.resize(2 * (m + 1));
    prev = heap_rows.data();
  }
  uint64_t* cur = prev + (m + 1);
  for (size_t j = 0; j <= m; ++j) prev[j] = j <= band ? j : kOver;
  for (size_t i = 1; i <= n; ++i) {
    const size_t lo = i > band ? i - band : 1;
    const size_t hi = std::min(m, i + band);
    cur[lo - 1] = lo == 1 ? std::min<uint64_t>(i, kOver) : kOver;
    uint64_t row_min = cur[lo - 1];
    for (size_t j = lo; j <= hi; ++j) {
      const uint64_t sub = prev[j - 1] + (shorter[j - 1] != longer[i - 1] ? 1 : 0);
      cur[j] = std::min({prev[j] + 1, sub, cur[j - 1] + 1, kOver});
      row_min = std::min(row_min, cur[j]);
    }
    if (hi < m) cur[hi + 1] = kOver;
    if (row_min > bound) return std::nullopt;
    std::swap(prev, cur);
  }
  if (prev[m] > bound) return std::nullopt;
  return prev[m];
}

std::optional<uint64_t> levenshtein_within(std::string_view a, std::string_view b, uint64_t bound) {
  const uint64_t na = char_count(a), nb = char_count(b);
  if ((na > nb ? na - nb : nb - na) > bound) return std::nullopt;
  return levenshtein_within(utf8_decode(a), utf8_decode(b), bound);
}

}  // namespace qev
