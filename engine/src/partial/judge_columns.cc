#include "partial/judge_columns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "record/numtext.h"
#include "run/control.h"
#include "run/pool.h"
#include "stats/exact_sum.h"
#include "text/text.h"
#include "validation/family_findings.h"
#include "validation/pipeline.h"

namespace qev::partial {
namespace {

using namespace validation_detail;

// Sums of moments: a non-finite term makes the sum NaN, so the shape of a
// column holding an infinity is not reported (as with the row-order sum).
using MomentSum = ExactSum<Infinity::kKahan>;

// Deviations kept in memory before they are written out as one run, and
// runs of one tier merged into one run of the next tier: a column's
// deviations are written a few times at most, and few runs (each an open
// file when spilled) are read at once.
constexpr size_t kDeviationBlock = size_t{1} << 14;
constexpr size_t kRunsPerTier = 8;

enum class Kind { kInt, kFloat, kStr, kBool, kCategorical, kCategoricalAdaptive, kDateTime };

Kind kind_of(std::string_view type) {
  if (type == "Int") return Kind::kInt;
  if (type == "Float") return Kind::kFloat;
  if (type == "Str") return Kind::kStr;
  if (type == "Bool") return Kind::kBool;
  if (type == "Categorical") return Kind::kCategorical;
  if (type == "CategoricalAdaptive") return Kind::kCategoricalAdaptive;
  if (type == "DateTime") return Kind::kDateTime;
  throw StateError("unknown column type `" + std::string(type) + "`");
}

bool numeric(Kind k) { return k == Kind::kInt || k == Kind::kFloat; }

// The value of a numeric key as the numeric families see it (Int as f64).
double value_of(Kind kind, std::string_view key) {
  return kind == Kind::kInt ? static_cast<double>(int_of_key(key)) : float_of_key(key);
}

// Offers an entry's rows (ascending) to the three smallest held; the value
// text is made only when one of its rows is taken.
template <typename Text>
void offer_rows(RowSamples& samples, const Entry& e, Text&& text_of) {
  samples.count += e.count;
  std::string text;
  for (uint64_t row : e.rows) {
    if (samples.rows.size() == 3 && row >= samples.rows.back().first) break;
    if (text.empty()) text = text_of();
    auto at = std::lower_bound(
        samples.rows.begin(), samples.rows.end(), row,
        [](const std::pair<uint64_t, std::string>& held, uint64_t r) { return held.first < r; });
    samples.rows.insert(at, {row, text});
    if (samples.rows.size() > 3) samples.rows.pop_back();
  }
}

// One rule evaluated on the column it names.
struct RuleScan {
  size_t index;  // in the options' rule list
  RuleTest test;
  RowSamples violations;
};

// The value at each rank of interest, found in one ascending walk.
struct RankPick {
  uint64_t rank;
  double value = 0.0;
};

// Order statistic at p of `n` sorted values, given those at its two ranks.
struct QuantileAt {
  double h, lo_f;
  uint64_t lo, hi;
  explicit QuantileAt(double p, uint64_t n)
      : h(p * static_cast<double>(n - 1)),
        lo_f(std::floor(h)),
        lo(static_cast<uint64_t>(lo_f)),
        hi(static_cast<uint64_t>(std::ceil(h))) {}
};

// Collects (deviation, count) pairs in the order they come and writes them as
// ascending runs. Deviations below the median arrive descending: they are
// held a block at a time and written reversed, one run per block.
class DeviationRuns {
 public:
  explicit DeviationRuns(const std::filesystem::path* dir) : dir_(dir) {}

  void add_descending(double d, uint64_t count) {
    if (!down_.empty() && down_.back().first == d) {
      down_.back().second += count;
      return;
    }
    if (down_.size() == kDeviationBlock) flush_down();
    down_.push_back({d, count});
  }

