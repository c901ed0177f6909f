/*
 * Turns one named column of a chunk into signed 64-bit time values and scans them for findings.
 * time_values keeps Int and DateTime values as they are and truncates Float values.
 * detect_temporal_issues looks the column up by name and, if that fails, reports E9054 and stops.
 * Otherwise it runs the ordering scan, then the cutoff and gap scans when their options are given,
 * and appends findings in that order.
 */
#include "guardrails/temporal.h"

#include <cmath>
#include <limits>
#include <string>

#include "record/numtext.h"
#include "run/control.h"

namespace qev {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Truncates toward zero after clamping: 3.9 gives 3, -3.9 gives -3, 1e19 gives the largest int64
// and NaN gives 0. The bounds are tested before the cast because casting an out-of-range double to
// an integer is undefined.
int64_t truncate_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return kMax;  // 2^63
  if (v < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(v);
}

// Gives a - b clamped to the int64 range, so a gap between extreme timestamps cannot wrap: a = max
// and b = -1 overflows and, since a > b, gives max.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) return a > b ? kMax : kMin;
  return d;
}

}  // namespace

std::optional<std::vector<int64_t>> time_values(const qev_data::Column& column) {
  if (const auto* ic = std::get_if<qev_data::Int>(&column)) return ic->values.to_vector();
  if (const auto* dc = std::get_if<qev_data::DateTime>(&column)) return dc->values;
  if (const auto* fc = std::get_if<qev_data::Float>(&column)) {
    std::vector<int64_t> out(fc->values.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = truncate_to_i64(fc->values[i]);
    return out;
  }
  return std::nullopt;
}

std::vector<ValidationFinding> detect_temporal_issues(
    std::span<const qev_data::NamedColumn> columns, std::string_view time_col,
    std::optional<int64_t> max_timestamp, std::optional<int64_t> gap_threshold) {
  // The reported row count comes from the first column in the span, not from the time column, and
  // is 0 when there are no columns.
  const uint64_t n_rows = columns.empty() ? 0 : qev_data::column_len(columns.front().column);
  const std::string name(time_col);
  std::vector<ValidationFinding> out;

  const qev_data::Column* column = nullptr;
  // The first column with a matching name wins; later columns with the same name are never looked
  // at.
  for (const qev_data::NamedColumn& nc : columns) {
    if (nc.name == time_col) {
      column = &nc.column;
      break;
    }
  }
  std::optional<std::vector<int64_t>> values;
  if (column) values = time_values(*column);
  if (!values) {
    out.push_back(ValidationFinding::make(
        "E9054", Severity::kError,
        format("time column `{}` not found or not a temporal type (Int / Float / DateTime)", name),
        name, std::nullopt, {}, n_rows, {},
        {"verify the column name and that it's a temporal type"}));
    return out;
  }
  const std::vector<int64_t>& t = *values;
  const size_t n = t.size();

  checkpoint(n);
  uint64_t n_unsorted = 0;
  size_t first_row = 0;
  // Only a strict decrease counts, so equal neighbours are in order. first_row is the later row of
  // the first such pair: t = {5, 3, 4, 2} has two such pairs, first_row 1, sampled as "row 1 (5 ->
  // 3)".
  for (size_t i = 1; i < n; ++i) {
    if (t[i] < t[i - 1]) {
      if (n_unsorted == 0) first_row = i;
      ++n_unsorted;
    }
  }
  if (n_unsorted > 0) {
    out.push_back(ValidationFinding::make(
        "E9050", Severity::kWarning,
        format("time column `{}` is not sorted: {} non-decreasing pair(s) found", name, n_unsorted),
        name, std::nullopt,
        {FindingEvidence::Count("n_unsorted_pairs", n_unsorted),
         FindingEvidence::Sample("first_violation", format("row {} ({} -> {})", first_row,
                                                           t[first_row - 1], t[first_row]))},
        n_rows,
        {"time-series checks assume non-decreasing order",
         "if this is intentional (e.g. multi-source merge), declare a key and sort"},
        {"df.sort_by(time_col) before validation"}));
  }

  if (max_timestamp) {
    const int64_t cutoff = *max_timestamp;
    uint64_t count = 0;
    std::string samples;
    checkpoint(n);
    // Only rows strictly above the cutoff count, and just the first three go into the
    // comma-separated sample. Cutoff 10 and t = {12, 9, 15, 11, 20} give count 4 and samples
    // "row0=12,row2=15,row3=11".
    for (size_t r = 0; r < n; ++r) {
      if (t[r] <= cutoff) continue;
      if (count < 3) {
        if (count > 0) samples.push_back(',');
        samples += format("row{}={}", r, t[r]);
      }
      ++count;
    }
    if (count > 0) {
      out.push_back(ValidationFinding::make(
          "E9052", Severity::kError,
          format("{} rows have timestamp > cutoff {} in `{}` (future-leakage candidate)", count,
                 cutoff, name),
          name, std::nullopt,
          {FindingEvidence::Count("n_after_cutoff", count),
           FindingEvidence::Metric("cutoff_timestamp", static_cast<double>(cutoff)),
           FindingEvidence::Sample("sample_violations", std::move(samples))},
          n_rows,
          {"future-leakage typically means features were computed at score time, not event time"},
          {"verify feature pipeline computes features as-of the event timestamp",
           "filter rows with timestamp > cutoff before training"}));
    }
  }

  // With fewer than two rows there are no neighbour pairs, so the gap scan is skipped.
  if (gap_threshold && n >= 2) {
    const int64_t threshold = *gap_threshold;
    uint64_t n_gaps = 0;
    int64_t largest = 0;
    size_t largest_row = 0;
    checkpoint(n);
    // A descending pair gives a negative gap, which can exceed only a negative threshold. Only a
    // strictly larger gap replaces largest, so ties keep the earlier row. Threshold 10 and t = {0,
    // 5, 30, 31, 60} give gaps 5, 25, 1, 29, so n_gaps is 2 and the largest is 29 at row 4.
    for (size_t i = 1; i < n; ++i) {
      const int64_t gap = saturating_sub(t[i], t[i - 1]);
      if (gap <= threshold) continue;
      ++n_gaps;
      if (gap > largest) {
        largest = gap;
        largest_row = i;
      }
    }
    if (n_gaps > 0) {
      out.push_back(ValidationFinding::make(
          "E9053", Severity::kNotice,
          format("{} gap(s) larger than {} units in `{}`; largest = {} at row {}", n_gaps,
                 threshold, name, largest, largest_row),
          name, std::nullopt,
          {FindingEvidence::Count("n_gaps", n_gaps),
           FindingEvidence::Metric("max_gap", static_cast<double>(largest)),
           FindingEvidence::Metric("gap_threshold", static_cast<double>(threshold))},
          n_rows, {"gaps may indicate ingestion outages or intentional batch boundaries"},
          {"verify whether the gap corresponds to a known event",
           "if expected, raise gap_threshold accordingly"}));
    }
  }
  return out;
}

}  // namespace qev
