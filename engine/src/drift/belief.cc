/*
 * Turns a report's findings, column digest and row count into a belief vector with assumptions,
 * recommendations and severity counts, and can later lower the drift component from a drift
 * report. Findings add severity weights per code group, and each group sum becomes a score through
 * group_score. The eight scores are folded with compose from single-component vectors, so each
 * component ends at its own value and overall at their mean. apply_drift_to_belief must run after
 * the report is built, since it replaces the default drift assumption that the builder adds.
 */
#include "drift/belief.h"

#include <cmath>
#include <string_view>

#include "record/numtext.h"

namespace qev {
namespace {

enum class Group { kNone, kSchema, kDuplication, kConstraint };

Group group_of(std::string_view code) {
  static constexpr std::string_view kSchemaCodes[] = {"E9017", "E9020", "E9021", "E9022",
                                                      "E9023", "E9080", "E9081", "E9082",
                                                      "E9083", "E9084", "E9085", "E9086"};
  static constexpr std::string_view kConstraintCodes[] = {"E9014", "E9016", "E9090",
                                                          "E9091", "E9092", "E9093"};
  // Codes outside both lists and the two duplication codes add to no group.
  for (std::string_view c : kSchemaCodes) {
    if (code == c) return Group::kSchema;
  }
  if (code == "E9003" || code == "E9004") return Group::kDuplication;
  for (std::string_view c : kConstraintCodes) {
    if (code == c) return Group::kConstraint;
  }
  return Group::kNone;
}

double weight(const BeliefModel& m, Severity s) {
  switch (s) {
    case Severity::kInfo:
      return m.info;
    case Severity::kNotice:
      return m.notice;
    case Severity::kWarning:
      return m.warning;
    case Severity::kError:
      return m.error;
  }
  return 0.0;
}

// 1 - min(1, max(0, sum)); a NaN sum zeroes the score.
double group_score(double sum) {
  if (std::isnan(sum)) return 0.0;
  // Example: one warning and one error with weights 0.1 and 0.25 sum to 0.35, giving 0.65; any sum
  // of 1 or more gives 0.
  const double s = 1.0 - std::fmin(1.0, std::fmax(0.0, sum));
  return std::isfinite(s) ? s : 0.0;
}

constexpr std::string_view kDefaultDrift =
    "drift_score = 1.0 by default (no comparison dataframe supplied)";

}  // namespace

BeliefReport belief_report_from_vetra_with_model(const VetraReport& report,
                                                 const BeliefModel& model) {
  double schema = 0.0, duplication = 0.0, constraint = 0.0;
  for (const ValidationFinding& f : report.findings()) {
    switch (group_of(f.code())) {
      case Group::kSchema:
        schema += weight(model, f.severity());
        break;
      case Group::kDuplication:
        duplication += weight(model, f.severity());
        break;
      case Group::kConstraint:
        constraint += weight(model, f.severity());
        break;
      case Group::kNone:
        break;
    }
  }

  double missingness = 1.0;
  // Missingness is one minus the mean missing rate: rates 0.2 and 0.4 give 0.7. An empty digest
  // leaves 1.0.
  if (const auto& digest = report.column_beliefs(); !digest.empty()) {
    double sum = 0.0;
    for (const auto& [name, col] : digest) sum += col.missing_rate;
    missingness = clamp_score(1.0 - sum / static_cast<double>(digest.size()));
  }

  const uint64_t n = report.input().n_rows;
  // 43.281 makes 30 rows score just below one half.
  const double sample = n > 0 ? clamp_score(1.0 - std::exp(-static_cast<double>(n) / 43.281)) : 0.0;

  const double values[kBeliefComponents] = {
      group_score(schema),    missingness, 1.0, 1.0, 1.0, sample, group_score(duplication),
      group_score(constraint)};
  BeliefVector v = compose(BeliefVector::single(kSchema, values[kSchema]),
                           BeliefVector::single(kMissingness, values[kMissingness]));
  // Each single vector is 1 outside its position and min keeps the smaller value, so the fold
  // leaves every component at its own value; drift, leakage and lineage stay 1.0 here.
  for (size_t i = kDrift; i < kBeliefComponents; ++i) {
    v = compose(v, BeliefVector::single(static_cast<BeliefComponent>(i), values[i]));
  }

  BeliefReport out;
  out.scores = v;
  out.assumptions = report.assumptions();
  out.assumptions.emplace_back(kDefaultDrift);
  out.assumptions.emplace_back(
      "leakage_score = 1.0 by default (Vetra v0 does not infer leakage automatically)");
  out.assumptions.emplace_back("lineage_score = 1.0 by default (no lineage graph supplied)");

  // Missingness and duplication tolerate scores down to 0.9; schema and constraint recommend on
  // any score below 1.0.
  if (out.missingness_score() < 0.9) {
    out.recommendations.emplace_back("address missingness with imputation or filtering");
  }
  if (out.duplication_score() < 0.9) {
    out.recommendations.emplace_back("deduplicate before training or analysis");
  }
  if (out.schema_score() < 1.0) {
    out.recommendations.emplace_back("align actual schema with expected schema");
  }
  if (out.constraint_score() < 1.0) {
    out.recommendations.emplace_back("triage impossible-value violations");
  }

  const SeverityCounts& c = report.severity_counts();
  out.severity_summary["info"] = format("{}", c.info);
  out.severity_summary["notice"] = format("{}", c.notice);
  out.severity_summary["warning"] = format("{}", c.warning);
  out.severity_summary["error"] = format("{}", c.error);
  return out;
}

void apply_drift_to_belief(BeliefReport& belief, const InductionRiskReport& drift) {
  const BeliefModel fixed;  // info 0.02, notice 0.02, warning 0.1, error 0.25
  double sum = 0.0;
  for (const ValidationFinding& f : drift.findings) {
    // Only codes starting with E903 count toward drift, weighted by the default model rather than
    // the caller's.
    if (f.code().starts_with("E903")) sum += weight(fixed, f.severity());
  }
  // compose takes the minimum, so a drift report can only lower the drift score; overall is
  // recomputed.
  belief.scores = compose(belief.scores, BeliefVector::single(kDrift, group_score(sum)));

  std::vector<std::string> kept;
  kept.reserve(belief.assumptions.size() + 1);
  for (std::string& a : belief.assumptions) {
    // Drops the builder's default drift assumption so the derived one replaces it rather than
    // contradicting it.
    if (!a.starts_with("drift_score = 1.0")) kept.push_back(std::move(a));
  }
  kept.push_back(
      format("drift_score derived from comparison ({} drift findings)", drift.findings.size()));
  belief.assumptions = std::move(kept);
}

}  // namespace qev
