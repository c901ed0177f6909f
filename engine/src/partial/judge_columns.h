// The per-column check families judged from a collected state. Every figure
// comes from streaming passes over a column's value table (a Cursor over its
// runs, ascending by value key): counts, masked counts, order statistics by
// rank, exact sums of moments and the smallest rows of the values that break
// a rule or lie far out. No pass holds a column's distinct values in memory;
// the median absolute deviation writes the deviations below the median into
// temporary runs (under `scratch_dir` when one is given) and merges them.
//
// The findings are built by the same functions the in-memory families use,
// so their texts match `validate` on the same rows, except the distribution
// shape, whose moments use an exactly rounded sum (stats/exact_sum.h).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "partial/state.h"
#include "record/report.h"
#include "validation/validation.h"
#include "validation/validation_internal.h"

namespace qev::partial {

using Findings = std::vector<ValidationFinding>;

// Up to three (row, value text) samples with the smallest rows, and how many
// rows qualified.
struct RowSamples {
  uint64_t count = 0;
  std::vector<std::pair<uint64_t, std::string>> rows;  // ascending by row, at most three
  // "row{}={}" texts joined by ",".
  std::string text() const;
};

// What the families read of one column.
struct ColumnFigures {
  std::string name;
  std::string type;          // type name, e.g. "Float"
  uint64_t length = 0;       // rows of the column (the state's row count)
  ValueFrequency frequency;  // distinct (CategoricalAdaptive: dictionary entries), top
  uint64_t levels = 0;       // Categorical kinds: distinct dictionary entries
  bool has_mask = false;     // a null mask was given for the column
  uint64_t masked = 0;       // rows carrying a null-mask entry
  uint64_t nan = 0;          // Float: NaN rows
  uint64_t nan_masked = 0;   // Float: NaN rows that are also masked
  // Str: rows holding a string sentinel, those of them masked, the joined
  // "{quoted value}: {rows}" text of the first three sentinel values.
  uint64_t sentinel_rows = 0;
  uint64_t sentinel_masked = 0;
  std::string sentinels_seen;
  // Str: rows equal to each sentinel candidate string, in candidate order.
  std::vector<uint64_t> string_candidates;
  // Int and Float.
  std::optional<validation_detail::NumericSummary> numeric;
  RowSamples outliers_extreme;  // set when the outlier family examines the column
  uint64_t outliers_mild = 0;
  bool outliers_examined = false;
};

// One impossible-value rule: the column it found (first of that name), or
// none; whether its kind applies; its violations.
struct RuleFigures {
  std::optional<size_t> column;
  bool applies = false;
  RowSamples violations;
};

struct JudgeContext {
  const State* state = nullptr;
  const ValidateOptions* options = nullptr;
  uint64_t n_rows = 0;                 // the state's rows; 0 without columns
  std::vector<ColumnFigures> columns;  // frame order
  std::vector<RuleFigures> rules;      // options' rule order
};

// Reads every column's value table (one task per column over `threads`).
// Temporary runs go under `scratch_dir` when given; otherwise they stay in
// memory, or go to the system's temporary directory for a column whose
// values are spilled. Their files are removed before this returns.
JudgeContext judge_context(const State& state, const ValidateOptions& options, unsigned threads = 1,
                           const std::filesystem::path* scratch_dir = nullptr);

// One function per family; each appends its findings in its own order.
void judge_string_sentinels(const JudgeContext& ctx, Findings& out);     // E9008
void judge_missingness(const JudgeContext& ctx, Findings& out);          // E9001, E9002
void judge_constant_columns(const JudgeContext& ctx, Findings& out);     // E9010, E9011
void judge_impossible_values(const JudgeContext& ctx, Findings& out);    // E9012-E9014
void judge_high_cardinality(const JudgeContext& ctx, Findings& out);     // E9015
void judge_outliers(const JudgeContext& ctx, Findings& out);             // E9040, E9041
void judge_sentinel_candidates(const JudgeContext& ctx, Findings& out);  // E9007
void judge_label_encoding_risk(const JudgeContext& ctx, Findings& out);  // E9023
void judge_distribution_shape(const JudgeContext& ctx, Findings& out);   // E9024

// The column digest of the report (column_beliefs), given all findings.
std::map<std::string, ColumnBeliefReport> judge_column_digest(
    const JudgeContext& ctx, const std::vector<ValidationFinding>& findings);

}  // namespace qev::partial
