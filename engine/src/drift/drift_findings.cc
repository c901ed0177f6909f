/*
 * Turns drift measurements into `ValidationFinding`s, each built with a code, a severity, a
 * message, evidence, a sample size, assumptions and recommendations. `schema_findings` works on
 * the whole report before any column is compared, while the other functions handle one shared
 * column: numeric summary shifts, the KS/Wasserstein distribution shift, and categorical TVD,
 * cardinality and entropy shifts. Every severity comes from `DriftConfig` thresholds compared with
 * `>=`. The entropy finding is returned and the rest are appended to the caller's list, so the
 * order of calls fixes the order of findings within a column.
 */
#include "drift/drift_findings.h"

#include <algorithm>
#include <cmath>

#include "record/numtext.h"

namespace qev::drift_detail {
namespace {

using E = FindingEvidence;

// The shift is measured against `a`, with the denominator floored at 1e-12 so a zero `a` cannot
// divide by zero; for example a=10, b=12 gives 0.2, and a=0, b=1 gives 1e12, capped to 1e6. NaN
// (such as infinity minus infinity) must be caught first: `std::min(NaN, 1e6)` returns the NaN.
double relative_shift(double a, double b) {
  const double q = std::fabs(a - b) / std::max(std::fabs(a), 1e-12);
  if (std::isnan(q)) return 1e6;
  return std::min(q, 1e6);
}

}  // namespace

// The findings are appended in a fixed order: the small-test warning, then the train-only columns,
// then the test-only columns, each list in the order the report holds it. The sample size is
// always both frames' row counts.
void schema_findings(InductionRiskReport& r, const DriftConfig& config) {
  const uint64_t n_both = r.n_train + r.n_test;
  auto& out = r.findings;
  // The comparison is strict: with the default threshold 30, a test set of 29 rows warns and one
  // of 30 does not.
  if (r.n_test < config.small_sample_threshold) {
    out.push_back(ValidationFinding::make(
        "E9036", Severity::kWarning,
        format("test set has only {} rows (threshold {}) — drift estimates have low power",
               r.n_test, config.small_sample_threshold),
        std::nullopt, std::nullopt, {E::Count("n_test", r.n_test), E::Count("n_train", r.n_train)},
        n_both, {"small samples make distribution comparisons unreliable"},
        {"collect more test data before relying on these drift scores"}));
  }
  for (const std::string& name : r.train_only_columns) {
    out.push_back(ValidationFinding::make(
        "E9037", Severity::kError, format("column `{}` is in train but missing from test", name),
        name, std::nullopt, {}, n_both, {},
        {"train and test schemas must match for drift comparison"}));
  }
  for (const std::string& name : r.test_only_columns) {
    out.push_back(ValidationFinding::make(
        "E9038", Severity::kError, format("column `{}` is in test but missing from train", name),
        name, std::nullopt, {}, n_both, {},
        {"train and test schemas must match for drift comparison"}));
  }
}

// Mean, std and range checks all sit under the near-zero test on the two means, while the
// missingness check runs whenever both sides have rows, including when neither has a valid value.
void summary_shift_findings(const std::string& name, const NumericSummary& s,
                            const NumericSummary& t, const DriftConfig& cfg,
                            std::vector<ValidationFinding>& out) {
  const uint64_t n = s.n_total + t.n_total;
  if (s.mean && t.mean) {
    // The mean checks are skipped only when both means are below the threshold; a threshold of 0
    // never skips them.
    const bool near_zero = cfg.mean_shift_near_zero_threshold > 0 &&
                           std::fabs(*s.mean) < cfg.mean_shift_near_zero_threshold &&
                           std::fabs(*t.mean) < cfg.mean_shift_near_zero_threshold;
    if (!near_zero) {
      const double r = relative_shift(*s.mean, *t.mean);
      // Either threshold alone fires, so an error threshold set below the warning threshold still
      // yields a finding; with defaults, r=0.2 is a warning and r=0.35 an error.
      if (r >= cfg.mean_shift_warn || r >= cfg.mean_shift_error) {
        const Severity sev = r >= cfg.mean_shift_error ? Severity::kError : Severity::kWarning;
        out.push_back(ValidationFinding::make(
            "E9030", sev,
            format("mean of `{}` shifted: train={:.6}, test={:.6} (relative shift {:.4})", name,
                   *s.mean, *t.mean, r),
            name, std::nullopt,
            {E::Metric("train_mean", *s.mean), E::Metric("test_mean", *t.mean),
             E::Metric("relative_shift", r)},
            n, {"population-variance summary; not an inferential test"},
            {"inspect distribution shape with a histogram or kde",
             "if shift is intended (calibration), document it"}));
      }
      if (s.std && t.std) {
        // The spread shift is measured against the train std, so a train std of 0 with a nonzero
        // test std reaches the 1e6 cap.
        const double rs = relative_shift(*s.std, *t.std);
        if (rs >= cfg.std_shift_warn) {
          out.push_back(ValidationFinding::make(
              "E9031", Severity::kWarning,
              format("std of `{}` shifted: train={:.6}, test={:.6} (relative shift {:.4})", name,
                     *s.std, *t.std, rs),
              name, std::nullopt,
              {E::Metric("train_std", *s.std), E::Metric("test_std", *t.std),
               E::Metric("relative_shift", rs)},
              n, {"population variance; not an F-test"},
              {"check whether new sources or units were introduced"}));
        }
      }
      // Only widening fires: a test range inside the train range, however narrow, gives no
      // finding.
      if (s.min && s.max && t.min && t.max && (*t.min < *s.min || *t.max > *s.max)) {
        out.push_back(ValidationFinding::make(
            "E9032", Severity::kNotice,
            format("range of `{}` widened: train=[{:.3}, {:.3}], test=[{:.3}, {:.3}]", name, *s.min,
                   *s.max, *t.min, *t.max),
            name, std::nullopt,
            {E::Range("train_range", *s.min, *s.max), E::Range("test_range", *t.min, *t.max)}, n,
            {"test data has values outside the train support"},
            {"extrapolation risk: model may behave unpredictably",
             "consider clipping or re-training with wider data"}));
      }
    }
  }
  if (s.n_total > 0 && t.n_total > 0) {
    // Rates rather than counts are compared, so frames of different sizes match; for example 0/100
    // against 6/100 differ by 0.06, which reaches the default 0.05.
    const double rate_train = static_cast<double>(s.n_missing) / static_cast<double>(s.n_total);
    const double rate_test = static_cast<double>(t.n_missing) / static_cast<double>(t.n_total);
    if (std::fabs(rate_train - rate_test) >= cfg.missingness_shift_warn) {
      out.push_back(ValidationFinding::make(
          "E9035", Severity::kWarning,
          format("missingness rate of `{}` shifted: train={:.3}, test={:.3}", name, rate_train,
                 rate_test),
          name, std::nullopt,
          {E::Ratio("train_missing_rate", rate_train), E::Ratio("test_missing_rate", rate_test)}, n,
          {"NaN treated as missing in float columns"},
          {"differential missingness is a strong drift signal",
           "check upstream ingestion changes"}));
    }
  }
}

// The error threshold is tested first, so a D that reaches both thresholds is always an error.
std::optional<Severity> ks_severity(double d, const DriftConfig& cfg) {
  if (d >= cfg.ks_d_error) return Severity::kError;
  if (d >= cfg.ks_d_warn) return Severity::kWarning;
  return std::nullopt;
}

ValidationFinding distribution_shift_finding(const std::string& name, double d, double w,
                                             uint64_t na, uint64_t nb, Severity sev,
                                             const DriftConfig& cfg) {
  // The sample size is the two sides' valid (non-NaN) counts, not their row counts.
  return ValidationFinding::make(
      "E9039", sev,
      format("numeric distribution shift in `{}` (KS D = {:.4}, W1 = {:.4})", name, d, w), name,
      std::nullopt,
      {E::Metric("ks_d", d), E::Metric("wasserstein_1", w), E::Count("n_train_valid", na),
       E::Count("n_test_valid", nb)},
      na + nb,
      {"exact two-sample KS D-statistic; not a significance test",
       "Wasserstein₁ has the same units as the values (not unit-free like KS)",
       "NaN excluded before sorting",
       format("thresholds: warn ≥ {:.2}, error ≥ {:.2}", cfg.ks_d_warn, cfg.ks_d_error)},
      {"inspect side-by-side ECDFs to localize the shift",
       "if drift is real, retrain or re-calibrate"});
}

void category_shift_findings(const std::string& name, double tvd, uint64_t new_in_test,
                             uint64_t new_in_train, uint64_t d_train, uint64_t d_test, uint64_t n,
                             const DriftConfig& cfg, std::vector<ValidationFinding>& out) {
  // Severity comes from TVD first; below both TVD thresholds, any level seen only in test still
  // yields a notice, and levels seen only in train do not.
  std::optional<Severity> sev;
  if (tvd >= cfg.category_tvd_error) {
    sev = Severity::kError;
  } else if (tvd >= cfg.category_tvd_warn) {
    sev = Severity::kWarning;
  } else if (new_in_test > 0) {
    sev = Severity::kNotice;
  }
  if (sev) {
    out.push_back(ValidationFinding::make(
        "E9034", *sev,
        format("categorical distribution shift in `{}` (TVD = {:.4}, {} new levels in test)", name,
               tvd, new_in_test),
        name, std::nullopt,
        {E::Metric("tvd", tvd), E::Count("new_levels_in_test", new_in_test),
         E::Count("new_levels_in_train", new_in_train)},
        n, {"TVD is computed over the union of categorical levels"},
        {"verify whether unseen levels are valid",
         "consider whether to one-hot encode unseen levels or retrain"}));
  }
  // Only growth in distinct values fires. With the default ratio 2, 3 train levels against 7 test
  // levels (×2.33) give a notice, and against 12 (×4) a warning.
  if (d_train > 0 && d_test > 0) {
    const double ratio = static_cast<double>(d_test) / static_cast<double>(d_train);
    if (ratio >= cfg.cardinality_explosion_ratio) {
      const Severity s =
          ratio >= 2.0 * cfg.cardinality_explosion_ratio ? Severity::kWarning : Severity::kNotice;
      out.push_back(ValidationFinding::make(
          "E9018", s,
          format("category cardinality of `{}` jumped: train={}, test={} (×{:.2}); {} new "
                 "categories in test",
                 name, d_train, d_test, ratio, new_in_test),
          name, std::nullopt,
          {E::Count("n_distinct_train", d_train), E::Count("n_distinct_test", d_test),
           E::Metric("cardinality_ratio", ratio), E::Count("n_new_categories", new_in_test)},
          n,
          {"cardinality explosion can be a real signal (new product SKUs) or an ingestion bug",
           "complement to E9034 TVD — TVD can be near 0 if each new category has tiny mass"},
          {"review the new categories; if they're unexpected, freeze your category mapping at "
           "train time",
           "consider mapping unknown categories to `__other__` instead of one-hot expansion"}));
    }
  }
}

std::optional<ValidationFinding> entropy_shift_finding(std::string_view column, uint64_t d_train,
                                                       uint64_t d_test, double h_train,
                                                       double h_test, uint64_t sample_size,
                                                       const DriftConfig& config) {
  // The caller `category_entropy_shift_finding` applies the same minimum, so this check matters
  // only for other callers.
  if (d_train < config.entropy_min_distinct || d_test < config.entropy_min_distinct) {
    return std::nullopt;
  }
  const double delta = std::fabs(h_train - h_test);
  // The comparison is negated so that a NaN delta yields no finding.
  if (!(delta >= config.entropy_shift_warn)) return std::nullopt;
  return ValidationFinding::make(
      "E9019", Severity::kNotice,
      format("category entropy of `{}` shifted by {:.3} nats: train_H={:.3}, test_H={:.3}", column,
             delta, h_train, h_test),
      std::string(column), std::nullopt,
      {E::Metric("train_entropy_nats", h_train), E::Metric("test_entropy_nats", h_test),
       E::Metric("entropy_delta_nats", delta)},
      sample_size,
      {"Shannon entropy in nats; convert to bits by dividing by ln(2)",
       "captures concentration shifts (uniform → peaked) that TVD/cardinality miss"},
      {"inspect the top-K modes of each side to localise the concentration change",
       "if the column drives a downstream feature, retrain or re-calibrate"});
}

}  // namespace qev::drift_detail
