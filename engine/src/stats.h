// Order statistics shared by the numeric checks and drift. Pure; inputs are
// never modified.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace qev {

// The non-NaN values sorted ascending in IEEE total order (-0.0 before +0.0).
std::vector<double> sort_filter_nan(std::span<const double> values);

// Sorts NaN-free values in place, ascending in IEEE total order. No extra
// buffer: an in-place radix sort on the total-order bit keys.
void sort_total_order(std::span<double> values);

// Linear interpolation between closest ranks over the non-NaN values; none
// for p outside [0, 1], NaN p or no values. A whole-number position returns
// that order statistic itself, so an infinite extreme is returned as is.
std::optional<double> quantile_f64(std::span<const double> values, double p);

// The same on values already produced by `sort_filter_nan`.
std::optional<double> quantile_sorted(std::span<const double> sorted, double p);

}  // namespace qev
