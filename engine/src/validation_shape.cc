// Modelling hints: label-encoding risk of Int columns (E9023) and the
// distribution shape of numeric columns (E9024).
#include <algorithm>
#include <array>
#include <cmath>

#include "numtext.h"
#include "text.h"
#include "validation_internal.h"
#include "value_counts.h"

namespace qev::validation_detail {
namespace {

// Fixed settings, not taken from options.
constexpr uint64_t kLabelMinRows = 30;
// Values count as densely packed when the span hi - lo + 1 is at most 1.5 times the distinct
// count: 5 values in [1, 7] give density 7/5 = 1.4 and are flagged, while 5 values in [1, 8] give
// 1.6 and are not.
constexpr double kSpanTightness = 1.5;
// Only the first 8 distinct values, smallest first, go into the evidence sample.
constexpr size_t kListedDistinct = 8;
// Shape is reported when |skew| > 2 or |excess kurtosis| > 7, and only with at least 20 non-NaN
// values.
constexpr double kSkewLimit = 2.0;
constexpr double kExcessKurtLimit = 7.0;
constexpr uint64_t kShapeMinValues = 20;

// Compensated running sum; a term equal to zero leaves it unchanged.
struct KahanSum {
  double total = 0.0;
  // comp holds the low-order part lost by the last addition and is taken off the next term.
  double comp = 0.0;
  void add(double x) {
    // Skipping exact zeros means a zero never folds the pending correction into total, so the
    // result matches a sum with the zeros left out.
    if (x == 0.0) return;
    const double y = x - comp;
    const double t = total + y;
    comp = (t - total) - y;
    total = t;
  }
};

// Reads the summary's ascending distinct list, which is empty above kLabelMaxDistinct values, so
// high-cardinality columns have k = 0 and report nothing.
void label_encoding_risk(const std::string& name, const std::vector<int64_t>& distinct,
                         uint64_t n_rows, Findings& out) {
  const size_t k = distinct.size();
  if (k < 2) return;
  const int64_t lo = distinct.front(), hi = distinct.back();
  int64_t span = 0;
  // If the span overflows int64 (for example lo = INT64_MIN with hi = INT64_MAX), the column is
  // skipped instead of getting a wrapped span.
  if (__builtin_sub_overflow(hi, lo, &span) || __builtin_add_overflow(span, 1, &span)) return;
  // Distinct integers in the span give a density of at least 1.0.
  const double density = static_cast<double>(span) / static_cast<double>(k);
  if (density > kSpanTightness) return;
  std::string listed;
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

// Cheap necessary condition for a Float's shortest text to sort before a
// given text byte-wise, from the sign and the decimal magnitude alone; used
// to avoid formatting every value when many modes tie. Errs towards "maybe".
class TextBound {
 public:
  // Classifies the bound by sign and body: exactly "0"; a "0." fraction with its count of leading
  // zeros after the point; an integer starting 1-9 with its first digit; or unknown.
  explicit TextBound(std::string_view t) {
    negative_ = !t.empty() && t[0] == '-';
    std::string_view body = negative_ ? t.substr(1) : t;
    if (body == "0") {
      kind_ = kZero;
    } else if (body.size() > 2 && body[0] == '0' && body[1] == '.') {
      kind_ = kFraction;
      size_t z = 0;
      while (2 + z < body.size() && body[2 + z] == '0') ++z;
      // Texts with fewer leading zeros after the point sort later.
      fraction_limit_ = std::pow(10.0, -static_cast<double>(z)) * (1 + 1e-6);
    } else if (!body.empty() && body[0] >= '1' && body[0] <= '9') {
      kind_ = kInteger;
      lead_digit_ = body[0] - '0';
    } else {
      kind_ = kUnknown;
    }
  }

  // False only when text(x) certainly sorts after the bound.
  bool may_precede(double x) const {
    const bool neg = std::signbit(x);
    // '-' sorts before every digit, so with different signs x may precede only when x is the
    // negative one.
    if (neg != negative_) return neg;
    const double a = std::fabs(x);
    switch (kind_) {
      case kZero:
        return false;  // same sign and magnitude 0 would be the bound itself
      case kFraction:
        // Zero, and fractions small enough for at least as many leading zeros, stay maybe; values
        // of 1 or more start with a nonzero digit and sort later.
        return a == 0.0 || (a < 1.0 && a < fraction_limit_);
      case kInteger: {
        // Values below 1, a bound led by 9, and non-finite values stay maybe.
        if (a < 1.0 || lead_digit_ == 9 || !std::isfinite(a)) return true;
        // ilogb gives the binary exponent; scaling it by log10 2 estimates the decimal exponent,
        // possibly one low, which the next line corrects.
        int e = static_cast<int>(std::ilogb(a) * 0.30102999566398120);
        if (e < 0 || e > 308) return true;
        if (e < 308 && a >= pow10(e + 1)) ++e;
        const double lead = a / pow10(e);
        // lead is a scaled into [1, 10); near either end rounding could put it on the wrong digit,
        // so those cases stay maybe.
        if (lead < 1.0 + 1e-9 || lead > 10.0 * (1 - 1e-9)) return true;
        // With bound "42", x = 317.5 gives lead 3.175, below 5, so maybe; x = 5100 gives 5.1 and
        // is ruled out.
        return lead < (lead_digit_ + 1) * (1 + 1e-9);
      }
      case kUnknown:
        return true;
    }
    return true;
  }

 private:
  // Builds 10^0 through 10^308 once on first use; callers keep e within 0..308.
  static double pow10(int e) {
    static const std::array<double, 309> table = [] {
      std::array<double, 309> t{};
      for (int i = 0; i < 309; ++i) t[i] = std::pow(10.0, i);
      return t;
    }();
    return table[e];
  }

  enum Kind { kZero, kFraction, kInteger, kUnknown } kind_ = kUnknown;
  bool negative_ = false;
  double fraction_limit_ = 0.0;
  int lead_digit_ = 0;
};

// Uses two passes over the non-NaN values: the count and compensated mean first, then the central
// moments. Only the count is returned when n < 20, when a moment is not finite or the variance is
// not positive, or when both statistics are within limits.
template <typename T>
ShapeMoments moments_of(std::span<const T> values) {
  ShapeMoments m;
  uint64_t n = 0;
  KahanSum sum;
  for (T v : values) {
    const double x = static_cast<double>(v);
    if (std::isnan(x)) continue;
    ++n;
    sum.add(x);
  }
  m.n = n;
  if (n < kShapeMinValues) return m;
  const double nd = static_cast<double>(n);
  const double mean = sum.total / nd;
  KahanSum s2, s3, s4;
  for (T v : values) {
    const double x = static_cast<double>(v);
    if (std::isnan(x)) continue;
    const double d = x - mean;
    const double d2 = d * d;
    s2.add(d2);
    s3.add(d2 * d);
    s4.add(d2 * d2);
  }
  const double m2 = s2.total / nd, m3 = s3.total / nd, m4 = s4.total / nd;
  // !(m2 > 0) also rejects a NaN variance; a constant column has m2 = 0 and no defined skew.
  if (!std::isfinite(m2) || !(m2 > 0) || !std::isfinite(m3) || !std::isfinite(m4)) return m;
  // These are population estimates, so a normal sample gives skew and excess near 0.
  const double skew = m3 / std::pow(m2, 1.5);
  const double excess = m4 / (m2 * m2) - 3.0;
  if (!std::isfinite(skew) || !std::isfinite(excess)) return m;
  const bool skewed = std::fabs(skew) > kSkewLimit;
  const bool heavy = std::fabs(excess) > kExcessKurtLimit;
  if (!skewed && !heavy) return m;
  m.reported = true;
  m.skew = skew;
  m.excess = excess;
  m.label = skewed && heavy ? "skewness and kurtosis both outside normal range"
            : skewed        ? "skewness outside normal range"
                            : "kurtosis outside normal range";
  return m;
}

// Emits E9024 from the summary's precomputed shape and top-mode text.
void distribution_shape(const std::string& name, const NumericSummary& summary, uint64_t n_rows,
                        Findings& out) {
  const ShapeMoments& m = summary.shape;
  if (!m.reported) return;
  out.push_back(ValidationFinding::make(
      "E9024", Severity::kNotice,
      format("column `{}` distribution shape: {} (skew = {:.3}, excess_kurt = {:.3})", name,
             m.label, m.skew, m.excess),
      name, std::nullopt,
      {FindingEvidence::Metric("skewness", m.skew),
       FindingEvidence::Metric("excess_kurtosis", m.excess), FindingEvidence::Count("n_valid", m.n),
       FindingEvidence::Sample("top_modes", summary.top_modes)},
      n_rows,
      {"skewness > 0 indicates right tail; < 0 indicates left tail",
       "positive excess kurtosis means heavier tails than Gaussian",
       "thresholds are heuristic (default |skew|>2, |excess_kurt|>7); tune via ShapeConfig"},
      {"consider log / Box-Cox transformation if downstream assumes normality",
       "review the top modes — concentration around a few values is often a real signal "
       "(sentinels, defaults)"}));
}

}  // namespace

ShapeMoments shape_moments(std::span<const double> values) { return moments_of(values); }
ShapeMoments shape_moments(std::span<const int64_t> values) { return moments_of(values); }

namespace {
struct Mode {
  std::string text;
  uint64_t count;
};
}  // namespace

// Keys are the f64 or int64 bit patterns that summarize stores. The three most frequent values are
// printed with their counts, and ties go to the smaller text.
std::string top_modes(std::vector<U64Counter::Entry> entries, bool is_float) {
  auto text_of = [is_float](uint64_t key) {
    std::string s;
    if (is_float) {
      append_shortest(s, std::bit_cast<double>(key));
    } else {
      append_i64(s, static_cast<int64_t>(key));
    }
    return s;
  };
  std::vector<Mode> top;
  if (entries.size() > 3) {
    // This puts the third-highest count at index 2. Entries above it are certainly in the top
    // three; entries equal to it compete for the remaining places.
    std::nth_element(entries.begin(), entries.begin() + 2, entries.end(),
                     [](const auto& a, const auto& b) { return a.count > b.count; });
    const uint64_t third = entries[2].count;
    for (const auto& e : entries) {
      if (e.count > third) top.push_back({text_of(e.key), e.count});
    }
    // Among the values tied at the third count only the smallest texts
    // matter; keep them sorted and skip values that cannot beat the last.
    const size_t need = 3 - top.size();
    std::vector<std::string> tied;
    std::optional<TextBound> bound;
    for (const auto& e : entries) {
      if (e.count != third) continue;
      // Float values whose text certainly sorts after the worst kept tie are skipped without being
      // formatted; the bound exists once need ties are held.
      if (is_float && bound && !bound->may_precede(std::bit_cast<double>(e.key))) continue;
      std::string t = text_of(e.key);
      // tied stays sorted with at most need entries, so a text not below its last entry cannot
      // enter.
      if (tied.size() == need && t >= tied.back()) continue;
      tied.insert(std::upper_bound(tied.begin(), tied.end(), t), std::move(t));
      if (tied.size() > need) tied.pop_back();
      if (tied.size() == need) bound.emplace(tied.back());
    }
    for (std::string& t : tied) top.push_back({std::move(t), third});
  } else {
    for (const auto& e : entries) top.push_back({text_of(e.key), e.count});
  }
  // Sorts by count descending, then text ascending; with three or fewer entries all of them are
  // kept and sorted here.
  std::sort(top.begin(), top.end(), [](const Mode& a, const Mode& b) {
    return a.count != b.count ? a.count > b.count : a.text < b.text;
  });
  std::string out;
  for (size_t i = 0; i < top.size() && i < 3; ++i) {
    if (i) out.append(", ");
    append_debug_quote(out, top[i].text);
    out.push_back(':');
    append_u64(out, top[i].count);
  }
  return out;
}

// Needs at least 30 rows; each nonempty Int column reads its distinct list from the shared
// summary.
void check_label_encoding_risk(const DriverContext& ctx, Findings& out) {
  if (ctx.n_rows < kLabelMinRows) return;
  for (size_t i = 0; i < ctx.columns.size(); ++i) {
    const NamedColumn& nc = ctx.columns[i];
    const auto* in = std::get_if<qev_data::Int>(&nc.column);
    if (!in || in->values.empty()) continue;
    label_encoding_risk(nc.name, ctx.numeric(i)->few_distinct, ctx.n_rows, out);
  }
}

// Empty columns are skipped before their summary is requested; other types get a null summary and
// are skipped.
void check_distribution_shape(const DriverContext& ctx, Findings& out) {
  for (size_t i = 0; i < ctx.columns.size(); ++i) {
    const NamedColumn& nc = ctx.columns[i];
    if (qev_data::column_len(nc.column) == 0) continue;
    if (const NumericSummary* summary = ctx.numeric(i)) {
      distribution_shape(nc.name, *summary, ctx.n_rows, out);
    }
  }
}

}  // namespace qev::validation_detail
