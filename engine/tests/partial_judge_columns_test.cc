// The column families judged from collected states against the in-memory
// families on the same rows: one chunk, uneven splits merged in any order,
// spilled runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "partial/judge_columns.h"
#include "partial_test_support.h"
#include "record/numtext.h"
#include "validation/pipeline.h"
#include "validation/validation_internal.h"

namespace qev::partial {
namespace {

using namespace test_support;
using qev_data::Column;
using qev_data::NamedColumn;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// ---- findings -----------------------------------------------------------------------------

const std::set<std::string> kColumnCodes = {"E9008", "E9001", "E9002", "E9010", "E9011",
                                            "E9012", "E9013", "E9014", "E9015", "E9040",
                                            "E9041", "E9007", "E9023", "E9024"};

NullMaskMap null_masks(const Masks& masks) {
  NullMaskMap out;
  for (const auto& [name, rows] : masks) out[name] = NullMask::from_indices(rows);
  return out;
}

std::vector<ValidationFinding> in_memory(const Frame& frame, const ValidateOptions& options,
                                         const Masks& masks) {
  std::vector<ValidationFinding> out;
  for (ValidationFinding& f :
       validate_dataframe(frame, options.config, options.impossible_value_rules, nullptr,
                          std::nullopt, null_masks(masks))) {
    if (kColumnCodes.count(f.code())) out.push_back(std::move(f));
  }
  return out;
}

// The column families in the driver's order.
std::vector<ValidationFinding> judged(const JudgeContext& ctx) {
  std::vector<ValidationFinding> out;
  for (auto family :
       {judge_string_sentinels, judge_missingness, judge_constant_columns, judge_impossible_values,
        judge_high_cardinality, judge_outliers, judge_sentinel_candidates,
        judge_label_encoding_risk, judge_distribution_shape}) {
    family(ctx, out);
  }
  return out;
}

// Every field of a finding as text; the moments of E9024 and the message
// that prints them are left out unless `with_moments`.
std::string describe(const ValidationFinding& f, bool with_moments = true) {
  const bool moments = f.code() == "E9024" && !with_moments;
  std::string s = f.code() + " sev" + std::to_string(static_cast<int>(f.severity())) + " ";
  s += moments ? f.message().substr(0, f.message().find(" (skew")) : f.message();
  s += " col=" + f.column().value_or("<none>") + " n=" + std::to_string(f.sample_size());
  for (const FindingEvidence& e : f.evidence()) {
    s += " | " + std::string(e.kind_name()) + " " + e.label + "=";
    if (moments && (e.label == "skewness" || e.label == "excess_kurtosis")) continue;
    s += std::to_string(e.count) + "," + shortest(e.value) + "," + shortest(e.max) + "," + e.text;
  }
  for (const std::string& a : f.assumptions()) s += " | a:" + a;
  for (const std::string& a : f.suggested_next_checks()) s += " | s:" + a;
  return s;
}

std::vector<std::string> describe_all(const std::vector<ValidationFinding>& fs, bool with_moments) {
  std::vector<std::string> out;
  for (const ValidationFinding& f : fs) out.push_back(describe(f, with_moments));
  return out;
}

double metric(const ValidationFinding& f, const std::string& label) {
  for (const FindingEvidence& e : f.evidence()) {
    if (e.label == label) return e.value;
  }
  ADD_FAILURE() << "no " << label;
  return kNaN;
}

// Equal findings, the moments of E9024 up to the rounding of their sums.
void expect_like_in_memory(const std::vector<ValidationFinding>& want,
                           const std::vector<ValidationFinding>& got) {
  EXPECT_EQ(describe_all(want, false), describe_all(got, false));
  if (want.size() != got.size()) return;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].code() != "E9024") continue;
    for (const char* label : {"skewness", "excess_kurtosis"}) {
      const double a = metric(want[i], label), b = metric(got[i], label);
      EXPECT_LE(std::fabs(a - b), 1e-9 * std::max(1.0, std::fabs(a))) << label;
    }
  }
}