  void add_ascending(double d, uint64_t count) {
    if (up_count_ > 0 && up_value_ == d) {
      up_count_ += count;
      return;
    }
    flush_up();
    up_value_ = d;
    up_count_ = count;
  }

  std::vector<Run> finish() {
    flush_down();
    flush_up();
    std::vector<Run> out;
    for (std::vector<Run>& tier : tiers_) {
      for (Run& r : tier) out.push_back(std::move(r));
    }
    if (up_) out.push_back(up_->finish());
    return out;
  }

 private:
  void flush_down() {
    if (down_.empty()) return;
    RunWriter writer(dir_);
    Entry e;
    for (auto it = down_.rbegin(); it != down_.rend(); ++it) {
      e.key = float_key(it->first);
      e.count = it->second;
      writer.add(e);
    }
    down_.clear();
    add_run(writer.finish(), 0);
  }

  void add_run(Run run, size_t tier) {
    if (tiers_.size() <= tier) tiers_.resize(tier + 1);
    tiers_[tier].push_back(std::move(run));
    if (tiers_[tier].size() < kRunsPerTier) return;
    RunWriter writer(dir_);
    {
      Cursor cursor(tiers_[tier], 0);
      while (const Entry* e = cursor.next()) writer.add(*e);
    }
    tiers_[tier].clear();
    add_run(writer.finish(), tier + 1);
  }

  void flush_up() {
    if (up_count_ == 0) return;
    if (!up_) up_.emplace(dir_);
    Entry e;
    e.key = float_key(up_value_);
    e.count = up_count_;
    up_->add(e);
    up_count_ = 0;
  }

