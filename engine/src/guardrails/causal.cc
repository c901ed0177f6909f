/*
 * Computes Pearson correlations between the numeric columns of a frame and turns them into
 * causal-risk warnings. `numeric_columns` views Int and Float columns as doubles, sorts them by
 * name and caches the mean and Sxx of each NaN-free column with at least two rows.
 * `compute_correlations` splits pairs into cached ones (both NaN-free and of equal length), where
 * only Sxy is summed in batches of up to eight, and general ones, which get their own means over
 * usable rows and are computed up front in groups of four. `causal_guardrail` turns the
 * correlations, target, label text and explanation flag into warnings and hints, each warning
 * carrying a fingerprint id, then sorts both lists.
 */
#include "guardrails/causal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "record/numtext.h"
#include "run/control.h"
#include "stats/compensated_sum.h"
#include "text/text.h"

namespace qev {

namespace {

using qev_data::NamedColumn;

// Copied into every report's `disclaimer`.
constexpr std::string_view kDisclaimer =
    "Vetra does not infer causal effects. Every warning below is an association-based risk "
    "indicator, not a causal claim.";

// Compensated summation with zero terms added and no infinity guard (see
// compensated_sum.h); each chain adds its terms in row order.
inline void kahan_step(double& sum, double& c, double v) { kahan_add(sum, c, v); }

// One numeric column seen as doubles, with moments cached when the whole column is usable.
struct NumericColumn {
  std::string_view name;
  std::vector<double> owned;  // Int columns converted to f64
  // The frame's Float storage, or `owned` for an Int column.
  std::span<const double> values;
  // Set for every column; a column with NaN never gets cached moments, so its pairs go the general
  // way.
  bool has_nan = false;
  // Only meaningful without NaN: the whole column is then every pair's
  // usable rows, so these equal what a pair would compute for it.
  bool constant = false;
  // Left at 0 unless `column_moments` ran for this column; Sxx is the sum of squared deviations
  // from the mean.
  double mean = 0.0;
  double sxx = 0.0;
};

// Mean and Sxx of L NaN-free columns of equal length n >= 1, their
// compensated sums interleaved; each chain adds its terms in row order, so
// the results equal summing the columns one by one.
template <int L>
void column_moments(NumericColumn* const* cs) {
  // Every column in the batch has this length; `numeric_columns` only groups columns of equal
  // length.
  const size_t n = cs[0]->values.size();
  checkpoint(n * L);
  const double* v[L];
  double sum[L], c[L];
  for (int l = 0; l < L; ++l) {
    v[l] = cs[l]->values.data();
    sum[l] = 0.0;
    c[l] = 0.0;
  }
  for (size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) kahan_step(sum[l], c[l], v[l][i]);
  }
  // Means are fixed before the second pass, whose sums reuse the same accumulators.
  double mean[L];
  for (int l = 0; l < L; ++l) {
    mean[l] = sum[l] / static_cast<double>(n);
    sum[l] = 0.0;
    c[l] = 0.0;
  }
  // Deviations from the finished mean are squared rather than taking sum of squares minus n times
  // mean squared, which avoids cancellation; for 1, 2, 3 the mean is 2 and Sxx is 1 + 0 + 1 = 2.
  for (size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
      const double d = v[l][i] - mean[l];
      kahan_step(sum[l], c[l], d * d);
    }
  }
  for (int l = 0; l < L; ++l) {
    cs[l]->mean = mean[l];
    cs[l]->sxx = sum[l];
  }
}

// True when every value of `v` at the usable rows (both `v` and `w` not
// NaN) among 0..m-1 equals the first such value. Stops at the first
// difference, so a varying column costs a few rows.
bool constant_over_usable(const double* v, const double* w, size_t m) {
  // Skips rows before the first usable one.
  size_t i = 0;
  while (i < m && (std::isnan(v[i]) || std::isnan(w[i]))) ++i;
  // No usable row counts as constant.
  if (i == m) return true;
  const double first = v[i];
  for (++i; i < m; ++i) {
    if (std::isnan(v[i]) || std::isnan(w[i])) continue;
    if (v[i] != first) return false;
  }
  return true;
}

