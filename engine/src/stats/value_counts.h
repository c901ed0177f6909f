// Exact hash-based value counting for the column statistics: a 64-bit mixer,
// a byte hash, and open-addressing counters keyed by 64-bit values or by
// strings. Hash order never leaves these classes: callers read totals
// (distinct, top frequency) or copy the entries out and order them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "column.h"

namespace qev {

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Not a fingerprint: only for grouping within one call. One multiply per
// 8 bytes; the last word is read overlapping the one before it, and the
// length enters the seed, so no variable-length copy is needed.
inline uint64_t hash_bytes(std::string_view s) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  auto step = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * kMul;
    return h ^ (h >> 32);
  };
  auto load64 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto load32 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return uint64_t{w};
  };
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t h = (static_cast<uint64_t>(n) + 1) * 0xff51afd7ed558ccdULL;
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 < n; i += 8) h = step(h, load64(p + i));
    h = step(h, load64(p + n - 8));
  } else if (n >= 4) {
    h = step(h, load32(p) | (load32(p + n - 4) << 32));
  } else if (n > 0) {
    const auto b = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    h = step(h, b(0) | (b(n / 2) << 8) | (b(n - 1) << 16));
  }
  return mix64(h);
}

// Occurrence counts of 64-bit keys.
class U64Counter {
 public:
  struct Entry {
    uint64_t key;
    uint64_t count;  // 0 marks an empty slot
  };

  U64Counter() : slots_(kInitial, Entry{0, 0}), mask_(kInitial - 1) {}

  void add(uint64_t key) {
    size_t i = mix64(key) & mask_;
    while (slots_[i].count != 0) {
      if (slots_[i].key == key) {
        ++slots_[i].count;
        return;
      }
      i = (i + 1) & mask_;
    }
    slots_[i] = Entry{key, 1};
    if (++size_ * 2 > slots_.size()) grow();
  }

  uint64_t distinct() const { return size_; }
  uint64_t top() const {
    uint64_t t = 0;
    for (const Entry& e : slots_) t = e.count > t ? e.count : t;
    return t;
  }
  // Occupied entries, in no meaningful order.
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    out.reserve(size_);
    for (const Entry& e : slots_) {
      if (e.count != 0) out.push_back(e);
    }
    return out;
  }

 private:
  static constexpr size_t kInitial = 1024;

  void grow() {
    std::vector<Entry> old(slots_.size() * 2, Entry{0, 0});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Entry& e : old) {
      if (e.count == 0) continue;
      size_t i = mix64(e.key) & mask_;
      while (slots_[i].count != 0) i = (i + 1) & mask_;
      slots_[i] = e;
    }
  }

  std::vector<Entry> slots_;
  size_t mask_;
  size_t size_ = 0;
};

// Occurrence counts of strings; `Get(row)` returns the string of a row so the
// table stores only the first row of every distinct value.
template <typename Get>
class StrCounter {
 public:
  explicit StrCounter(Get get) : get_(get), slots_(kInitial, Slot{0, 0, 0}), mask_(kInitial - 1) {}

  void add(size_t row) {
    const std::string_view s = get_(row);
    const uint64_t h = hash_bytes(s);
    size_t i = h & mask_;
    while (slots_[i].count != 0) {
      if (slots_[i].hash == h && get_(slots_[i].row) == s) {
        ++slots_[i].count;
        return;
      }
      i = (i + 1) & mask_;
    }
    slots_[i] = Slot{h, row, 1};
    if (++size_ * 2 > slots_.size()) grow();
  }

  uint64_t distinct() const { return size_; }
  uint64_t top() const {
    uint64_t t = 0;
    for (const Slot& e : slots_) t = e.count > t ? e.count : t;
    return t;
  }

 private:
  static constexpr size_t kInitial = 256;
  struct Slot {
    uint64_t hash;
    uint64_t row;
    uint64_t count;  // 0 marks an empty slot
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{0, 0, 0});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& e : old) {
      if (e.count == 0) continue;
      size_t i = e.hash & mask_;
      while (slots_[i].count != 0) i = (i + 1) & mask_;
      slots_[i] = e;
    }
  }

  Get get_;
  std::vector<Slot> slots_;
  size_t mask_;
  size_t size_ = 0;
};

// Distinct values of a Str column with their row counts, in no particular
// order; the views point into the column. Counted with the open-addressing
// table of text/category_counts.cc over `hash_bytes`: a row whose value was
// already seen costs one hash and one compare, and allocates nothing.
std::vector<std::pair<std::string_view, uint64_t>> count_str_values(const qev_data::Str& column);

}  // namespace qev