  const std::filesystem::path* dir_;
  std::vector<std::pair<double, uint64_t>> down_;  // descending deviations
  std::optional<RunWriter> up_;
  double up_value_ = 0.0;
  uint64_t up_count_ = 0;
  std::vector<std::vector<Run>> tiers_;  // runs of the deviations below the median
};

// Median of |x - median| over the non-NaN values, as the in-memory summary
// computes it: with a finite median the deviations of the values below it
// fall as the values rise, those of the rest rise with them; the two streams
// are written as runs and walked as one ascending sequence to the two ranks.
double median_abs_deviation(const ColumnState& column, Kind kind, uint64_t n, double median,
                            uint64_t n_equal_inf, const std::filesystem::path* scratch_dir) {
  if (std::isnan(median)) return std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(median)) {
    // Every deviation is infinite, or NaN (dropped) for values equal to it.
    return n > n_equal_inf ? std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::quiet_NaN();
  }
  DeviationRuns runs(scratch_dir);
  {
    Cursor cursor(column.values, 0);
    uint64_t i = 0;
    while (const Entry* e = cursor.next()) {
      checkpoint_at(++i);
      const double x = value_of(kind, e->key);
      if (std::isnan(x)) continue;
      const double d = std::fabs(x - median);
      if (x < median) {
        runs.add_descending(d, e->count);
      } else {
        runs.add_ascending(d, e->count);
      }
    }
  }
  const std::vector<Run> deviation_runs = runs.finish();
  const QuantileAt q(0.5, n);
  double at_lo = 0.0, at_hi = 0.0;
  Cursor cursor(deviation_runs, 0);
  uint64_t seen = 0;
  while (const Entry* e = cursor.next()) {
    const uint64_t end = seen + e->count;  // ranks [seen, end)
    const double d = float_of_key(e->key);
    if (q.lo >= seen && q.lo < end) at_lo = d;
    if (q.hi >= seen && q.hi < end) {
      at_hi = d;
      break;
    }
    seen = end;
  }
  return interpolate_at(at_lo, at_hi, q.h, q.lo_f);
}

// The figures of one column: a first pass for counts, sums, sentinels and
// rules; for numeric columns with enough values a second pass for the
// quartiles and central moments, the deviation runs for the MAD, and a last
// pass classifying outliers.
ColumnFigures figure_column(const ColumnState& column, uint64_t n_rows,
                            const ValidationConfig& config, std::vector<RuleScan>& rules,
                            const std::filesystem::path* scratch_dir) {
  const Kind kind = kind_of(column.type);
  ColumnFigures f;
  f.name = column.name;
  f.type = column.type;
  f.length = n_rows;
  f.has_mask = column.has_mask;
  NumericSummary s;
  MomentSum sum;
  uint64_t pos_inf = 0, neg_inf = 0;
  bool few = true;  // Int: at most kLabelMaxDistinct distinct values so far
  std::array<uint64_t, kStringSentinels.size()> candidates{};
  size_t seen_listed = 0;
  const bool detect = config.auto_detect_sentinels;

  {
    Cursor cursor(column.values, kValueRowsKept);
    uint64_t i = 0;
    while (const Entry* e = cursor.next()) {
      checkpoint_at(++i);
      ++f.frequency.distinct;
      f.frequency.top = std::max(f.frequency.top, e->count);
      f.masked += e->masked;
      if (numeric(kind)) {
        const double x = value_of(kind, e->key);
        if (std::isnan(x)) {
          f.nan += e->count;
          f.nan_masked += e->masked;
          continue;
        }
        s.n += e->count;
        sum.add(x, e->count);
        if (x == std::numeric_limits<double>::infinity()) pos_inf += e->count;
        if (x == -std::numeric_limits<double>::infinity()) neg_inf += e->count;
        if (kind == Kind::kInt) {
          const int64_t v = int_of_key(e->key);
          if (few && s.few_distinct.size() == kLabelMaxDistinct) {
            few = false;
            s.few_distinct.clear();
          }
          if (few) s.few_distinct.push_back(v);
          for (size_t k = 0; k < kNumericSentinels.size(); ++k) {
            if (v == saturating_i64(kNumericSentinels[k])) s.sentinel_counts[k] += e->count;
          }
          for (RuleScan& r : rules) {
            if (r.test.bad_int(v)) {
              offer_rows(r.violations, *e, [v] {
                std::string t;
                append_i64(t, v);
                return t;
              });
            }
          }
        } else {
          for (size_t k = 0; k < kNumericSentinels.size(); ++k) {
            if (std::fabs(x - kNumericSentinels[k]) < 1e-12) s.sentinel_counts[k] += e->count;
          }
          for (RuleScan& r : rules) {
            if (r.test.bad_float(x)) offer_rows(r.violations, *e, [x] { return shortest(x); });
          }
        }
      } else if (kind == Kind::kStr) {
        const std::string_view v = e->key;
        if (detect && is_string_sentinel(v, config)) {
          f.sentinel_rows += e->count;
          f.sentinel_masked += e->masked;
          if (seen_listed++ < 3) append_sentinel_seen(f.sentinels_seen, v, e->count);
        }
        for (size_t k = 0; k < kStringSentinels.size(); ++k) {
          if (v == kStringSentinels[k]) candidates[k] += e->count;
        }
        for (RuleScan& r : rules) {
          if (r.test.bad_str(v)) offer_rows(r.violations, *e, [v] { return debug_quote(v); });
        }
      }
    }
  }
  if (kind == Kind::kStr) f.string_candidates.assign(candidates.begin(), candidates.end());
  if (kind == Kind::kCategorical || kind == Kind::kCategoricalAdaptive) {
    Cursor cursor(column.levels, 0);
    while (cursor.next()) ++f.levels;
    if (kind == Kind::kCategoricalAdaptive) {
      f.frequency.distinct = n_rows == 0 ? 0 : f.levels;
    }
  }
  if (!numeric(kind)) return f;

  s.frequency = f.frequency;
  s.shape.n = s.n;
  static_assert(kOutlierMinValues == kShapeMinValues, "one gate for the passes below");
  if (s.n >= kOutlierMinValues) {
    // Quartiles by rank, and the central moments around the exact mean.
    const uint64_t n = s.n;
    const double mean = sum.result() / static_cast<double>(n);
    const QuantileAt q1(0.25, n), q2(0.5, n), q3(0.75, n);
    RankPick picks[6] = {{q1.lo}, {q1.hi}, {q2.lo}, {q2.hi}, {q3.lo}, {q3.hi}};
    MomentSum s2, s3, s4;
    Cursor cursor(column.values, 0);
    uint64_t seen = 0, i = 0;
    while (const Entry* e = cursor.next()) {
      checkpoint_at(++i);
      const double x = value_of(kind, e->key);
      if (std::isnan(x)) continue;
      const uint64_t end = seen + e->count;
      for (RankPick& p : picks) {
        if (p.rank >= seen && p.rank < end) p.value = x;
      }
      seen = end;
      const double d = x - mean;
      const double d2 = d * d;
      s2.add(d2, e->count);
      s3.add(d2 * d, e->count);
      s4.add(d2 * d2, e->count);
    }
    s.q1 = interpolate_at(picks[0].value, picks[1].value, q1.h, q1.lo_f);
    s.median = interpolate_at(picks[2].value, picks[3].value, q2.h, q2.lo_f);
    s.q3 = interpolate_at(picks[4].value, picks[5].value, q3.h, q3.lo_f);
    s.shape = shape_from_sums(n, s2.result(), s3.result(), s4.result());
    const uint64_t equal_inf = s.median > 0 ? pos_inf : neg_inf;
    // A column read from files writes its deviations to files as well.
    std::filesystem::path temp;
    if (scratch_dir == nullptr && std::any_of(column.values.begin(), column.values.end(),
                                              [](const Run& r) { return r.spilled(); })) {
      temp = std::filesystem::temp_directory_path();
      scratch_dir = &temp;
    }
    s.mad = median_abs_deviation(column, kind, n, s.median, equal_inf, scratch_dir);

    // Top modes of a reported shape, and the outlier classes.
    const std::optional<OutlierFences> fences = OutlierFences::of(s.q1, s.median, s.q3, s.mad);
    f.outliers_examined = fences.has_value();
    if (s.shape.reported || fences) {
      std::vector<Mode> top;  // the best three so far, in mode order
      auto mode_before = [](const Mode& a, const Mode& b) {
        return a.count != b.count ? a.count > b.count : a.text < b.text;
      };
      Cursor walk(column.values, kValueRowsKept);
      uint64_t j = 0;
      while (const Entry* e = walk.next()) {
        checkpoint_at(++j);
        const double x = value_of(kind, e->key);
        if (std::isnan(x)) continue;
        if (s.shape.reported && (top.size() < 3 || e->count >= top.back().count)) {
          Mode m{{}, e->count};
          if (kind == Kind::kInt) {
            append_i64(m.text, int_of_key(e->key));
          } else {
            append_shortest(m.text, x);
          }
          top.insert(std::upper_bound(top.begin(), top.end(), m, mode_before), std::move(m));
          if (top.size() > 3) top.pop_back();
        }
        if (fences) {
          switch (fences->classify(x)) {
            case OutlierClass::kExtreme:
              offer_rows(f.outliers_extreme, *e, [x] { return shortest(x); });
              break;
            case OutlierClass::kMild:
              f.outliers_mild += e->count;
              break;
            case OutlierClass::kNone:
              break;
          }
        }
      }
      if (s.shape.reported) s.top_modes = top_modes_text(std::move(top));
    }
  }
  f.numeric = std::move(s);
  return f;
}

// The column whose sentinel rows the effective mask of `name` holds: the
// last Str column of that name with any (a later one replaces an earlier).
const ColumnFigures* sentinel_source(const JudgeContext& ctx, const std::string& name) {
  if (!ctx.options->config.auto_detect_sentinels) return nullptr;
  const ColumnFigures* src = nullptr;
  for (const ColumnFigures& c : ctx.columns) {
    if (c.name == name && c.sentinel_rows > 0) src = &c;
  }
  return src;
}

// Whether the effective masks hold an entry for the column's name, and its
// missing rows (NaN united with the masked and sentinel rows). Rows of a
// value are disjoint from those of another value, and columns of one name
// share the caller's mask, so the union is counted exactly from per-value
// masked counts; except for a Float column that shares its name with a Str
// column holding sentinels, whose NaN rows are taken as apart from those
// sentinel rows.
struct Missing {
  bool masked = false;
  uint64_t rows = 0;
};

Missing missing_of(const JudgeContext& ctx, const ColumnFigures& c) {
  Missing m;
  const ColumnFigures* src = sentinel_source(ctx, c.name);
  m.masked = c.has_mask || src != nullptr;
  m.rows = c.masked + (c.nan - c.nan_masked);
  if (src) m.rows += src->sentinel_rows - src->sentinel_masked;
  return m;
}

}  // namespace