// Only Int and Float columns are kept; any other column type is dropped without a trace.
std::vector<NumericColumn> numeric_columns(std::span<const NamedColumn> columns) {
  std::vector<NumericColumn> out;
  for (const NamedColumn& nc : columns) {
    checkpoint(qev_data::column_len(nc.column));
    if (const auto* ic = std::get_if<qev_data::Int>(&nc.column)) {
      NumericColumn c;
      c.name = nc.name;
      c.owned.resize(ic->values.size());
      for (size_t i = 0; i < ic->values.size(); ++i)
        c.owned[i] = static_cast<double>(ic->values[i]);
      out.push_back(std::move(c));
    } else if (const auto* fc = std::get_if<qev_data::Float>(&nc.column)) {
      NumericColumn c;
      c.name = nc.name;
      c.values = fc->values;
      out.push_back(std::move(c));
    }
  }
  // Int columns get their view of `owned` here, once `out` holds all its elements.
  for (NumericColumn& c : out) {
    if (!c.owned.empty()) c.values = c.owned;
  }
  // Byte-wise name order makes the first name of every pair the smaller; stable, so equal names
  // keep frame order.
  std::stable_sort(out.begin(), out.end(),
                   [](const NumericColumn& l, const NumericColumn& r) { return l.name < r.name; });
  // Columns that feed the cached path, grouped by length so that up to four
  // of them share one interleaved pass.
  std::vector<NumericColumn*> pending;
  for (NumericColumn& c : out) {
    const std::span<const double> v = c.values;
    checkpoint(v.size());
    c.has_nan = std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
    // NaN or fewer than two rows: no cached mean, Sxx or constant flag.
    if (c.has_nan || v.size() < 2) continue;
    // For example 5, 5, 5 is constant, so it is never a cached partner and never a cached x.
    c.constant = std::all_of(v.begin(), v.end(), [&](double x) { return x == v[0]; });
    pending.push_back(&c);
  }
  // Stable sort by length brings equal lengths together while keeping name order within a length.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const NumericColumn* l, const NumericColumn* r) {
                     return l->values.size() < r->values.size();
                   });
  // Takes up to four consecutive columns of one length; lengths 10, 10, 10, 10, 10, 20 give
  // batches of four, one and one.
  for (size_t b = 0; b < pending.size();) {
    size_t e = b + 1;
    while (e < pending.size() && e - b < 4 &&
           pending[e]->values.size() == pending[b]->values.size())
      ++e;
    switch (e - b) {
      case 1:
        column_moments<1>(&pending[b]);
        break;
      case 2:
        column_moments<2>(&pending[b]);
        break;
      case 3:
        column_moments<3>(&pending[b]);
        break;
      // A batch of four lands here; sizes above four never occur.
      default:
        column_moments<4>(&pending[b]);
        break;
    }
    b = e;
  }
  return out;
}

// r from the centred sums, or nothing when the spread is unusable. The
// product form is kept whenever it is a normal number; the split square
// roots only rescue products that over- or underflow on scale alone,
// including a subnormal product, whose few remaining digits would put the
// spread off by as much as the whole value.
std::optional<double> pearson_r(double sxx, double syy, double sxy) {
  // Example: Sxx = Syy = 1e200 give an infinite product, so the split form gives 1e100 times 1e100
  // = 1e200; Sxx = Syy = 1e-200 underflow to 0 and the split form gives 1e-200.
  const double prod = sxx * syy;
  const double d = std::isnormal(prod) ? std::sqrt(prod) : std::sqrt(sxx) * std::sqrt(syy);
  // Zero, NaN or infinite spread yields nothing; r itself is not clamped to [-1, 1].
  if (!(d > 0.0) || !std::isfinite(d)) return std::nullopt;
  return sxy / d;
}

// A pair where some value may be NaN (or the lengths differ): the rows
// 0..m-1 where neither value is NaN are its usable rows.
struct GeneralPair {
  const double* x;
  const double* y;
  // The shorter column's length; rows past it are never read.
  size_t m;
  // Stays empty when the pair is skipped or its spread is unusable.
  std::optional<double> r;
};

