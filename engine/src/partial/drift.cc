/*
 * Compares a training State with a test State column by column, reading only their value tables
 * and never the rows. compare_drift pairs columns by name, records schema differences, then runs
 * one task per shared column. Two numeric columns get moment summaries, a KS distance and, when
 * that shifts enough, a Wasserstein-1 distance; other pairs get category frequencies and
 * entropies. Values and Texts are the cursors both paths read tables through. Each task fills only
 * its own findings list; the lists are joined in shared-column order and then sorted.
 */
#include "partial/drift.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include "drift/drift_findings.h"
#include "run/control.h"
#include "run/pool.h"
#include "stats/exact_sum.h"
#include "stats/stats.h"

namespace qev::partial {
namespace {

using namespace drift_detail;

// Mean and variance: exactly rounded, infinite terms add like plain doubles.
using MomentSum = ExactSum<Infinity::kPlainAdd>;

// Only these two type names count as numeric. A DateTime column goes to categorical_checks, which
// makes no findings for it.
bool is_numeric(std::string_view type) { return type == "Int" || type == "Float"; }

// A numeric value table as ascending (value as f64, count) pairs, NaN left
// out; Int values as f64 (neighbouring integers may give equal values).
class Values {
 public:
  // Reads the first non-NaN entry at once, so done() and value() are valid right after
  // construction. summarize passes keep 1 and reads the first row of each entry.
  explicit Values(const ColumnState& column, size_t keep = 0)
      : cursor_(column.values, keep), is_int_(column.type == "Int") {
    next();
  }
  bool done() const { return e_ == nullptr; }
  double value() const { return value_; }
  uint64_t count() const { return e_->count; }
  const Entry& entry() const { return *e_; }
  void next() {
    while ((e_ = cursor_.next()) != nullptr) {
      checkpoint_at(++read_);
      value_ = is_int_ ? static_cast<double>(int_of_key(e_->key)) : float_of_key(e_->key);
      if (!std::isnan(value_)) return;
    }
  }

