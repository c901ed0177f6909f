/*
 * Checks that a byte buffer is well-formed UTF-8 in one pass. Runs of eight ASCII bytes are
 * skipped a word at a time. Otherwise each lead byte fixes the sequence length and the allowed
 * range of its second byte, and the remaining bytes must be continuation bytes.
 */
#include "arrow/utf8.h"

#include <cstdint>
#include <cstring>

namespace qev_data::arrow {

bool valid_utf8(const char* data, size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      // If no byte of the word has its high bit set, all eight are ASCII; any set bit falls
      // through to the byte-by-byte check from i.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80;  // allowed range of the second byte
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    // n - i cannot underflow because i < n here; a sequence cut off by the end of the buffer fails
    // at this check.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace qev_data::arrow
