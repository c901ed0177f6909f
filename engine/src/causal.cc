/*
 * Finds Pearson correlations between every pair of numeric columns and turns them, together with
 * the caller's target, label text and flags, into risk warnings that each carry a fingerprint of
 * their content. numeric_columns converts Int and Float columns to doubles, sorts them by name and
 * caches mean and centred sum of squares for NaN-free columns. compute_correlations then takes
 * each pair in that order, batching NaN-free equal-length partners up to four at a time through
 * cross_sums and sending the rest through pair_r_general; both paths end in pearson_r.
 * causal_guardrail builds warnings and confounder hints from those correlations and sorts both, so
 * output order does not depend on emission order.
 */
#include "causal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "numtext.h"
#include "text.h"

namespace qev {

namespace {

using qev_data::NamedColumn;

constexpr std::string_view kDisclaimer =
    "Vetra does not infer causal effects. Every warning below is an association-based risk "
    "indicator, not a causal claim.";

// Compensated summation; the order of `add` calls is the row order.
struct Kahan {
  double sum = 0.0;
  // c carries the rounding error lost by the last add and is subtracted from the next value.
  double c = 0.0;
  void add(double v) {
    const double y = v - c;
    const double t = sum + y;
    c = (t - sum) - y;
    sum = t;
  }
};

struct NumericColumn {
  std::string_view name;
  std::vector<double> values;
  bool has_nan = false;
  // Only meaningful without NaN: the whole column is then every pair's
  // usable rows, so these equal what a pair would compute for it.
  bool constant = false;
  double mean = 0.0;
  double sxx = 0.0;
};

std::vector<NumericColumn> numeric_columns(std::span<const NamedColumn> columns) {
  std::vector<NumericColumn> out;
  for (const NamedColumn& nc : columns) {
    if (const auto* ic = std::get_if<qev_data::Int>(&nc.column)) {
      // Int values are converted to double one by one; Float values are copied whole below.
      NumericColumn c{nc.name, {}};
      c.values.resize(ic->values.size());
      for (size_t i = 0; i < ic->values.size(); ++i) c.values[i] = static_cast<double>(ic->values[i]);
      out.push_back(std::move(c));
    } else if (const auto* fc = std::get_if<qev_data::Float>(&nc.column)) {
      out.push_back(NumericColumn{nc.name, fc->values});
    }
  }
  // Stable, so columns sharing a name keep their input order; this name order fixes which column
  // is a and which is b in each finding.
  std::stable_sort(out.begin(), out.end(),
                   [](const NumericColumn& l, const NumericColumn& r) { return l.name < r.name; });
  for (NumericColumn& c : out) {
    const std::vector<double>& v = c.values;
    c.has_nan = std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
    // Columns with NaN or fewer than two rows keep a zero mean and sxx; compute_correlations never
    // reads the cache for such columns.
    if (c.has_nan || v.size() < 2) continue;
    c.constant = std::all_of(v.begin(), v.end(), [&](double x) { return x == v[0]; });
    Kahan s;
    for (double x : v) s.add(x);
    // Example: values 1, 2, 3 give mean 2 and sxx 1 + 0 + 1 = 2.
    c.mean = s.sum / static_cast<double>(v.size());
    Kahan sxx;
    for (double x : v) sxx.add((x - c.mean) * (x - c.mean));
    c.sxx = sxx.sum;
  }
  return out;
}

// r from the centred sums, or nothing when the spread is unusable. The
// product form is kept whenever it is a finite positive number; the split
// square roots only rescue products that over- or underflow on scale alone.
std::optional<double> pearson_r(double sxx, double syy, double sxy) {
  // Example: sxx = syy = 1e200 makes the product infinite, so the split form gives 1e100 * 1e100 =
  // 1e200; a product that underflows to 0 also takes the split path.
  const double prod = sxx * syy;
  const double d =
      (std::isfinite(prod) && prod != 0.0) ? std::sqrt(prod) : std::sqrt(sxx) * std::sqrt(syy);
  // Zero, negative or non-finite denominators, NaN included since it fails d > 0, yield no r.
  if (!(d > 0.0) || !std::isfinite(d)) return std::nullopt;
  return sxy / d;
}

// Pair with NaN somewhere (or unequal lengths): two passes over the rows
// 0..m-1 where neither value is NaN.
std::optional<double> pair_r_general(const NumericColumn& cx, const NumericColumn& cy) {
  // Rows past the end of the shorter column are ignored.
  const size_t m = std::min(cx.values.size(), cy.values.size());
  if (m < 2) return std::nullopt;
  const double* x = cx.values.data();
  const double* y = cy.values.data();
  Kahan sx, sy;
  uint64_t k = 0;
  double x0 = 0.0, y0 = 0.0;
  bool x_const = true, y_const = true;
  for (size_t i = 0; i < m; ++i) {
    if (std::isnan(x[i]) || std::isnan(y[i])) continue;
    // The first usable row is the reference; a column stays constant while every later usable
    // value equals it.
    if (k == 0) {
      x0 = x[i];
      y0 = y[i];
    } else {
      x_const &= x[i] == x0;
      y_const &= y[i] == y0;
    }
    ++k;
    sx.add(x[i]);
    sy.add(y[i]);
  }
  // Fewer than two usable rows or a constant side leaves no spread, so there is no r, matching
  // what the fast path skips.
  if (k < 2 || x_const || y_const) return std::nullopt;
  const double mx = sx.sum / static_cast<double>(k);
  const double my = sy.sum / static_cast<double>(k);
  Kahan sxx, syy, sxy;
  // The second pass visits the same usable rows, now centred on their means, so centring happens
  // before squaring rather than through sums of raw squares.
  for (size_t i = 0; i < m; ++i) {
    if (std::isnan(x[i]) || std::isnan(y[i])) continue;
    const double dx = x[i] - mx;
    const double dy = y[i] - my;
    sxx.add(dx * dx);
    syy.add(dy * dy);
    sxy.add(dx * dy);
  }
  return pearson_r(sxx.sum, syy.sum, sxy.sum);
}

// NaN-free pairs of one x against L columns at once: means and Sxx/Syy come
// from the per-column cache, only Sxy is summed here. The L compensated sums
// are independent chains, so interleaving them hides their latency; each
// chain still adds its terms in row order.
template <int L>
void cross_sums(const NumericColumn& cx, const NumericColumn* const* ys, double* out) {
  const size_t n = cx.values.size();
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
  // Each chain is the Kahan step of struct Kahan written out per partner; dx is shared by all L
  // chains.
  for (size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx;
    for (int l = 0; l < L; ++l) {
      const double term = dx * (y[l][i] - my[l]);
      const double v = term - c[l];
      const double t = sum[l] + v;
      c[l] = (t - sum[l]) - v;
      sum[l] = t;
    }
  }
  for (int l = 0; l < L; ++l) out[l] = sum[l];
}

void cross_sums_any(const NumericColumn& cx, const NumericColumn* const* ys, int count,
                    double* out) {
  switch (count) {
    case 1: cross_sums<1>(cx, ys, out); break;
    case 2: cross_sums<2>(cx, ys, out); break;
    case 3: cross_sums<3>(cx, ys, out); break;
    // The caller only passes 1 to 4 partners, so the default stands for 4.
    default: cross_sums<4>(cx, ys, out); break;
  }
}

// Serialises every field that defines a warning. Slug, severity byte, message and both column
// names are each followed by a NUL. Then comes r as its eight bit-pattern bytes, lowest first,
// when present. Finally each assumption is followed by 0x1E. Equal warnings therefore get equal
// bytes and equal ids.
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
  return Error{format("unknown causal mode `{}`; expected `default` or `observational_only`", text)};
}

std::string_view causal_warning_kind_name(CausalWarningKind kind) {
  switch (kind) {
    case CausalWarningKind::kStrongCorrelationNoIntervention: return "StrongCorrelationNoIntervention";
    case CausalWarningKind::kLikelyConfounder: return "LikelyConfounder";
    case CausalWarningKind::kCausalLanguageInLabel: return "CausalLanguageInLabel";
    case CausalWarningKind::kObservationalOnly: return "ObservationalOnly";
    case CausalWarningKind::kModelExplanationAsCausal: return "ModelExplanationAsCausal";
  }
  return "";
}

std::string_view causal_warning_kind_slug(CausalWarningKind kind) {
  switch (kind) {
    case CausalWarningKind::kStrongCorrelationNoIntervention: return "strong-corr";
    case CausalWarningKind::kLikelyConfounder: return "confounder";
    case CausalWarningKind::kCausalLanguageInLabel: return "causal-lang";
    case CausalWarningKind::kObservationalOnly: return "observational";
    case CausalWarningKind::kModelExplanationAsCausal: return "explain-as-cause";
  }
  return "";
}

Severity causal_warning_kind_severity(CausalWarningKind kind) {
  switch (kind) {
    case CausalWarningKind::kCausalLanguageInLabel:
    case CausalWarningKind::kObservationalOnly:
      return Severity::kNotice;
    default:
      // Every kind but the two listed above is a warning.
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
  const std::string bytes = warning_id_bytes(causal_warning_kind_slug(kind), w.severity_,
                                             w.message_, w.columns_, w.r_, w.assumptions_);
  // The id hashes the serialised content, so identical kind, message, columns, r and assumptions
  // give the same id whatever the emission order.
  w.id_ = fingerprint_compose(kTagWarning, "warning", {fingerprint_bytes(kTagWarning, bytes)});
  return w;
}

std::vector<CorrelationFinding> compute_correlations(std::span<const NamedColumn> columns) {
  const std::vector<NumericColumn> cols = numeric_columns(columns);
  const size_t p = cols.size();
  std::vector<CorrelationFinding> out;
  std::vector<const NumericColumn*> block;
  std::vector<size_t> block_j;
  for (size_t i = 0; i < p; ++i) {
    const NumericColumn& cx = cols[i];
    // r for every j > i, or nothing; filled first, emitted in j order.
    std::vector<std::optional<double>> rs(p);
    // When x cannot use its cache, NaN-free equal-length partners get no r at all. This matches
    // what pair_r_general would return for a constant or too-short x.
    const bool x_fast = !cx.has_nan && cx.values.size() >= 2 && !cx.constant;
    block.clear();
    block_j.clear();
    // flush computes Sxy for the pending partners in one pass over x, writes each r into rs at its
    // j, then empties the batch.
    auto flush = [&] {
      double sxy[4];
      cross_sums_any(cx, block.data(), static_cast<int>(block.size()), sxy);
      for (size_t l = 0; l < block.size(); ++l) rs[block_j[l]] = pearson_r(cx.sxx, block[l]->sxx, sxy[l]);
      block.clear();
      block_j.clear();
    };
    for (size_t j = i + 1; j < p; ++j) {
      const NumericColumn& cy = cols[j];
      if (!cx.has_nan && !cy.has_nan && cx.values.size() == cy.values.size()) {
        // Both columns are wholly usable: cached means and spreads apply.
        if (!x_fast || cy.constant) continue;
        block.push_back(&cy);
        block_j.push_back(j);
        // Full batches of four flush immediately; a shorter last batch flushes after the loop.
        if (block.size() == 4) flush();
      } else {
        // NaN in either column, or unequal lengths, fall back to the two-pass routine over rows
        // usable by both.
        rs[j] = pair_r_general(cx, cy);
      }
    }
    if (!block.empty()) flush();
    // Findings are emitted in j order whichever path produced them, so output depends only on the
    // sorted column order.
    for (size_t j = i + 1; j < p; ++j) {
      if (!rs[j]) continue;
      out.push_back(CorrelationFinding{std::string(cx.name), std::string(cols[j].name), *rs[j],
                                       cx.values.size()});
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
  // Correlations are computed once, before any warning, and reused by every later step.
  report.correlations = compute_correlations(columns);
  std::vector<CausalWarning>& warnings = report.warnings;

  for (const CorrelationFinding& c : report.correlations) {
    // Written as a negated comparison so a NaN |r| or threshold produces no warning.
    if (!(std::fabs(c.r) >= config.strong_correlation_threshold)) continue;
    std::vector<std::string> assumptions = {"correlation is computed from observational data only"};
    if (report.observational_only) {
      assumptions.emplace_back("user declared dataset is observational-only — no intervention occurred");
    }
    warnings.push_back(CausalWarning::make(
        CausalWarningKind::kStrongCorrelationNoIntervention,
        format("{} and {} show |r|={:.3} ≥ {:.2}; this is association, not causation", c.a, c.b,
               std::fabs(c.r), config.strong_correlation_threshold),
        {c.a, c.b}, c.r, std::move(assumptions)));
  }

  // This single summary warning is added only when at least one correlation exists for it to
  // qualify.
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
    // to_target maps each other column to its r with the target; pairs holds every correlation
    // under its (a, b) key, with a before b in name order.
    std::map<std::string, double> to_target;
    std::map<std::pair<std::string, std::string>, double> pairs;
    for (const CorrelationFinding& c : report.correlations) {
      if (c.a == target) to_target[c.b] = c.r;
      if (c.b == target) to_target[c.a] = c.r;
      pairs[{c.a, c.b}] = c.r;
    }
    // Each qualifying unordered pair is visited twice, once per role, so each column is reported
    // as candidate against the other. Example with threshold 0.5: r(x,t)=0.8, r(y,t)=0.6,
    // r(x,y)=0.7 yields hints (y, x) and (x, y).
    for (const auto& [x, r_xt] : to_target) {
      if (!(std::fabs(r_xt) >= t)) continue;
      for (const auto& [y, r_yt] : to_target) {
        if (y == x) continue;
        const auto key = x < y ? std::make_pair(x, y) : std::make_pair(y, x);
        const auto it = pairs.find(key);
        // A pair without a computed correlation counts as 0, which fails any positive threshold.
        const double r_xy = it == pairs.end() ? 0.0 : it->second;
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
    // Matching is a case-folded substring search, so one warning is added per configured keyword
    // found anywhere in the label; duplicate keywords give duplicate warnings.
    const std::string lowered = fold_case(*label_text);
    for (const std::string& keyword : config.causal_keywords) {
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

  // Warnings are ordered by slug, then first and second column, then message; the stable sort
  // keeps emission order only among fully equal keys.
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
  // Hints sort by candidate, partner and target, independent of map iteration order.
  std::stable_sort(report.confounder_hints.begin(), report.confounder_hints.end(),
                   [](const ConfounderHint& l, const ConfounderHint& r) {
                     return std::tie(l.candidate, l.partner, l.target) <
                            std::tie(r.candidate, r.partner, r.target);
                   });
  return report;
}

}  // namespace qev
