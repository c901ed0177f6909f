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

VetraReport validate(std::span<const NamedColumn> columns, const ValidateOptions& options);

}  // namespace qev
