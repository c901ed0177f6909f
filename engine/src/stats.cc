#include "stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace qev {
namespace {

// Maps a double's bits to an integer whose unsigned order is IEEE total order.
inline uint64_t total_order_key(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  // Negative: flip every bit; otherwise flip the sign bit only.
  const uint64_t mask =
      static_cast<uint64_t>(static_cast<int64_t>(b) >> 63) | 0x8000000000000000ULL;
  return b ^ mask;
}

inline unsigned digit(double v, int shift) {
  return static_cast<unsigned>(total_order_key(v) >> shift) & 0xFFu;
}

// Most-significant-byte-first radix sort on the total-order keys, permuting
// each bucket in place (American flag sort); small buckets fall back to a
// comparison sort.
void radix_sort(double* a, size_t n, int shift) {
  if (n < 64 || shift < 0) {
    std::sort(a, a + n, [](double x, double y) { return total_order_key(x) < total_order_key(y); });
    return;
  }
  size_t count[256] = {};
  for (size_t i = 0; i < n; ++i) ++count[digit(a[i], shift)];
  // Every key shares this byte: nothing to permute.
  if (count[digit(a[0], shift)] == n) {
    radix_sort(a, n, shift - 8);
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
      double v = a[next[b]];
      unsigned d = digit(v, shift);
      while (d != b) {
        std::swap(v, a[next[d]++]);
        d = digit(v, shift);
      }
      a[next[b]++] = v;
    }
  }
  for (int b = 0; b < 256; ++b) {
    if (count[b] > 1) radix_sort(a + start[b], count[b], shift - 8);
  }
}

}  // namespace

void sort_total_order(std::span<double> values) { radix_sort(values.data(), values.size(), 56); }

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
  if (h - lo_f == 0.0) return v[lo];
  return v[lo] + (v[hi] - v[lo]) * (h - lo_f);
}

std::optional<double> quantile_f64(std::span<const double> values, double p) {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return std::nullopt;
  const std::vector<double> sorted = sort_filter_nan(values);
  return quantile_sorted(sorted, p);
}

}  // namespace qev
