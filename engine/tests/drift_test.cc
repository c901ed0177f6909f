/*
 * Tests train-versus-test drift comparison. compare builds an InductionRiskReport listing shared
 * and one-sided columns, plus coded findings with severity, message, evidence and sample size.
 * Numeric columns are checked for mean, spread, range, missingness and a KS/Wasserstein shift
 * computed from sorted total-order keys; categorical columns for TVD, cardinality and entropy.
 * numeric_summary, sort_filter_nan and sample_distance are checked against exact values, plain
 * reference walks and scipy numbers. The report's JSON is checked too. validate_and_compare is
 * checked against validation, comparison and belief update run one by one.
 */
#include "drift/drift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "drift/validate_and_compare.h"
#include "record/json_emit.h"
#include "stats/compensated_sum.h"
#include "stats/stats.h"
#include "validation/pipeline.h"

namespace qev {
namespace {

using qev_data::Column;
using qev_data::DataFrame;
using qev_data::NamedColumn;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// DataFrame::from_columns returns a variant; std::get throws if it holds anything but a DataFrame,
// which fails the test.
DataFrame frame(std::vector<NamedColumn> cols) {
  return std::get<DataFrame>(DataFrame::from_columns(std::move(cols)));
}

Column ints(std::vector<int64_t> v) { return qev_data::Int{std::move(v)}; }
Column floats(std::vector<double> v) { return qev_data::Float{std::move(v)}; }
Column strs(const std::vector<std::string>& v) { return qev_data::Str(v); }

Column iota_ints(size_t n, int64_t start) {
  std::vector<int64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<int64_t>(i);
  return ints(std::move(v));
}

// Each finding as "code:severity" in report order, the form most expectations here use.
std::vector<std::string> codes(const InductionRiskReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.findings) {
    out.push_back(f.code() + ":" + std::string(severity_name(f.severity())));
  }
  return out;
}

const ValidationFinding* find(const InductionRiskReport& r, std::string_view code) {
  for (const auto& f : r.findings) {
    if (f.code() == code) return &f;
  }
  return nullptr;
}

TEST(DriftSchema, ColumnSetsAndSmallSample) {
  // Two empty frames give only the small-sample finding, with 0 rows against the threshold of 30
  // and no column attached.
  const auto empty = compare(DataFrame(), DataFrame(), DriftConfig{});
  EXPECT_EQ(codes(empty), std::vector<std::string>{"E9036:warning"});
  EXPECT_EQ(empty.findings[0].message(),
            "test set has only 0 rows (threshold 30) — drift estimates have low power");
  EXPECT_FALSE(empty.findings[0].column().has_value());

  // Exactly the threshold is enough; one row fewer is flagged.
  for (size_t n : {30u, 29u}) {
    SCOPED_TRACE(n);
    const auto r = compare(frame({{"x", floats(std::vector<double>(50, 1.0))}}),
                           frame({{"x", floats(std::vector<double>(n, 1.0))}}), DriftConfig{});
    EXPECT_EQ(find(r, "E9036") != nullptr, n == 29);
  }

  const auto r =
      compare(frame({{"b", ints({1})}, {"z", ints({1})}, {"a", ints({1})}}),
              frame({{"y", ints({1})}, {"a", ints({1})}, {"c", ints({1})}}), DriftConfig{});
  // Column lists are sorted by name whatever the frame order. Findings are the small-sample
  // warning (one test row), then one E9037 per train-only column and one E9038 per test-only
  // column, in name order.
  EXPECT_EQ(r.shared_columns, std::vector<std::string>{"a"});
  EXPECT_EQ(r.train_only_columns, (std::vector<std::string>{"b", "z"}));
  EXPECT_EQ(r.test_only_columns, (std::vector<std::string>{"c", "y"}));
  EXPECT_EQ(codes(r), (std::vector<std::string>{"E9036:warning", "E9037:error", "E9037:error",
                                                "E9038:error", "E9038:error"}));
  EXPECT_EQ(r.findings[1].message(), "column `b` is in train but missing from test");
  EXPECT_EQ(r.findings[3].message(), "column `c` is in test but missing from train");
  EXPECT_EQ(r.findings[3].suggested_next_checks(),
            std::vector<std::string>{"train and test schemas must match for drift comparison"});
  // Sample size is train rows plus test rows: 1 + 1.
  EXPECT_EQ(r.findings[3].sample_size(), 2u);
}

TEST(DriftNumeric, FindingsPerColumnPair) {
  struct Case {
    const char* name;
    Column train, test;
    std::vector<std::string> expected;
  };
  // zero_narrow and zero_wide alternate -1, 1 and -100, 100, so both means are 0 while the spreads
  // differ a hundredfold.
  std::vector<double> zero_narrow, zero_wide, all_nan(40, kNaN), same(40, 5.0);
  for (int i = 0; i < 20; ++i) {
    zero_narrow.insert(zero_narrow.end(), {-1.0, 1.0});
    zero_wide.insert(zero_wide.end(), {-100.0, 100.0});
  }
  std::vector<double> shifted(40);
  for (size_t i = 0; i < 40; ++i) shifted[i] = 100.0 + static_cast<double>(i);
  // Int 100..139 against Float 100.0..139.0 is the same data after conversion, so nothing fires.
  // The Int against Str pair gives no findings, and neither do the CategoricalAdaptive and
  // DateTime pairs, though their values differ.
  Case cases[] = {
      // Integers are compared against floats after conversion.
      {"int vs float", iota_ints(40, 100), floats(shifted), {}},
      {"int vs str", iota_ints(40, 0), strs(std::vector<std::string>(40, "a")), {}},
      {"adaptive pair",
       qev_data::CategoricalAdaptive(
           qev_data::ByteDict::from_values(std::vector<std::string>(40, "a"))),
       qev_data::CategoricalAdaptive(
           qev_data::ByteDict::from_values(std::vector<std::string>(40, "b"))),
       {}},
      {"datetime pair",
       qev_data::DateTime{std::vector<int64_t>(40, 1)},
       qev_data::DateTime{std::vector<int64_t>(40, 9)},
       {}},
      {"all-NaN test", floats(same), floats(all_nan), {"E9035:warning"}},
      // Near-zero means skip mean, std and range; the KS shift remains.
      {"zero means", floats(zero_narrow), floats(zero_wide), {"E9039:error"}},
      {"identical constants", floats(same), floats(same), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = qev_data::column_len(c.test);
    // A constant k column is added to both sides; it matches itself, so only column x decides the
    // codes.
    const auto r =
        compare(frame({{"k", floats(std::vector<double>(40, 0))}, {"x", c.train}}),
                frame({{"k", floats(std::vector<double>(n, 0))}, {"x", c.test}}), DriftConfig{});
    EXPECT_EQ(codes(r), c.expected);
  }
}

TEST(DriftNumeric, MessagesEvidenceAndOrder) {
  // Mean 0 -> 1: relative shift capped at 1e6.
  std::vector<double> train(40, 0.0), test(40, 1.0);
  // One NaN in train: the mean and range see 39 zeros, and the sample sizes below show which
  // checks count the NaN row.
  train[0] = kNaN;
  const auto r =
      compare(frame({{"x", floats(train)}}), frame({{"x", floats(test)}}), DriftConfig{});
  EXPECT_EQ(codes(r), (std::vector<std::string>{"E9032:notice", "E9030:error", "E9039:error"}));
  const ValidationFinding* mean = find(r, "E9030");
  EXPECT_EQ(mean->message(),
            "mean of `x` shifted: train=0.000000, test=1.000000 (relative shift 1000000.0000)");
  // The mean finding counts all rows, 40 + 40, NaN included.
  EXPECT_EQ(mean->sample_size(), 80u);
  EXPECT_EQ(find(r, "E9032")->message(),
            "range of `x` widened: train=[0.000, 0.000], test=[1.000, 1.000]");
  const ValidationFinding* ks = find(r, "E9039");
  EXPECT_EQ(ks->message(), "numeric distribution shift in `x` (KS D = 1.0000, W1 = 1.0000)");
  // The KS finding counts only valid values: 39 + 40.
  EXPECT_EQ(ks->sample_size(), 79u);
  ASSERT_EQ(ks->evidence().size(), 4u);
  EXPECT_EQ(ks->evidence()[2].label, "n_train_valid");
  EXPECT_EQ(ks->evidence()[2].count, 39u);
  EXPECT_EQ(ks->assumptions().back(), "thresholds: warn ≥ 0.10, error ≥ 0.20");

  // Std and missingness, with the thresholds read from the config.
  DriftConfig cfg;
  // D never exceeds 1, so 2.0 keeps any KS finding out of this case.
  cfg.ks_d_warn = cfg.ks_d_error = 2.0;
  std::vector<double> a, b;
  for (int i = 0; i < 20; ++i) {
    a.insert(a.end(), {9.0, 11.0});
    b.insert(b.end(), {8.0, 12.0});
  }
  // Test loses four rows to NaN (rate 4/40 = 0.100) and gains 6 and 14. Its valid mean stays 10,
  // so there is no mean finding. Its population variance becomes (16 + 16 + 34 * 4) / 36 ≈ 4.67
  // against 1 in train, and its range widens to [6, 14].
  b[0] = b[1] = b[2] = b[3] = kNaN;
  b[4] = 6.0;
  b[5] = 14.0;
  const auto s = compare(frame({{"x", floats(a)}}), frame({{"x", floats(b)}}), cfg);
  EXPECT_EQ(codes(s), (std::vector<std::string>{"E9032:notice", "E9031:warning", "E9035:warning"}));
  EXPECT_EQ(find(s, "E9035")->message(),
            "missingness rate of `x` shifted: train=0.000, test=0.100");
  EXPECT_EQ(find(s, "E9031")->assumptions(),
            std::vector<std::string>{"population variance; not an F-test"});
}

TEST(NumericSummary, KindsAndPopulationVariance) {
  // Ints are read as doubles, and variance divides by n: (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25.
  const auto i = numeric_summary(ints({1, 2, 3, 4}));
  ASSERT_TRUE(i && i->mean);
  EXPECT_EQ(*i->mean, 2.5);
  EXPECT_EQ(*i->variance, 1.25);
  EXPECT_EQ(*i->min, 1.0);
  EXPECT_EQ(*i->max, 4.0);
  EXPECT_EQ(i->n_missing, 0u);

  // NaNs count toward n_total and n_missing but not n_valid; the valid values 2 and 4 give a std
  // of 1.
  const auto f = numeric_summary(floats({kNaN, 2.0, kNaN, 4.0}));
  EXPECT_EQ(f->n_total, 4u);
  EXPECT_EQ(f->n_valid, 2u);
  EXPECT_EQ(f->n_missing, 2u);
  EXPECT_EQ(*f->std, 1.0);

  // An all-NaN column still has a summary, with counts but no mean, min or std; Str and Bool
  // columns have none.
  const auto none = numeric_summary(floats({kNaN}));
  EXPECT_TRUE(none && !none->mean && !none->min && !none->std);
  EXPECT_FALSE(numeric_summary(strs({"1"})).has_value());
  EXPECT_FALSE(numeric_summary(qev_data::Bool{{1}}).has_value());

  // Compensated summation: the small terms survive next to the large one.
  std::vector<double> v = {1e16};
  // Plain summation would drop each 1.0, since doubles near 1e16 are 2 apart and 1e16 + 1 rounds
  // back to 1e16.
  for (int k = 0; k < 10; ++k) v.push_back(1.0);
  EXPECT_EQ(*numeric_summary(floats(v))->mean, (1e16 + 10.0) / 11.0);
  // An overflowing sum stays infinite rather than NaN.
  EXPECT_EQ(*numeric_summary(floats({1e308, 1e308}))->mean, kInf);
}

// The per-column sort behind KS and W1 must be IEEE total order bit for bit.
TEST(SortFilterNan, MatchesTotalOrderComparisonSort) {
  // Both NaN signs, both infinities, both zeros and the smallest subnormal of each sign.
  const double specials[] = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 5e-324, -5e-324, 1.0, -1.0};
  std::mt19937_64 rng(7);
  // Sizes cover zero, one, the values around 64 and two larger ones.
  for (size_t n : {0u, 1u, 63u, 64u, 65u, 1000u, 200000u}) {
    for (int mix = 0; mix < 3; ++mix) {
      SCOPED_TRACE(::testing::Message() << n << " " << mix);
      std::vector<double> v(n);
      for (double& x : v) {
        const uint64_t r = rng();
        // mix 0 takes raw 64-bit patterns, so NaNs of any payload and sign occur; mix 1 draws only
        // specials; mix 2 gives many ties among small integers.
        if (mix == 0) x = std::bit_cast<double>(r);  // any bit pattern
        if (mix == 1) x = specials[r % std::size(specials)];
        if (mix == 2) x = static_cast<double>(static_cast<int64_t>(r % 1000) - 500);
      }
      std::vector<double> expected;
      for (double x : v) {
        if (!std::isnan(x)) expected.push_back(x);
      }
      // For a negative double the arithmetic shift gives all ones, and an unsigned shift right by
      // one keeps all but the sign bit. The XOR therefore reverses the order of negatives, so as
      // signed integers the keys run from -inf up through -0.0, then 0.0, up to inf.
      auto key = [](double x) {
        const auto b = std::bit_cast<int64_t>(x);
        return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
      };
      // Equal keys mean equal bits, so the order among ties cannot change the output.
      std::stable_sort(expected.begin(), expected.end(),
                       [&](double a, double b) { return key(a) < key(b); });
      const std::vector<double> got = sort_filter_nan(v);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(expected[i])) << i;
      }
    }
  }
}

