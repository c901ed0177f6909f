// Text helpers shared by every module: UTF-8 decoding with U+FFFD for invalid
// sequences, the quoted form of a string (`debug_quote`), full Unicode
// lower-casing (`fold_case`) and the White_Space set. Unicode properties come
// from tables generated from the Unicode Character Database
// (unicode_tables.h). Pure; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qev {

// Decodes the scalar value at `pos` and advances past it. An invalid or
// truncated sequence yields U+FFFD and advances past its maximal invalid
// subpart (the replacement rule of the Unicode standard). `pos` < s.size().
char32_t utf8_next(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t cp);
// `s` with every invalid sequence replaced by U+FFFD (a copy when valid).
std::string utf8_lossy(std::string_view s);
bool utf8_valid(std::string_view s);

// Quoted form: "..." with \\, \", \0, \t, \r, \n escapes, and \u{hex} for
// Grapheme_Extend characters and general categories Cc Cf Cs Co Cn Zl Zp Zs
// (except U+0020). Invalid UTF-8 is read as U+FFFD.
std::string debug_quote(std::string_view s);
void append_debug_quote(std::string& out, std::string_view s);

// Full Unicode lower-case mapping of the whole string (UnicodeData and the
// unconditional SpecialCasing mappings, plus the Final_Sigma rule); no locale
// rules. Invalid UTF-8 is read as U+FFFD.
std::string fold_case(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// `s` without White_Space characters at both ends, and at the end also
// without the ASCII characters of `terminal_chars` (mixed with whitespace in
// any order). Invalid UTF-8 reads as U+FFFD, which is never trimmed.
std::string_view trim_white_space(std::string_view s, std::string_view terminal_chars = {});

// The fold of whitespace/punctuation variants: trim whitespace at both ends,
// drop trailing characters while they are whitespace or in `terminal_chars`
// (ASCII), then `fold_case`. Leading and inner punctuation stay.
std::string normalize_whitespace_punct(std::string_view s, std::string_view terminal_chars);

// Drops characters of the combining-mark blocks (U+0300-036F, U+1AB0-1AFF,
// U+1DC0-1DFF, U+20D0-20FF, U+FE20-FE2F) and replaces precomposed Latin
// letters of U+00C0-017E by one ASCII letter of the same case (a fixed table;
// ß -> s, æ and œ -> a; Æ, Œ, Ð, Þ and a few others stay). Not lower-cased.
std::string strip_combining_marks(std::string_view s);
// True when some character lies in one of the combining-mark blocks above.
bool has_combining_mark(std::string_view s);

// Coarse writing-system bucket of one character: "latin" (ASCII),
// "latin_extended", "greek", "cyrillic", "cyrillic_supp", "armenian",
// "hebrew", "arabic", "devanagari", "cjk", "hiragana", "katakana", "hangul",
// or "other". Static strings.
std::string_view script_bucket(char32_t cp);

// Non-overlapping traces of UTF-8 read as Windows-1252/Latin-1: Â or Ã before
// a U+0080-00FF character or an ASCII letter, and â before the second
// character of a misread punctuation sequence (€, ™, curly quotes, ...).
uint64_t count_mojibake_signatures(std::string_view s);

// Number of characters: bytes that are not UTF-8 continuation bytes.
uint64_t char_count(std::string_view s);

// Levenshtein distance over characters when it is at most `bound`, nullopt
// otherwise. Two rows of the shorter string's length; stops as soon as a
// whole row exceeds the bound.
std::optional<uint64_t> levenshtein_within(std::u32string_view a, std::u32string_view b,
                                           uint64_t bound);
std::optional<uint64_t> levenshtein_within(std::string_view a, std::string_view b, uint64_t bound);
// The characters of `s` (invalid UTF-8 read as U+FFFD).
std::u32string utf8_decode(std::string_view s);

}  // namespace qev
