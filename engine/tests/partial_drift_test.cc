// Drift between collected states against drift between the frames of the
// same rows: one chunk, uneven splits merged in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "partial/drift.h"
#include "partial_test_support.h"
#include "record/numtext.h"

namespace qev::partial {
namespace {

using namespace test_support;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

State state_of(const Frame& frame, std::mt19937& rng, bool split) {
  return split ? collect_split(frame, {}, random_cuts(frame_rows(frame), rng), rng)
               : collect(frame, 0, {}, 5);
}

qev_data::DataFrame data_frame(const Frame& frame) {
  return std::get<qev_data::DataFrame>(qev_data::DataFrame::from_columns(frame));
}

// Every field of a finding; the means and deviations of E9030 / E9031 (sums
// of rows) and the message printing them only when `with_sums`.
std::string describe(const ValidationFinding& f, bool with_sums) {
  const bool sums = (f.code() == "E9030" || f.code() == "E9031") && !with_sums;
  std::string s = f.code() + " sev" + std::to_string(static_cast<int>(f.severity())) + " ";
  s += sums ? f.message().substr(0, f.message().find(':')) : f.message();
  s += " col=" + f.column().value_or("<none>") + " n=" + std::to_string(f.sample_size());
  for (const FindingEvidence& e : f.evidence()) {
    s += " | " + std::string(e.kind_name()) + " " + e.label + "=";
    if (sums) continue;
    s += std::to_string(e.count) + "," + shortest(e.value) + "," + shortest(e.max) + "," + e.text;
  }
  for (const std::string& a : f.assumptions()) s += " | a:" + a;
  for (const std::string& a : f.suggested_next_checks()) s += " | s:" + a;
  return s;
}

std::vector<std::string> describe(const InductionRiskReport& r, bool with_sums) {
  std::vector<std::string> out = {std::to_string(r.n_train) + "/" + std::to_string(r.n_test)};
  for (const auto* names : {&r.shared_columns, &r.train_only_columns, &r.test_only_columns}) {
    std::string joined;
    for (const std::string& n : *names) joined += n + ",";
    out.push_back(joined);
  }
  for (const ValidationFinding& f : r.findings) out.push_back(describe(f, with_sums));
  return out;
}

// Equal reports, the means and deviations up to the rounding of their sums.
void expect_like_frames(const InductionRiskReport& want, const InductionRiskReport& got) {
  EXPECT_EQ(describe(want, false), describe(got, false));
  if (want.findings.size() != got.findings.size()) return;
  for (size_t i = 0; i < want.findings.size(); ++i) {
    const ValidationFinding& a = want.findings[i];
    if (a.code() != "E9030" && a.code() != "E9031") continue;
    for (size_t k = 0; k < a.evidence().size(); ++k) {
      const double x = a.evidence()[k].value, y = got.findings[i].evidence()[k].value;
      if (!std::isfinite(x) || !std::isfinite(y)) {
        EXPECT_EQ(shortest(x), shortest(y)) << a.evidence()[k].label;
      } else {
        EXPECT_LE(std::fabs(x - y), 1e-9 * std::max(1.0, std::fabs(x))) << a.evidence()[k].label;
      }
    }
  }
}

// One side of a drift pair; `shift` moves the numbers and the categories.
Frame drift_frame(size_t n, uint32_t seed, double shift) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(shift, 1.0 + shift);
  auto pick = [&](int k) { return static_cast<int>(rng() % k); };
  qev_data::Float f, zeros, ints_as_float, sparse;
  qev_data::Int i, wide, float_as_int;
  qev_data::Bool b;
  qev_data::Categorical cat;
  cat.levels = {"b", "a", "b", "", "unused"};  // a repeated level and an empty one
  qev_data::DateTime when;
  std::vector<std::string> words, adaptive;
  const char* pool[] = {"x", "y", "z", "NA", "", "w", "v"};
  for (size_t r = 0; r < n; ++r) {
    double x = normal(rng);
    if (pick(15) == 0) x = kNaN;
    if (pick(40) == 0) x = pick(2) ? kInf : -kInf;
    f.values.push_back(x);
    zeros.values.push_back(pick(3) == 0 ? (pick(2) ? 0.0 : -0.0) : 1.0 + pick(3) + shift);
    ints_as_float.values.push_back(static_cast<double>(pick(6)) + (shift > 0 ? 0.5 : 0.0));
    sparse.values.push_back(pick(4) == 0 ? 2.5 * shift : kNaN);
    i.values.push_back(pick(10) + static_cast<int64_t>(shift * 3));
    wide.values.push_back(pick(5) == 0 ? (int64_t{1} << 60) + pick(1000) : pick(100));
    float_as_int.values.push_back(pick(7));
    b.values.push_back(static_cast<uint8_t>(pick(shift > 0 ? 2 : 5) == 0));
    cat.codes.push_back(pick(12) == 0 ? 7u : static_cast<uint32_t>(pick(shift > 0 ? 4 : 3)));
    when.values.push_back(pick(9));
    words.push_back(pool[pick(shift > 0 ? 7 : 4)]);
    adaptive.push_back(std::string(1, static_cast<char>('p' + pick(3))));
  }
  Frame out = {
      {"f", std::move(f)},
      {"zeros", std::move(zeros)},
      {"mixed", std::move(ints_as_float)},
      {"sparse", std::move(sparse)},
      {"i", std::move(i)},
      {"wide", std::move(wide)},
      {"b", std::move(b)},
      {"cat", std::move(cat)},
      {"when", std::move(when)},
      {"words", qev_data::Str(words)},
      {"adaptive", qev_data::CategoricalAdaptive(qev_data::ByteDict::from_values(adaptive))}};
  // Each side has a column of its own, and one column changes kind.
  if (shift > 0) {
    out.push_back({"test_only", qev_data::Int{std::vector<int64_t>(n, 1)}});
    out.push_back({"kind", qev_data::Str(std::vector<std::string>(n, "1"))});
    out[2].column = float_as_int;  // Int in test, Float in train
  } else {
    out.push_back({"train_only", qev_data::Bool{std::vector<uint8_t>(n, 1)}});
    out.push_back({"kind", qev_data::Int{std::vector<int64_t>(n, 1)}});
  }
  return out;
}

TEST(PartialDrift, SameReportAsTheFramesWhateverTheSplit) {
  std::mt19937 rng(15);
  std::set<std::string> seen;
  const std::pair<size_t, size_t> sizes[] = {{0, 0}, {1, 3}, {29, 30}, {400, 250}, {3000, 1700}};
  for (auto [n_train, n_test] : sizes) {
    for (double shift : {0.0, 0.05, 0.6}) {
      SCOPED_TRACE(std::to_string(n_train) + "/" + std::to_string(n_test) + " shift " +
                   std::to_string(shift));
      const Frame train = drift_frame(n_train, 1 + n_train, 0.0);
      const Frame test = drift_frame(n_test, 2 + n_test, shift == 0.0 ? 1e-3 : shift);
      DriftConfig config;
      config.entropy_shift_warn = 0.05;
      const InductionRiskReport want = compare(data_frame(train), data_frame(test), config);
      for (const ValidationFinding& f : want.findings) seen.insert(f.code());
      const InductionRiskReport one =
          compare_drift(state_of(train, rng, false), state_of(test, rng, false), config);
      expect_like_frames(want, one);
      for (int trial = 0; trial < 2; ++trial) {
        const InductionRiskReport split =
            compare_drift(state_of(train, rng, true), state_of(test, rng, true), config, 2);
        EXPECT_EQ(describe(one, true), describe(split, true));
      }
    }
  }
  const std::set<std::string> all = {"E9018", "E9019", "E9030", "E9031", "E9032", "E9034",
                                     "E9035", "E9036", "E9037", "E9038", "E9039"};
  EXPECT_EQ(seen, all);
}

// Of a smallest or largest value that is zero, the row-order scan keeps the
// sign met first: the state knows the first row of each sign.
TEST(PartialDrift, SignedZeroExtremesFollowTheFirstRow) {
  for (bool negative_first : {false, true}) {
    const double first = negative_first ? -0.0 : 0.0, second = negative_first ? 0.0 : -0.0;
    std::vector<double> train_values = {5.0, first, 3.0, second, 7.0};
    std::vector<double> test_values = {second, first, 9.0, -1.0, 4.0};
    for (int r = 0; r < 40; ++r) test_values.push_back(second);
    const Frame train = {{"x", qev_data::Float{train_values}}};
    const Frame test = {{"x", qev_data::Float{test_values}}};
    const InductionRiskReport want = compare(data_frame(train), data_frame(test), {});
    std::mt19937 rng(1);
    const InductionRiskReport got =
        compare_drift(state_of(train, rng, true), state_of(test, rng, true), {});
    EXPECT_EQ(describe(want, true), describe(got, true));
    bool range = false;
    for (const ValidationFinding& f : want.findings) {
      if (f.code() == "E9032") {
        range = true;
        EXPECT_EQ(std::signbit(f.evidence()[0].value), negative_first) << f.message();
      }
    }
    EXPECT_TRUE(range);
  }
}

// Where drift from states may differ from drift from frames: the mean and
// variance are exactly rounded sums. Here the true relative shift of the
// standard deviation is exactly the threshold 0.25 (train 0.8, 0.4, 0.8 has
// variance 8/225, test 1.6, 1.6, 1.1 has 1/18: a ratio of 1.25); the
// row-order sum of the train deviations lands one unit in the last place
// below the exactly rounded one, so `compare` reports E9031 at 0.2500 and
// the states, at 0.2499999999999998, do not.
TEST(PartialDrift, ExactVarianceCanMoveAFindingAcrossItsThreshold) {
  const Frame train = {{"x", qev_data::Float{{0.8, 0.4, 0.8}}}};
  const Frame test = {{"x", qev_data::Float{{1.6, 1.6, 1.1}}}};
  DriftConfig config;
  config.small_sample_threshold = 0;
  const InductionRiskReport rows = compare(data_frame(train), data_frame(test), config);
  std::mt19937 rng(2);
  const InductionRiskReport states =
      compare_drift(state_of(train, rng, true), state_of(test, rng, true), config);
  auto codes = [](const InductionRiskReport& r) {
    std::vector<std::string> out;
    for (const ValidationFinding& f : r.findings) out.push_back(f.code());
    return out;
  };
  EXPECT_EQ(codes(rows), (std::vector<std::string>{"E9032", "E9031", "E9030", "E9039"}));
  EXPECT_EQ(codes(states), (std::vector<std::string>{"E9032", "E9030", "E9039"}));
  EXPECT_EQ(rows.findings[1].message(),
            "std of `x` shifted: train=0.188562, test=0.235702 (relative shift 0.2500)");
  EXPECT_EQ(shortest(rows.findings[1].evidence()[2].value), "0.25");
  // The other findings agree to the bit (the means round alike here).
  for (auto [r, s] : {std::pair{0, 0}, std::pair{2, 1}, std::pair{3, 2}}) {
    EXPECT_EQ(describe(rows.findings[r], true), describe(states.findings[s], true));
  }
}

}  // namespace
}  // namespace qev::partial