std::string RowSamples::text() const {
  std::string out;
  int held = 0;
  for (const auto& [row, value] : rows) {
    append_row_sample(out, held, row, [&value](std::string& s) { s.append(value); });
  }
  return out;
}

JudgeContext judge_context(const State& state, const ValidateOptions& options, unsigned threads,
                           const std::filesystem::path* scratch_dir) {
  JudgeContext ctx;
  ctx.state = &state;
  ctx.options = &options;
  ctx.n_rows = state.columns.empty() ? 0 : state.n_rows;
  const size_t n_cols = state.columns.size();

  // Each rule is evaluated on the first column of its name, when it applies.
  const std::vector<ImpossibleValueRule>& rules = options.impossible_value_rules;
  ctx.rules.resize(rules.size());
  std::vector<std::vector<RuleScan>> scans(n_cols);
  for (size_t r = 0; r < rules.size(); ++r) {
    const std::string& name = rule_column(rules[r]);
    for (size_t c = 0; c < n_cols; ++c) {
      if (state.columns[c].name != name) continue;
      ctx.rules[r].column = c;
      ctx.rules[r].applies = rule_applies(rules[r], state.columns[c].type);
      if (ctx.rules[r].applies) scans[c].push_back({r, RuleTest(rules[r]), {}});
      break;
    }
  }

  ctx.columns.resize(n_cols);
  run_tasks(n_cols, threads, [&](size_t c) {
    ctx.columns[c] =
        figure_column(state.columns[c], ctx.n_rows, options.config, scans[c], scratch_dir);
  });
  for (std::vector<RuleScan>& list : scans) {
    for (RuleScan& scan : list) ctx.rules[scan.index].violations = std::move(scan.violations);
  }
  return ctx;
}

