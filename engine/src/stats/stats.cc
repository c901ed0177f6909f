#include "stats/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

#include "run/control.h"
#include "stats/cell_bytes.h"
#include "stats/value_counts.h"

namespace qev {
namespace {

inline unsigned digit(uint64_t key, int shift) {
  return static_cast<unsigned>(key >> shift) & 0xFFu;
}

// Most-significant-byte-first radix sort on the keys `key(element)`, permuting
// each bucket in place (American flag sort); small buckets fall back to a
// comparison sort.
template <typename T, typename Key>
void radix_sort(T* a, size_t n, int shift, Key key) {
  // The many small buckets at the bottom of the recursion are not worth a
  // report each: their parents' reports bound the work between two polls.
  if (n >= 1024) checkpoint(n);
  if (n < 64 || shift < 0) {
    std::sort(a, a + n, [&key](const T& x, const T& y) { return key(x) < key(y); });
    return;
  }
  size_t count[256] = {};
  for (size_t i = 0; i < n; ++i) ++count[digit(key(a[i]), shift)];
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
  for (unsigned b = 0; b < 256; ++b) {
    while (next[b] < end[b]) {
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

void sort_total_order(std::span<double> values) {
  radix_sort(values.data(), values.size(), 56, [](double v) { return total_order_key(v); });
}

void sort_u64(std::span<uint64_t> keys) {
  const size_t n = keys.size();
  if (n < 4096 || n > std::numeric_limits<uint32_t>::max()) {
    radix_sort(keys.data(), n, 56, [](uint64_t k) { return k; });
    return;
  }
  // Least-significant-digit radix sort, 11-bit digits, through one scratch
  // buffer; a digit every key shares costs no pass.
  constexpr int kBits = 11, kRadix = 1 << kBits, kPasses = 6;
  std::vector<uint32_t> hist(kPasses * kRadix, 0);
  for (uint64_t k : keys) {
    for (int p = 0; p < kPasses; ++p) ++hist[p * kRadix + ((k >> (p * kBits)) & (kRadix - 1))];
  }
  std::vector<uint64_t> scratch(n);
  uint64_t* src = keys.data();
  uint64_t* dst = scratch.data();
  for (int p = 0; p < kPasses; ++p) {
    checkpoint(n);
    uint32_t* h = &hist[p * kRadix];
    const int shift = p * kBits;
    if (h[(src[0] >> shift) & (kRadix - 1)] == n) continue;
    uint32_t sum = 0;
    for (int i = 0; i < kRadix; ++i) {
      const uint32_t c = h[i];
      h[i] = sum;
      sum += c;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint64_t k = src[i];
      dst[h[(k >> shift) & (kRadix - 1)]++] = k;
    }
    std::swap(src, dst);
  }
  if (src != keys.data()) std::memcpy(keys.data(), src, n * sizeof(uint64_t));
}

std::vector<double> sort_filter_nan(std::span<const double> values) {
  std::vector<double> out(values.size());
  size_t n = 0;
  for (double v : values) {
    out[n] = v;
    n += !std::isnan(v);
  }
  out.resize(n);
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
