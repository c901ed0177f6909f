#include "drift/drift.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <variant>

#include "drift/drift_findings.h"
#include "record/json_emit.h"
#include "record/numtext.h"
#include "run/control.h"
#include "run/page_allocator.h"
#include "run/pool.h"
#include "stats/compensated_sum.h"
#include "stats/stats.h"
#include "stats/value_counts.h"

namespace qev {
namespace {

using qev_data::Column;

using namespace drift_detail;
using KahanSum = DriftSum;

// The summary of one column, fed row by row in two passes (range and sum,
// then squared deviations from the mean), so two columns can be fed in one
// loop: their sums are independent chains the processor overlaps, each
// still added in row order. With kKeys, the first pass also collects the
// column's values as total-order keys, NaN-free, for the distribution checks.
template <typename T, bool kKeys = false>
class Summarizer {
 public:
  // The keys are written by index into a buffer of one slot per row (not
  // cleared first), cut to the valid values by `keys()`.
  explicit Summarizer(const qev_data::Values<T>& values) : values_(values) {
    if constexpr (kKeys) keys_.resize(values.size());
  }
  size_t size() const { return values_.size(); }
  void first(size_t i) {
    const T v = values_[i];
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) return;
    }
    if constexpr (kKeys) keys_[n_] = total_order_key(static_cast<double>(v));
    // From the largest and smallest T, the first value replaces both.
    lo_ = std::min(lo_, v);
    hi_ = std::max(hi_, v);
    ++n_;
    sum_.add(static_cast<double>(v));
  }
  void start_second() {
    if (n_ > 0) mean_ = sum_.value() / static_cast<double>(n_);
  }
  void second(size_t i) {
    const T v = values_[i];
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) return;
    }
    const double d = static_cast<double>(v) - mean_;
    sq_.add(d * d);
  }
  NumericSummary result() const {
    NumericSummary s;
    s.n_total = values_.size();
    s.n_valid = n_;
    s.n_missing = s.n_total - n_;
    if (n_ == 0) return s;
    const double variance = sq_.value() / static_cast<double>(n_);
    s.min = static_cast<double>(lo_);
    s.max = static_cast<double>(hi_);
    s.mean = mean_;
    s.variance = variance;
    s.std = std::sqrt(variance);
    return s;
  }
  PageBuffer<uint64_t>& keys() {
    keys_.resize(n_);
    return keys_;
  }

 private:
  const qev_data::Values<T>& values_;
  PageBuffer<uint64_t> keys_;
  KahanSum sum_, sq_;
  T lo_ = std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity()
                                                : std::numeric_limits<T>::max();
  T hi_ = std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity()
                                                : std::numeric_limits<T>::lowest();
  uint64_t n_ = 0;
  double mean_ = 0.0;
};

// Calls step(i) for i in [begin, end), reporting progress.
template <typename Step>
void each_row(size_t begin, size_t end, Step step) {
  for (size_t i = begin; i < end; ++i) {
    checkpoint_at(i);
    step(i);
  }
  if (end > begin) checkpoint(end - begin);
}

template <typename T>
NumericSummary summarize(const qev_data::Values<T>& values) {
  Summarizer<T> s(values);
  each_row(0, s.size(), [&](size_t i) { s.first(i); });
  s.start_second();
  each_row(0, s.size(), [&](size_t i) { s.second(i); });
  return s.result();
}

// DriftSum's additions for sums whose every term is nonzero and whose every
// running total is finite: plain Kahan steps, without the branches of the
// special cases. `plain` is cleared once a term would have taken one; the
// caller then adds the terms again with DriftSum.
struct PlainDriftSum {
  double sum = 0.0, comp = 0.0;
  bool plain = true;
  void add(double x) {
    kahan_add(sum, comp, x);
    // Bitwise, not short-circuit: no branch in the loop.
    plain = plain & (x != 0.0) & (std::fabs(sum) <= std::numeric_limits<double>::max());
  }
  double value() const { return sum; }
};

// One walk over both sides takes a key per side per step, advancing each
// side by arithmetic on comparisons rather than by branches on which side
// holds the smaller key (random for interleaved samples). D is folded in
// only where the walk has passed every copy of a key on both sides. The
// Wasserstein area is added at each new value (keys that differ only in the
// sign of zero are one value), with the CDFs as the previous key left them:
// the same terms, in the same order, as walking value by value.
//
// also(step) is called once per step, from 0 up: independent work whose own
// chain of additions the processor can overlap with the walk's. The area is
// added up in `w`.
template <typename Sum, typename Also>
SampleDistance walk_with(std::span<const uint64_t> a, std::span<const uint64_t> b, Sum& w,
                         Also also) {
  const size_t na = a.size(), nb = b.size();
  if (na == 0 || nb == 0) return {};
  checkpoint(na + nb);
  const double fa = static_cast<double>(na), fb = static_cast<double>(nb);
  // Past the end, and before the first step: above every key of a NaN-free
  // input.
  constexpr uint64_t kEnd = ~uint64_t{0};
  size_t i = 0, j = 0;
  // Each side's key at its position and the one after it (kEnd past the
  // end), read from a clamped index every step without a branch: the next
  // key is loaded a step before it is needed, so the walk does not wait on
  // the load.
  auto key_at = [](std::span<const uint64_t> keys, size_t at) {
    return keys[std::min(at, keys.size() - 1)] |
           (uint64_t{0} - static_cast<uint64_t>(at >= keys.size()));
  };
  uint64_t ka = a[0], kb = b[0];
  uint64_t next_a = key_at(a, 1), next_b = key_at(b, 1);
  uint64_t last = kEnd;  // the key of the previous step
  double prev = 0.0;     // the last new value
  double d = 0.0, gap = 0.0;
  for (uint64_t step = 0; i < na || j < nb; ++step) {
    checkpoint_at(step);
    also(step);
    const uint64_t v = std::min(ka, kb);
    if (v != last) {
      const double x = from_total_order_key(v);
      if (last == kEnd) {
        prev = x;
      } else if (x > prev) {
        add_w1_term(w, gap, x - prev);
        prev = x;
      }
      last = v;
    }
    const bool step_a = ka == v, step_b = kb == v;
    i += step_a;
    j += step_b;
    ka = step_a ? next_a : ka;
    kb = step_b ? next_b : kb;
    next_a = key_at(a, i + 1);
    next_b = key_at(b, j + 1);
    gap = std::fabs(static_cast<double>(i) / fa - static_cast<double>(j) / fb);
    const bool settled = ka != v && kb != v;
    d = settled && d < gap ? gap : d;
  }
  return {d, w.value()};
}

