// One pass of preparation per numeric column for every family that reads it:
// the non-NaN values are turned into order-preserving 64-bit keys and sorted
// once. Runs of equal keys give the distinct count, the top frequency, the
// distinct Int values and the top modes; the sorted keys give the quartiles
// directly; the MAD is a selection on the deviations written over the keys.
// Results are identical to counting and to `quantile_f64` on each input.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "validation_internal.h"

namespace qev::validation_detail {
namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ULL;

// Int keys: flipping the sign bit orders signed values as unsigned keys.
inline uint64_t int_key(int64_t v) { return static_cast<uint64_t>(v) ^ kSignBit; }
inline int64_t int_of_key(uint64_t k) { return static_cast<int64_t>(k ^ kSignBit); }

// The order statistic at p over sorted keys, `value` mapping a key to f64.
template <typename Value>
double quantile_of_sorted(const std::vector<uint64_t>& keys, double p, Value value) {
  const size_t n = keys.size();
  if (n == 1) return value(keys[0]);
  const double h = p * static_cast<double>(n - 1);
  const double lo_f = std::floor(h);
  return interpolate_at(value(keys[static_cast<size_t>(lo_f)]),
                        value(keys[static_cast<size_t>(std::ceil(h))]), h, lo_f);
}

// Median of |x - median| over sorted keys, the deviations that are NaN
// (inf - inf) dropped; NaN when none is left. With a finite median the
// deviations left of it grow leftwards and those right of it grow rightwards
// (subtraction rounds monotonically), so the two ranks the median needs come
// from merging the two runs outwards. An infinite median falls back to a
// selection over the deviations, written over the keys.
template <typename Value>
double median_abs_deviation(std::vector<uint64_t>& keys, double median, Value value) {
  if (std::isfinite(median)) {
    const size_t n = keys.size();
    const double h = 0.5 * static_cast<double>(n - 1);
    const double lo_f = std::floor(h);
    const auto lo = static_cast<size_t>(lo_f);
    const auto hi = static_cast<size_t>(std::ceil(h));
    // First index whose value is >= median; left run is [0, split), read
    // downwards, right run is [split, n), read upwards.
    size_t split = 0;
    {
      size_t a = 0, b = n;
      while (a < b) {
        const size_t mid = a + (b - a) / 2;
        if (value(keys[mid]) < median) {
          a = mid + 1;
        } else {
          b = mid;
        }
      }
      split = a;
    }
    size_t left = split, right = split;  // next candidates: keys[left - 1], keys[right]
    double at_lo = 0.0, at_hi = 0.0;
    for (size_t rank = 0; rank <= hi; ++rank) {
      double d;
      const bool take_left =
          left > 0 && (right == n || std::fabs(value(keys[left - 1]) - median) <=
                                         std::fabs(value(keys[right]) - median));
      if (take_left) {
        d = std::fabs(value(keys[--left]) - median);
      } else {
        d = std::fabs(value(keys[right++]) - median);
      }
      if (rank == lo) at_lo = d;
      if (rank == hi) at_hi = d;
    }
    return interpolate_at(at_lo, at_hi, h, lo_f);
  }
  size_t m = 0;
  for (uint64_t k : keys) {
    const double d = std::fabs(value(k) - median);
    if (std::isnan(d)) continue;
    keys[m++] = total_order_key(d);
  }
  if (m == 0) return std::numeric_limits<double>::quiet_NaN();
  if (m == 1) return from_total_order_key(keys[0]);
  const double h = 0.5 * static_cast<double>(m - 1);
  const double lo_f = std::floor(h);
  const auto lo = static_cast<size_t>(lo_f);
  const auto hi = static_cast<size_t>(std::ceil(h));
  const auto end = keys.begin() + static_cast<std::ptrdiff_t>(m);
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(lo), end);
  if (hi != lo) {
    std::nth_element(keys.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                     keys.begin() + static_cast<std::ptrdiff_t>(hi), end);
  }
  return interpolate_at(from_total_order_key(keys[lo]), from_total_order_key(keys[hi]), h, lo_f);
}

