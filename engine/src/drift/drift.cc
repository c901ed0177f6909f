#include "drift/drift.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <variant>

#include "record/json_emit.h"
#include "record/numtext.h"
#include "run/control.h"
#include "run/pool.h"
#include "stats/compensated_sum.h"
#include "stats/stats.h"
#include "stats/value_counts.h"

namespace qev {
namespace {

using qev_data::Column;
using E = FindingEvidence;

// Drift sums skip zero terms and fall back to a plain sum once it leaves the
// finite range, so an infinite sum stays infinite instead of turning NaN.
using KahanSum = CompensatedSum<ZeroTerms::kSkipped, Infinity::kPlainAdd>;

double relative_shift(double a, double b) {
  const double q = std::fabs(a - b) / std::max(std::fabs(a), 1e-12);
  if (std::isnan(q)) return 1e6;
  return std::min(q, 1e6);
}

template <typename T>
NumericSummary summarize(const std::vector<T>& values) {
  NumericSummary s;
  s.n_total = values.size();
  checkpoint(values.size());
  KahanSum sum;
  T lo{}, hi{};
  uint64_t n = 0;
  for (size_t r = 0; r < values.size(); ++r) {
    checkpoint_at(r);
    const T v = values[r];
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) continue;
    }
    if (n == 0) {
      lo = hi = v;
    } else {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    ++n;
    sum.add(static_cast<double>(v));
  }
  s.n_valid = n;
  s.n_missing = s.n_total - n;
  if (n == 0) return s;
  const double mean = sum.value() / static_cast<double>(n);
  KahanSum sq;
  checkpoint(values.size());
  for (size_t r = 0; r < values.size(); ++r) {
    checkpoint_at(r);
    const T v = values[r];
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) continue;
    }
    const double d = static_cast<double>(v) - mean;
    sq.add(d * d);
  }
  const double variance = sq.value() / static_cast<double>(n);
  s.min = static_cast<double>(lo);
  s.max = static_cast<double>(hi);
  s.mean = mean;
  s.variance = variance;
  s.std = std::sqrt(variance);
  return s;
}

// The column's values as f64, NaN-free, in total order: one copy per side.
std::vector<double> sorted_values(const Column& c) {
  if (const auto* f = std::get_if<qev_data::Float>(&c)) return sort_filter_nan(f->values);
  const auto& ints = std::get<qev_data::Int>(c).values;
  std::vector<double> out;
  out.reserve(ints.size());
  for (size_t r = 0; r < ints.size(); ++r) {
    checkpoint_at(r);  // the first touch of fresh pages is slow on a long column
    out.push_back(static_cast<double>(ints[r]));
  }
  sort_total_order(out);
  return out;
}

// Value texts of the category kinds compared by drift; none for any other
// kind. Texts view the column's own storage (or static literals).
std::optional<CategoryCounts> count_categories(const Column& c) {
  CategoryCounts out;
  if (const auto* s = std::get_if<qev_data::Str>(&c)) {
    out = count_str_values(*s);
    uint64_t compared = 0;
    std::sort(out.begin(), out.end(), [&compared](const auto& x, const auto& y) {
      checkpoint_at(++compared);
      return x < y;
    });
    return out;
  }
  if (const auto* b = std::get_if<qev_data::Bool>(&c)) {
    uint64_t n_true = 0;
    for (uint8_t v : b->values) n_true += v != 0;
    const uint64_t n_false = b->values.size() - n_true;
    if (n_false > 0) out.emplace_back("false", n_false);
    if (n_true > 0) out.emplace_back("true", n_true);
    return out;
  }
  if (const auto* k = std::get_if<qev_data::Categorical>(&c)) {
    std::vector<uint64_t> per_code(k->levels.size() + 1, 0);
    for (uint32_t code : k->codes) ++per_code[std::min<size_t>(code, k->levels.size())];
    CategoryCounts raw;
    for (size_t i = 0; i < k->levels.size(); ++i) {
      if (per_code[i] > 0) raw.emplace_back(k->levels[i], per_code[i]);
    }
    if (per_code.back() > 0) raw.emplace_back(std::string_view(), per_code.back());
    std::sort(raw.begin(), raw.end());
    // Two levels may share a text; they are one category.
    for (const auto& [text, n] : raw) {
      if (!out.empty() && out.back().first == text) {
        out.back().second += n;
      } else {
        out.emplace_back(text, n);
      }
    }
    return out;
  }
  return std::nullopt;
}

bool same_category_kind(const Column& a, const Column& b) {
  if (a.index() != b.index()) return false;
  return std::holds_alternative<qev_data::Str>(a) || std::holds_alternative<qev_data::Bool>(a) ||
         std::holds_alternative<qev_data::Categorical>(a);
}

