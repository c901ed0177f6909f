// Sorting many values by a 64-bit order key: one scatter pass on the top 16
// bits that vary puts every value in its bucket; each bucket is then sorted
// on its own, by least-significant-digit passes over the bits that vary
// inside it (in cache for the buckets of spread data) or by a comparison sort
// when small. One scratch of the input's size, as for a plain LSD sort.
// The result is the ascending order of the keys; values with equal keys must
// be interchangeable (as equal doubles under a total-order key are).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "run/control.h"
#include "run/page_allocator.h"

namespace qev {

namespace bucket_sort_detail {

// n slots from the page allocator, uninitialised, returned on every path.
template <typename T>
class ScratchBlock {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit ScratchBlock(size_t n)
      : n_(n), p_(static_cast<T*>(page_detail::allocate(n * sizeof(T)))) {}
  ~ScratchBlock() { page_detail::deallocate(p_, n_ * sizeof(T)); }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
  T& operator[](size_t i) const { return p_[i]; }
  T* get() const { return p_; }

 private:
  size_t n_;
  T* p_;
};

// LSD passes over the bits that vary in a[0 .. n), through `tmp` (n slots);
// the result ends in `a`. Digits are at most 11 bits and no wider than n
// calls for, so a small bucket does not pay for a large histogram. `hist` is
// scratch.
template <typename T, typename Key>
void lsd(T* a, T* tmp, size_t n, Key key, std::vector<uint32_t>& hist) {
  uint64_t all_or = 0, all_and = ~uint64_t{0};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = key(a[i]);
    all_or |= k;
    all_and &= k;
  }
  const uint64_t varying = all_or ^ all_and;
  if (varying == 0) return;
  const int low = std::countr_zero(varying);
  const int span = 64 - std::countl_zero(varying) - low;
  const int max_bits = std::clamp(static_cast<int>(std::bit_width(n)) - 1, 4, 11);
  const int passes = (span + max_bits - 1) / max_bits;
  const int bits = (span + passes - 1) / passes;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  const size_t radix = size_t{1} << bits;
  hist.assign(static_cast<size_t>(passes) * radix, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t v = key(a[i]) >> low;
    for (int p = 0; p < passes; ++p) ++hist[p * radix + ((v >> (p * bits)) & mask)];
  }
  T* src = a;
  T* dst = tmp;
  for (int p = 0; p < passes; ++p) {
    uint32_t* h = &hist[p * radix];
    const int shift = low + p * bits;
    if (h[(key(src[0]) >> shift) & mask] == n) continue;
    uint32_t sum = 0;
    for (size_t i = 0; i < radix; ++i) {
      const uint32_t c = h[i];
      h[i] = sum;
      sum += c;
    }
    for (size_t i = 0; i < n; ++i) {
      const T v = src[i];
      dst[h[(key(v) >> shift) & mask]++] = v;
    }
    std::swap(src, dst);
  }
  if (src != a) std::memcpy(a, src, n * sizeof(T));
}

}  // namespace bucket_sort_detail

// Sorts a[0 .. n) ascending by key(element); n < 2^32.
template <typename T, typename Key>
void bucket_sort(T* a, size_t n, Key key) {
  namespace d = bucket_sort_detail;
  if (n < 2) return;
  uint64_t all_or = 0, all_and = ~uint64_t{0};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = key(a[i]);
    all_or |= k;
    all_and &= k;
  }
  checkpoint(n);
  const uint64_t varying = all_or ^ all_and;
  if (varying == 0) return;
  const int top = 64 - std::countl_zero(varying);  // one past the highest varying bit
  const int bits = std::min(top, 16);
  const int shift = top - bits;
  const size_t radix = size_t{1} << bits;
  const uint64_t mask = radix - 1;
  const auto bucket = [&](const T& v) { return static_cast<size_t>((key(v) >> shift) & mask); };
  std::vector<uint32_t> start(radix + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    checkpoint_at(i);
    ++start[bucket(a[i]) + 1];
  }
  for (size_t b = 0; b < radix; ++b) start[b + 1] += start[b];
  // Every value to its bucket in `scratch`; each bucket is then sorted there
  // (with its own span of `a` as the LSD passes' second buffer) and copied
  // back.
  // Not zeroed: every slot is written before it is read.
  const d::ScratchBlock<T> scratch(n);
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      checkpoint_at(i);  // the first touch of the scratch's pages is slow on a long column
      scratch[next[bucket(a[i])]++] = a[i];
    }
  }
  checkpoint(n);
  std::vector<uint32_t> hist;
  for (size_t b = 0; b < radix; ++b) {
    const size_t m = start[b + 1] - start[b];
    if (m == 0) continue;
    T* p = scratch.get() + start[b];
    if (m < 64) {
      std::sort(p, p + m, [&key](const T& x, const T& y) { return key(x) < key(y); });
    } else {
      d::lsd(p, a + start[b], m, key, hist);
    }
    std::memcpy(a + start[b], p, m * sizeof(T));
    checkpoint(m);
  }
}

}  // namespace qev