// Rows equal to (Int) or within 1e-12 of (Float) each numeric sentinel, by
// binary search. A Float within 1e-12 of s in floating point lies within
// 1e-9 of it in exact terms, so the predicate is applied exactly to the few
// values of that window only.
template <bool kFloat>
void count_sentinels(const std::vector<uint64_t>& keys, NumericSummary& s) {
  for (size_t i = 0; i < kNumericSentinels.size(); ++i) {
    const double target = kNumericSentinels[i];
    if constexpr (kFloat) {
      auto first = std::lower_bound(keys.begin(), keys.end(), total_order_key(target - 1e-9));
      auto last = std::upper_bound(first, keys.end(), total_order_key(target + 1e-9));
      uint64_t count = 0;
      for (auto it = first; it != last; ++it) {
        count += std::fabs(from_total_order_key(*it) - target) < 1e-12 ? 1 : 0;
      }
      s.sentinel_counts[i] = count;
    } else {
      const auto range = std::equal_range(keys.begin(), keys.end(), int_key(saturating_i64(target)));
      s.sentinel_counts[i] = static_cast<uint64_t>(range.second - range.first);
    }
  }
}

template <typename T>
NumericSummary summarize(std::span<const T> values) {
  constexpr bool kFloat = std::is_same_v<T, double>;
  NumericSummary s;
  s.shape = shape_moments(values);

  std::vector<uint64_t> keys;
  keys.reserve(values.size());
  uint64_t n_nan = 0;
  for (T v : values) {
    if constexpr (kFloat) {
      if (std::isnan(v)) {
        ++n_nan;
      } else {
        keys.push_back(total_order_key(v));
      }
    } else {
      keys.push_back(int_key(v));
    }
  }
  sort_u64(keys);
  s.n = keys.size();

  // Runs of equal keys. All NaNs are one more value.
  uint64_t distinct = 0, top = 0;
  std::vector<U64Counter::Entry> modes;
  if (s.shape.reported) modes.reserve(keys.size());
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    const uint64_t run = j - i;
    ++distinct;
    top = std::max(top, run);
    if constexpr (!kFloat) {
      if (distinct <= kLabelMaxDistinct) s.few_distinct.push_back(int_of_key(keys[i]));
    }
    if (s.shape.reported) {
      const uint64_t mode_key = kFloat ? std::bit_cast<uint64_t>(from_total_order_key(keys[i]))
                                       : static_cast<uint64_t>(int_of_key(keys[i]));
      modes.push_back({mode_key, run});
    }
    i = j;
  }
  if (n_nan > 0) {
    ++distinct;
    top = std::max(top, n_nan);
  }
  s.frequency = {distinct, top};
  if (distinct > kLabelMaxDistinct) s.few_distinct.clear();
  if (s.shape.reported) s.top_modes = top_modes(std::move(modes), kFloat);
  count_sentinels<kFloat>(keys, s);

  if (s.n >= kOutlierMinValues) {
    auto value = [](uint64_t k) {
      if constexpr (kFloat) {
        return from_total_order_key(k);
      } else {
        return static_cast<double>(int_of_key(k));
      }
    };
    s.q1 = quantile_of_sorted(keys, 0.25, value);
    s.median = quantile_of_sorted(keys, 0.5, value);
    s.q3 = quantile_of_sorted(keys, 0.75, value);
    s.mad = median_abs_deviation(keys, s.median, value);
  }
  return s;
}

}  // namespace

NumericSummary summarize_numeric(std::span<const double> values) { return summarize(values); }
NumericSummary summarize_numeric(std::span<const int64_t> values) { return summarize(values); }

const NumericSummary* DriverContext::numeric(size_t column_index) const {
  const qev_data::Column& column = columns[column_index].column;
  const auto* fl = std::get_if<qev_data::Float>(&column);
  const auto* in = std::get_if<qev_data::Int>(&column);
  if (!fl && !in) return nullptr;
  if (numerics.size() != columns.size()) numerics.resize(columns.size());
  std::optional<NumericSummary>& slot = numerics[column_index];
  if (!slot) {
    slot = fl ? summarize_numeric(std::span<const double>(fl->values))
              : summarize_numeric(std::span<const int64_t>(in->values));
  }
  return &*slot;
}

}  // namespace qev::validation_detail