// The walk with the area's sum kept plain where that adds the same bits, and
// walked again with DriftSum where it does not (an infinite value, a total
// that overflows, a term that underflows to zero).
template <typename Also>
SampleDistance walk_distance(std::span<const uint64_t> a, std::span<const uint64_t> b,
                             Also also) {
  PlainDriftSum plain;
  SampleDistance dist = walk_with(a, b, plain, also);
  if (!plain.plain) {
    KahanSum w;
    dist.wasserstein_1 = walk_with(a, b, w, [](uint64_t) {}).wasserstein_1;
  }
  return dist;
}

// The numeric checks of a shared column, in three stages that each keep
// several compensated sums in flight: both sides' first summary passes
// with their keys, row by row side by side; the two sorts; then the
// distribution walk with both second passes, one row of each per step (the
// walk has at least as many steps as either side has valid values; rows past
// it are fed after).
template <typename X, typename Y>
void numeric_checks(const std::string& name, const qev_data::Values<X>& train,
                    const qev_data::Values<Y>& test, const DriftConfig& cfg,
                    std::vector<ValidationFinding>& out) {
  Summarizer<X, true> sa(train);
  Summarizer<Y, true> sb(test);
  const size_t common = std::min(sa.size(), sb.size());
  each_row(0, common, [&](size_t i) {
    sa.first(i);
    sb.first(i);
  });
  each_row(common, sa.size(), [&](size_t i) { sa.first(i); });
  each_row(common, sb.size(), [&](size_t i) { sb.first(i); });
  sa.start_second();
  sb.start_second();

  PageBuffer<uint64_t>& ka = sa.keys();
  PageBuffer<uint64_t>& kb = sb.keys();
  const bool compared = ka.size() >= 2 && kb.size() >= 2;
  SampleDistance dist;
  size_t fed = 0;  // rows of both sides through the second pass
  if (compared) {
    sort_u64(ka);
    sort_u64(kb);
    dist = walk_distance(ka, kb, [&](uint64_t step) {
      if (step < sa.size()) sa.second(step);
      if (step < sb.size()) sb.second(step);
      fed = step + 1;
    });
  }
  each_row(fed, sa.size(), [&](size_t i) { sa.second(i); });
  each_row(fed, sb.size(), [&](size_t i) { sb.second(i); });

  summary_shift_findings(name, sa.result(), sb.result(), cfg, out);
  if (!compared) return;
  const std::optional<Severity> sev = ks_severity(dist.ks_d, cfg);
  if (!sev) return;
  out.push_back(distribution_shift_finding(name, dist.ks_d, dist.wasserstein_1, ka.size(),
                                           kb.size(), *sev, cfg));
}

// The numeric checks when both columns are Int or Float; false otherwise.
bool numeric_pair_checks(const std::string& name, const Column& train, const Column& test,
                         const DriftConfig& cfg, std::vector<ValidationFinding>& out) {
  return std::visit(
      [&](const auto& x, const auto& y) {
        using X = std::decay_t<decltype(x)>;
        using Y = std::decay_t<decltype(y)>;
        constexpr bool kNumericX =
            std::is_same_v<X, qev_data::Int> || std::is_same_v<X, qev_data::Float>;
        constexpr bool kNumericY =
            std::is_same_v<Y, qev_data::Int> || std::is_same_v<Y, qev_data::Float>;
        if constexpr (kNumericX && kNumericY) {
          numeric_checks(name, x.values, y.values, cfg, out);
          return true;
        } else {
          return false;
        }
      },
      train, test);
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

SampleDistance sample_distance(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  return walk_distance(a, b, [](uint64_t) {});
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
    // Large scratch blocks freed by one column serve the next.
    const PageReuse reuse;
    struct ReleaseScratch {
      ~ReleaseScratch() { release_sort_scratch(); }
    } release_scratch;
    run_tasks(per_column.size(), threads, [&](size_t i) {
      const std::string& name = r.shared_columns[i];
      const Column& a = *tr.find(name)->second;
      const Column& b = *te.find(name)->second;
      if (!numeric_pair_checks(name, a, b, config, per_column[i])) {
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