// L such pairs at once, in two passes. Every pair keeps its own five
// compensated sums, each added in row order over its own usable rows;
// interleaving the L pairs only hides the sums' latency.
template <int L>
void general_pairs(GeneralPair* pairs) {
  const double* x[L];
  const double* y[L];
  // The longest pair's row count drives the loop; shorter pairs skip rows past their own `m`.
  size_t m = 0;
  double sx[L], csx[L], sy[L], csy[L];
  uint64_t k[L];
  for (int l = 0; l < L; ++l) {
    x[l] = pairs[l].x;
    y[l] = pairs[l].y;
    m = std::max(m, pairs[l].m);
    sx[l] = csx[l] = sy[l] = csy[l] = 0.0;
    k[l] = 0;
  }
  checkpoint(m * L);
  for (size_t i = 0; i < m; ++i) {
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
      if (i >= pairs[l].m) continue;  // past this pair's rows
      const double xi = x[l][i];
      const double yi = y[l][i];
      // A row missing either value is not usable for this pair.
      if (std::isnan(xi) || std::isnan(yi)) continue;
      kahan_step(sx[l], csx[l], xi);
      kahan_step(sy[l], csy[l], yi);
      ++k[l];
    }
  }
  double mx[L], my[L], sxx[L], cxx[L], syy[L], cyy[L], sxy[L], cxy[L];
  bool skip[L];
  bool any = false;
  for (int l = 0; l < L; ++l) {
    const size_t ml = pairs[l].m;
    // Fewer than two usable rows, or either side constant over the usable rows, means no r for
    // this pair.
    skip[l] =
        k[l] < 2 || constant_over_usable(x[l], y[l], ml) || constant_over_usable(y[l], x[l], ml);
    any |= !skip[l];
    // With k = 0 the mean is NaN, but such a pair is skipped, so its later sums are discarded.
    mx[l] = sx[l] / static_cast<double>(k[l]);
    my[l] = sy[l] / static_cast<double>(k[l]);
    sxx[l] = cxx[l] = syy[l] = cyy[l] = sxy[l] = cxy[l] = 0.0;
  }
  // When every lane is skipped the second pass is not run and all r stay empty.
  if (!any) return;
  checkpoint(m * L);
  for (size_t i = 0; i < m; ++i) {
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
      if (i >= pairs[l].m) continue;
      const double xi = x[l][i];
      const double yi = y[l][i];
      if (std::isnan(xi) || std::isnan(yi)) continue;
      const double dx = xi - mx[l];
      const double dy = yi - my[l];
      kahan_step(sxx[l], cxx[l], dx * dx);
      kahan_step(syy[l], cyy[l], dy * dy);
      kahan_step(sxy[l], cxy[l], dx * dy);
    }
  }
  for (int l = 0; l < L; ++l) {
    // A pair that passes the checks can still get no r from `pearson_r`.
    if (!skip[l]) pairs[l].r = pearson_r(sxx[l], syy[l], sxy[l]);
  }
}

// Every pair of `pairs`, four at a time.
void all_general_pairs(std::vector<GeneralPair>& pairs) {
  // Full batches of four first, then one call for the remainder; 11 pairs give two batches of four
  // and one of three, while a multiple of four leaves nothing.
  size_t b = 0;
  for (; b + 4 <= pairs.size(); b += 4) general_pairs<4>(&pairs[b]);
  switch (pairs.size() - b) {
    case 1:
      general_pairs<1>(&pairs[b]);
      break;
    case 2:
      general_pairs<2>(&pairs[b]);
      break;
    case 3:
      general_pairs<3>(&pairs[b]);
      break;
    default:
      break;
  }
}

// NaN-free pairs of one x against L columns at once: means and Sxx/Syy come
// from the per-column cache, only Sxy is summed here. The L compensated sums
// are independent chains, so interleaving them hides their latency; each
// chain still adds its terms in row order.
template <int L>
void cross_sums(const NumericColumn& cx, const NumericColumn* const* ys, double* out) {
  // Cached pairs have equal lengths, so every `ys[l]` also holds n values.
  const size_t n = cx.values.size();
  checkpoint(n * L);
  const double* x = cx.values.data();
  const double mx = cx.mean;
  const double* y[L];
  double my[L], sum[L], c[L];
  for (int l = 0; l < L; ++l) {
    y[l] = ys[l]->values.data();
    my[l] = ys[l]->mean;
    sum[l] = 0.0;
    c[l] = 0.0;
  }
  for (size_t i = 0; i < n; ++i) {
    // The x deviation is computed once per row and shared by every lane.
    const double dx = x[i] - mx;
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l) kahan_step(sum[l], c[l], dx * (y[l][i] - my[l]));
  }
  for (int l = 0; l < L; ++l) out[l] = sum[l];
}

// Largest batch of cached partners; `flush` runs when `fast` reaches it, and `sxy` buffers are
// sized by it.
constexpr int kCrossLanes = 8;

