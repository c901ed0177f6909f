#include "drift/drift.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <variant>

#include "drift/drift_findings.h"
#include "record/json_emit.h"
#include "record/numtext.h"
#include "run/control.h"
#include "run/page_allocator.h"
#include "run/pool.h"
#include "run/prefetch.h"
#include "stats/compensated_sum.h"
#include "stats/stats.h"
#include "stats/value_counts.h"

namespace qev {
namespace {

using qev_data::Column;

using namespace drift_detail;
using KahanSum = DriftSum;

// Past the end of a side's keys: above every key of a NaN-free input.
constexpr uint64_t kEnd = ~uint64_t{0};
// A side's keys are followed by this many kEnd, so the walk reads ahead
// without bounds checks.
constexpr size_t kEndPadding = 2;

// The summary of one column, fed row by row in two passes (range and sum,
// then squared deviations from the mean), so two columns can be fed in one
// loop: their sums are independent chains the processor overlaps, each
// still added in row order. Given a key buffer, the first pass also writes
// the column's values there as total-order keys, NaN-free, for the
// distribution checks.
//
// It holds plain values and pointers only, so a summarizer that is a local
// of its caller keeps its sums in registers through the row loops.
template <typename T>
class Summarizer {
 public:
  // `keys`, when given, has a slot per row plus kEndPadding.
  explicit Summarizer(std::span<const T> values, uint64_t* keys = nullptr)
      : values_(values.data()), size_(values.size()), keys_(keys) {}
  size_t size() const { return size_; }
  void first(size_t i) {
    prefetch_ahead(values_ + i);
    const T v = values_[i];
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) return;
    }
    if (keys_) keys_[n_] = total_order_key(static_cast<double>(v));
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
    prefetch_ahead(values_ + i);
    const T v = values_[i];
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) return;
    }
    const double d = static_cast<double>(v) - mean_;
    sq_.add(d * d);
  }
  NumericSummary result() const {
    NumericSummary s;
    s.n_total = size_;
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
  // After the first pass: the valid values' keys, followed by kEndPadding
  // kEnd.
  std::span<uint64_t> keys() const {
    std::fill_n(keys_ + n_, kEndPadding, kEnd);
    return {keys_, n_};
  }

 private:
  const T* values_;
  size_t size_;
  uint64_t* keys_;
  KahanSum sum_, sq_;
  T lo_ = std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity()
                                                : std::numeric_limits<T>::max();
  T hi_ = std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity()
                                                : std::numeric_limits<T>::lowest();
  uint64_t n_ = 0;
  double mean_ = 0.0;
};

// Rows [begin, end) of the summarizers through `pass` (first or second),
// in blocks. Each block works on copies, so nothing the loop touches has its
// address taken and the sums stay in registers.
template <typename... S, typename Pass>
void feed_rows(size_t begin, size_t end, Pass pass, S&... summarizers) {
  in_blocks(begin, end, [&](uint64_t lo, uint64_t hi) {
    auto copies = std::make_tuple(summarizers...);
    std::apply(
        [&](auto&... c) {
          for (size_t i = lo; i < hi; ++i) (pass(c, i), ...);
        },
        copies);
    std::tie(summarizers...) = copies;
  });
}

constexpr auto kFirst = [](auto& s, size_t i) { s.first(i); };
constexpr auto kSecond = [](auto& s, size_t i) { s.second(i); };

template <typename T>
NumericSummary summarize(std::span<const T> values) {
  Summarizer<T> s(values);
  feed_rows(0, s.size(), kFirst, s);
  s.start_second();
  feed_rows(0, s.size(), kSecond, s);
  return s.result();
}

// DriftSum's additions for the Wasserstein area, whose terms are all
// positive or infinite: plain Kahan steps, without the branches of the
// special cases. They add the same bits as DriftSum while every term is
// nonzero (a product can underflow to zero) and every running total finite;
// `same_as_drift_sum` tells afterwards. A total that leaves the finite range
// never comes back: the compensation turns infinite and the next step NaN.
struct PlainDriftSum {
  double sum = 0.0, comp = 0.0;
  double least = std::numeric_limits<double>::infinity();  // the least term
  void add(double x) {
    kahan_add(sum, comp, x);
    least = std::min(least, x);
  }
  double value() const { return sum; }
  bool same_as_drift_sum() const { return least > 0.0 && std::isfinite(sum); }
};

// One walk over both sides takes a key per side per step, advancing each
// side by arithmetic on comparisons rather than by branches on which side
// holds the smaller key (random for interleaved samples). Each side's next
// key is loaded a step before it is needed, so the walk does not wait on
// the load. D is folded in where the walk has passed every copy of a key on
// both sides, that is where the next step's key differs. The Wasserstein
// area is added up in `w` at each new value (keys that differ only in the
// sign of zero are one value), with the CDFs as the previous key left them:
// the same terms, in the same order, as walking value by value.
//
// `a` and `b` hold na and nb keys, both at least one, followed by
// kEndPadding kEnd.
template <typename Sum>
class Walk {
 public:
  Walk(const uint64_t* a, size_t na, const uint64_t* b, size_t nb)
      : a_(a),
        b_(b),
        fa_(static_cast<double>(na)),
        fb_(static_cast<double>(nb)),
        ka_(a[0]),
        kb_(b[0]),
        next_a_(a[1]),
        next_b_(b[1]),
        prev_(from_total_order_key(std::min(ka_, kb_))) {}

