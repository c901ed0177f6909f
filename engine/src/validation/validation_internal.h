// What the family files of this folder share: the driver's context and one entry
// per check family. Each family appends its findings, in its own order, to
// `out`; the driver (validation.cc) calls them in the fixed order.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "run/control.h"
#include "stats/compensated_sum.h"
#include "stats/stats.h"
#include "validation/categorical.h"
#include "validation/pii.h"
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
// The compensated sum of the moments: zero terms skipped, no infinity guard
// (an infinite term turns the sum NaN, and a moment that is not finite
// reports no shape).
using MomentSum = CompensatedSum<ZeroTerms::kSkipped, Infinity::kKahan>;
// The shape of the non-NaN values, given their count `n` and their sum
// `sum`, added in row order, from the caller's own pass over them.
ShapeMoments shape_moments_after_sum(std::span<const double> values, uint64_t n,
                                     const MomentSum& sum);
ShapeMoments shape_moments_after_sum(std::span<const int64_t> values, uint64_t n,
                                     const MomentSum& sum);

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
  // The values `OutlierFences` of the quartiles and MAD class as mild and as
  // extreme, when `outliers_counted` (the fences exist and the median is
  // finite).
  bool outliers_counted = false;
  uint64_t n_mild = 0, n_extreme = 0;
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

// Everything one validation run reads: the frame, the options and what is
// worked out once per column before the families run (`prepare_context`).
// Every family takes this context alone and appends its findings, in its own
// order, to `out`. Families may run at the same time on different threads:
// they only read the context (nothing in it is filled lazily).
struct DriverContext {
  std::span<const NamedColumn> columns;
  const ValidationConfig& config;
  uint64_t n_rows = 0;  // length of the first column; 0 without columns
  std::span<const ImpossibleValueRule> rules = {};
  const ExpectedSchema* schema = nullptr;
  const std::string* key_column = nullptr;
  const NullMaskMap* effective_masks = nullptr;  // caller's masks + detected sentinel rows
  // Per column (frame order): its value index when it is a Str column that
  // has one, its value frequency and, for Int / Float columns, the summary.
  std::span<const StrIndex* const> str_indexes = {};
  std::vector<ValueFrequency> frequencies = {};
  std::vector<std::optional<NumericSummary>> numerics = {};

  const ValueFrequency& frequency(size_t column_index) const { return frequencies[column_index]; }
  // Null for columns that are neither Int nor Float.
  const NumericSummary* numeric(size_t column_index) const {
    return column_index < numerics.size() && numerics[column_index] ? &*numerics[column_index]
                                                                      : nullptr;
  }
  const StrIndex* str_index(size_t column_index) const {
    return column_index < str_indexes.size() ? str_indexes[column_index] : nullptr;
  }
};

// Indexes every Str column (into `str_indexes`, pointed to by
// `str_index_of` and `ctx.str_indexes`) and fills the per-column summaries
// and frequencies of `ctx`: one task per column over `threads`.
void prepare_context(DriverContext& ctx, std::vector<std::optional<StrIndex>>& str_indexes,
                     std::vector<const StrIndex*>& str_index_of, unsigned threads);

using Findings = std::vector<ValidationFinding>;
using Family = void (*)(const DriverContext& ctx, Findings& out);

void check_missingness(const DriverContext& ctx, Findings& out);
void check_duplicate_rows(const DriverContext& ctx, Findings& out);
void check_key_column(const DriverContext& ctx, Findings& out);
void check_constant_columns(const DriverContext& ctx, Findings& out);
void check_impossible_values(const DriverContext& ctx, Findings& out);
void check_high_cardinality(const DriverContext& ctx, Findings& out);
void check_outliers(const DriverContext& ctx, Findings& out);
void check_sentinel_candidates(const DriverContext& ctx, Findings& out);
void check_categorical_quality(const DriverContext& ctx, Findings& out);
void check_label_encoding_risk(const DriverContext& ctx, Findings& out);
void check_pii(const DriverContext& ctx, Findings& out);
void check_distribution_shape(const DriverContext& ctx, Findings& out);
void check_schema(const DriverContext& ctx, Findings& out);

}  // namespace qev::validation_detail