// Dispatches 1 to 7 to their exact lane count and anything else to eight; callers pass 1 to 8.
void cross_sums_any(const NumericColumn& cx, const NumericColumn* const* ys, int count,
                    double* out) {
  switch (count) {
    case 1:
      cross_sums<1>(cx, ys, out);
      break;
    case 2:
      cross_sums<2>(cx, ys, out);
      break;
    case 3:
      cross_sums<3>(cx, ys, out);
      break;
    case 4:
      cross_sums<4>(cx, ys, out);
      break;
    case 5:
      cross_sums<5>(cx, ys, out);
      break;
    case 6:
      cross_sums<6>(cx, ys, out);
      break;
    case 7:
      cross_sums<7>(cx, ys, out);
      break;
    default:
      cross_sums<8>(cx, ys, out);
      break;
  }
}

// The bytes behind a warning's id: slug, one severity byte, message and both column names, each
// followed by a NUL, then the eight bytes of r's bit pattern low byte first when r is present,
// then each assumption followed by 0x1E.
std::string warning_id_bytes(std::string_view slug, Severity severity, const std::string& message,
                             const std::pair<std::string, std::string>& columns,
                             const std::optional<double>& r,
                             const std::vector<std::string>& assumptions) {
  std::string buf;
  buf.append(slug);
  buf.push_back('\0');
  buf.push_back(static_cast<char>(static_cast<uint8_t>(severity)));
  buf.push_back('\0');
  buf.append(message);
  buf.push_back('\0');
  buf.append(columns.first);
  buf.push_back('\0');
  buf.append(columns.second);
  buf.push_back('\0');
  if (r) {
    // Bits, not a printed value, so 0.0 and -0.0 give different ids.
    const uint64_t bits = std::bit_cast<uint64_t>(*r);
    for (int i = 0; i < 8; ++i) buf.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  for (const std::string& a : assumptions) {
    buf.append(a);
    buf.push_back('\x1E');
  }
  return buf;
}

}  // namespace

Result<CausalMode> parse_causal_mode(std::string_view text) {
  if (text == "default") return CausalMode::kDefault;
  if (text == "observational_only") return CausalMode::kObservationalOnly;
  return Error{
      format("unknown causal mode `{}`; expected `default` or `observational_only`", text)};
}

std::string_view causal_warning_kind_name(CausalWarningKind kind) {
  switch (kind) {
    case CausalWarningKind::kStrongCorrelationNoIntervention:
      return "StrongCorrelationNoIntervention";
    case CausalWarningKind::kLikelyConfounder:
      return "LikelyConfounder";
    case CausalWarningKind::kCausalLanguageInLabel:
      return "CausalLanguageInLabel";
    case CausalWarningKind::kObservationalOnly:
      return "ObservationalOnly";
    case CausalWarningKind::kModelExplanationAsCausal:
      return "ModelExplanationAsCausal";
  }
  // Only reached for a value outside the enumerators.
  return "";
}

std::string_view causal_warning_kind_slug(CausalWarningKind kind) {
  switch (kind) {
    case CausalWarningKind::kStrongCorrelationNoIntervention:
      return "strong-corr";
    case CausalWarningKind::kLikelyConfounder:
      return "confounder";
    case CausalWarningKind::kCausalLanguageInLabel:
      return "causal-lang";
    case CausalWarningKind::kObservationalOnly:
      return "observational";
    case CausalWarningKind::kModelExplanationAsCausal:
      return "explain-as-cause";
  }
  return "";
}

// Label language and observational-only are notices; the other three kinds are warnings.
Severity causal_warning_kind_severity(CausalWarningKind kind) {
  switch (kind) {
    case CausalWarningKind::kCausalLanguageInLabel:
    case CausalWarningKind::kObservationalOnly:
      return Severity::kNotice;
    default:
      return Severity::kWarning;
  }
}

CausalWarning CausalWarning::make(CausalWarningKind kind, std::string message,
                                  std::pair<std::string, std::string> columns,
                                  std::optional<double> r, std::vector<std::string> assumptions) {
  CausalWarning w;
  w.kind_ = kind;
  w.severity_ = causal_warning_kind_severity(kind);
  w.message_ = std::move(message);
  w.columns_ = std::move(columns);
  w.r_ = r;
  w.assumptions_ = std::move(assumptions);
  // The id is built from the slug, not the display name, so renaming display names leaves ids
  // unchanged.
  const std::string bytes = warning_id_bytes(causal_warning_kind_slug(kind), w.severity_,
                                             w.message_, w.columns_, w.r_, w.assumptions_);
  w.id_ = fingerprint_compose(kTagWarning, "warning", {fingerprint_bytes(kTagWarning, bytes)});
  return w;
}

