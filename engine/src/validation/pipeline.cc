/*
 * Runs one validation and packages it as a report. validate calls the check driver and passes its
 * byproducts to the column digest so shared work is reused. It then collects each column's (name,
 * type name) pair in frame order and hands everything to assemble_report. Per-value lineage is
 * computed afterwards from the raw columns and attached only when the config asks for it.
 */
#include "validation/pipeline.h"

#include "validation/per_value_lineage.h"

namespace qev {

const std::vector<std::string>& run_level_assumptions() {
  // Built once on first call and returned by reference, so every report shares the same three
  // texts in the same order.
  static const std::vector<std::string> kAssumptions = {
      "NaN treated as missing for Float columns; other types report a limitation",
      "missingness, drift, and belief use deterministic Kahan summation",
      "duplicate detection is byte-canonical",
  };
  return kAssumptions;
}

VetraReport assemble_report(const ValidateOptions& options, uint64_t n_rows,
                            std::span<const std::pair<std::string, std::string>> column_types,
                            std::vector<ValidationFinding> findings,
                            std::map<std::string, ColumnBeliefReport> digest) {
  VetraInputSummary input;
  input.dataset_label = options.dataset_label;
  input.n_rows = n_rows;
  input.n_cols = column_types.size();
  for (const auto& [name, type] : column_types) input.column_types[name] = type;
  return VetraReport::make(std::move(input), std::move(findings), std::move(digest),
                           run_level_assumptions());
}

VetraReport validate(std::span<const NamedColumn> columns, const ValidateOptions& options) {
  DriverByproducts byproducts;
  std::vector<ValidationFinding> findings =
      validate_dataframe(columns, options.config, options.impossible_value_rules,
                         options.expected_schema ? &*options.expected_schema : nullptr,
                         options.key_column, options.null_masks, &byproducts, options.threads);
  std::map<std::string, ColumnBeliefReport> digest =
      build_column_digest(columns, options, findings, &byproducts);

  std::vector<std::pair<std::string, std::string>> column_types;
  column_types.reserve(columns.size());
  for (const NamedColumn& nc : columns) {
    column_types.emplace_back(nc.name, qev_data::type_name(nc.column));
  }
  // The row count is the first column's length, or 0 for a frame with no columns.
  VetraReport report =
      assemble_report(options, columns.empty() ? 0 : qev_data::column_len(columns.front().column),
                      column_types, std::move(findings), std::move(digest));
  if (options.config.record_per_value_lineage) {
    report.attach_per_value_lineage(record_per_value_lineage(columns));
  }
  return report;
}

}  // namespace qev