  // Takes up to `steps` steps; false once both sides are passed. The steps
  // run on a copy, which keeps the walk's values in registers.
  bool run(uint64_t steps) {
    Walk s = *this;
    const bool more = s.steps(steps);
    *this = s;
    return more;
  }
  double ks_d() const { return d_; }
  const Sum& area() const { return w_; }

 private:
  bool steps(uint64_t steps) {
    // Counts stay far below 2^63; as signed, they convert without a branch.
    auto cdf = [](size_t at, double n) {
      return static_cast<double>(static_cast<int64_t>(at)) / n;
    };
    for (uint64_t step = 0; step < steps; ++step) {
      const uint64_t v = std::min(ka_, kb_);
      if (v != last_) {
        d_ = std::max(d_, gap_);
        if (v == kEnd) return false;
        const double x = from_total_order_key(v);
        if (x > prev_) {
          if (gap_ > 0.0) w_.add(gap_ * (x - prev_));
          prev_ = x;
        }
        last_ = v;
      }
      const bool step_a = ka_ == v, step_b = kb_ == v;
      i_ += step_a;
      j_ += step_b;
      ka_ = step_a ? next_a_ : ka_;
      kb_ = step_b ? next_b_ : kb_;
      prefetch_ahead(a_ + i_);
      prefetch_ahead(b_ + j_);
      next_a_ = a_[i_ + 1];
      next_b_ = b_[j_ + 1];
      gap_ = std::fabs(cdf(i_, fa_) - cdf(j_, fb_));
    }
    return true;
  }

  const uint64_t* a_;
  const uint64_t* b_;
  double fa_, fb_;
  size_t i_ = 0, j_ = 0;
  uint64_t ka_, kb_, next_a_, next_b_;
  uint64_t last_ = kEnd;  // the key of the previous step
  double prev_;           // the last new value
  double d_ = 0.0, gap_ = 0.0;
  Sum w_;
};

template <typename Sum>
Walk<Sum> walk_with(const uint64_t* a, size_t na, const uint64_t* b, size_t nb) {
  checkpoint(na + nb);
  Walk<Sum> walk(a, na, b, nb);
  while (walk.run(run_detail::kPollEvery)) checkpoint(run_detail::kPollEvery);
  return walk;
}

// The walk with the area's sum kept plain where that adds the same bits, and
// walked again with DriftSum where it does not (an infinite value, a total
// that overflows, a term that underflows to zero). Inputs as for Walk.
SampleDistance walk_distance(const uint64_t* a, size_t na, const uint64_t* b, size_t nb) {
  if (na == 0 || nb == 0) return {};
  const Walk<PlainDriftSum> walk = walk_with<PlainDriftSum>(a, na, b, nb);
  SampleDistance dist{walk.ks_d(), walk.area().value()};
  if (!walk.area().same_as_drift_sum()) {
    dist.wasserstein_1 = walk_with<KahanSum>(a, na, b, nb).area().value();
  }
  return dist;
}

// The numeric checks of a shared column: both sides' first summary passes
// with their keys, row by row side by side (two compensated sums in flight);
// the two sorts; the distribution walk; both sides' second passes, side by
// side again.
template <typename X, typename Y>
void numeric_checks(const std::string& name, const qev_data::Values<X>& train,
                    const qev_data::Values<Y>& test, const DriftConfig& cfg,
                    std::vector<ValidationFinding>& out) {
  PageBuffer<uint64_t> keys_a(train.size() + kEndPadding), keys_b(test.size() + kEndPadding);
  Summarizer<X> sa(train, keys_a.data());
  Summarizer<Y> sb(test, keys_b.data());
  const size_t common = std::min(sa.size(), sb.size());
  feed_rows(0, common, kFirst, sa, sb);
  feed_rows(common, sa.size(), kFirst, sa);
  feed_rows(common, sb.size(), kFirst, sb);
  sa.start_second();
  sb.start_second();

  const std::span<uint64_t> ka = sa.keys();
  const std::span<uint64_t> kb = sb.keys();
  const bool compared = ka.size() >= 2 && kb.size() >= 2;
  SampleDistance dist;
  if (compared) {
    sort_u64(ka);
    sort_u64(kb);
    dist = walk_distance(ka.data(), ka.size(), kb.data(), kb.size());
  }
  feed_rows(0, common, kSecond, sa, sb);
  feed_rows(common, sa.size(), kSecond, sa);
  feed_rows(common, sb.size(), kSecond, sb);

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
  if (const auto* i = std::get_if<qev_data::Int>(&column)) {
    return summarize<int64_t>(i->values);
  }
  if (const auto* f = std::get_if<qev_data::Float>(&column)) return summarize<double>(f->values);
  return std::nullopt;
}

SampleDistance sample_distance(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  auto padded = [](std::span<const uint64_t> keys) {
    std::vector<uint64_t> out(keys.begin(), keys.end());
    out.insert(out.end(), kEndPadding, kEnd);
    return out;
  };
  const std::vector<uint64_t> pa = padded(a), pb = padded(b);
  return walk_distance(pa.data(), a.size(), pb.data(), b.size());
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
