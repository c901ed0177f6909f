// Text families from a state: the categorical-quality pass, PII and per-value
// lineage, all from the count map of one text-like column at a time (built
// from its value table, then dropped), through the same detectors as the
// in-memory run.
#include <string_view>
#include <utility>

#include "partial/judge_parts.h"
#include "run/control.h"
#include "text/text.h"
#include "validation/per_value_lineage.h"
#include "validation/pii.h"

namespace qev::partial::judge_detail {

std::optional<CategoryCounts> judge_category_counts(const ColumnState& column) {
  const std::string_view type = column.type;
  const bool str = type == "Str";
  const bool adaptive = type == "CategoricalAdaptive";
  if (!str && !adaptive && type != "Categorical") return std::nullopt;
  CategoryCounts counts;
  Cursor cursor(column.values, 0);
  while (const Entry* e = cursor.next()) {
    checkpoint(1);
    if (e->count == 0) continue;
    if (str) {
      counts.emplace_hint(counts.end(), e->key, e->count);
      continue;
    }
    // Categorical kinds: a row whose code has no level is not counted.
    if (e->key.empty() || e->key[0] == '\0') continue;
    const std::string_view level = std::string_view(e->key).substr(1);
    // Dictionary entries are counted as text, invalid UTF-8 replaced, so two
    // entries may fall on one category.
    counts[adaptive ? utf8_lossy(level) : std::string(level)] += e->count;
  }
  return counts;
}

TextResults judge_text_columns(const State& state, bool record_lineage) {
  TextResults results;
  if (record_lineage) results.lineage.emplace();
  const uint64_t n_rows = rows_of(state);
  CategoricalPass categorical(n_rows);
  std::vector<std::pair<std::string_view, uint64_t>> distinct;
  for (const ColumnState& column : state.columns) {
    const std::optional<CategoryCounts> counts = judge_category_counts(column);
    if (!counts) continue;
    categorical.add_column(column.name, *counts);
    if (column.type == "Str") {
      distinct.assign(counts->begin(), counts->end());
      pii_findings(column.name, distinct, n_rows, results.pii);
    }
    if (record_lineage) add_per_value_lineage(column.name, *counts, *results.lineage);
  }
  results.categorical = categorical.finish();
  return results;
}

}  // namespace qev::partial::judge_detail
