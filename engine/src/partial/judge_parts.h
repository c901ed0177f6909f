// The families the judge runs from a state's row-key table, its column names
// and types and its text columns' value tables. Each appends its findings, in
// the order the in-memory family gives them, to `out`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "partial/state.h"
#include "record/report.h"
#include "validation/categorical.h"
#include "validation/validation.h"

namespace qev::partial::judge_detail {

using Findings = std::vector<ValidationFinding>;

// The row count every family uses: the state's rows, 0 without columns.
inline uint64_t rows_of(const State& state) { return state.columns.empty() ? 0 : state.n_rows; }

// Duplicate rows (E9003) from one pass over the row keys.
void judge_duplicate_rows(const State& state, Findings& out);
// Key column (E9005 or E9004) from one pass over the key column's values;
// nothing when `key_column` is null.
void judge_key_column(const State& state, const std::string* key_column, Findings& out);
// Schema conformance (E9021 / E9020, then E9022); nothing when `schema` is null.
void judge_schema(const State& state, const ExpectedSchema* schema, Findings& out);

// The count map of a text-like column (Str, Categorical, CategoricalAdaptive)
// from one pass over its value table; nullopt for other column types. Same
// map as `category_counts` of the column holding the state's rows.
std::optional<CategoryCounts> judge_category_counts(const ColumnState& column);

// What the text columns give, built one column's count map at a time: the
// categorical-quality findings, the PII findings and, when asked, the
// per-value lineage.
struct TextResults {
  Findings categorical;
  Findings pii;
  std::optional<PerValueLineageMap> lineage;
};
TextResults judge_text_columns(const State& state, bool record_lineage);

}  // namespace qev::partial::judge_detail
