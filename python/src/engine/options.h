// Option dicts of the qev_vetra._engine functions to engine option records.
// The package checks types and ranges before it calls; these conversions
// still check every value (a wrong one raises TypeError / ValueError naming
// the key, never a crash) and reject keys they do not know, so a misspelt
// option cannot be silently ignored. On failure: nullopt, exception set.
#pragma once

#include <optional>
#include <string>

#include "drift/drift.h"
#include "guardrails/causal.h"
#include "py_ref.h"
#include "validation/validation.h"

namespace qevpy {

// Keys: key_column, expected_schema, strict_extra, rules, near_constant_threshold,
// high_cardinality_ratio, duplicate_sample_cap, auto_detect_sentinels,
// additional_sentinels, per_value_lineage, null_masks.
std::optional<qev::ValidateOptions> read_validate_options(PyObject* options, std::string label);

// Keys: the DriftConfig field names.
std::optional<qev::DriftConfig> read_drift_config(PyObject* config);

// Keys: strong_correlation_threshold, confounder_threshold, mode, causal_keywords.
std::optional<qev::CausalConfig> read_causal_config(PyObject* config);

}  // namespace qevpy