// The distance of two samples of doubles, through their sorted keys.
SampleDistance distance(std::span<const double> a, std::span<const double> b) {
  std::vector<uint64_t> ka, kb;
  for (double v : a) ka.push_back(total_order_key(v));
  for (double v : b) kb.push_back(total_order_key(v));
  std::sort(ka.begin(), ka.end());
  std::sort(kb.begin(), kb.end());
  return sample_distance(ka, kb);
}

TEST(KsAndWasserstein, ExactValues) {
  struct Case {
    std::vector<double> a, b;
    double d, w;
  };
  // {1, 2} against {3, 4}: the CDF gap is 0.5 on [1, 2], 1 on [2, 3] and 0.5 on [3, 4], so D = 1
  // and W1 = 2. In {1, 2} against {1, inf}, a gap of 0.5 after 2 runs over an infinite width, so
  // W1 is inf.
  const Case cases[] = {
      {{1, 2}, {3, 4}, 1.0, 2.0},
      {{5, 5, 5}, {5, 5}, 0.0, 0.0},
      // Ties across sides are stepped together.
      {{1, 2, 2, 3}, {2, 2, 2, 4}, 0.25, 0.5},
      // -0.0 and +0.0 are distinct points for D but no distance apart.
      {{-0.0, -0.0}, {0.0, 0.0}, 1.0, 0.0},
      {{-0.0, 1.0}, {0.0, 1.0}, 0.5, 0.0},
      // Agreeing CDFs over an infinite stretch add nothing.
      {{1, kInf}, {2, kInf}, 0.5, 0.5},
      {{1, 2}, {1, kInf}, 0.5, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    // Each case is checked both ways round, since both measures are symmetric.
    EXPECT_EQ(distance(c.a, c.b).ks_d, c.d);
    EXPECT_EQ(distance(c.b, c.a).ks_d, c.d);
    EXPECT_EQ(distance(c.a, c.b).wasserstein_1, c.w);
    EXPECT_EQ(distance(c.b, c.a).wasserstein_1, c.w);
  }
}

// The walks against value-by-value walks written out plainly, on samples
// with many ties, signed zeros and infinities: the same bits.
TEST(KsAndWasserstein, SameAsTheValueByValueWalk) {
  // Reference KS: each step takes the smallest remaining key and consumes every copy on both sides
  // before measuring the CDF gap, so ties never open a gap partway.
  auto ks = [](std::span<const double> a, std::span<const double> b) {
    const size_t na = a.size(), nb = b.size();
    const double fa = static_cast<double>(na), fb = static_cast<double>(nb);
    size_t i = 0, j = 0;
    double d = 0.0;
    while (i < na || j < nb) {
      const uint64_t v = i == na   ? total_order_key(b[j])
                         : j == nb ? total_order_key(a[i])
                                   : std::min(total_order_key(a[i]), total_order_key(b[j]));
      while (i < na && total_order_key(a[i]) == v) ++i;
      while (j < nb && total_order_key(b[j]) == v) ++j;
      d = std::max(d, std::fabs(static_cast<double>(i) / fa - static_cast<double>(j) / fb));
    }
    return d;
  };
  // Reference W1: sums gap times width between successive values compared as doubles, so -0.0 and
  // 0.0 are one point here; the first width is zero because prev starts at the smaller first
  // value.
  auto w1 = [](std::span<const double> a, std::span<const double> b) {
    const size_t na = a.size(), nb = b.size();
    const double fa = static_cast<double>(na), fb = static_cast<double>(nb);
    double prev = std::min(a[0], b[0]);
    CompensatedSum<ZeroTerms::kSkipped, Infinity::kPlainAdd> w;
    size_t i = 0, j = 0;
    while (i < na || j < nb) {
      const double v = i == na ? b[j] : (j == nb ? a[i] : std::min(a[i], b[j]));
      const double width = v - prev;
      const double gap = std::fabs(static_cast<double>(i) / fa - static_cast<double>(j) / fb);
      // Terms with no width or no gap are skipped, which keeps 0 * inf out of the sum.
      if (width > 0 && gap != 0.0) w.add(gap * width);
      while (i < na && a[i] <= v) ++i;
      while (j < nb && b[j] <= v) ++j;
      prev = v;
    }
    return w.value();
  };
  auto check = [&](std::vector<double> a, std::vector<double> b, const std::string& trace) {
    SCOPED_TRACE(trace);
    sort_total_order(a);
    sort_total_order(b);
    const SampleDistance dist = distance(a, b);
    EXPECT_EQ(dist.ks_d, ks(a, b));
    const double got = dist.wasserstein_1, want = w1(a, b);
    EXPECT_TRUE(std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want) ||
                (std::isnan(got) && std::isnan(want)))
        << got << " " << want;
  };
  // The last term underflows to zero where the compensation is not the exact
  // error of the step before (a term larger than the total): a Kahan step
  // with that zero term would still move the total.
  check({-121.0, 0.0, 5e-324}, {-121.0, -92.0}, "zero term");

  std::mt19937_64 rng(11);
  // Subnormal widths make terms that round to zero; +-1e308 make widths and
  // totals that overflow.
  const double pool[] = {-kInf, -1e308, -2.5, -1.0, -0.0, 0.0,   5e-324, 1e-323,
                         1e-300, 0.5,   1.0,  3.0,  1e308, kInf};
  constexpr size_t kPool = std::size(pool);
  // The last trials walk for more steps than one block of the walk takes, so
  // its state is carried across blocks, in runs of ties as well.
  for (int trial = 0; trial < 606; ++trial) {
    // 600 short trials of up to 60 values per side, then 6 of up to 150000.
    const size_t max_len = trial < 600 ? 60 : 150000;
    std::vector<double> a(1 + rng() % max_len), b(1 + rng() % max_len);
    // Every third trial draws k / 7 for k below 1000, giving ties without specials; the rest draw
    // only from the pool.
    const bool spread = trial % 3 == 0;
    for (double& v : a) v = spread ? static_cast<double>(rng() % 1000) / 7.0 : pool[rng() % kPool];
    for (double& v : b) v = spread ? static_cast<double>(rng() % 1000) / 7.0 : pool[rng() % kPool];
    check(std::move(a), std::move(b), "trial " + std::to_string(trial));
  }
}

