// Modelling hints: label-encoding risk of Int columns (E9023) and the
// distribution shape of numeric columns (E9024).
#include <algorithm>
#include <array>
#include <cmath>

#include "record/numtext.h"
#include "run/control.h"
#include "run/prefetch.h"
#include "stats/compensated_sum.h"
#include "stats/value_counts.h"
#include "text/text.h"
#include "validation/family_findings.h"

namespace qev::validation_detail {
namespace {

// Fixed settings, not taken from options.
constexpr double kSpanTightness = 1.5;
// At most this many distinct values are listed in the E9023 evidence.
constexpr size_t kListedDistinct = 8;
// The skew limit applies to the absolute value, so a skew of -2.5 is reported just like +2.5.
constexpr double kSkewLimit = 2.0;
// Compared with |excess kurtosis|, so strongly flat distributions are flagged as well as
// heavy-tailed ones.
constexpr double kExcessKurtLimit = 7.0;

}  // namespace

// distinct must be sorted ascending, because its front and back are used as the minimum and
// maximum. Density is (hi - lo + 1) / k. {1,2,3,5} gives 5/4 = 1.25, which is within 1.5 and is
// reported. {1,2,10} gives 10/3 ≈ 3.33 and is not.
void emit_label_encoding_risk(const std::string& name, std::span<const int64_t> distinct,
                              uint64_t n_rows, Findings& out) {
  const size_t k = distinct.size();
  // Fewer than two distinct values give no range to judge.
  if (k < 2) return;
  const int64_t lo = distinct.front(), hi = distinct.back();
  int64_t span = 0;
  // hi - lo + 1 can overflow int64, for example when lo is the minimum and hi the maximum. Such
  // columns get no finding and no undefined arithmetic.
  if (__builtin_sub_overflow(hi, lo, &span) || __builtin_add_overflow(span, 1, &span)) return;
  const double density = static_cast<double>(span) / static_cast<double>(k);
  if (density > kSpanTightness) return;
  std::string listed;
  // Lists the first values in ascending order, comma-joined with no spaces.
  for (size_t i = 0; i < k && i < kListedDistinct; ++i) {
    if (i) listed.push_back(',');
    append_i64(listed, distinct[i]);
  }
  out.push_back(ValidationFinding::make(
      "E9023", Severity::kNotice,
      format("column `{}` has {} distinct Int values densely packed in [{}, {}] — looks like a "
             "label-encoded nominal, not an ordinal numeric",
             name, k, lo, hi),
      name, std::nullopt,
      {FindingEvidence::Count("n_distinct", k),
       FindingEvidence::Range("value_range", static_cast<double>(lo), static_cast<double>(hi)),
       FindingEvidence::Metric("range_density", density),
       FindingEvidence::Sample("distinct_values", std::move(listed))},
      n_rows,
      {"label-encoding risk is heuristic; the column may be a true ordinal (age, rating) — Vetra "
       "surfaces a hint, not a verdict",
       "tunable via LabelEncodingRiskConfig::max_distinct_for_risk and span_tightness"},
      {"if the values are categorical (e.g. discharge_disposition_id codes), one-hot encode or use "
       "embeddings",
       "if the values are ordinal, document the ordering and keep the Int representation"}));
}

// s2, s3 and s4 are sums of deviations from the mean, divided by n to give population moments.
// skew = m3 / m2^1.5 and excess = m4 / m2^2 - 3. A constant column (m2 = 0), n = 0 (which divides
// to NaN) or any non-finite result leaves reported false. For example, m2 = 1 and m3 = 2.5 give
// skew 2.5, which is reported.
ShapeMoments shape_from_sums(uint64_t n, double s2, double s3, double s4) {
  ShapeMoments m;
  m.n = n;
  const double nd = static_cast<double>(n);
  const double m2 = s2 / nd, m3 = s3 / nd, m4 = s4 / nd;
  if (!std::isfinite(m2) || !(m2 > 0) || !std::isfinite(m3) || !std::isfinite(m4)) return m;
  const double skew = m3 / std::pow(m2, 1.5);
  const double excess = m4 / (m2 * m2) - 3.0;
  if (!std::isfinite(skew) || !std::isfinite(excess)) return m;
  const bool skewed = std::fabs(skew) > kSkewLimit;
  const bool heavy = std::fabs(excess) > kExcessKurtLimit;
  // Within both limits, the moments are returned with reported false and skew and excess not set.
  if (!skewed && !heavy) return m;
  m.reported = true;
  m.skew = skew;
  m.excess = excess;
  m.label = skewed && heavy ? "skewness and kurtosis both outside normal range"
            : skewed        ? "skewness outside normal range"
                            : "kurtosis outside normal range";
  return m;
}

// Modes are taken by value, so sorting leaves the caller's list untouched. Order is count
// descending, then text ascending for ties. The top three are written as "quoted:count" joined by
// ", ".
std::string top_modes_text(std::vector<Mode> modes) {
  std::sort(modes.begin(), modes.end(), [](const Mode& a, const Mode& b) {
    return a.count != b.count ? a.count > b.count : a.text < b.text;
  });
  std::string out;
  for (size_t i = 0; i < modes.size() && i < 3; ++i) {
    if (i) out.append(", ");
    append_debug_quote(out, modes[i].text);
    out.push_back(':');
    append_u64(out, modes[i].count);
  }
  return out;
}

void emit_distribution_shape(const std::string& name, const ShapeMoments& m,
                             const std::string& top_modes, uint64_t n_rows, Findings& out) {
  // Only moments that shape_from_sums marked reported produce an E9024 finding.
  if (!m.reported) return;
  out.push_back(ValidationFinding::make(
      "E9024", Severity::kNotice,
      format("column `{}` distribution shape: {} (skew = {:.3}, excess_kurt = {:.3})", name,
             m.label, m.skew, m.excess),
      name, std::nullopt,
      {FindingEvidence::Metric("skewness", m.skew),
       FindingEvidence::Metric("excess_kurtosis", m.excess), FindingEvidence::Count("n_valid", m.n),
       FindingEvidence::Sample("top_modes", top_modes)},
      n_rows,
      {"skewness > 0 indicates right tail; < 0 indicates left tail",
       "positive excess kurtosis means heavier tails than Gaussian",
       "thresholds are heuristic (default |skew|>2, |excess_kurt|>7); tune via ShapeConfig"},
      {"consider log / Box-Cox transformation if downstream assumes normality",
       "review the top modes — concentration around a few values is often a real signal "
       "(sentinels, defaults)"}));
}

namespace {

// Calls fn(value) for every value in order, reporting each block of values
// done: a pass of compensated sums over a long column takes long enough to
// need polls in between.
template <typename T, typename Fn>
void for_blocks(std::span<const T> values, Fn fn) {
  // in_blocks hands over half-open block ranges in order, so fn still sees every value in
  // sequence.
  in_blocks(0, values.size(), [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      prefetch_ahead(values.data() + i);
      fn(values[i]);
    }
  });
}

// This is the second pass. sum comes from a first pass over the same values, and n must be its
// count of non-NaN values, since both the mean and the moments divide by it. Taking deviations
// from the mean before raising powers keeps the sums from losing precision to cancellation.
template <typename T>
ShapeMoments moments_after_sum(std::span<const T> values, uint64_t n, const MomentSum& sum) {
  // Below kShapeMinValues, only n is set and the moments are left unreported.
  if (n < kShapeMinValues) {
    ShapeMoments m;
    m.n = n;
    return m;
  }
  const double mean = sum.value() / static_cast<double>(n);
  MomentSum s2, s3, s4;
  for_blocks(values, [&](T v) {
    const double x = static_cast<double>(v);
    // NaN values are skipped so that they match the count in n. int64 values can never be NaN.
    if (std::isnan(x)) return;
    const double d = x - mean;
    const double d2 = d * d;
    s2.add(d2);
    s3.add(d2 * d);
    s4.add(d2 * d2);
  });
  return shape_from_sums(n, s2.value(), s3.value(), s4.value());
}

}  // namespace

