#include "stats/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>

#include "run/control.h"
#include "run/page_allocator.h"
#include "stats/cell_bytes.h"
#include "stats/value_counts.h"
#include "stats/vector_sort.h"

namespace qev {
namespace {

inline unsigned digit(uint64_t key, int shift) {
  return static_cast<unsigned>(key >> shift) & 0xFFu;
}

// Most-significant-byte-first radix sort on the keys `key(element)`, permuting
// each bucket in place (American flag sort); small buckets fall back to a
// comparison sort. `shift` is a multiple of 8: the key bits above the byte
// it names are the same in every element.
template <typename T, typename Key>
void radix_sort(T* a, size_t n, int shift, Key key) {
  if (shift < 0) return;  // every key bit is used: the keys are equal
  if (n < 64) {
    std::sort(a, a + n, [&key](const T& x, const T& y) { return key(x) < key(y); });
    return;
  }
  size_t count[256] = {};
  in_blocks(0, n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) ++count[digit(key(a[i]), shift)];
  });
  // Every key shares this byte: nothing to permute.
  if (count[digit(key(a[0]), shift)] == n) {
    radix_sort(a, n, shift - 8, key);
    return;
  }
  size_t start[256], end[256], next[256];
  size_t s = 0;
  for (int b = 0; b < 256; ++b) {
    start[b] = next[b] = s;
    s += count[b];
    end[b] = s;
  }
  uint32_t moves = 0;
  for (unsigned b = 0; b < 256; ++b) {
    while (next[b] < end[b]) {
      if ((++moves & 0xFFFF) == 0) checkpoint(0x10000);
      T v = a[next[b]];
      unsigned d = digit(key(v), shift);
      while (d != b) {
        std::swap(v, a[next[d]++]);
        d = digit(key(v), shift);
      }
      a[next[b]++] = v;
    }
  }
  for (int b = 0; b < 256; ++b) {
    if (count[b] > 1) radix_sort(a + start[b], count[b], shift - 8, key);
  }
}

}  // namespace

namespace {

// The scratch of the LSD sort: one buffer for the whole process, lent to one
// sort at a time and kept between loans, so that sorting column after column
// reuses pages already mapped instead of asking the kernel for fresh zeroed
// ones every time. A sort that finds it lent (another thread is sorting)
// sorts in place instead: the result is the same, and the memory of
// concurrent sorts stays at one buffer. Freed by `release_sort_scratch`.
class ScratchPool {
 public:
  ScratchPool() = default;
  ~ScratchPool() { free(); }
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;

  // The buffer of at least `n` words, or null when it is lent out.
  uint64_t* borrow(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lent_) return nullptr;
    if (size_ < n) {
      free();
      // Not zeroed: every slot is written before it is read.
      data_ = static_cast<uint64_t*>(page_detail::allocate(n * sizeof(uint64_t)));
      size_ = n;
    }
    lent_ = true;
    return data_;
  }
  void give_back() {
    std::lock_guard<std::mutex> lock(mutex_);
    lent_ = false;
    if (release_pending_) free();
  }
  // Frees the buffer now, or when the sort holding it gives it back.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lent_) {
      release_pending_ = true;
      return;
    }
    free();
  }
  bool held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_ != nullptr;
  }

 private:
  void free() {
    if (data_ != nullptr) page_detail::deallocate(data_, size_ * sizeof(uint64_t));
    data_ = nullptr;
    size_ = 0;
    release_pending_ = false;
  }

  std::mutex mutex_;
  bool lent_ = false;
  bool release_pending_ = false;
  uint64_t* data_ = nullptr;
  size_t size_ = 0;
};
ScratchPool g_scratch;

// A loan of the scratch for one sort, returned on every path.
class ScratchLoan {
 public:
  explicit ScratchLoan(size_t n) : data_(g_scratch.borrow(n)) {}
  ~ScratchLoan() {
    if (data_ != nullptr) g_scratch.give_back();
  }
  ScratchLoan(const ScratchLoan&) = delete;
  ScratchLoan& operator=(const ScratchLoan&) = delete;
  template <typename T>
  T* as() const {
    static_assert(sizeof(T) == sizeof(uint64_t) && alignof(T) <= alignof(uint64_t));
    return reinterpret_cast<T*>(data_);
  }

 private:
  uint64_t* data_;
};

