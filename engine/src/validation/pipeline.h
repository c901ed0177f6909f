// Engine entry points. `validate` is the validation pipeline: the check
// driver, the per-column digest, the input summary, the run-level assumptions
// and the report constructor, plus per-value lineage on request. Never fails.
#pragma once

#include <map>
#include <span>
#include <string>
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

// What the digest reads of one column: its length, its missing rows (Float
// NaN united with the effective mask's rows below the length) and its value
// frequency.
struct DigestFigures {
  std::string_view name;
  uint64_t length = 0;
  uint64_t missing = 0;
  ValueFrequency frequency;
};
// The digest of columns in frame order from their figures and the findings.
std::map<std::string, ColumnBeliefReport> assemble_column_digest(
    std::span<const DigestFigures> columns, double near_constant_threshold,
    const std::vector<ValidationFinding>& findings);

VetraReport validate(std::span<const NamedColumn> columns, const ValidateOptions& options);

}  // namespace qev