// The overloads for Float and Int values share the template.
ShapeMoments shape_moments_after_sum(std::span<const double> values, uint64_t n,
                                     const MomentSum& sum) {
  return moments_after_sum(values, n, sum);
}
ShapeMoments shape_moments_after_sum(std::span<const int64_t> values, uint64_t n,
                                     const MomentSum& sum) {
  return moments_after_sum(values, n, sum);
}

void check_label_encoding_risk(const DriverContext& ctx, Findings& out) {
  // Frames shorter than kLabelMinRows get no E9023 finding for any column.
  if (ctx.n_rows < kLabelMinRows) return;
  for (size_t i = 0; i < ctx.columns.size(); ++i) {
    const NamedColumn& nc = ctx.columns[i];
    checkpoint(ctx.n_rows);
    const auto* in = std::get_if<qev_data::Int>(&nc.column);
    // Only non-empty Int columns are judged. Their numeric summary is dereferenced without a null
    // check.
    if (!in || in->values.empty()) continue;
    emit_label_encoding_risk(nc.name, ctx.numeric(i)->few_distinct, ctx.n_rows, out);
  }
}

// Every column whose summary is returned by ctx.numeric is passed on. Shape and top modes were
// computed with that summary, and only the reported flag decides whether anything is emitted.
void check_distribution_shape(const DriverContext& ctx, Findings& out) {
  for (size_t i = 0; i < ctx.columns.size(); ++i) {
    const NamedColumn& nc = ctx.columns[i];
    checkpoint(ctx.n_rows);
    // Empty columns are skipped before their summary is looked up.
    if (qev_data::column_len(nc.column) == 0) continue;
    if (const NumericSummary* summary = ctx.numeric(i)) {
      emit_distribution_shape(nc.name, summary->shape, summary->top_modes, ctx.n_rows, out);
    }
  }
}

}  // namespace qev::validation_detail
