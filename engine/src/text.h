// Text helpers shared by every module: UTF-8 decoding with U+FFFD for invalid
// sequences, the quoted form of a string (`debug_quote`), full Unicode
// lower-casing (`fold_case`), the White_Space set, and the debug rendering of
// data-library errors. Unicode properties come from tables generated from the
// Unicode Character Database (unicode_tables.h). Pure; nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame.h"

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

// ColumnLengthMismatch { expected: 3, got: 2, column: "b" } and the like.
std::string render_data_error(const qev_data::DataError& e);

}  // namespace qev
