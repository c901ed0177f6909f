// Validation, drift and belief in one run: the train frame's report, the
// train/test comparison, and the belief scores of the report with the drift
// score taken from the comparison.
#pragma once

#include "drift/belief.h"
#include "drift/drift.h"
#include "record/report.h"
#include "validation/validation.h"

namespace qev {

struct ValidateAndCompare {
  VetraReport report;
  InductionRiskReport drift;
  BeliefReport belief;
};

// `validate(train, options)`, `compare(train, test, config)`, and the belief
// report of the former under the default model with `apply_drift_to_belief`
// of the latter.
ValidateAndCompare validate_and_compare(const qev_data::DataFrame& train,
                                        const qev_data::DataFrame& test,
                                        const ValidateOptions& options, const DriftConfig& config);

}  // namespace qev
