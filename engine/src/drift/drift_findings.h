// The drift findings built from their figures alone: texts, evidence,
// severities and thresholds live here once, whether the figures come from
// two frames (drift.cc) or from two collected states (partial/drift.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drift/drift.h"
#include "stats/compensated_sum.h"

namespace qev::drift_detail {

// Drift sums skip zero terms and fall back to a plain sum once it leaves the
// finite range, so an infinite sum stays infinite instead of turning NaN.
using DriftSum = CompensatedSum<ZeroTerms::kSkipped, Infinity::kPlainAdd>;

// E9036 when the test set is small, E9037 per train-only name, E9038 per
// test-only name, appended to `report.findings` from its counts and lists.
void schema_findings(InductionRiskReport& report, const DriftConfig& config);

// Mean, spread and range (E9030, E9031, E9032), then missingness (E9035),
// of one shared numeric column from its two summaries.
void summary_shift_findings(const std::string& name, const NumericSummary& s,
                            const NumericSummary& t, const DriftConfig& config,
                            std::vector<ValidationFinding>& out);

// The severity of E9039 for a KS statistic, none below the warning level.
std::optional<Severity> ks_severity(double d, const DriftConfig& config);
// E9039 over `na` train and `nb` test values.
ValidationFinding distribution_shift_finding(const std::string& name, double d, double w,
                                             uint64_t na, uint64_t nb, Severity severity,
                                             const DriftConfig& config);

// One term of the Wasserstein-1 walk: the gap between the two CDFs over a
// width; nothing accrues where the CDFs agree, even over an infinite width.
// `Sum` is a DriftSum or a sum that adds as one.
template <typename Sum>
void add_w1_term(Sum& w, double gap, double width) {
  if (width > 0 && gap != 0.0) w.add(gap * width);
}

// E9034 then E9018 of one shared categorical column: `tvd` over the union of
// values, the values new on either side, the distinct counts, `n` rows.
void category_shift_findings(const std::string& name, double tvd, uint64_t new_in_test,
                             uint64_t new_in_train, uint64_t d_train, uint64_t d_test, uint64_t n,
                             const DriftConfig& config, std::vector<ValidationFinding>& out);

// E9019 when both sides hold `entropy_min_distinct` distinct values and
// their entropies (nats) differ by `entropy_shift_warn` or more.
std::optional<ValidationFinding> entropy_shift_finding(std::string_view column, uint64_t d_train,
                                                       uint64_t d_test, double h_train,
                                                       double h_test, uint64_t sample_size,
                                                       const DriftConfig& config);

}  // namespace qev::drift_detail
