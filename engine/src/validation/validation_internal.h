// What the family files of this folder share: the driver's context and one entry
// per check family. Each family appends its findings, in its own order, to
// `out`; the driver (validation.cc) calls them in the fixed order.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "run/control.h"
#include "stats/stats.h"
#include "validation/validation.h"

namespace qev::validation_detail {

// Moments of a numeric column (Int converted to f64, NaN skipped) and
// whether they put its shape outside the normal range.
struct ShapeMoments {
  uint64_t n = 0;  // non-NaN values
  bool reported = false;
  double skew = 0.0;
  double excess = 0.0;
  const char* label = nullptr;
};
ShapeMoments shape_moments(std::span<const double> values);
ShapeMoments shape_moments(std::span<const int64_t> values);

// The numeric sentinel candidates (fixed, not taken from options), and the
// saturating conversion that turns them into Int targets.
inline constexpr std::array<double, 6> kNumericSentinels = {-1, -99, -999, -9999, 999, 9999};
int64_t saturating_i64(double v);

// Everything the numeric families need from one Int or Float column, from a
// single sort of its non-NaN values: the frequency counts, the quartiles and
// MAD of the outlier family, the distinct values of the label-encoding check
// and the shape with its top modes.
struct NumericSummary {
  uint64_t n = 0;  // non-NaN values
  ValueFrequency frequency;
  // Quartiles and MAD; set when n >= `kOutlierMinValues`.
  double q1 = 0.0, median = 0.0, q3 = 0.0, mad = 0.0;
  // Int only: the distinct values ascending when there are at most
  // `kLabelMaxDistinct` of them, else empty.
  std::vector<int64_t> few_distinct;
  ShapeMoments shape;
  std::string top_modes;  // set when shape.reported
  // Per entry s of kNumericSentinels: Float, the values v with
  // |v - s| < 1e-12; Int, the values equal to saturating_i64(s).
  std::array<uint64_t, kNumericSentinels.size()> sentinel_counts{};
};
inline constexpr uint64_t kOutlierMinValues = 20;
inline constexpr size_t kLabelMaxDistinct = 30;

NumericSummary summarize_numeric(std::span<const double> values);
NumericSummary summarize_numeric(std::span<const int64_t> values);

struct DriverContext {
  std::span<const NamedColumn> columns;
  const ValidationConfig& config;
  uint64_t n_rows;  // length of the first column; 0 without columns
  // Distinct count and top frequency per column (frame order), counted once
  // by the first family that needs them.
  mutable std::vector<std::optional<ValueFrequency>> frequencies = {};
  // Per Int / Float column, summarised once by the first family that needs it.
  mutable std::vector<std::optional<NumericSummary>> numerics = {};
  // Per column: its value index when it is a Str column that has one.
  std::span<const StrIndex* const> str_indexes = {};

  const ValueFrequency& frequency(size_t column_index) const;
  // Null for columns that are neither Int nor Float.
  const NumericSummary* numeric(size_t column_index) const;
  const StrIndex* str_index(size_t column_index) const {
    return column_index < str_indexes.size() ? str_indexes[column_index] : nullptr;
  }
};

using Findings = std::vector<ValidationFinding>;

void check_missingness(const DriverContext& ctx, const NullMaskMap& effective_masks, Findings& out);
void check_duplicate_rows(const DriverContext& ctx, Findings& out);
void check_key_column(const DriverContext& ctx, const std::string& key_column, Findings& out);
void check_constant_columns(const DriverContext& ctx, Findings& out);
void check_impossible_values(const DriverContext& ctx, std::span<const ImpossibleValueRule> rules,
                             Findings& out);
void check_high_cardinality(const DriverContext& ctx, Findings& out);
void check_outliers(const DriverContext& ctx, Findings& out);
void check_sentinel_candidates(const DriverContext& ctx, Findings& out);
void check_label_encoding_risk(const DriverContext& ctx, Findings& out);
void check_distribution_shape(const DriverContext& ctx, Findings& out);
void check_schema(const DriverContext& ctx, const ExpectedSchema& schema, Findings& out);

}  // namespace qev::validation_detail