// splitmix64, so the reference values below can be recomputed elsewhere.
std::vector<double> generated(uint64_t seed, size_t n, int kind) {
  // Each call advances the state by a fixed constant and mixes it into the output, so the sequence
  // follows from the seed alone.
  auto next = [&seed] {
    uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  // The top 53 bits scaled into [0, 1).
  auto unit = [&] { return static_cast<double>(next() >> 11) * 0x1p-53; };
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) {
    const double u = unit();
    // Kinds: 0 uniform on [0, 10), 1 integers 0 to 7, 2 uniform on [1, 11), 3 integers 0 to 9,
    // anything else three uniforms summed and mapped onto [-4.5, 4.5).
    switch (kind) {
      case 0:
        out.push_back(u * 10.0);
        break;
      case 1:
        out.push_back(std::floor(u * 8.0));
        break;
      case 2:
        out.push_back(u * 10.0 + 1.0);
        break;
      case 3:
        out.push_back(std::floor(u * 10.0));
        break;
      default: {
        // The default kind draws two extra values per element, after u.
        const double u2 = unit(), u3 = unit();
        out.push_back((u2 + u3 + u) * 3.0 - 4.5);
      }
    }
  }
  return out;
}

// Expected values from scipy.stats.ks_2samp(a, b).statistic and
// scipy.stats.wasserstein_distance(a, b) on the same generated inputs.
TEST(KsAndWasserstein, AgreeWithScipyReference) {
  struct Case {
    uint64_t seed_a;
    size_t na;
    int kind_a;
    uint64_t seed_b;
    size_t nb;
    int kind_b;
    double d, w;
  };
  const Case cases[] = {
      {1, 200, 0, 2, 150, 2, 0.185, 1.1427285167803611},
      {3, 300, 1, 4, 250, 3, 0.2, 0.9966666666666668},  // ties
      {5, 1000, 4, 6, 999, 4, 0.02390890890890891, 0.04465804238237282},
      {7, 57, 4, 8, 2000, 0, 0.6952807017543859, 4.793216988581727},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed_a);
    std::vector<double> a = generated(c.seed_a, c.na, c.kind_a);
    // Only a gets the NaN, so sort_filter_nan must drop it for the reference numbers to hold.
    a.push_back(kNaN);  // dropped before sorting
    const auto sa = sort_filter_nan(a);
    const auto sb = sort_filter_nan(generated(c.seed_b, c.nb, c.kind_b));
    EXPECT_NEAR(distance(sa, sb).ks_d, c.d, 1e-12 * c.d);
    EXPECT_NEAR(distance(sa, sb).wasserstein_1, c.w, 1e-12 * c.w);
  }
}