// ---- a frame of every column kind ---------------------------------------------------------

struct Case {
  Frame frame;
  Masks masks;
  ValidateOptions options;
};

Case varied_case(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto pick = [&](int k) { return static_cast<int>(rng() % k); };
  qev_data::Float skewed, tails, tiny, constant, all_nan, ties;
  qev_data::Int codes, wide, near, shifted;
  qev_data::DateTime when;
  qev_data::Bool flags;
  qev_data::Categorical cat;
  cat.levels = {"b", "a", "c", "unused"};
  std::vector<std::string> words, masked_words, ids, adaptive;
  const char* pool[] = {"x", "y", "NA", "", "null", "unknown", "N/A", "None", "Null", "z"};
  for (size_t r = 0; r < n; ++r) {
    double x = -std::log(1.0 - u(rng)) * 10.0;  // a long right tail
    if (pick(20) == 0) x = kNaN;
    if (pick(50) == 0) x = pick(2) ? 0.0 : -0.0;
    if (pick(60) == 0) x = -999.0;
    if (pick(300) == 0) x = 1e6;
    skewed.values.push_back(x);
    double t = u(rng) * 4 - 2;
    if (pick(200) == 0) t = pick(2) ? kInf : -kInf;
    tails.values.push_back(t);
    tiny.values.push_back(r < 19 ? static_cast<double>(r * r) : kNaN);
    constant.values.push_back(3.25);
    all_nan.values.push_back(pick(2) ? kNaN : -kNaN);
    ties.values.push_back(0.5 * pick(5));
    codes.values.push_back(1 + pick(5));
    int64_t w = pick(100) - 50;
    if (pick(40) == 0) w = pick(2) ? kMin + pick(3) : kMax - pick(3);
    if (pick(30) == 0) w = -999;
    wide.values.push_back(w);
    near.values.push_back(pick(400) == 0 ? 8 : 7);
    shifted.values.push_back(pick(10) == 0 ? 1000 + pick(1000) : pick(7));
    when.values.push_back(pick(10) == 0 ? -1 : 1700000000 + pick(5));
    flags.values.push_back(static_cast<uint8_t>(pick(7) == 0));
    cat.codes.push_back(pick(30) == 0 ? 9u : static_cast<uint32_t>(pick(3)));
    words.push_back(pool[pick(10)]);
    masked_words.push_back(pool[pick(4)]);
    ids.push_back("id" + std::to_string(r % (n / 2 + 1)));
    adaptive.push_back(std::string(1, static_cast<char>('p' + pick(4))));
  }
  Case c;
  c.frame = {
      {"skewed", std::move(skewed)},
      {"tails", std::move(tails)},
      {"tiny", std::move(tiny)},
      {"constant", std::move(constant)},
      {"all_nan", std::move(all_nan)},
      {"ties", std::move(ties)},
      {"codes", std::move(codes)},
      {"wide", std::move(wide)},
      {"near", std::move(near)},
      {"shifted", std::move(shifted)},
      {"when", std::move(when)},
      {"flags", std::move(flags)},
      {"cat", std::move(cat)},
      {"words", qev_data::Str(words)},
      {"masked_words", qev_data::Str(masked_words)},
      {"ids", qev_data::Str(ids)},
      {"adaptive", qev_data::CategoricalAdaptive(qev_data::ByteDict::from_values(adaptive))}};
  // Every row masked: a column of nulls whose slots hold a filler.
  c.frame.push_back({"gone", qev_data::Int{std::vector<int64_t>(n, 0)}});
  for (size_t r = 0; r < n; ++r) c.masks["gone"].push_back(r);
  for (const char* name : {"skewed", "codes", "masked_words", "cat"}) {
    std::vector<uint64_t>& rows = c.masks[name];
    for (size_t r = 0; r < n; ++r) {
      if (rng() % 9 == 0) rows.push_back(r);
    }
  }
  c.masks["flags"];  // a mask without rows
  using namespace rule;
  c.options.impossible_value_rules = {
      Range{"codes", 0, 3},
      Range{"skewed", -1, 50},
      AllowedFloats{"skewed", {0.0, kNaN, 1.5}},
      AllowedFloats{"ties", {0.0, 0.5, 1.0}},
      AllowedInts{"codes", {1, 2, 3}},
      AllowedStrings{"words", {"x", "NA"}},
      NonNegative{"wide"},
      Positive{"skewed"},
      Positive{"shifted"},
      Range{"tails", -1, kNaN},
      NonNegative{"words"},
      AllowedInts{"skewed", {1}},
      Range{"when", 0, 1},
      Range{"not there", 0, 1},
  };
  return c;
}

