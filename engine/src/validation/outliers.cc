// Outliers of numeric columns (E9040 mild, E9041 extreme): interquartile
// fences and the modified z-score on the median absolute deviation, combined
// with "or". Quartiles and MAD come from the column's numeric summary.
#include <algorithm>
#include <cmath>
#include <limits>

#include "record/numtext.h"
#include "validation/family_findings.h"

namespace qev::validation_detail {
namespace {

// Fixed settings, not taken from options.
constexpr double kIqrMild = 1.5;
// kIqrExtreme widens the fence to three IQRs, while the modified-z thresholds are compared against
// |x − median| · kModzScale / MAD; with MAD 2, a value 11 from the median scores about 3.7, which
// is mild.
constexpr double kIqrExtreme = 3.0;
constexpr double kModzMild = 3.5;
constexpr double kModzExtreme = 5.0;
// Columns whose summary reports fewer values than this get no outlier findings.
constexpr uint64_t kMinValues = kOutlierMinValues;
constexpr double kModzScale = 0.6745;

}  // namespace

// Builds the fences from the summary's quartiles, median and MAD. Either test is switched off when
// its spread is zero, and with both zero the column yields nullopt and no findings. Example: q1 10
// and q3 20 give iqr 10, mild fences −5 and 35, and extreme fences −20 and 50.
std::optional<OutlierFences> OutlierFences::of(double q1, double median, double q3, double mad) {
  OutlierFences f;
  f.q1 = q1;
  f.median = median;
  f.q3 = q3;
  f.mad = mad;
  f.iqr = q3 - q1;
  f.use_iqr_ = f.iqr > 0;
  f.use_mad_ = mad > 0;
  if (!f.use_iqr_ && !f.use_mad_) return std::nullopt;
  // Only read when use_mad_ is set, in which case mad is positive.
  f.k_ = kModzScale / mad;
  f.mild_low_ = q1 - kIqrMild * f.iqr;
  f.mild_high_ = q3 + kIqrMild * f.iqr;
  f.extreme_low_ = q1 - kIqrExtreme * f.iqr;
  f.extreme_high_ = q3 + kIqrExtreme * f.iqr;
  return f;
}

// A value is extreme if either test says extreme, else mild if either says mild, so the tests
// combine with "or" and extreme wins. Example with the fences above, median 15 and MAD 2: x = 36
// is only mild by IQR but scores |21 · 0.33725| ≈ 7.1, so it is extreme.
OutlierClass OutlierFences::classify(double x) const {
  const bool iqr_extreme = use_iqr_ && (x < extreme_low_ || x > extreme_high_);
  const bool iqr_mild = use_iqr_ && (x < mild_low_ || x > mild_high_);
  const double z = use_mad_ ? std::fabs((x - median) * k_) : 0.0;
  const bool z_extreme = use_mad_ && z >= kModzExtreme;
  const bool z_mild = use_mad_ && z >= kModzMild;
  if (iqr_extreme || z_extreme) return OutlierClass::kExtreme;
  if (iqr_mild || z_mild) return OutlierClass::kMild;
  return OutlierClass::kNone;
}

// Emits E9040 when any mild values were counted and E9041 when any extreme ones were. Only E9041
// carries the row sample, and both report the quartile range and the n values they were measured
// over.
void emit_outlier_findings(const std::string& name, uint64_t n, const OutlierFences& fences,
                           uint64_t n_mild, uint64_t n_extreme, std::string sample, Findings& out) {
  const double q1 = fences.q1, q3 = fences.q3;
  if (n_mild > 0) {
    out.push_back(ValidationFinding::make(
        "E9040", Severity::kNotice,
        format("column `{}` has {} mild outliers (1.5×IQR or |mod-Z| ≥ {:.1})", name, n_mild,
               kModzMild),
        name, std::nullopt,
        {FindingEvidence::Count("n_mild", n_mild), FindingEvidence::Range("iqr_q1_q3", q1, q3),
         FindingEvidence::Metric("iqr", fences.iqr), FindingEvidence::Metric("mad", fences.mad)},
        n,
        {"outliers are flagged by IQR (1.5×) or modified-Z (≥3.5)",
         "not all outliers are errors — check whether they're plausible at source"},
        {"inspect the sample rows",
         "decide imputation, clipping, or 'this is a real tail' policy"}));
  }
  if (n_extreme > 0) {
    out.push_back(ValidationFinding::make(
        "E9041", Severity::kWarning,
        format("column `{}` has {} extreme outliers (3×IQR or |mod-Z| ≥ {:.1})", name, n_extreme,
               kModzExtreme),
        name, std::nullopt,
        {FindingEvidence::Count("n_extreme", n_extreme),
         FindingEvidence::Sample("sample", std::move(sample)),
         FindingEvidence::Range("iqr_q1_q3", q1, q3)},
        n, {"extreme outliers usually indicate sensor errors, sentinel values, or unit-mix-ups"},
        {"verify physical plausibility (e.g. age = 999, temperature = -9999)",
         "consider declaring sentinel values as nulls via NullMask"}));
  }
}

namespace {

// Counts come either precomputed from the summary or from a row scan. n is the summary's value
// count rather than the span length, and NaN rows are never classified.
template <typename T>
void outliers_of(const std::string& name, std::span<const T> values, const NumericSummary& summary,
                 Findings& out) {
  const uint64_t n = summary.n;
  if (n < kMinValues) return;
  const std::optional<OutlierFences> fences =
      OutlierFences::of(summary.q1, summary.median, summary.q3, summary.mad);
  if (!fences) return;
  std::string sample;
  int samples = 0;
  // Here the counts are taken as given, and rows are read only until the first `want` extreme
  // values are found. The scan can therefore stop early, and it does not run at all when there are
  // no extreme values.
  if (summary.outliers_counted) {
    // Counted from the sorted values: only the sample's rows are looked for.
    const uint64_t n_extreme = summary.n_extreme;
    const uint64_t want = std::min<uint64_t>(n_extreme, 3);
    for (size_t r = 0; r < values.size() && static_cast<uint64_t>(samples) < want; ++r) {
      checkpoint_at(r);
      const double x = static_cast<double>(values[r]);
      if (std::isnan(x) || fences->classify(x) != OutlierClass::kExtreme) continue;
      append_row_sample(sample, samples, r, [x](std::string& s) { append_shortest(s, x); });
    }
    emit_outlier_findings(name, n, *fences, summary.n_mild, n_extreme, std::move(sample), out);
    return;
  }
  // Row-scan path: classify returns a single class, so a value counted extreme is never also
  // counted mild.
  uint64_t n_mild = 0, n_extreme = 0;
  for (size_t r = 0; r < values.size(); ++r) {
    checkpoint_at(r);
    const double x = static_cast<double>(values[r]);
    if (std::isnan(x)) continue;
    switch (fences->classify(x)) {
      case OutlierClass::kExtreme:
        ++n_extreme;
        // Every extreme row is offered to the sample; `samples` tracks how many were appended.
        append_row_sample(sample, samples, r, [x](std::string& s) { append_shortest(s, x); });
        break;
      case OutlierClass::kMild:
        ++n_mild;
        break;
      case OutlierClass::kNone:
        break;
    }
  }
  emit_outlier_findings(name, n, *fences, n_mild, n_extreme, std::move(sample), out);
}

}  // namespace

// Only non-empty Float and Int columns are checked. The numeric summary at index i is
// dereferenced, so the context must provide one for each such column.
void check_outliers(const DriverContext& ctx, Findings& out) {
  for (size_t i = 0; i < ctx.columns.size(); ++i) {
    const NamedColumn& nc = ctx.columns[i];
    checkpoint(ctx.n_rows);
    if (const auto* fl = std::get_if<qev_data::Float>(&nc.column)) {
      if (!fl->values.empty()) outliers_of<double>(nc.name, fl->values, *ctx.numeric(i), out);
    } else if (const auto* in = std::get_if<qev_data::Int>(&nc.column)) {
      if (!in->values.empty()) outliers_of<int64_t>(nc.name, in->values, *ctx.numeric(i), out);
    }
  }
}

}  // namespace qev::validation_detail