double entropy_nats(const CategoryCounts& counts) {
  uint64_t total = 0;
  for (const auto& e : counts) total += e.second;
  if (total == 0) return 0.0;
  KahanSum h;
  for (const auto& e : counts) {
    const double p = static_cast<double>(e.second) / static_cast<double>(total);
    h.add(-p * std::log(p));
  }
  return h.value();
}

const std::vector<std::string> kE9039Next = {"inspect side-by-side ECDFs to localize the shift",
                                             "if drift is real, retrain or re-calibrate"};

void numeric_checks(const std::string& name, const Column& train, const Column& test,
                    const NumericSummary& s, const NumericSummary& t, const DriftConfig& cfg,
                    std::vector<ValidationFinding>& out) {
  const uint64_t n = s.n_total + t.n_total;
  if (s.mean && t.mean) {
    const bool near_zero = cfg.mean_shift_near_zero_threshold > 0 &&
                           std::fabs(*s.mean) < cfg.mean_shift_near_zero_threshold &&
                           std::fabs(*t.mean) < cfg.mean_shift_near_zero_threshold;
    if (!near_zero) {
      const double r = relative_shift(*s.mean, *t.mean);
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
  // Both sides hold at most one sorted copy at a time, released on return.
  const std::vector<double> a = sorted_values(train);
  if (a.size() < 2) return;
  const std::vector<double> b = sorted_values(test);
  if (b.size() < 2) return;
  const double d = ks_statistic(a, b);
  Severity sev;
  if (d >= cfg.ks_d_error) {
    sev = Severity::kError;
  } else if (d >= cfg.ks_d_warn) {
    sev = Severity::kWarning;
  } else {
    return;
  }
  const double w = wasserstein_1(a, b);
  out.push_back(ValidationFinding::make(
      "E9039", sev,
      format("numeric distribution shift in `{}` (KS D = {:.4}, W1 = {:.4})", name, d, w), name,
      std::nullopt,
      {E::Metric("ks_d", d), E::Metric("wasserstein_1", w), E::Count("n_train_valid", a.size()),
       E::Count("n_test_valid", b.size())},
      a.size() + b.size(),
      {"exact two-sample KS D-statistic; not a significance test",
       "Wasserstein₁ has the same units as the values (not unit-free like KS)",
       "NaN excluded before sorting",
       format("thresholds: warn ≥ {:.2}, error ≥ {:.2}", cfg.ks_d_warn, cfg.ks_d_error)},
      kE9039Next));
}

void categorical_checks(const std::string& name, const Column& train, const Column& test,
                        const DriftConfig& cfg, std::vector<ValidationFinding>& out) {
  if (!same_category_kind(train, test)) return;
  const CategoryCounts x = *count_categories(train);
  const CategoryCounts y = *count_categories(test);
  const uint64_t m1 = qev_data::column_len(train);
  const uint64_t m2 = qev_data::column_len(test);
  const uint64_t n = m1 + m2;

  checkpoint(x.size() + y.size());
  KahanSum abs_diff;
  uint64_t new_in_test = 0, new_in_train = 0;
  size_t i = 0, j = 0;
  while (i < x.size() || j < y.size()) {
    uint64_t ct = 0, cs = 0;
    if (j == y.size() || (i < x.size() && x[i].first < y[j].first)) {
      ct = x[i++].second;
      ++new_in_train;
    } else if (i == x.size() || y[j].first < x[i].first) {
      cs = y[j++].second;
      ++new_in_test;
    } else {
      ct = x[i++].second;
      cs = y[j++].second;
    }
    const double p = static_cast<double>(ct) / static_cast<double>(m1);
    const double q = static_cast<double>(cs) / static_cast<double>(m2);
    abs_diff.add(std::fabs(p - q));
  }
  const double tvd = 0.5 * abs_diff.value();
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

  const uint64_t d_train = x.size(), d_test = y.size();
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
  if (auto f = category_entropy_shift_finding(name, x, y, n, cfg)) out.push_back(std::move(*f));
}

}  // namespace

std::optional<NumericSummary> numeric_summary(const Column& column) {
  if (const auto* i = std::get_if<qev_data::Int>(&column)) return summarize(i->values);
  if (const auto* f = std::get_if<qev_data::Float>(&column)) return summarize(f->values);
  return std::nullopt;
}

double ks_statistic(std::span<const double> a, std::span<const double> b) {
  const size_t na = a.size(), nb = b.size();
  if (na == 0 || nb == 0) return 0.0;
  checkpoint(na + nb);
  const double fa = static_cast<double>(na), fb = static_cast<double>(nb);
  size_t i = 0, j = 0;
  double d = 0.0;
  for (uint64_t step = 1; i < na || j < nb; ++step) {
    checkpoint_at(step);
    uint64_t v;
    if (i == na) {
      v = total_order_key(b[j]);
    } else if (j == nb) {
      v = total_order_key(a[i]);
    } else {
      v = std::min(total_order_key(a[i]), total_order_key(b[j]));
    }
    while (i < na && total_order_key(a[i]) == v) ++i;
    while (j < nb && total_order_key(b[j]) == v) ++j;
    d = std::max(d, std::fabs(static_cast<double>(i) / fa - static_cast<double>(j) / fb));
  }
  return d;
}

double wasserstein_1(std::span<const double> a, std::span<const double> b) {
  const size_t na = a.size(), nb = b.size();
  if (na == 0 || nb == 0) return 0.0;
  checkpoint(na + nb);
  const double fa = static_cast<double>(na), fb = static_cast<double>(nb);
  double prev = std::min(a[0], b[0]);
  KahanSum w;
  size_t i = 0, j = 0;
  for (uint64_t step = 1; i < na || j < nb; ++step) {
    checkpoint_at(step);
    double v;
    if (i == na) {
      v = b[j];
    } else if (j == nb) {
      v = a[i];
    } else {
      v = std::min(a[i], b[j]);
    }
    const double width = v - prev;
    const double gap = std::fabs(static_cast<double>(i) / fa - static_cast<double>(j) / fb);
    // Where the two CDFs agree nothing accrues, even over an infinite width.
    if (width > 0 && gap != 0.0) w.add(gap * width);
    while (i < na && a[i] <= v) ++i;
    while (j < nb && b[j] <= v) ++j;
    prev = v;
  }
  return w.value();
}

std::optional<ValidationFinding> category_entropy_shift_finding(std::string_view column,
                                                                const CategoryCounts& train,
                                                                const CategoryCounts& test,
                                                                uint64_t sample_size,
                                                                const DriftConfig& config) {
  if (train.size() < config.entropy_min_distinct || test.size() < config.entropy_min_distinct) {
    return std::nullopt;
  }
  const double h_train = entropy_nats(train);
  const double h_test = entropy_nats(test);
  const double delta = std::fabs(h_train - h_test);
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

InductionRiskReport compare(const qev_data::DataFrame& train, const qev_data::DataFrame& test,
                            const DriftConfig& config, unsigned threads) {
  InductionRiskReport r;
  r.n_train = train.n_rows();
  r.n_test = test.n_rows();
  // A later column of the same name replaces an earlier one.
  std::map<std::string_view, const Column*> tr, te;
  for (const auto& c : train.columns()) tr[c.name] = &c.column;
  for (const auto& c : test.columns()) te[c.name] = &c.column;
  for (const auto& [name, col] : tr) {
    (te.count(name) ? r.shared_columns : r.train_only_columns).emplace_back(name);
  }
  for (const auto& [name, col] : te) {
    if (!tr.count(name)) r.test_only_columns.emplace_back(name);
  }

  const uint64_t n_both = r.n_train + r.n_test;
  auto& out = r.findings;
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
  // One task per shared column, gathered in column order.
  std::vector<std::vector<ValidationFinding>> per_column(r.shared_columns.size());
  {
    struct ReleaseScratch {
      ~ReleaseScratch() { release_sort_scratch(); }
    } release_scratch;
    run_tasks(per_column.size(), threads, [&](size_t i) {
      const std::string& name = r.shared_columns[i];
      const Column& a = *tr.find(name)->second;
      const Column& b = *te.find(name)->second;
      const auto s = numeric_summary(a);
      const auto t = numeric_summary(b);
      if (s && t) {
        numeric_checks(name, a, b, *s, *t, config, per_column[i]);
      } else {
        categorical_checks(name, a, b, config, per_column[i]);
      }
    });
  }
  for (auto& list : per_column) {
    for (ValidationFinding& f : list) out.push_back(std::move(f));
  }
  sort_findings(out);
  return r;
}

std::string emit_drift_json(const InductionRiskReport& report) {
  std::string out = "{\"n_train\":";
  append_u64(out, report.n_train);
  out += ",\"n_test\":";
  append_u64(out, report.n_test);
  out += ",\"shared_columns\":";
  write_string_array(out, report.shared_columns);
  out += ",\"n_findings\":";
  append_u64(out, report.findings.size());
  out += '}';
  return out;
}

}  // namespace qev
