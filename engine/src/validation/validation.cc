#include "validation/validation.h"

#include <algorithm>

#include "validation/categorical.h"
#include "validation/pii.h"
#include "validation/validation_internal.h"

namespace qev {

NullMask NullMask::from_indices(std::vector<uint64_t> indices) {
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return NullMask{std::move(indices)};
}

bool NullMask::contains(uint64_t row) const {
  return std::binary_search(rows.begin(), rows.end(), row);
}

NullMaskMap merge_null_mask_maps(const NullMaskMap& user_masks, const NullMaskMap& auto_masks) {
  NullMaskMap out = user_masks;
  for (const auto& [name, mask] : auto_masks) {
    NullMask& target = out[name];
    std::vector<uint64_t> merged;
    merged.reserve(target.rows.size() + mask.rows.size());
    std::set_union(target.rows.begin(), target.rows.end(), mask.rows.begin(), mask.rows.end(),
                   std::back_inserter(merged));
    target.rows = std::move(merged);
  }
  return out;
}

std::vector<ValidationFinding> validate_dataframe(
    std::span<const NamedColumn> columns, const ValidationConfig& config,
    std::span<const ImpossibleValueRule> impossible_value_rules,
    const ExpectedSchema* expected_schema, const std::optional<std::string>& key_column,
    const NullMaskMap& null_masks) {
  DriverByproducts unused;
  return validate_dataframe(columns, config, impossible_value_rules, expected_schema, key_column,
                            null_masks, unused);
}

std::vector<ValidationFinding> validate_dataframe(
    std::span<const NamedColumn> columns, const ValidationConfig& config,
    std::span<const ImpossibleValueRule> impossible_value_rules,
    const ExpectedSchema* expected_schema, const std::optional<std::string>& key_column,
    const NullMaskMap& null_masks, DriverByproducts& byproducts) {
  using namespace validation_detail;
  // Every Str column is indexed once; the families below read the index.
  std::vector<std::optional<StrIndex>> str_indexes(columns.size());
  std::vector<const StrIndex*> str_index_of(columns.size(), nullptr);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (const auto* str = std::get_if<qev_data::Str>(&columns[i].column)) {
      str_indexes[i] = index_str_column(*str);
      if (str_indexes[i]) str_index_of[i] = &*str_indexes[i];
    }
  }
  DriverContext ctx{columns, config,
                    columns.empty() ? 0 : qev_data::column_len(columns.front().column)};
  ctx.str_indexes = str_index_of;
  SentinelDetection sentinels = detect_string_sentinels(columns, config, str_index_of);
  Findings out = std::move(sentinels.findings);
  NullMaskMap effective = merge_null_mask_maps(null_masks, sentinels.masks);

  check_missingness(ctx, effective, out);
  check_duplicate_rows(ctx, out);
  if (key_column) check_key_column(ctx, *key_column, out);
  check_constant_columns(ctx, out);
  check_impossible_values(ctx, impossible_value_rules, out);
  check_high_cardinality(ctx, out);
  check_outliers(ctx, out);
  check_sentinel_candidates(ctx, out);
  for (ValidationFinding& f : detect_all_categorical_quality(columns, str_index_of)) {
    out.push_back(std::move(f));
  }
  check_label_encoding_risk(ctx, out);
  for (ValidationFinding& f : detect_all_pii(columns, str_index_of)) {
    out.push_back(std::move(f));
  }
  check_distribution_shape(ctx, out);
  if (expected_schema) check_schema(ctx, *expected_schema, out);

  byproducts.frequencies.clear();
  byproducts.frequencies.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) byproducts.frequencies.push_back(ctx.frequency(i));
  byproducts.effective_masks = std::move(effective);
  return out;
}

}  // namespace qev