void judge_string_sentinels(const JudgeContext& ctx, Findings& out) {
  if (!ctx.options->config.auto_detect_sentinels) return;
  for (const ColumnFigures& c : ctx.columns) {
    if (c.sentinel_rows == 0) continue;
    out.push_back(string_sentinel_finding(c.name, c.sentinel_rows, ctx.n_rows, c.sentinels_seen));
  }
}

void judge_missingness(const JudgeContext& ctx, Findings& out) {
  for (const ColumnFigures& c : ctx.columns) {
    const Missing m = missing_of(ctx, c);
    const bool is_float = c.type == "Float";
    if (!m.masked) {
      if (!is_float) {
        out.push_back(no_mask_finding(c.name, c.type, ctx.n_rows));
      } else if (m.rows > 0) {
        out.push_back(float_missing_finding(c.name, m.rows, ctx.n_rows, false));
      }
    } else if (m.rows > 0) {
      out.push_back(is_float ? float_missing_finding(c.name, m.rows, ctx.n_rows, true)
                             : masked_missing_finding(c.name, m.rows, ctx.n_rows, c.type));
    }
  }
}

void judge_constant_columns(const JudgeContext& ctx, Findings& out) {
  for (const ColumnFigures& c : ctx.columns) {
    if (c.length == 0) continue;
    emit_constant_findings(c.name, c.frequency, c.length, ctx.n_rows, ctx.options->config, out);
  }
}

