#include "drift/drift.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <variant>

#include "drift/drift_findings.h"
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

using namespace drift_detail;
using KahanSum = DriftSum;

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

void numeric_checks(const std::string& name, const Column& train, const Column& test,
                    const NumericSummary& s, const NumericSummary& t, const DriftConfig& cfg,
                    std::vector<ValidationFinding>& out) {
  summary_shift_findings(name, s, t, cfg, out);
  // Both sides hold at most one sorted copy at a time, released on return.
  const std::vector<double> a = sorted_values(train);
  if (a.size() < 2) return;
  const std::vector<double> b = sorted_values(test);
  if (b.size() < 2) return;
  const double d = ks_statistic(a, b);
  const std::optional<Severity> sev = ks_severity(d, cfg);
  if (!sev) return;
  out.push_back(
      distribution_shift_finding(name, d, wasserstein_1(a, b), a.size(), b.size(), *sev, cfg));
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
  category_shift_findings(name, tvd, new_in_test, new_in_train, x.size(), y.size(), n, cfg, out);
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
    add_w1_term(w, gap, width);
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
  return entropy_shift_finding(column, train.size(), test.size(), entropy_nats(train),
                               entropy_nats(test), sample_size, config);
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

  schema_findings(r, config);
  auto& out = r.findings;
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