// ---- tests --------------------------------------------------------------------------------

TEST(JudgeColumns, OneChunkAndMergedSplitsGiveTheInMemoryFindings) {
  std::mt19937 rng(2024);
  std::set<std::string> seen;  // codes the cases produce
  for (size_t n : {0, 1, 25, 400, 3000}) {
    Case c = varied_case(n, static_cast<uint32_t>(n) + 1);
    std::vector<ValidationConfig> configs(4);
    configs[1].auto_detect_sentinels = false;
    configs[2].additional_sentinels = {"x", "z"};
    configs[2].near_constant_threshold = 0.8;
    configs[3].high_cardinality_ratio = 0.2;
    configs[3].near_constant_threshold = 0.5;
    for (size_t k = 0; k < configs.size(); ++k) {
      SCOPED_TRACE("rows " + std::to_string(n) + ", config " + std::to_string(k));
      c.options.config = configs[k];
      const std::vector<ValidationFinding> want = in_memory(c.frame, c.options, c.masks);
      for (const ValidationFinding& f : want) seen.insert(f.code());
      const State whole = collect(c.frame, 0, c.masks, 5);
      const std::vector<ValidationFinding> one = judged(judge_context(whole, c.options));
      expect_like_in_memory(want, one);
      for (int trial = 0; trial < 3; ++trial) {
        const State merged = collect_split(c.frame, c.masks, random_cuts(n, rng), rng);
        // Exact sums: the moments agree to the bit whatever the split.
        EXPECT_EQ(describe_all(one, true),
                  describe_all(judged(judge_context(merged, c.options, 2)), true));
      }
    }
  }
  EXPECT_EQ(seen, kColumnCodes);
}

TEST(JudgeColumns, FiguresMatchTheInMemorySummaries) {
  std::mt19937 rng(7);
  const Case c = varied_case(2500, 99);
  const State merged = collect_split(c.frame, c.masks, random_cuts(2500, rng), rng);
  const JudgeContext ctx = judge_context(merged, c.options);
  DriverByproducts by;
  validate_dataframe(c.frame, c.options.config, {}, nullptr, std::nullopt, null_masks(c.masks),
                     &by);
  ASSERT_EQ(ctx.columns.size(), c.frame.size());
  for (size_t i = 0; i < c.frame.size(); ++i) {
    SCOPED_TRACE(c.frame[i].name);
    const ColumnFigures& got = ctx.columns[i];
    EXPECT_EQ(got.frequency.distinct, by.frequencies[i].distinct);
    EXPECT_EQ(got.frequency.top, by.frequencies[i].top);
    std::optional<validation_detail::NumericSummary> want;
    if (const auto* fl = std::get_if<qev_data::Float>(&c.frame[i].column)) {
      want = validation_detail::summarize_numeric(std::span<const double>(fl->values));
    } else if (const auto* in = std::get_if<qev_data::Int>(&c.frame[i].column)) {
      want = validation_detail::summarize_numeric(std::span<const int64_t>(in->values));
    }
    ASSERT_EQ(got.numeric.has_value(), want.has_value());
    if (!want) continue;
    const validation_detail::NumericSummary& s = *got.numeric;
    EXPECT_EQ(s.n, want->n);
    // Order statistics by rank are exact: same bits (NaN where NaN).
    for (auto [a, b] : {std::pair{s.q1, want->q1}, std::pair{s.median, want->median},
                        std::pair{s.q3, want->q3}, std::pair{s.mad, want->mad}}) {
      EXPECT_EQ(shortest(a), shortest(b));
    }
    EXPECT_EQ(s.few_distinct, want->few_distinct);
    EXPECT_EQ(s.sentinel_counts, want->sentinel_counts);
    EXPECT_EQ(s.shape.reported, want->shape.reported);
    EXPECT_EQ(s.top_modes, want->top_modes);
  }
}

