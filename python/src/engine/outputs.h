// Engine results as the qev_vetra._engine functions return them: JSON texts
// written with the report JSON's own writers (findings in exactly the form
// of a report's "findings" array), and the validate tuple. The JSON builders
// need no lock; the Python builders need it.
#pragma once

#include <string>
#include <vector>

#include "drift/drift.h"
#include "guardrails/causal.h"
#include "py_ref.h"
#include "record/report.h"

namespace qevpy {

// [finding, ...]
std::string findings_json(const std::vector<qev::ValidationFinding>& findings);

// {"n_train", "n_test", "shared_columns", "train_only_columns", "test_only_columns",
//  "findings", "report_json"}
std::string drift_json(const qev::InductionRiskReport& report);

// {"warnings", "correlations", "confounder_hints", "disclaimer", "observational_only"}
std::string causal_json(const qev::CausalGuardrailReport& report);

// (report_json, digest, lineage or None); null with an exception set.
Ref validate_result(const qev::VetraReport& report, bool with_lineage);

}  // namespace qevpy
