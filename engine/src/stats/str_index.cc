/*
 * Dictionary-encodes a Str column in one pass. Each row's bytes are hashed with `hash_bytes` and
 * looked up in a linear-probing table. A miss gives the value the next code, records its view and
 * a count of 1. A hit adds one to that code's count. Codes therefore follow first occurrence, and
 * the table doubles whenever it becomes more than half full.
 */
#include "stats/str_index.h"

#include <cstring>
#include <limits>

#include "run/control.h"
#include "run/prefetch.h"
#include "stats/value_counts.h"

namespace qev {
namespace {

// Byte equality without a library call for the short strings most columns
// hold: two overlapping word compares up to 16 bytes.
inline bool same_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  // For n = 12 the words cover bytes 0..7 and 4..11, so together they compare every byte.
  if (n >= 8 && n <= 16) {
    uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, p, 8);
    std::memcpy(&y0, q, 8);
    std::memcpy(&x1, p + n - 8, 8);
    std::memcpy(&y1, q + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n >= 4 && n < 8) {
    uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, p, 4);
    std::memcpy(&y0, q, 4);
    std::memcpy(&x1, p + n - 4, 4);
    std::memcpy(&y1, q + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  return n == 0 || std::memcmp(p, q, n) == 0;
}

}  // namespace

std::optional<StrIndex> index_str_column(const qev_data::Str& column) {
  const size_t n = column.size();
  // Rejecting n at the 32-bit maximum keeps every code + 1 representable in a slot.
  if (n >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  StrIndex index;
  index.codes.resize(n);
  // Open addressing: code + 1 per slot (0 is empty), the hash kept beside it.
  struct Slot {
    uint64_t hash;
    uint32_t code_plus_one;
  };
  std::vector<Slot> table(64, Slot{0, 0});
  // The table size stays a power of two, so masking the hash gives a valid slot index.
  size_t mask = table.size() - 1;
  auto grow = [&] {
    // Rehashing uses the stored hash, so no string is read again.
    std::vector<Slot> old(table.size() * 2, Slot{0, 0});
    old.swap(table);
    mask = table.size() - 1;
    for (const Slot& s : old) {
      if (!s.code_plus_one) continue;
      size_t i = s.hash & mask;
      while (table[i].code_plus_one) i = (i + 1) & mask;
      table[i] = s;
    }
  };
  for (size_t r = 0; r < n; ++r) {
    checkpoint_at(r);
    const std::string_view v = column[r];
    prefetch_ahead(v.data());
    const uint64_t h = hash_bytes(v);
    size_t i = h & mask;
    for (;;) {
      Slot& s = table[i];
      if (!s.code_plus_one) {
        const auto code = static_cast<uint32_t>(index.values.size());
        s = Slot{h, code + 1};
        index.values.push_back(v);
        index.counts.push_back(1);
        index.codes[r] = code;
        // Staying at most half full means every probe loop finds an empty slot and ends.
        if (index.values.size() * 2 > table.size()) grow();
        break;
      }
      // Comparing hashes first means the bytes are compared only on a likely match.
      if (s.hash == h && same_bytes(index.values[s.code_plus_one - 1], v)) {
        const uint32_t code = s.code_plus_one - 1;
        ++index.counts[code];
        index.codes[r] = code;
        break;
      }
      i = (i + 1) & mask;
    }
  }
  return index;
}

}  // namespace qev