TEST(DriftCategorical, FindingsPerKindPair) {
  struct Case {
    const char* name;
    Column train, test;
    std::vector<std::string> expected;
  };
  // base is 30 b then 30 a; tiny differs by one b turned into a level train never had, a TVD of
  // 1/60.
  std::vector<std::string> base(60, "a"), tiny(60, "a");
  for (size_t i = 0; i < 30; ++i) base[i] = tiny[i] = "b";
  tiny[0] = "new";
  std::vector<std::string> few, many;
  for (int i = 0; i < 60; ++i) {
    few.push_back(std::string(1, static_cast<char>('a' + i % 3)));
    many.push_back(std::string(1, static_cast<char>('a' + i % 12)));
  }
  // half is 30 true and 30 false; mostly_true has one false in 60.
  std::vector<uint8_t> mostly_true(60, 1), half(60, 0);
  for (size_t i = 0; i < 30; ++i) half[i] = 1;
  mostly_true[0] = 0;
  // In the Categorical pair the codes differ but both resolve to level "a", so the distributions
  // match and nothing fires.
  Case cases[] = {
      {"identical", strs(base), strs(base), {}},
      {"tiny new level", strs(base), strs(tiny), {"E9034:notice"}},
      // 3 -> 12 distinct: x4 cardinality, flatter distribution.
      {"explosion", strs(few), strs(many), {"E9019:notice", "E9018:warning", "E9034:error"}},
      {"bool pair", qev_data::Bool{half}, qev_data::Bool{mostly_true}, {"E9034:error"}},
      {"categorical pair",
       qev_data::Categorical{{"a", "b", "a"}, std::vector<uint32_t>(60, 0)},
       qev_data::Categorical{{"x", "a"}, std::vector<uint32_t>(60, 1)},
       {}},
      {"str vs bool", strs(base), qev_data::Bool{half}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = compare(frame({{"c", c.train}}), frame({{"c", c.test}}), DriftConfig{});
    EXPECT_EQ(codes(r), c.expected);
  }
}

TEST(DriftCategorical, TvdCardinalityAndEntropyTexts) {
  // Train a, a, b against test a, c: TVD = 0.5 * (|2/3 - 1/2| + 1/3 + 1/2) = 0.5, one new level c,
  // and 3 + 2 = 5 rows in all.
  const auto r = compare(frame({{"c", strs({"a", "a", "b"})}}), frame({{"c", strs({"a", "c"})}}),
                         DriftConfig{});
  const ValidationFinding* tvd = find(r, "E9034");
  ASSERT_NE(tvd, nullptr);
  EXPECT_EQ(tvd->severity(), Severity::kError);
  EXPECT_EQ(tvd->message(),
            "categorical distribution shift in `c` (TVD = 0.5000, 1 new levels in test)");
  EXPECT_EQ(tvd->evidence()[2].label, "new_levels_in_train");
  EXPECT_EQ(tvd->evidence()[2].count, 1u);
  EXPECT_EQ(tvd->sample_size(), 5u);

  DriftConfig cfg;
  // entropy_min_distinct of 1 lets a one-level train column be checked, and a 1.5 ratio lets the
  // jump from 1 to 3 levels count.
  cfg.entropy_min_distinct = 1;
  cfg.cardinality_explosion_ratio = 1.5;
  // Categorical codes beyond the levels read as the empty string.
  const auto k = compare(frame({{"c", qev_data::Categorical{{"p"}, {0, 0, 0, 0}}}}),
                         frame({{"c", qev_data::Categorical{{"p", "q"}, {0, 1, 7, 0}}}}), cfg);
  // Test values are p, q, "" and p: three distinct, two new, and entropy 0.5 ln 2 + 2 * 0.25 ln 4
  // ≈ 1.040 nats against 0 in train.
  EXPECT_EQ(
      find(k, "E9018")->message(),
      "category cardinality of `c` jumped: train=1, test=3 (×3.00); 2 new categories in test");
  EXPECT_EQ(find(k, "E9018")->severity(), Severity::kWarning);
  EXPECT_EQ(find(k, "E9019")->message(),
            "category entropy of `c` shifted by 1.040 nats: train_H=0.000, test_H=1.040");
}

TEST(DriftReport, FindingsSortedAndJson) {
  const auto r =
      compare(frame({{"b\"", strs({"x"})}, {"a", ints({1})}, {"t", ints({1})}}),
              frame({{"b\"", strs({"y"})}, {"a", ints({1})}, {"u", ints({1})}}), DriftConfig{});
  // Findings are ordered so severity never decreases along the list.
  for (size_t i = 1; i < r.findings.size(); ++i) {
    EXPECT_LE(r.findings[i - 1].severity(), r.findings[i].severity());
  }
  // The quote in column b" is escaped in the JSON, and shared columns come in name order.
  EXPECT_EQ(emit_drift_json(r),
            "{\"n_train\":1,\"n_test\":1,\"shared_columns\":[\"a\",\"b\\\"\"],\"n_findings\":" +
                std::to_string(r.findings.size()) + "}");
  // Empty frames still report one finding, the small-sample warning.
  EXPECT_EQ(emit_drift_json(compare(DataFrame(), DataFrame(), DriftConfig{})),
            "{\"n_train\":0,\"n_test\":0,\"shared_columns\":[],\"n_findings\":1}");
}

// The combined run is the three steps chained: the train report, the
// comparison, and the report's belief with the comparison's drift score.
TEST(ValidateAndCompare, ChainsValidationDriftAndBelief) {
  // x alternates 0 and 20 in train and is 11.5 throughout test; c gains two levels in test.
  const DataFrame train = frame({{"x", floats({0, 20, 0, 20, 0, 20, 0, 20, 0, 20})},
                                 {"c", strs({"a", "b", "a", "b", "a", "b", "a", "b", "a", "b"})}});
  const DataFrame test =
      frame({{"x", floats({11.5, 11.5, 11.5, 11.5})}, {"c", strs({"a", "b", "c", "d"})}});
  ValidateOptions options;
  options.dataset_label = "lbl";
  DriftConfig config;
  // KS thresholds of 2.0 keep KS findings out; other drift findings remain, as the check below
  // requires.
  config.ks_d_warn = 2.0;
  config.ks_d_error = 2.0;
  const ValidateAndCompare got = validate_and_compare(train, test, options, config);

  // The same steps run separately: validation of the train columns, the comparison, then a belief
  // report built from the validation with a default model.
  const VetraReport report = validate(train.columns(), options);
  EXPECT_EQ(emit_vetra_report_json(got.report), emit_vetra_report_json(report));
  const InductionRiskReport drift = compare(train, test, config);
  EXPECT_EQ(codes(got.drift), codes(drift));
  EXPECT_EQ(emit_drift_json(got.drift), emit_drift_json(drift));
  ASSERT_FALSE(drift.findings.empty());

  BeliefReport belief = belief_report_from_vetra_with_model(report, BeliefModel{});
  // Before drift is applied the drift score is 1.0; applying the comparison lowers it, and the
  // combined run must match that result exactly.
  EXPECT_EQ(belief.drift_score(), 1.0);
  apply_drift_to_belief(belief, drift);
  EXPECT_LT(got.belief.drift_score(), 1.0);
  EXPECT_EQ(got.belief.drift_score(), belief.drift_score());
  EXPECT_EQ(got.belief.overall(), belief.overall());
  EXPECT_EQ(got.belief.assumptions, belief.assumptions);
}

}  // namespace
}  // namespace qev
