// The judge: the families in the check driver's fixed order over a state's
// tables, then the report as `validate` assembles it.
#include "partial/judge.h"

#include <array>
#include <string>
#include <utility>

#include "partial/judge_columns.h"
#include "partial/judge_parts.h"
#include "run/pool.h"
#include "validation/pipeline.h"

namespace qev::partial {

namespace {

bool known_type(const std::string& type) {
  static constexpr std::array<std::string_view, 7> kTypes = {
      "Int", "Float", "Str", "Bool", "Categorical", "CategoricalAdaptive", "DateTime"};
  for (std::string_view t : kTypes) {
    if (type == t) return true;
  }
  return false;
}

void check_arguments(const State& state, const ValidateOptions& options) {
  if (!options.null_masks.empty()) {
    throw StateError(
        "null masks are collected with the chunks; the judge's options must not carry any");
  }
  if (options.config.duplicate_sample_cap != state.duplicate_sample_cap) {
    throw StateError("the options' duplicate sample cap (" +
                     std::to_string(options.config.duplicate_sample_cap) +
                     ") differs from the one the state was collected with (" +
                     std::to_string(state.duplicate_sample_cap) + ")");
  }
  // The loop sets next to the end of the ranges that join up from row 0, in the order they are
  // stored. For example, ranges [0,100) and [200,250) stop at the second one, so the message names
  // row 100.
  if (!rows_complete(state)) {
    // Row numbers in the findings count from the first row of the whole
    // table: a report over a state with a chunk missing would misstate them.
    uint64_t next = 0;
    for (const RowRange& range : state.rows) {
      if (range.first != next) break;
      next = range.first + range.count;
    }
    throw StateError("the state does not hold rows 0 to " + std::to_string(state.n_rows) +
                     " without a gap: no chunk was collected from row " + std::to_string(next));
  }
  for (const ColumnState& c : state.columns) {
    if (!known_type(c.type)) {
      throw StateError("column `" + c.name + "` has an unknown type `" + c.type + "`");
    }
  }
}

void append(Findings& out, Findings&& more) {
  for (ValidationFinding& f : more) out.push_back(std::move(f));
}

}  // namespace

// Checks the arguments first, so a bad state fails before any work is done. It then figures every
// column into the context and runs the three independent parts. Their findings are joined in the
// driver's order, and the schema findings are added after them. The report is built from these
// findings and the per-column digest.
VetraReport judge(const State& state, const ValidateOptions& options) {
  check_arguments(state, options);
  const unsigned threads = options.threads;
  const JudgeContext ctx = judge_context(state, options, threads);

  // Three independent parts: the column families, the whole-row families,
  // the text pass (one column's count map at a time).
  std::array<Findings, 9> columns;  // E9008, missingness, constant, ..., shape
  Findings duplicates, key;
  judge_detail::TextResults text;
  // Each task writes only its own outputs: task 0 the nine column slots, task 1 duplicates and
  // key, task 2 text. The tasks need no locking, and the results are read only after run_tasks
  // returns.
  run_tasks(3, threads, [&](size_t task) {
    switch (task) {
      case 0:
        judge_string_sentinels(ctx, columns[0]);
        judge_missingness(ctx, columns[1]);
        judge_constant_columns(ctx, columns[2]);
        judge_impossible_values(ctx, columns[3]);
        judge_high_cardinality(ctx, columns[4]);
        judge_outliers(ctx, columns[5]);
        judge_sentinel_candidates(ctx, columns[6]);
        judge_label_encoding_risk(ctx, columns[7]);
        judge_distribution_shape(ctx, columns[8]);
        break;
      case 1:
        judge_detail::judge_duplicate_rows(state, duplicates);
        judge_detail::judge_key_column(state, options.key_column ? &*options.key_column : nullptr,
                                       key);
        break;
      default:
        text = judge_detail::judge_text_columns(state, options.config.record_per_value_lineage);
    }
  });

  // The check driver's order.
  Findings findings = std::move(columns[0]);
  append(findings, std::move(columns[1]));
  append(findings, std::move(duplicates));
  append(findings, std::move(key));
  for (size_t f = 2; f <= 6; ++f) append(findings, std::move(columns[f]));
  append(findings, std::move(text.categorical));
  append(findings, std::move(columns[7]));
  append(findings, std::move(text.pii));
  append(findings, std::move(columns[8]));
  judge_detail::judge_schema(state, options.expected_schema ? &*options.expected_schema : nullptr,
                             findings);

  // The digest is built from every finding, the schema ones included, so it must come after
  // judge_schema.
  std::map<std::string, ColumnBeliefReport> digest = judge_column_digest(ctx, findings);
  std::vector<std::pair<std::string, std::string>> column_types;
  column_types.reserve(state.columns.size());
  // Column names and types keep the state's column order. Duplicate names are kept as separate
  // entries.
  for (const ColumnState& c : state.columns) column_types.emplace_back(c.name, c.type);
  VetraReport report =
      assemble_report(options, ctx.n_rows, column_types, std::move(findings), std::move(digest));
  // Lineage is present only when the config asked the text pass to record per-value lineage.
  if (text.lineage) report.attach_per_value_lineage(std::move(*text.lineage));
  return report;
}

}  // namespace qev::partial
