/*
 * Validates the train frame's columns, compares train with test, then builds belief scores from
 * the validation report under a default `BeliefModel` and applies the comparison's drift to them
 * before returning all three.
 */
#include "drift/validate_and_compare.h"

#include <utility>

#include "validation/pipeline.h"

namespace qev {

ValidateAndCompare validate_and_compare(const qev_data::DataFrame& train,
                                        const qev_data::DataFrame& test,
                                        const ValidateOptions& options, const DriftConfig& config) {
  VetraReport report = validate(train.columns(), options);
  InductionRiskReport drift = compare(train, test, config);
  BeliefReport belief = belief_report_from_vetra_with_model(report, BeliefModel{});
  apply_drift_to_belief(belief, drift);
  return ValidateAndCompare{std::move(report), std::move(drift), std::move(belief)};
}

}  // namespace qev
