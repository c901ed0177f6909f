/*
 * Checks how belief_report_from_vetra_with_model turns a validation report into eight scores,
 * their mean, recommendations, assumptions and a severity tally. It also checks how
 * apply_drift_to_belief replaces the drift score afterwards. Reports are built from findings that
 * carry only a code, a severity and a column, plus a digest of per-column missing rates. The
 * finding code picks which score a finding lowers, and the model weight sets by how much.
 */
#include "drift/belief.h"

#include <gtest/gtest.h>

#include <limits>

namespace qev {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a finding whose only varying parts are its code, its severity and its column.
ValidationFinding finding(std::string code, Severity sev, std::string column = "x") {
  return ValidationFinding::make(std::move(code), sev, "m " + column, column, std::nullopt, {}, 1,
                                 {}, {});
}

// Builds a report of n_rows rows whose digest has one column per missing rate, named c0, c1 and so
// on; the default is one column with nothing missing, and an empty list gives an empty digest.
VetraReport report(uint64_t n_rows, std::vector<ValidationFinding> findings,
                   std::vector<double> missing_rates = {0.0}) {
  VetraInputSummary in;
  in.dataset_label = "d";
  in.n_rows = n_rows;
  std::map<std::string, ColumnBeliefReport> digest;
  for (size_t i = 0; i < missing_rates.size(); ++i) {
    ColumnBeliefReport c;
    c.column = "c" + std::to_string(i);
    c.missing_rate = missing_rates[i];
    digest[c.column] = c;
  }
  return VetraReport::make(in, std::move(findings), std::move(digest), {"run assumption"});
}

TEST(Belief, CleanReportScoresOnlySampleSize) {
  const BeliefReport b = belief_report_from_vetra_with_model(report(100, {}), BeliefModel{});
  // Pinned values of the current model: sample 1 - exp(-100 / 43.281), the
  // overall score the mean of the eight.
  EXPECT_EQ(b.sample_score(), 0.90078664629880734);
  // This is (7 + 0.90078664629880734) / 8, since the seven other scores are 1.
  EXPECT_EQ(b.overall(), 0.98759833078735093);
  for (double s : {b.schema_score(), b.missingness_score(), b.drift_score(), b.leakage_score(),
                   b.lineage_score(), b.duplication_score(), b.constraint_score()}) {
    EXPECT_EQ(s, 1.0);
  }
  EXPECT_TRUE(b.recommendations.empty());
  EXPECT_EQ(b.assumptions,
            (std::vector<std::string>{
                "run assumption", "drift_score = 1.0 by default (no comparison dataframe supplied)",
                "leakage_score = 1.0 by default (Vetra v0 does not infer leakage automatically)",
                "lineage_score = 1.0 by default (no lineage graph supplied)"}));
  // Counts are kept as strings keyed by severity name, and all four names are present even at
  // zero.
  EXPECT_EQ(b.severity_summary,
            (std::map<std::string, std::string>{
                {"error", "0"}, {"info", "0"}, {"notice", "0"}, {"warning", "0"}}));

  // With no rows the sample score is 0, so overall falls to 7 / 8.
  const BeliefReport empty = belief_report_from_vetra_with_model(report(0, {}, {}), BeliefModel{});
  EXPECT_EQ(empty.sample_score(), 0.0);
  EXPECT_EQ(empty.overall(), 0.875);
  EXPECT_EQ(empty.missingness_score(), 1.0);  // no digest
  // 30 / 43.281 is close to ln 2, so 30 rows score just under one half.
  EXPECT_EQ(belief_report_from_vetra_with_model(report(30, {}), BeliefModel{}).sample_score(),
            0.49999880869275382);
}

TEST(Belief, FindingGroupsAndRecommendations) {
  const auto E = Severity::kError;
  struct Case {
    const char* name;
    std::vector<ValidationFinding> findings;
    BeliefModel model;
    double schema, duplication, constraint;
    std::vector<std::string> recommendations;
  };
  // A negative warning weight leaves the schema score at 1, and no recommendation follows.
  BeliefModel negative_warning;
  negative_warning.warning = -1.0;
  // A NaN error weight drives the schema score to 0 for E9080, while the E9004 warning still takes
  // the default 0.1 off duplication.
  BeliefModel nan_error;
  nan_error.error = kNaN;
  // The expected numbers imply default weights of 0.25 per error and 0.02 per notice, subtracted
  // from 1 and floored at 0. Two duplicate errors give 0.5, and five constraint errors give 0.
  // Recommendations appear only in the cases whose score ends below 1.
  Case cases[] = {
      {"one duplicate",
       {finding("E9003", E)},
       {},
       1,
       0.75,
       1,
       {"deduplicate before training or analysis"}},
      {"two duplicates",
       {finding("E9003", E), finding("E9004", E)},
       {},
       1,
       0.5,
       1,
       {"deduplicate before training or analysis"}},
      {"five constraint errors",
       {finding("E9014", E, "a"), finding("E9016", E), finding("E9090", E), finding("E9091", E),
        finding("E9093", E)},
       {},
       1,
       1,
       0,
       {"triage impossible-value violations"}},
      {"schema notice",
       {finding("E9022", Severity::kNotice)},
       {},
       0.98,
       1,
       1,
       {"align actual schema with expected schema"}},
      {"ungrouped codes",
       {finding("E9001", E), finding("E9030", E), finding("E902", E)},
       {},
       1,
       1,
       1,
       {}},
      {"negative weight", {finding("E9020", Severity::kWarning)}, negative_warning, 1, 1, 1, {}},
      {"NaN weight",
       {finding("E9080", E), finding("E9004", Severity::kWarning)},
       nan_error,
       0,
       0.9,
       1,
       {"align actual schema with expected schema"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BeliefReport b = belief_report_from_vetra_with_model(report(1000, c.findings), c.model);
    EXPECT_DOUBLE_EQ(b.schema_score(), c.schema);
    EXPECT_DOUBLE_EQ(b.duplication_score(), c.duplication);
    EXPECT_DOUBLE_EQ(b.constraint_score(), c.constraint);
    EXPECT_EQ(b.recommendations, c.recommendations);
  }
}

TEST(Belief, MissingnessFromDigest) {
  const BeliefReport b =
      belief_report_from_vetra_with_model(report(1000, {}, {0.5, 0.1, 0.0}), BeliefModel{});
  // The mean missing rate over the three digest columns is 0.2, so the score is 0.8.
  EXPECT_EQ(b.missingness_score(), 1.0 - (0.5 + 0.1 + 0.0) / 3.0);
  EXPECT_EQ(b.recommendations,
            std::vector<std::string>{"address missingness with imputation or filtering"});
  // A NaN missing rate gives a score of 0 rather than a NaN score.
  EXPECT_EQ(belief_report_from_vetra_with_model(report(1000, {}, {kNaN}), BeliefModel{})
                .missingness_score(),
            0.0);
}

TEST(Belief, DriftStepReplacesScoreAndAssumption) {
  BeliefReport b = belief_report_from_vetra_with_model(report(100, {}), BeliefModel{});
  InductionRiskReport drift;
  drift.findings = {finding("E9030", Severity::kWarning), finding("E9036", Severity::kWarning),
                    finding("E9018", Severity::kError)};
  apply_drift_to_belief(b, drift);
  EXPECT_DOUBLE_EQ(b.drift_score(), 0.8);
  // The drift score falling from 1 to 0.8 lowers overall by 0.2 / 8 = 0.025 from the clean value.
  EXPECT_EQ(b.overall(), 0.96259833078735091);
  // The default drift assumption is removed, and the derived one is appended after the untouched
  // defaults.
  EXPECT_EQ(b.assumptions,
            (std::vector<std::string>{
                "run assumption",
                "leakage_score = 1.0 by default (Vetra v0 does not infer leakage automatically)",
                "lineage_score = 1.0 by default (no lineage graph supplied)",
                "drift_score derived from comparison (3 drift findings)"}));
}

}  // namespace
}  // namespace qev