 private:
  Cursor cursor_;
  bool is_int_;
  const Entry* e_ = nullptr;
  double value_ = 0.0;
  uint64_t read_ = 0;
};

// The summary `numeric_summary` gives for the column's rows. The smallest
// and largest value are kept as the row-order scan keeps them: of equal
// values (0.0 and -0.0) the one met first, by row number.
NumericSummary summarize(const ColumnState& column, uint64_t n_rows) {
  NumericSummary s;
  s.n_total = n_rows;
  MomentSum sum;
  uint64_t n = 0;
  double lo = 0.0, hi = 0.0;
  uint64_t lo_row = 0, hi_row = 0;
  auto first_row = [](const Entry& e) {
    return e.rows.empty() ? std::numeric_limits<uint64_t>::max() : e.rows.front();
  };
  // First pass: an exactly rounded sum for the mean, plus min and max. Each distinct value enters
  // once, together with its count.
  for (Values v(column, 1); !v.done(); v.next()) {
    const double x = v.value();
    const uint64_t row = first_row(v.entry());
    if (n == 0 || x < lo || (x == lo && row < lo_row)) {
      lo = x;
      lo_row = row;
    }
    if (n == 0 || x > hi || (x == hi && row < hi_row)) {
      hi = x;
      hi_row = row;
    }
    n += v.count();
    sum.add(x, v.count());
  }
  s.n_valid = n;
  // Rows counted in n_total but not among the non-NaN entries count as missing.
  s.n_missing = s.n_total - n;
  if (n == 0) return s;
  // Second pass over the same entries: squared deviations from the mean, divided by n, so this is
  // the population variance. Values 1 (count 2) and 4 (count 1) give mean 2, squares 1 + 1 + 4 = 6
  // and variance 2.
  const double mean = sum.result() / static_cast<double>(n);
  MomentSum sq;
  for (Values v(column); !v.done(); v.next()) {
    const double d = v.value() - mean;
    sq.add(d * d, v.count());
  }
  const double variance = sq.result() / static_cast<double>(n);
  s.min = lo;
  s.max = hi;
  s.mean = mean;
  s.variance = variance;
  s.std = std::sqrt(variance);
  return s;
}

// KS D over the two value tables: both walked in total order, each distinct
// point (by total order) taken once.
double ks_statistic(const ColumnState& a, const ColumnState& b, uint64_t na, uint64_t nb) {
  const double fa = static_cast<double>(na), fb = static_cast<double>(nb);
  Values x(a), y(b);
  uint64_t i = 0, j = 0;
  double d = 0.0;
  // Each step takes the smaller head point and moves both tables past every entry at that point.
  // It then measures the gap between the two cumulative fractions. Train {1, 2} and test {2, 3}:
  // at 1 the gap is 0.5, at 2 it is |1 - 0.5| = 0.5, at 3 it is 0, so D = 0.5.
  while (!x.done() || !y.done()) {
    uint64_t v;
    if (x.done()) {
      v = total_order_key(y.value());
    } else if (y.done()) {
      v = total_order_key(x.value());
    } else {
      v = std::min(total_order_key(x.value()), total_order_key(y.value()));
    }
    for (; !x.done() && total_order_key(x.value()) == v; x.next()) i += x.count();
    for (; !y.done() && total_order_key(y.value()) == v; y.next()) j += y.count();
    d = std::max(d, std::fabs(static_cast<double>(i) / fa - static_cast<double>(j) / fb));
  }
  return d;
}

// Wasserstein-1 over the two value tables, the same walk and the same terms
// in the same order as over the two sorted lists.
double wasserstein_1(const ColumnState& a, const ColumnState& b, uint64_t na, uint64_t nb) {
  const double fa = static_cast<double>(na), fb = static_cast<double>(nb);
  Values x(a), y(b);
  // Both tables must be non-empty here; numeric_checks calls this only when each side has at least
  // two valid values.
  double prev = std::min(x.value(), y.value());
  DriftSum w;
  uint64_t i = 0, j = 0;
  while (!x.done() || !y.done()) {
    double v;
    if (x.done()) {
      v = y.value();
    } else if (y.done()) {
      v = x.value();
    } else {
      v = std::min(x.value(), y.value());
    }
    // Each term pairs the cumulative-fraction gap left from the previous point with the width v -
    // prev, before either table moves past v. Train {1, 2} and test {2, 3} give widths 0, 1, 1
    // with gaps 0, 0.5, 0.5.
    add_w1_term(w, std::fabs(static_cast<double>(i) / fa - static_cast<double>(j) / fb), v - prev);
    // Unlike ks_statistic, these compare plain doubles, so 0.0 and -0.0 are passed in one step.
    for (; !x.done() && x.value() <= v; x.next()) i += x.count();
    for (; !y.done() && y.value() <= v; y.next()) j += y.count();
    prev = v;
  }
  return w.value();
}

void numeric_checks(const std::string& name, const ColumnState& train, const ColumnState& test,
                    uint64_t n_train, uint64_t n_test, const DriftConfig& cfg,
                    std::vector<ValidationFinding>& out) {
  const NumericSummary s = summarize(train, n_train);
  const NumericSummary t = summarize(test, n_test);
  // Summary findings come whatever the counts. The KS test needs at least two valid values on each
  // side, and Wasserstein-1 is computed only when KS gives a severity.
  summary_shift_findings(name, s, t, cfg, out);
  const uint64_t na = s.n_valid, nb = t.n_valid;
  if (na < 2 || nb < 2) return;
  const double d = ks_statistic(train, test, na, nb);
  const std::optional<Severity> sev = ks_severity(d, cfg);
  if (!sev) return;
  out.push_back(
      distribution_shift_finding(name, d, wasserstein_1(train, test, na, nb), na, nb, *sev, cfg));
}

// A category value table as ascending (text, count) pairs: Str values as
// they are, Bool as "false" / "true", Categorical levels by their text with
// a row without a level as the empty text (one category with an empty level).
class Texts {
 public:
  explicit Texts(const ColumnState& column) : cursor_(column.values, 0), type_(column.type) {
    next();
  }
  bool done() const { return done_; }
  std::string_view text() const { return text_; }
  uint64_t count() const { return count_; }
  // Entries whose keys map to the same text merge into one category with their counts summed. For
  // example, a Categorical row without a level and one with an empty level both become the empty
  // text.
  void next() {
    if (pending_ == nullptr) pending_ = cursor_.next();
    if (pending_ == nullptr) {
      done_ = true;
      return;
    }
    text_ = text_of(*pending_);
    count_ = 0;
    do {
      checkpoint_at(++read_);
      count_ += pending_->count;
      pending_ = cursor_.next();
    } while (pending_ != nullptr && text_of(*pending_) == text_);
  }

 private:
  std::string text_of(const Entry& e) const {
    // A Bool key is one byte, zero for false. A Categorical key drops its leading marker byte, and
    // a one-byte key gives the empty text.
    if (type_ == "Bool") return e.key == std::string_view("\0", 1) ? "false" : "true";
    if (type_ == "Categorical") return e.key.size() > 1 ? e.key.substr(1) : std::string();
    return e.key;
  }