std::vector<CorrelationFinding> compute_correlations(std::span<const NamedColumn> columns) {
  const std::vector<NumericColumn> cols = numeric_columns(columns);
  const size_t p = cols.size();
  // Both columns wholly usable and aligned, so the cached means and Sxx apply.
  auto cached = [&](const NumericColumn& cx, const NumericColumn& cy) {
    return !cx.has_nan && !cy.has_nan && cx.values.size() == cy.values.size();
  };

  // Pairs that need their own means, in (i, j) order, computed up front.
  std::vector<GeneralPair> general;
  for (size_t i = 0; i < p; ++i) {
    for (size_t j = i + 1; j < p; ++j) {
      if (cached(cols[i], cols[j])) continue;
      // Rows past the shorter column are not usable.
      const size_t m = std::min(cols[i].values.size(), cols[j].values.size());
      // Same condition as the consuming loop's `else if`, so no entry is built for a pair that
      // will not read one.
      if (m < 2) continue;
      general.push_back(GeneralPair{cols[i].values.data(), cols[j].values.data(), m, std::nullopt});
    }
  }
  all_general_pairs(general);

  std::vector<CorrelationFinding> out;
  std::vector<const NumericColumn*> fast;
  std::vector<size_t> fast_j;
  // General results are read in the same (i, j) order they were built; the checks in the loop
  // below mirror those of the building loop, keeping this index aligned.
  size_t next_general = 0;
  for (size_t i = 0; i < p; ++i) {
    const NumericColumn& cx = cols[i];
    const size_t n = cx.values.size();
    // r for every j > i, or nothing; filled first, emitted in j order.
    std::vector<std::optional<double>> rs(p);
    // A constant or too short x gives no r against any cached partner, matching the general path's
    // skip for constant columns.
    const bool x_fast = !cx.has_nan && n >= 2 && !cx.constant;
    fast.clear();
    fast_j.clear();
    // Computes Sxy for the batched partners and stores their r under each partner's j.
    auto flush = [&] {
      double sxy[kCrossLanes];
      cross_sums_any(cx, fast.data(), static_cast<int>(fast.size()), sxy);
      for (size_t l = 0; l < fast.size(); ++l)
        rs[fast_j[l]] = pearson_r(cx.sxx, fast[l]->sxx, sxy[l]);
      fast.clear();
      fast_j.clear();
    };
    for (size_t j = i + 1; j < p; ++j) {
      const NumericColumn& cy = cols[j];
      if (cached(cx, cy)) {
        // Both columns are wholly usable: cached means and spreads apply.
        if (!x_fast || cy.constant) continue;
        fast.push_back(&cy);
        fast_j.push_back(j);
        if (fast.size() == kCrossLanes) flush();
      } else if (std::min(n, cy.values.size()) >= 2) {
        // May be empty when the general pair was skipped.
        rs[j] = general[next_general++].r;
      }
    }
    if (!fast.empty()) flush();
    // Findings of one x come out in j order whether they came from the batched or the general
    // path; n is x's own row count.
    for (size_t j = i + 1; j < p; ++j) {
      if (!rs[j]) continue;
      out.push_back(CorrelationFinding{std::string(cx.name), std::string(cols[j].name), *rs[j], n});
    }
  }
  return out;
}

