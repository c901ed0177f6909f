// UTF-8 well-formedness as the Unicode standard defines it: no overlong
// forms, no surrogates, nothing past U+10FFFF, no truncated sequence.
#pragma once

#include <cstddef>

namespace qev_data::arrow {

bool valid_utf8(const char* data, size_t n);

// A byte that continues a multi-byte sequence (10xxxxxx): never the first
// byte of a character.
inline bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace qev_data::arrow
