// Categorical quality pass over text-like columns (Str, Categorical,
// CategoricalAdaptive): rare categories (E9016), one-hot width (E9017),
// case-fold, whitespace/punctuation and combining-mark variants (E9080,
// E9081, E9086), near-duplicates (E9082), mixed scripts (E9083), mojibake
// (E9084) and the per-column semantic-duplicate summary (E9085).
// Also the per-column category count map every text detector starts from.
// Pure; never fails; findings in pass order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.h"
#include "record/report.h"
#include "stats/str_index.h"

namespace qev {

// Distinct category string -> row count, ascending byte-wise.
using CategoryCounts = std::map<std::string, uint64_t>;

// Str: every row byte for byte (the empty string included). Categorical:
// rows whose code has a level. CategoricalAdaptive: rows whose code has a
// span, the span's bytes with invalid UTF-8 replaced by U+FFFD (an
// out-of-arena span counts as ""). Other kinds: nullopt. Null masks are not
// consulted.
std::optional<CategoryCounts> category_counts(const qev_data::Column& column);

// The detectors' thresholds, fixed: one named constant record.
struct CategoricalThresholds {
  std::string_view terminal_chars = ".,!?;:";
  uint64_t rare_count_threshold = 5;
  uint64_t min_rare_categories = 2;
  uint64_t one_hot_threshold = 50;
  uint64_t min_rows = 10;
  uint64_t min_string_len = 4;
  uint64_t edit_distance_threshold = 2;
  uint64_t max_categories_for_edit_distance = 200;
  uint64_t mixed_script_max_distinct = 1;
  uint64_t mixed_script_min_len = 3;
  uint64_t mojibake_min_signatures = 1;
  uint64_t min_semantic_channels = 2;
};
inline constexpr CategoricalThresholds kCategoricalThresholds{};

// Runs the detectors one after another (E9016, E9017, E9080, E9081, E9082,
// E9083, E9084, E9086), each over the columns in frame order, then the
// E9085 summary in column-name order. Nothing below
// kCategoricalThresholds.min_rows rows. Each Str column is counted from its
// value index where one is given (`str_indexes[i]` for column i; null or
// absent to count the rows); the result is the same either way.
std::vector<ValidationFinding> detect_all_categorical_quality(
    std::span<const qev_data::NamedColumn> columns,
    std::span<const StrIndex* const> str_indexes = {});

// The pass one column at a time: `add_column` runs every detector but the
// summary on one column's count map (columns in frame order), `finish`
// returns the findings in pass order, detector block after detector block,
// then the E9085 summaries. Only the findings are kept between columns. A
// pass over fewer than kCategoricalThresholds.min_rows rows finds nothing.
class CategoricalPass {
 public:
  explicit CategoricalPass(uint64_t n_rows);
  void add_column(const std::string& name, const CategoryCounts& counts);
  std::vector<ValidationFinding> finish();

 private:
  static constexpr size_t kDetectorCount = 8;
  uint64_t n_rows_;
  std::array<std::vector<ValidationFinding>, kDetectorCount> found_;
};

// The count map of a Str column from its value index (same as category_counts).
CategoryCounts category_counts(const StrIndex& index);

}  // namespace qev