CausalGuardrailReport causal_guardrail(std::span<const NamedColumn> columns,
                                       const CausalConfig& config,
                                       const std::optional<std::string>& target_column,
                                       const std::optional<std::string>& label_text,
                                       bool interpret_model_explanation_as_causal) {
  CausalGuardrailReport report;
  report.disclaimer = std::string(kDisclaimer);
  report.observational_only = config.mode == CausalMode::kObservationalOnly;
  report.correlations = compute_correlations(columns);
  std::vector<CausalWarning>& warnings = report.warnings;

  for (const CorrelationFinding& c : report.correlations) {
    // Written as a negation so a NaN r is never strong; with threshold 0.7, r = -0.8 gives |r| =
    // 0.8 and a warning.
    if (!(std::fabs(c.r) >= config.strong_correlation_threshold)) continue;
    std::vector<std::string> assumptions = {"correlation is computed from observational data only"};
    if (report.observational_only) {
      assumptions.emplace_back(
          "user declared dataset is observational-only — no intervention occurred");
    }
    warnings.push_back(CausalWarning::make(
        CausalWarningKind::kStrongCorrelationNoIntervention,
        format("{} and {} show |r|={:.3} ≥ {:.2}; this is association, not causation", c.a, c.b,
               std::fabs(c.r), config.strong_correlation_threshold),
        {c.a, c.b}, c.r, std::move(assumptions)));
  }

  // One such warning, and only when some correlation exists.
  if (report.observational_only && !report.correlations.empty()) {
    warnings.push_back(CausalWarning::make(
        CausalWarningKind::kObservationalOnly,
        "dataset is declared observational-only; treat every correlation as non-causal until an "
        "intervention or quasi-experimental design is added",
        {"*", "*"}, std::nullopt, {"caller passed CausalMode::ObservationalOnly"}));
  }

  if (target_column) {
    const std::string& target = *target_column;
    const double t = config.confounder_threshold;
    std::map<std::string, double> to_target;
    std::map<std::pair<std::string, std::string>, double> pairs;
    for (const CorrelationFinding& c : report.correlations) {
      // Each other column's r with the target; with duplicate names the later finding wins.
      if (c.a == target) to_target[c.b] = c.r;
      if (c.b == target) to_target[c.a] = c.r;
      // Keyed by (a, b), where a is never greater than b.
      pairs[{c.a, c.b}] = c.r;
    }
    for (const auto& [x, r_xt] : to_target) {
      if (!(std::fabs(r_xt) >= t)) continue;
      for (const auto& [y, r_yt] : to_target) {
        if (y == x) continue;
        // Orders the key the same way as the stored findings so the lookup can hit.
        const auto key = x < y ? std::make_pair(x, y) : std::make_pair(y, x);
        const auto it = pairs.find(key);
        // A pair with no finding counts as r = 0.0.
        const double r_xy = it == pairs.end() ? 0.0 : it->second;
        // Example with threshold 0.4: r(A, T) = 0.5, r(B, T) = 0.6, r(A, B) = 0.45 give two hints,
        // B as candidate for A and A as candidate for B.
        if (!(std::fabs(r_yt) >= t) || !(std::fabs(r_xy) >= t)) continue;
        report.confounder_hints.push_back(ConfounderHint{y, x, target, r_xy, r_yt});
        warnings.push_back(CausalWarning::make(
            CausalWarningKind::kLikelyConfounder,
            format("{} is associated with both {} and {} — could be a confounder", y, x, target),
            {y, x}, r_xy,
            {"association does not imply confounding without a causal model",
             format("|r({}, target)|={:.3}", y, std::fabs(r_yt))}));
      }
    }
  }

  if (label_text) {
    // Case-folded substring match, so "Drives" in the label matches the keyword "drives".
    const std::string lowered = fold_case(*label_text);
    for (const std::string& keyword : config.causal_keywords) {
      // Each matching keyword gives its own warning; a keyword listed twice gives two.
      if (lowered.find(fold_case(keyword)) == std::string::npos) continue;
      warnings.push_back(CausalWarning::make(
          CausalWarningKind::kCausalLanguageInLabel,
          format("metadata contains causal language ({}); review whether the analysis actually "
                 "established causation",
                 debug_quote(keyword)),
          {"metadata", keyword}, std::nullopt, {"Vetra does not certify causal claims"}));
    }
  }

  if (interpret_model_explanation_as_causal) {
    warnings.push_back(CausalWarning::make(
        CausalWarningKind::kModelExplanationAsCausal,
        "model attributions / feature importances are correlational, not causal — do not "
        "interpret as effect estimates",
        {"model", "explanation"}, std::nullopt,
        {"caller flagged that explanations are being read causally"}));
  }

  // Orders by slug, then column names, then message; stable, so fully equal warnings keep
  // insertion order.
  std::stable_sort(warnings.begin(), warnings.end(),
                   [](const CausalWarning& l, const CausalWarning& r) {
                     const std::string_view ls = causal_warning_kind_slug(l.kind());
                     const std::string_view rs = causal_warning_kind_slug(r.kind());
                     if (ls != rs) return ls < rs;
                     if (l.columns().first != r.columns().first) {
                       return l.columns().first < r.columns().first;
                     }
                     if (l.columns().second != r.columns().second) {
                       return l.columns().second < r.columns().second;
                     }
                     return l.message() < r.message();
                   });
  // Hints come out ordered by candidate, then partner, then target.
  std::stable_sort(report.confounder_hints.begin(), report.confounder_hints.end(),
                   [](const ConfounderHint& l, const ConfounderHint& r) {
                     return std::tie(l.candidate, l.partner, l.target) <
                            std::tie(r.candidate, r.partner, r.target);
                   });
  return report;
}

}  // namespace qev