// Least-significant-digit radix sort of `a` by `key(element)` through one
// scratch buffer, over the key bits that differ between elements only: bits
// every key shares cost no pass. The varying span is cut into as few digits of
// at most 11 bits as it needs, all of one width. 4096 <= n < 2^32.
//
// With kKeysAreElements (T is the key itself), keys whose varying bits fit
// one digit are not moved at all: each digit's count of its one key value is
// written out in order, without the scratch.
template <bool kKeysAreElements = false, typename T, typename Key>
void lsd_sort(T* a, size_t n, Key key) {
  uint64_t all_or = 0, all_and = ~uint64_t{0};
  in_blocks(0, n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint64_t k = key(a[i]);
      all_or |= k;
      all_and &= k;
    }
  });
  const uint64_t varying = all_or ^ all_and;
  if (varying == 0) return;
  if constexpr (kKeysAreElements) {
    const int low = std::countr_zero(varying);
    const int span = 64 - std::countl_zero(varying) - low;
    if (span <= 11) {
      const uint64_t mask = (uint64_t{1} << span) - 1;
      std::vector<size_t> count(size_t{1} << span, 0);
      in_blocks(0, n, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) ++count[(a[i] >> low) & mask];
      });
      // Every key is the bits all keys share with its digit's bits set.
      size_t at = 0;
      for (uint64_t d = 0; d <= mask; ++d) {
        std::fill_n(a + at, count[d], all_and | (d << low));
        at += count[d];
        checkpoint(count[d]);
      }
      return;
    }
    // Past one digit a vector quicksort, where there is one, beats the
    // passes (and needs no scratch).
    if (vector_sort_available()) {
      vector_sort_u64(a, n);
      return;
    }
  }
  const ScratchLoan loan(n);
  if (loan.as<T>() == nullptr) {
    // In place, from the top byte that varies.
    radix_sort(a, n, (63 - std::countl_zero(varying)) & ~7, key);
    return;
  }
  const int low = std::countr_zero(varying);
  const int span_bits = 64 - std::countl_zero(varying) - low;
  constexpr int kMaxBits = 11;
  const int passes = (span_bits + kMaxBits - 1) / kMaxBits;
  const int bits = (span_bits + passes - 1) / passes;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  const size_t radix = size_t{1} << bits;
  std::vector<uint32_t> hist(static_cast<size_t>(passes) * radix, 0);
  in_blocks(0, n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint64_t v = key(a[i]) >> low;
      for (int p = 0; p < passes; ++p) ++hist[p * radix + ((v >> (p * bits)) & mask)];
    }
  });
  T* src = a;
  T* dst = loan.as<T>();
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
    in_blocks(0, n, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const T v = src[i];
        dst[h[(key(v) >> shift) & mask]++] = v;
      }
    });
    std::swap(src, dst);
  }
  if (src != a) std::memcpy(a, src, n * sizeof(T));
}

constexpr size_t kLsdMin = 4096;
bool lsd_fits(size_t n) { return n >= kLsdMin && n <= std::numeric_limits<uint32_t>::max(); }

}  // namespace

void release_sort_scratch() { g_scratch.release(); }

bool sort_scratch_held() { return g_scratch.held(); }

void sort_total_order(std::span<double> values) {
  auto key = [](double v) { return total_order_key(v); };
  if (lsd_fits(values.size())) {
    lsd_sort(values.data(), values.size(), key);
  } else {
    radix_sort(values.data(), values.size(), 56, key);
  }
}

namespace {

// Whether 64 evenly spaced keys already vary over more than one radix digit:
// the sort then goes to the vector quicksort without a pass to find the exact
// span. A sample that varies less proves nothing, and the radix sort's own
// pass decides.
bool sample_spans_wide(std::span<const uint64_t> keys) {
  uint64_t all_or = 0, all_and = ~uint64_t{0};
  const size_t step = keys.size() / 64;
  for (size_t i = 0; i < 64; ++i) {
    all_or |= keys[i * step];
    all_and &= keys[i * step];
  }
  const uint64_t varying = all_or ^ all_and;
  return varying != 0 && 64 - std::countl_zero(varying) - std::countr_zero(varying) > 11;
}

}  // namespace

void sort_u64(std::span<uint64_t> keys) {
  auto key = [](uint64_t k) { return k; };
  if (vector_sort_available() && (keys.size() < kLsdMin || sample_spans_wide(keys))) {
    vector_sort_u64(keys.data(), keys.size());
  } else if (lsd_fits(keys.size())) {
    lsd_sort<true>(keys.data(), keys.size(), key);
  } else {
    radix_sort(keys.data(), keys.size(), 56, key);
  }
}

