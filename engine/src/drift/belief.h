// Belief scores: a validation report condensed into eight component scores in
// [0, 1] and their mean, built with the score algebra. A component without
// evidence stays at 1.0 and an assumption text says so. Pure; never fails.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "drift/algebra.h"
#include "drift/drift.h"
#include "record/report.h"

namespace qev {

// Weight added to a finding group per finding of each severity.
struct BeliefModel {
  double info = 0.02;
  double notice = 0.02;
  double warning = 0.1;
  double error = 0.25;
};

struct BeliefReport {
  BeliefVector scores;  // overall and the eight components
  std::vector<std::string> assumptions;
  std::vector<std::string> recommendations;
  std::map<std::string, std::string> severity_summary;  // "error", "info", ... -> count

  double overall() const { return scores.overall; }
  double schema_score() const { return scores.components[kSchema]; }
  double missingness_score() const { return scores.components[kMissingness]; }
  double drift_score() const { return scores.components[kDrift]; }
  double leakage_score() const { return scores.components[kLeakage]; }
  double lineage_score() const { return scores.components[kLineage]; }
  double sample_score() const { return scores.components[kSample]; }
  double duplication_score() const { return scores.components[kDuplication]; }
  double constraint_score() const { return scores.components[kConstraint]; }
};

// Missingness reads the report's per-column digest; a report without one
// scores 1.0 there.
BeliefReport belief_report_from_vetra_with_model(const VetraReport& report,
                                                 const BeliefModel& model);

// Replaces the drift score by one derived from the drift report's E903x
// findings (default weights) and swaps the default drift assumption for one
// naming the number of drift findings.
void apply_drift_to_belief(BeliefReport& belief, const InductionRiskReport& drift);

}  // namespace qev