TEST(JudgeColumns, DigestMatchesTheInMemoryDigest) {
  std::mt19937 rng(11);
  for (uint32_t seed : {1u, 2u}) {
    Case c = varied_case(600, seed);
    c.options.config.additional_sentinels = {"y"};
    c.options.null_masks = null_masks(c.masks);
    const std::vector<ValidationFinding> findings = validate_dataframe(
        c.frame, c.options.config, {}, nullptr, std::nullopt, c.options.null_masks);
    const auto want = build_column_digest(c.frame, c.options, findings);
    c.options.null_masks.clear();
    const State merged = collect_split(c.frame, c.masks, random_cuts(600, rng), rng);
    const auto got = judge_column_digest(judge_context(merged, c.options), findings);
    ASSERT_EQ(want.size(), got.size());
    for (const auto& [name, w] : want) {
      SCOPED_TRACE(name);
      const ColumnBeliefReport& g = got.at(name);
      EXPECT_EQ(w.missing_rate, g.missing_rate);
      EXPECT_EQ(w.distinct_count, g.distinct_count);
      EXPECT_EQ(w.is_constant, g.is_constant);
      EXPECT_EQ(w.is_near_constant, g.is_near_constant);
      EXPECT_EQ(describe_all(w.findings, true), describe_all(g.findings, true));
    }
  }
}

// Rule and outlier samples name the smallest rows globally, though each
// chunk keeps only three rows per value and the violating values repeat.
TEST(JudgeColumns, SamplesListTheFirstRowsAcrossChunks) {
  qev_data::Int v;
  for (int r = 0; r < 200; ++r) v.values.push_back(r % 50 == 49 ? 99999 : r % 7);
  qev_data::Str s(std::vector<std::string>(200, "ok"));
  Frame frame = {{"v", v}, {"s", s}};
  ValidateOptions options;
  options.impossible_value_rules = {rule::Range{"v", 0, 5}, rule::AllowedStrings{"s", {"no"}}};
  const std::vector<ValidationFinding> want = in_memory(frame, options, {});
  std::mt19937 rng(3);
  for (int trial = 0; trial < 10; ++trial) {
    const State merged = collect_split(frame, {}, random_cuts(200, rng), rng);
    const std::vector<ValidationFinding> got = judged(judge_context(merged, options));
    expect_like_in_memory(want, got);
  }
  // The samples themselves, so the comparison above cannot pass on empty lists.
  bool rule_sample = false, outlier_sample = false;
  for (const ValidationFinding& f : want) {
    for (const FindingEvidence& e : f.evidence()) {
      if (f.code() == "E9014" && e.text == "row6=6,row13=6,row20=6") rule_sample = true;
      if (f.code() == "E9041" && e.text == "row49=99999,row99=99999,row149=99999") {
        outlier_sample = true;
      }
    }
  }
  EXPECT_TRUE(rule_sample);
  EXPECT_TRUE(outlier_sample);
}

