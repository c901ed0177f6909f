// What the validation_*.cc files share: the driver's context and one entry
// per check family. Each family appends its findings, in its own order, to
// `out`; the driver (validation.cc) calls them in the fixed order.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "stats.h"
#include "validation.h"

namespace qev::validation_detail {

struct DriverContext {
  std::span<const NamedColumn> columns;
  const ValidationConfig& config;
  uint64_t n_rows;  // length of the first column; 0 without columns
  // Distinct count and top frequency per column (frame order), counted once
  // by the first family that needs them.
  mutable std::vector<std::optional<ValueFrequency>> frequencies = {};

  const ValueFrequency& frequency(size_t column_index) const;
};

using Findings = std::vector<ValidationFinding>;

void check_missingness(const DriverContext& ctx, const NullMaskMap& effective_masks, Findings& out);
void check_duplicate_rows(const DriverContext& ctx, Findings& out);
void check_key_column(const DriverContext& ctx, const std::string& key_column, Findings& out);
void check_constant_columns(const DriverContext& ctx, Findings& out);
void check_impossible_values(const DriverContext& ctx,
                             std::span<const ImpossibleValueRule> rules, Findings& out);
void check_high_cardinality(const DriverContext& ctx, Findings& out);
void check_outliers(const DriverContext& ctx, Findings& out);
void check_sentinel_candidates(const DriverContext& ctx, Findings& out);
void check_label_encoding_risk(const DriverContext& ctx, Findings& out);
void check_distribution_shape(const DriverContext& ctx, Findings& out);
void check_schema(const DriverContext& ctx, const ExpectedSchema& schema, Findings& out);

}  // namespace qev::validation_detail
