// Engine entry points. `validate` is the validation pipeline: the check
// driver, the per-column digest, the input summary, the run-level assumptions
// and the report constructor, plus per-value lineage on request. Never fails.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/report.h"
#include "validation/validation.h"

namespace qev {

// The three run-level assumptions, in order.
const std::vector<std::string>& run_level_assumptions();

// Per-column digest, keyed by column name (a later column replaces an earlier
// one of the same name).
// `byproducts`, when given, is what the check driver already worked out for
// these columns and options (same result, nothing counted twice).
std::map<std::string, ColumnBeliefReport> build_column_digest(
    std::span<const NamedColumn> columns, const ValidateOptions& options,
    const std::vector<ValidationFinding>& findings, const DriverByproducts* byproducts = nullptr);

// The digest entries of one run, added column by column in frame order (a
// later column of a repeated name replaces an earlier one). For a column of
// length `len`: `missing` of its rows are missing, it holds `distinct`
// distinct values and its most frequent value fills `top` rows. The builder
// points into `findings`, which must outlive it.
class ColumnDigestBuilder {
 public:
  ColumnDigestBuilder(const std::vector<ValidationFinding>& findings,
                      double near_constant_threshold);
  void add(const std::string& name, uint64_t len, uint64_t missing, uint64_t distinct,
           uint64_t top);
  std::map<std::string, ColumnBeliefReport> take() { return std::move(out_); }

 private:
  // The run's findings per column name, in driver order.
  std::map<std::string_view, std::vector<const ValidationFinding*>> by_column_;
  double near_constant_threshold_;
  std::map<std::string, ColumnBeliefReport> out_;
};

// The report of one run: the input summary (label from `options`, `n_rows`,
// the columns' (name, type name) pairs in frame order), the findings, the
// digest and the run-level assumptions. No per-value lineage.
VetraReport assemble_report(const ValidateOptions& options, uint64_t n_rows,
                            std::span<const std::pair<std::string, std::string>> column_types,
                            std::vector<ValidationFinding> findings,
                            std::map<std::string, ColumnBeliefReport> digest);

VetraReport validate(std::span<const NamedColumn> columns, const ValidateOptions& options);

}  // namespace qev
