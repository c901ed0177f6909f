// Order statistics and exact value counts shared by the numeric checks, the
// column digest and drift. Pure; inputs are never modified.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "column.h"

namespace qev {

// A double's bits as an integer whose unsigned order is IEEE total order
// (-0.0 before +0.0), and back.
inline uint64_t total_order_key(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  // Negative: flip every bit; otherwise flip the sign bit only.
  const uint64_t mask =
      static_cast<uint64_t>(static_cast<int64_t>(b) >> 63) | 0x8000000000000000ULL;
  return b ^ mask;
}
inline double from_total_order_key(uint64_t k) {
  return std::bit_cast<double>((k & 0x8000000000000000ULL) ? (k & ~0x8000000000000000ULL) : ~k);
}

// v_lo + (v_hi - v_lo) * (h - lo_f) for the order statistics at floor(h) =
// lo_f and ceil(h), except that a whole-number position returns v_lo itself
// and so do two equal infinite neighbours (interpolating either would turn
// inf - inf into NaN). Equal finite neighbours keep the formula, whose
// -0.0 + 0.0 gives +0.0.
inline double interpolate_at(double v_lo, double v_hi, double h, double lo_f) {
  if (h - lo_f == 0.0) return v_lo;
  if (std::isinf(v_lo) && v_lo == v_hi) return v_lo;
  return v_lo + (v_hi - v_lo) * (h - lo_f);
}

// Sorts 64-bit keys ascending in place. Keys whose varying bits fit one
// 11-bit digit are counted; wider keys go through the in-place vector
// quicksort of `vector_sort_u64` where the processor has one, else through a
// radix sort: long inputs through a scratch buffer kept for the next sort
// (while another thread has it, they are sorted without it).
void sort_u64(std::span<uint64_t> keys);

// Frees the sort scratch, at once or, while a sort holds it, when that sort
// ends (a run calls it when done).
void release_sort_scratch();
// Whether the sort scratch is allocated (for tests).
bool sort_scratch_held();

// The non-NaN values sorted ascending in IEEE total order (-0.0 before +0.0).
std::vector<double> sort_filter_nan(std::span<const double> values);

// Sorts NaN-free values in place, ascending in IEEE total order (a radix sort
// on the total-order bit keys, with the scratch of `sort_u64`).
void sort_total_order(std::span<double> values);

// Linear interpolation between closest ranks over the non-NaN values; none
// for p outside [0, 1], NaN p or no values. A whole-number position returns
// that order statistic itself, so an infinite extreme is returned as is.
std::optional<double> quantile_f64(std::span<const double> values, double p);

// The same on values already produced by `sort_filter_nan`.
std::optional<double> quantile_sorted(std::span<const double> sorted, double p);

// `quantile_f64` at several probabilities at once, by selection instead of a
// full sort; results are identical to calling `quantile_f64` per p.
std::vector<std::optional<double>> quantiles_f64(std::span<const double> values,
                                                 std::span<const double> ps);

// Value equality used by the two counts below: Int and DateTime by value;
// Float by bit pattern with all NaNs one value (-0.0 and +0.0 differ); Str
// byte-wise; Bool by value; Categorical by stored code (codes without a level
// included); CategoricalAdaptive by code.
struct ValueFrequency {
  uint64_t distinct = 0;  // CategoricalAdaptive: entries of its dictionary
  uint64_t top = 0;       // rows holding the most frequent value
};

// Both counts in one pass; exact. An empty column gives {0, 0}.
ValueFrequency value_frequency(const qev_data::Column& column);

// Number of distinct values; for CategoricalAdaptive the number of dictionary
// entries (used or not). 0 for an empty column.
uint64_t distinct_count(const qev_data::Column& column);

// Rows holding the most frequent value (code, for CategoricalAdaptive).
uint64_t top_value_freq(const qev_data::Column& column);

}  // namespace qev
