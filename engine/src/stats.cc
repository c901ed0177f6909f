/*
 * Computes order statistics and value frequencies over columns. Doubles are ordered through an
 * integer key whose unsigned order is IEEE total order. A most-significant-byte-first radix sort
 * uses that key to sort in place, and quantiles interpolate between the two closest ranks of the
 * sorted non-NaN values. quantiles_f64 does not sort everything: it selects only the ranks it
 * needs with nth_element on the keys and decodes them back to doubles. value_frequency visits each
 * column kind to get a distinct count and the largest count of one value, and distinct_count and
 * top_value_freq read from it.
 */
#include "stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "cell_bytes.h"
#include "value_counts.h"

namespace qev {
namespace {

// Maps a double's bits to an integer whose unsigned order is IEEE total order.
inline uint64_t total_order_key(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  // Negative: flip every bit; otherwise flip the sign bit only.
  const uint64_t mask =
      static_cast<uint64_t>(static_cast<int64_t>(b) >> 63) | 0x8000000000000000ULL;
  // Example: 1.0 (0x3FF0000000000000) keeps its bits with the sign bit set, giving
  // 0xBFF0000000000000. -1.0 (0xBFF0000000000000) has every bit flipped, giving
  // 0x400FFFFFFFFFFFFF, so it sorts first.
  return b ^ mask;
}

inline unsigned digit(double v, int shift) {
  // Byte of the key at `shift`; shift 56 is the top byte.
  return static_cast<unsigned>(total_order_key(v) >> shift) & 0xFFu;
}

// Most-significant-byte-first radix sort on the total-order keys, permuting
// each bucket in place (American flag sort); small buckets fall back to a
// comparison sort.
void radix_sort(double* a, size_t n, int shift) {
  // A negative shift means all eight bytes are used. Such a bucket, or one under 64 elements, is
  // finished by comparing whole keys.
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
  // Prefix sums give each byte value its bucket as [start, end); next is the bucket's fill cursor.
  size_t start[256], end[256], next[256];
  size_t s = 0;
  for (int b = 0; b < 256; ++b) {
    start[b] = next[b] = s;
    s += count[b];
    end[b] = s;
  }
  for (unsigned b = 0; b < 256; ++b) {
    // Takes the element at bucket b's cursor and swaps it into its own bucket's cursor, repeating
    // until an element of bucket b comes back. Each swap puts one element in its final bucket, so
    // the pass is linear.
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
  // Buckets of 0 or 1 element are already in order.
  for (int b = 0; b < 256; ++b) {
    if (count[b] > 1) radix_sort(a + start[b], count[b], shift - 8);
  }
}

inline double from_total_order_key(uint64_t k) {
  // Inverse of total_order_key. A key with the top bit set came from a non-negative double, so
  // only that bit is cleared. Any other key came from a negative double, so every bit is flipped.
  return std::bit_cast<double>((k & 0x8000000000000000ULL) ? (k & ~0x8000000000000000ULL) : ~k);
}

// v[lo] + (v[hi] - v[lo]) * (h - lo), except that a whole-number position
// returns v[lo] itself (interpolating there would turn inf - inf into NaN).
inline double interpolate(double v_lo, double v_hi, double h, double lo_f) {
  if (h - lo_f == 0.0) return v_lo;
  return v_lo + (v_hi - v_lo) * (h - lo_f);
}

}  // namespace

// Starts at the top byte, shift 56.
void sort_total_order(std::span<double> values) { radix_sort(values.data(), values.size(), 56); }

std::vector<double> sort_filter_nan(std::span<const double> values) {
  std::vector<double> out(values.size());
  size_t n = 0;
  // Writes every value at n but advances n only past non-NaN values, so a NaN is overwritten by
  // the next write. Example: [1, NaN, 2] gives out[1] = NaN, then out[1] = 2, and n = 2.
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
  // Example: 5 values and p = 0.3 give h = 1.2, lo = 1 and hi = 2, so the result is v[1] + 0.2 *
  // (v[2] - v[1]).
  const double h = p * static_cast<double>(v.size() - 1);
  const double lo_f = std::floor(h);
  const auto lo = static_cast<size_t>(lo_f);
  const auto hi = static_cast<size_t>(std::ceil(h));
  return interpolate(v[lo], v[hi], h, lo_f);
}

std::optional<double> quantile_f64(std::span<const double> values, double p) {
  // p is checked before the sort, so an invalid p costs no sorting. All-NaN input gives nullopt
  // through quantile_sorted's empty check.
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
  // Empty or all-NaN input leaves every entry nullopt.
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
    // After nth_element, nothing before r is greater and nothing after it is smaller. The next,
    // larger rank is therefore searched in [r + 1, end) only. Removing duplicates keeps any rank
    // from being selected twice.
    std::nth_element(keys.begin() + start, keys.begin() + r, keys.end());
    start = r + 1;
  }
  auto at = [&](size_t r) { return from_total_order_key(keys[r]); };
  for (size_t i = 0; i < ps.size(); ++i) {
    const double p = ps[i];
    // An invalid p stays nullopt, matching the ranks loop that skipped it.
    if (std::isnan(p) || p < 0.0 || p > 1.0) continue;
    if (n == 1) {
      out[i] = at(0);
      continue;
    }
    const double h = p * static_cast<double>(n - 1);
    const double lo_f = std::floor(h);
    out[i] = interpolate(at(static_cast<size_t>(lo_f)), at(static_cast<size_t>(std::ceil(h))), h,
                         lo_f);
  }
  return out;
}

ValueFrequency value_frequency(const qev_data::Column& column) {
  return std::visit(
      [](const auto& c) -> ValueFrequency {
        using T = std::decay_t<decltype(c)>;
        // An empty column of any kind gives the value-initialised result.
        if (c.size() == 0) return {};
        if constexpr (std::is_same_v<T, qev_data::Bool>) {
          uint64_t ones = 0;
          for (uint8_t v : c.values) ones += v ? 1 : 0;
          const uint64_t zeros = c.values.size() - ones;
          // Example: 3 ones and no zeros give distinct 1 and top 3.
          return {uint64_t{ones > 0} + uint64_t{zeros > 0}, std::max(ones, zeros)};
        } else if constexpr (std::is_same_v<T, qev_data::Str>) {
          auto get = [&c](size_t r) { return c[r]; };
          StrCounter<decltype(get)> counter(get);
          for (size_t r = 0; r < c.size(); ++r) counter.add(r);
          return {counter.distinct(), counter.top()};
        } else {
          U64Counter counter;
          if constexpr (std::is_same_v<T, qev_data::Float>) {
            // canonical_float_bits counts every NaN as one value, while -0.0 and +0.0 stay apart.
            for (double v : c.values) counter.add(canonical_float_bits(v));
          } else if constexpr (std::is_same_v<T, qev_data::Categorical>) {
            for (uint32_t v : c.codes) counter.add(v);
          } else if constexpr (std::is_same_v<T, qev_data::CategoricalAdaptive>) {
            // The distinct count is the number of dictionary spans, not the counter's own distinct
            // count.
            c.dict().codes.for_each([&](uint64_t code) { counter.add(code); });
            return {c.dict().spans.size(), counter.top()};
          } else {
            // Remaining kinds are counted by the bit pattern of their int64 values.
            for (int64_t v : c.values) counter.add(static_cast<uint64_t>(v));
          }
          return {counter.distinct(), counter.top()};
        }
      },
      column);
}

uint64_t distinct_count(const qev_data::Column& column) {
  // Takes the distinct count from the dictionary without counting codes.
  if (const auto* ca = std::get_if<qev_data::CategoricalAdaptive>(&column)) {
    return ca->size() == 0 ? 0 : ca->dict().spans.size();
  }
  return value_frequency(column).distinct;
}

uint64_t top_value_freq(const qev_data::Column& column) { return value_frequency(column).top; }

}  // namespace qev
