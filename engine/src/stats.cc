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
  return (b & 0x8000000000000000ULL) ? ~b : (b | 0x8000000000000000ULL);
}

}  // namespace

std::vector<double> sort_filter_nan(std::span<const double> values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (double v : values) {
    if (!std::isnan(v)) out.push_back(v);
  }
  // Without NaN, total order differs from operator< only for -0.0 vs +0.0.
  std::sort(out.begin(), out.end(), [](double a, double b) {
    return total_order_key(a) < total_order_key(b);
  });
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