// Far more values below the median than one block of deviations holds:
// the deviations go out as many runs, merged tier by tier, in memory or as
// files.
TEST(JudgeColumns, MedianDeviationOverManyRunsAndSpilledState) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  qev_data::Float x;
  for (int r = 0; r < 300000; ++r) x.values.push_back(r % 1000 == 0 ? 40.0 : normal(rng));
  const Frame frame = {{"x", x}};
  const validation_detail::NumericSummary want =
      validation_detail::summarize_numeric(std::span<const double>(x.values));
  State state = collect(frame, 0, {}, 5);
  TempDir scratch, spilled;
  const ValidateOptions options;
  const JudgeContext in_memory_runs = judge_context(state, options);
  const JudgeContext file_runs = judge_context(state, options, 1, &scratch.path);
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path)) << "temporary runs are removed";
  spill(state, spilled.path);
  // Without a scratch directory, spilled values send their deviations to
  // the system's temporary directory; nothing is left there.
  TempDir system_temp;
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", system_temp.path.c_str(), 1);
  const JudgeContext default_dir = judge_context(state, options);
  if (tmpdir) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(std::filesystem::is_empty(system_temp.path));
  for (const JudgeContext* ctx : {&in_memory_runs, &file_runs, &default_dir}) {
    EXPECT_EQ(ctx->columns[0].numeric->mad, want.mad);
    EXPECT_EQ(ctx->columns[0].numeric->median, want.median);
  }
  EXPECT_EQ(describe_all(judged(default_dir), false),
            describe_all(in_memory(frame, options, {}), false));
}

// Columns sharing a name share one effective mask: the caller's rows and the
// sentinel rows of the last Str column of that name.
TEST(JudgeColumns, RepeatedNamesShareTheirMask) {
  const Frame frame = {
      {"x", qev_data::Str(std::vector<std::string>{"NA", "a", "NA", "b", "", "c"})},
      {"x", qev_data::Str(std::vector<std::string>{"a", "", "b", "", "null", "c"})},
      {"x", qev_data::Int{{1, 2, 3, 4, 5, 6}}},
      {"y", qev_data::Int{{1, 2, 3, 4, 5, 6}}}};
  for (const Masks& masks : {Masks{}, Masks{{"x", {1, 5}}}, Masks{{"y", {}}}}) {
    ValidateOptions options;
    const std::vector<ValidationFinding> want = in_memory(frame, options, masks);
    const std::vector<ValidationFinding> got =
        judged(judge_context(collect(frame, 0, masks, 5), options));
    EXPECT_EQ(describe_all(want, true), describe_all(got, true));
  }
}

// The one place the judge may print other digits than `validate`: the
// moments sum exactly, and here the row-order compensated sum of the values
// ends one unit in the last place below the exactly rounded one, which moves
// the printed skewness across a rounding boundary.
TEST(JudgeColumns, ExactMomentsCanChangeAPrintedDigit) {
  qev_data::Float x;
  for (char d : std::string("311111313233333121333231311233")) x.values.push_back(0.1 * (d - '0'));
  x.values.push_back(6.004243526314535);
  const Frame frame = {{"x", x}};
  const ValidateOptions options;
  const std::string label =
      "column `x` distribution shape: skewness and kurtosis both outside "
      "normal range ";
  const std::vector<ValidationFinding> row_order = in_memory(frame, options, {});
  ASSERT_EQ(row_order.size(), 2u);  // the far value as an outlier, then the shape
  const ValidationFinding& want = row_order.back();
  EXPECT_EQ(want.message(), label + "(skew = 5.229, excess_kurt = 25.585)");
  EXPECT_EQ(shortest(want.evidence()[0].value), "5.2285");
  std::mt19937 rng(1);
  for (int trial = 0; trial < 4; ++trial) {
    const State state =
        trial == 0 ? collect(frame, 0, {}, 5) : collect_split(frame, {}, random_cuts(31, rng), rng);
    std::vector<ValidationFinding> got;
    judge_distribution_shape(judge_context(state, options), got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message(), label + "(skew = 5.228, excess_kurt = 25.585)");
    EXPECT_EQ(shortest(got[0].evidence()[0].value), "5.2284999999999995");
  }
}

}  // namespace
}  // namespace qev::partial
