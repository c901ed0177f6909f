// Outliers of numeric columns (E9040 mild, E9041 extreme): interquartile
// fences and the modified z-score on the median absolute deviation, combined
// with "or". Quartiles and MAD come from the column's numeric summary.
#include <cmath>
#include <limits>

#include "record/numtext.h"
#include "validation/validation_internal.h"

namespace qev::validation_detail {
namespace {

// Fixed settings, not taken from options.
constexpr double kIqrMild = 1.5;
constexpr double kIqrExtreme = 3.0;
constexpr double kModzMild = 3.5;
constexpr double kModzExtreme = 5.0;
constexpr uint64_t kMinValues = kOutlierMinValues;
constexpr double kModzScale = 0.6745;

template <typename T>
void outliers_of(const std::string& name, std::span<const T> values, const NumericSummary& summary,
                 Findings& out) {
  const uint64_t n = summary.n;
  if (n < kMinValues) return;
  const double q1 = summary.q1, med = summary.median, q3 = summary.q3, mad = summary.mad;
  const double iqr = q3 - q1;
  const bool use_iqr = iqr > 0;
  const bool use_mad = mad > 0;
  if (!use_iqr && !use_mad) return;

  const double k = kModzScale / mad;
  const double mild_low = q1 - kIqrMild * iqr, mild_high = q3 + kIqrMild * iqr;
  const double extreme_low = q1 - kIqrExtreme * iqr, extreme_high = q3 + kIqrExtreme * iqr;
  uint64_t n_mild = 0, n_extreme = 0;
  std::string sample;
  int samples = 0;
  for (size_t r = 0; r < values.size(); ++r) {
    checkpoint_at(r);
    const double x = static_cast<double>(values[r]);
    if (std::isnan(x)) continue;
    const bool iqr_extreme = use_iqr && (x < extreme_low || x > extreme_high);
    const bool iqr_mild = use_iqr && (x < mild_low || x > mild_high);
    const double z = use_mad ? std::fabs((x - med) * k) : 0.0;
    const bool z_extreme = use_mad && z >= kModzExtreme;
    const bool z_mild = use_mad && z >= kModzMild;
    if (iqr_extreme || z_extreme) {
      ++n_extreme;
      if (samples < 3) {
        if (samples++) sample.push_back(',');
        sample.append("row");
        append_u64(sample, r);
        sample.push_back('=');
        append_shortest(sample, x);
      }
    } else if (iqr_mild || z_mild) {
      ++n_mild;
    }
  }

  if (n_mild > 0) {
    out.push_back(ValidationFinding::make(
        "E9040", Severity::kNotice,
        format("column `{}` has {} mild outliers (1.5×IQR or |mod-Z| ≥ {:.1})", name, n_mild,
               kModzMild),
        name, std::nullopt,
        {FindingEvidence::Count("n_mild", n_mild), FindingEvidence::Range("iqr_q1_q3", q1, q3),
         FindingEvidence::Metric("iqr", iqr), FindingEvidence::Metric("mad", mad)},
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

}  // namespace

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