void judge_impossible_values(const JudgeContext& ctx, Findings& out) {
  const std::vector<ImpossibleValueRule>& rules = ctx.options->impossible_value_rules;
  for (size_t r = 0; r < rules.size(); ++r) {
    const RuleFigures& fig = ctx.rules[r];
    if (!fig.column) {
      out.push_back(missing_rule_column_finding(rule_column(rules[r])));
      continue;
    }
    const ColumnFigures& c = ctx.columns[*fig.column];
    if (!fig.applies) {
      out.push_back(rule_not_applicable_finding(rules[r], c.type, c.length));
      continue;
    }
    emit_rule_violations(rule_column(rules[r]), fig.violations.count, fig.violations.text(),
                         c.length, out);
  }
}

void judge_high_cardinality(const JudgeContext& ctx, Findings& out) {
  if (ctx.n_rows < 10) return;
  for (const ColumnFigures& c : ctx.columns) {
    uint64_t k = 0;
    if (c.type == "Str") {
      k = c.frequency.distinct;
    } else if (c.type == "Categorical" || c.type == "CategoricalAdaptive") {
      k = c.levels;
    } else {
      continue;
    }
    emit_high_cardinality(c.name, c.type, k, ctx.n_rows, ctx.options->config, out);
  }
}

void judge_outliers(const JudgeContext& ctx, Findings& out) {
  for (const ColumnFigures& c : ctx.columns) {
    if (!c.numeric || !c.outliers_examined) continue;
    const NumericSummary& s = *c.numeric;
    const std::optional<OutlierFences> fences = OutlierFences::of(s.q1, s.median, s.q3, s.mad);
    emit_outlier_findings(c.name, s.n, *fences, c.outliers_mild, c.outliers_extreme.count,
                          c.outliers_extreme.text(), out);
  }
}

void judge_sentinel_candidates(const JudgeContext& ctx, Findings& out) {
  if (ctx.n_rows == 0) return;
  for (const ColumnFigures& c : ctx.columns) {
    if (c.numeric) {
      emit_numeric_sentinel_candidates(c.name, c.type == "Int", c.numeric->sentinel_counts,
                                       ctx.n_rows, out);
    } else if (c.type == "Str") {
      emit_string_sentinel_candidates(c.name, c.string_candidates, ctx.n_rows, out);
    }
  }
}

void judge_label_encoding_risk(const JudgeContext& ctx, Findings& out) {
  if (ctx.n_rows < kLabelMinRows) return;
  for (const ColumnFigures& c : ctx.columns) {
    if (c.type != "Int" || c.length == 0) continue;
    emit_label_encoding_risk(c.name, c.numeric->few_distinct, ctx.n_rows, out);
  }
}

void judge_distribution_shape(const JudgeContext& ctx, Findings& out) {
  for (const ColumnFigures& c : ctx.columns) {
    if (c.length == 0 || !c.numeric) continue;
    emit_distribution_shape(c.name, c.numeric->shape, c.numeric->top_modes, ctx.n_rows, out);
  }
}

std::map<std::string, ColumnBeliefReport> judge_column_digest(
    const JudgeContext& ctx, const std::vector<ValidationFinding>& findings) {
  ColumnDigestBuilder builder(findings, ctx.options->config.near_constant_threshold);
  for (const ColumnFigures& c : ctx.columns) {
    builder.add(c.name, c.length, missing_of(ctx, c).rows, c.frequency.distinct, c.frequency.top);
  }
  return builder.take();
}

}  // namespace qev::partial