std::vector<double> sort_filter_nan(std::span<const double> values) {
  // Filled block by block, each reported: the first touch of fresh pages
  // is slow enough on a long column to need polls in between.
  std::vector<double> out;
  out.reserve(values.size());
  in_blocks(0, values.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (!std::isnan(values[i])) out.push_back(values[i]);
    }
  });
  sort_total_order(out);
  return out;
}

std::optional<double> quantile_sorted(std::span<const double> v, double p) {
  if (std::isnan(p) || p < 0.0 || p > 1.0 || v.empty()) return std::nullopt;
  if (v.size() == 1) return v[0];
  const double h = p * static_cast<double>(v.size() - 1);
  const double lo_f = std::floor(h);
  const auto lo = static_cast<size_t>(lo_f);
  const auto hi = static_cast<size_t>(std::ceil(h));
  return interpolate_at(v[lo], v[hi], h, lo_f);
}

std::optional<double> quantile_f64(std::span<const double> values, double p) {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return std::nullopt;
  const std::vector<double> sorted = sort_filter_nan(values);
  return quantile_sorted(sorted, p);
}

std::vector<std::optional<double>> quantiles_f64(std::span<const double> values,
                                                 std::span<const double> ps) {
  std::vector<std::optional<double>> out(ps.size());
  std::vector<uint64_t> keys;
  keys.reserve(values.size());
  for (double v : values) {
    if (!std::isnan(v)) keys.push_back(total_order_key(v));
  }
  const size_t n = keys.size();
  if (n == 0) return out;

  // Every rank any p needs, ascending; each selection then only searches
  // the part above the previous rank.
  std::vector<size_t> ranks;
  for (double p : ps) {
    if (std::isnan(p) || p < 0.0 || p > 1.0) continue;
    const double h = p * static_cast<double>(n - 1);
    ranks.push_back(static_cast<size_t>(std::floor(h)));
    ranks.push_back(static_cast<size_t>(std::ceil(h)));
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  size_t start = 0;
  for (size_t r : ranks) {
    checkpoint(n - start);
    std::nth_element(keys.begin() + start, keys.begin() + r, keys.end());
    start = r + 1;
  }
  auto at = [&](size_t r) { return from_total_order_key(keys[r]); };
  for (size_t i = 0; i < ps.size(); ++i) {
    const double p = ps[i];
    if (std::isnan(p) || p < 0.0 || p > 1.0) continue;
    if (n == 1) {
      out[i] = at(0);
      continue;
    }
    const double h = p * static_cast<double>(n - 1);
    const double lo_f = std::floor(h);
    out[i] = interpolate_at(at(static_cast<size_t>(lo_f)), at(static_cast<size_t>(std::ceil(h))), h,
                            lo_f);
  }
  return out;
}

ValueFrequency value_frequency(const qev_data::Column& column) {
  return std::visit(
      [](const auto& c) -> ValueFrequency {
        using T = std::decay_t<decltype(c)>;
        if (c.size() == 0) return {};
        if constexpr (std::is_same_v<T, qev_data::Bool>) {
          uint64_t ones = 0;
          for (uint8_t v : c.values) ones += v ? 1 : 0;
          const uint64_t zeros = c.values.size() - ones;
          return {uint64_t{ones > 0} + uint64_t{zeros > 0}, std::max(ones, zeros)};
        } else if constexpr (std::is_same_v<T, qev_data::Str>) {
          auto get = [&c](size_t r) { return c[r]; };
          StrCounter<decltype(get)> counter(get);
          for (size_t r = 0; r < c.size(); ++r) counter.add(r);
          return {counter.distinct(), counter.top()};
        } else {
          U64Counter counter;
          if constexpr (std::is_same_v<T, qev_data::Float>) {
            for (double v : c.values) counter.add(canonical_float_bits(v));
          } else if constexpr (std::is_same_v<T, qev_data::Categorical>) {
            for (uint32_t v : c.codes) counter.add(v);
          } else if constexpr (std::is_same_v<T, qev_data::CategoricalAdaptive>) {
            c.dict().codes.for_each([&](uint64_t code) { counter.add(code); });
            return {c.dict().spans.size(), counter.top()};
          } else {
            for (int64_t v : c.values) counter.add(static_cast<uint64_t>(v));
          }
          return {counter.distinct(), counter.top()};
        }
      },
      column);
}

uint64_t distinct_count(const qev_data::Column& column) {
  if (const auto* ca = std::get_if<qev_data::CategoricalAdaptive>(&column)) {
    return ca->size() == 0 ? 0 : ca->dict().spans.size();
  }
  return value_frequency(column).distinct;
}

uint64_t top_value_freq(const qev_data::Column& column) { return value_frequency(column).top; }

}  // namespace qev
