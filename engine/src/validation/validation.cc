#include "validation/validation.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "run/page_allocator.h"
#include "run/pool.h"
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

namespace {

using namespace validation_detail;

// The families in report order; each fills its own list.
constexpr Family kFamilies[] = {
    check_missingness,
    check_duplicate_rows,
    check_key_column,
    check_constant_columns,
    check_impossible_values,
    check_high_cardinality,
    check_outliers,
    check_sentinel_candidates,
    check_categorical_quality,
    check_label_encoding_risk,
    check_pii,
    check_distribution_shape,
    check_schema,
};
constexpr size_t kCount = std::size(kFamilies);

// Started longest first (whole-frame hashing, text scans), so the short
// ones fill the gaps; the order of `found` stays the report order.
constexpr size_t kStartOrder[kCount] = {1, 8, 6, 10, 0, 7, 2, 11, 3, 4, 5, 9, 12};
static_assert(
    [] {
      bool seen[kCount] = {};
      for (size_t f : kStartOrder) {
        if (f >= kCount || seen[f]) return false;
        seen[f] = true;
      }
      return true;
    }(),
    "kStartOrder must name every family once");

}  // namespace

std::vector<ValidationFinding> validate_dataframe(
    std::span<const NamedColumn> columns, const ValidationConfig& config,
    std::span<const ImpossibleValueRule> impossible_value_rules,
    const ExpectedSchema* expected_schema, const std::optional<std::string>& key_column,
    const NullMaskMap& null_masks, DriverByproducts* byproducts, unsigned threads) {
  using namespace validation_detail;
  // The sort scratch of this thread is freed however the run ends.
  struct ReleaseScratch {
    ~ReleaseScratch() { release_sort_scratch(); }
  } release_scratch;
  DriverContext ctx{columns, config,
                    columns.empty() ? 0 : qev_data::column_len(columns.front().column)};
  ctx.rules = impossible_value_rules;
  ctx.schema = expected_schema;
  ctx.key_column = key_column ? &*key_column : nullptr;
  // Every Str column is indexed once; the families below read the index.
  std::vector<std::optional<StrIndex>> str_indexes;
  std::vector<const StrIndex*> str_index_of;
  {
    // The sort keys of one column serve the next column; none are kept after.
    const PageReuse reuse;
    prepare_context(ctx, str_indexes, str_index_of, threads);
  }
  // The families below do not sort: the scratch goes before they allocate.
  release_sort_scratch();
  SentinelDetection sentinels = detect_string_sentinels(columns, config, str_index_of, threads);
  NullMaskMap effective = merge_null_mask_maps(null_masks, sentinels.masks);
  ctx.effective_masks = &effective;

  std::array<Findings, kCount> found;
  run_tasks(kCount, threads, [&](size_t k) {
    const size_t f = kStartOrder[k];
    kFamilies[f](ctx, found[f]);
  });
  Findings out = std::move(sentinels.findings);
  for (Findings& list : found) {
    for (ValidationFinding& f : list) out.push_back(std::move(f));
  }

  if (byproducts) {
    byproducts->frequencies = std::move(ctx.frequencies);
    byproducts->effective_masks = std::move(effective);
    byproducts->numeric_values.assign(columns.size(), std::nullopt);
    for (size_t i = 0; i < columns.size(); ++i) {
      if (const NumericSummary* summary = ctx.numeric(i)) byproducts->numeric_values[i] = summary->n;
    }
  }
  return out;
}

}  // namespace qev