  Cursor cursor_;
  std::string type_;
  const Entry* pending_ = nullptr;
  std::string text_;
  uint64_t count_ = 0;
  bool done_ = false;
  uint64_t read_ = 0;
};

double entropy_term(uint64_t count, uint64_t total) {
  const double p = static_cast<double>(count) / static_cast<double>(total);
  return -p * std::log(p);
}

void categorical_checks(const std::string& name, const ColumnState& train, const ColumnState& test,
                        uint64_t m1, uint64_t m2, const DriftConfig& cfg,
                        std::vector<ValidationFinding>& out) {
  if (train.type != test.type ||
      !(train.type == "Str" || train.type == "Bool" || train.type == "Categorical")) {
    return;
  }
  Texts x(train), y(test);
  DriftSum abs_diff, h_train, h_test;
  uint64_t new_in_test = 0, new_in_train = 0, d_train = 0, d_test = 0;
  // Merge walk over the two ascending text streams. A text on one side only counts as new for that
  // side and has frequency zero on the other. Train A:3, B:1 and test B:2, C:2 (four rows each)
  // give |p - q| of 0.75, 0.25 and 0.5, so half the sum is 0.75.
  while (!x.done() || !y.done()) {
    uint64_t ct = 0, cs = 0;
    if (y.done() || (!x.done() && x.text() < y.text())) {
      ct = x.count();
      ++new_in_train;
    } else if (x.done() || y.text() < x.text()) {
      cs = y.count();
      ++new_in_test;
    } else {
      ct = x.count();
      cs = y.count();
    }
    if (ct > 0) {
      ++d_train;
      h_train.add(entropy_term(ct, m1));
      x.next();
    }
    if (cs > 0) {
      ++d_test;
      h_test.add(entropy_term(cs, m2));
      y.next();
    }
    // Frequencies divide by the row counts passed in, not by the number of non-missing cells.
    const double p = static_cast<double>(ct) / static_cast<double>(m1);
    const double q = static_cast<double>(cs) / static_cast<double>(m2);
    abs_diff.add(std::fabs(p - q));
  }
  const uint64_t n = m1 + m2;
  category_shift_findings(name, 0.5 * abs_diff.value(), new_in_test, new_in_train, d_train, d_test,
                          n, cfg, out);
  if (auto f = entropy_shift_finding(name, d_train, d_test, m1 == 0 ? 0.0 : h_train.value(),
                                     m2 == 0 ? 0.0 : h_test.value(), n, cfg)) {
    out.push_back(std::move(*f));
  }
}

}  // namespace

InductionRiskReport compare_drift(const State& train, const State& test, const DriftConfig& config,
                                  unsigned threads) {
  InductionRiskReport r;
  r.n_train = train.columns.empty() ? 0 : train.n_rows;
  r.n_test = test.columns.empty() ? 0 : test.n_rows;
  // A later column of the same name replaces an earlier one.
  std::map<std::string_view, const ColumnState*> tr, te;
  // std::map keeps names sorted, so the shared, train-only and test-only lists come out in name
  // order.
  for (const ColumnState& c : train.columns) tr[c.name] = &c;
  for (const ColumnState& c : test.columns) te[c.name] = &c;
  for (const auto& [name, col] : tr) {
    (te.count(name) ? r.shared_columns : r.train_only_columns).emplace_back(name);
  }
  for (const auto& [name, col] : te) {
    if (!tr.count(name)) r.test_only_columns.emplace_back(name);
  }
  schema_findings(r, config);
  std::vector<std::vector<ValidationFinding>> per_column(r.shared_columns.size());
  // Each task writes only per_column[i], so the joined findings do not depend on the thread count
  // or on scheduling.
  run_tasks(per_column.size(), threads, [&](size_t i) {
    const std::string& name = r.shared_columns[i];
    const ColumnState& a = *tr.find(name)->second;
    const ColumnState& b = *te.find(name)->second;
    // Int paired with Float still counts as numeric. A mixed numeric and text pair goes to
    // categorical_checks, which then requires both types to be equal.
    if (is_numeric(a.type) && is_numeric(b.type)) {
      numeric_checks(name, a, b, r.n_train, r.n_test, config, per_column[i]);
    } else {
      categorical_checks(name, a, b, r.n_train, r.n_test, config, per_column[i]);
    }
  });
  for (auto& list : per_column) {
    for (ValidationFinding& f : list) r.findings.push_back(std::move(f));
  }
  sort_findings(r.findings);
  return r;
}

}  // namespace qev::partial
