/*
 * Tests the causal guardrail: compute_correlations, which gives pairwise Pearson r over named
 * columns, and causal_guardrail, which reports warnings, confounder hints and a disclaimer. The
 * correlation tests check the kernel bit for bit against two routines written here. One is a
 * two-pass compensated computation. The other spells out the whole pair rule. The guardrail tests
 * call causal_guardrail through run with a config, an optional target and label, and an explain
 * flag. They then read warning kinds, messages, columns, r values, assumptions and ids. Ids are
 * checked against a fingerprint of an explicit buffer.
 */
#include "guardrails/causal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

namespace qev {
namespace {

using qev_data::NamedColumn;

// Quiet NaN marks a missing cell; the correlation code drops any row where either column of a pair
// holds one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

NamedColumn F(std::string name, std::vector<double> v) {
  return {std::move(name), qev_data::Float{std::move(v)}};
}
NamedColumn I(std::string name, std::vector<int64_t> v) {
  return {std::move(name), qev_data::Int{std::move(v)}};
}

// Forwards to causal_guardrail with a default config, no target, no label and explain off unless a
// test supplies them.
CausalGuardrailReport run(const std::vector<NamedColumn>& cols, const CausalConfig& cfg = {},
                          std::optional<std::string> target = std::nullopt,
                          std::optional<std::string> label = std::nullopt, bool explain = false) {
  return causal_guardrail(cols, cfg, target, label, explain);
}

// Lists each warning's kind name in report order, so a test can compare the whole sequence of
// kinds at once.
std::vector<std::string> kinds(const CausalGuardrailReport& r) {
  std::vector<std::string> out;
  for (const CausalWarning& w : r.warnings) out.emplace_back(causal_warning_kind_name(w.kind()));
  return out;
}

// Two-pass Kahan reference, independent of the blocked kernel.
std::optional<double> reference_r(std::span<const double> x, std::span<const double> y) {
  // Kahan summation: c holds the low-order part lost by the previous addition and is taken off the
  // next term, so long sums keep their small digits.
  auto kahan = [](const std::vector<double>& v) {
    double s = 0, c = 0;
    for (double t : v) {
      double yy = t - c, u = s + yy;
      c = (u - s) - yy;
      s = u;
    }
    return s;
  };
  // Rows past the shorter column are ignored, and a row is kept only when both of its values are
  // non-NaN.
  std::vector<double> ux, uy;
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    if (std::isnan(x[i]) || std::isnan(y[i])) continue;
    ux.push_back(x[i]);
    uy.push_back(y[i]);
  }
  const double k = static_cast<double>(ux.size());
  const double mx = kahan(ux) / k, my = kahan(uy) / k;
  std::vector<double> xx, yy, xy;
  for (size_t i = 0; i < ux.size(); ++i) {
    xx.push_back((ux[i] - mx) * (ux[i] - mx));
    yy.push_back((uy[i] - my) * (uy[i] - my));
    xy.push_back((ux[i] - mx) * (uy[i] - my));
  }
  // The square root of the product is taken directly here, while plain_pair_r below switches to
  // the split form when the product is not normal; the bit-for-bit test using this keeps its
  // values at ordinary scales.
  const double d = std::sqrt(kahan(xx) * kahan(yy));
  // A zero product means a constant column over the kept rows, and a non-finite d comes from
  // infinite inputs; both give no r.
  if (kahan(xx) * kahan(yy) == 0 || !std::isfinite(d)) return std::nullopt;
  return kahan(xy) / d;
}

// Each case lists the expected findings in order as (a, b, r); a pair with no r is absent from the
// output rather than reported empty.
TEST(CausalCorrelations, PairsSkippedOrComputed) {
  struct Case {
    const char* name;
    std::vector<NamedColumn> cols;
    std::vector<std::tuple<std::string, std::string, double>> expected;  // a, b, r
  };
  // Names are ordered by bytes, so "A" sorts before "b" and the pair comes out as (A, b) though b
  // is first in the frame. In "one usable row" only the third row has both values, and in
  // "constant over usable rows only" the 9 sits where x is NaN, so c is constant over the rows
  // that count.
  const std::vector<Case> cases = {
      {"perfect", {F("x", {1, 2, 3, 4}), F("y", {2, 4, 6, 8})}, {{"x", "y", 1.0}}},
      {"negative", {F("x", {1, 2, 3, 4}), F("y", {-2, -4, -6, -8})}, {{"x", "y", -1.0}}},
      {"byte order of names", {I("b", {1, 2, 3}), F("A", {1, 2, 3})}, {{"A", "b", 1.0}}},
      {"constant column", {F("c", {5, 5, 5}), F("x", {1, 2, 3})}, {}},
      {"one usable row", {F("x", {1, kNaN, 3}), F("y", {kNaN, 2, 3})}, {}},
      {"NaN rows dropped pairwise",
       {F("x", {1, kNaN, 2, 3}), F("y", {2, 100, 4, 6})},
       {{"x", "y", 1.0}}},
      // 0.1 * 3 is inexact: the centred sums of a constant column are noise, not zero.
      {"constant with inexact mean", {F("c", {0.1, 0.1, 0.1}), F("x", {1, 2, 4})}, {}},
      {"constant over usable rows only", {F("c", {0.1, 0.1, 9, 0.1}), F("x", {1, 2, kNaN, 4})}, {}},
      {"single row", {F("x", {1}), F("y", {2})}, {}},
      {"infinite value", {F("x", {1, 2, INFINITY}), F("y", {1, 2, 3})}, {}},
      // The product of the spreads over- or underflows; the split form does not.
      {"huge scale",
       {F("x", {1e150, 2e150, 3e150}), F("y", {1e100, 2e100, 3e100})},
       {{"x", "y", 1.0}}},
      {"tiny scale",
       {F("x", {1e-100, 2e-100, 3e-100}), F("y", {3e-100, 2e-100, 1e-100})},
       {{"x", "y", -1.0}}},
      // Spreads near 2e-162: their product is subnormal, with too few digits
      // left for its square root to stand for the spread.
      {"subnormal product",
       {F("x", {1e-81, 2e-81, 3e-81}), F("y", {2e-81, 4e-81, 6e-81})},
       {{"x", "y", 1.0}}},
      {"partly subnormal product",
       {F("x", {1e-80, 2e-80, 3e-80}), F("y", {1e-80, 2e-80, 3e-80})},
       {{"x", "y", 1.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CorrelationFinding> got = compute_correlations(c.cols);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].a, std::get<0>(c.expected[i]));
      EXPECT_EQ(got[i].b, std::get<1>(c.expected[i]));
      EXPECT_NEAR(got[i].r, std::get<2>(c.expected[i]), 1e-12);
      // n is the full length of the first column, not the count of usable rows: in the NaN case
      // four rows give n = 4 though only three enter r.
      EXPECT_EQ(got[i].n, qev_data::column_len(c.cols[0].column));
    }
  }
}

TEST(CausalCorrelations, BlockedKernelMatchesPairwiseReferenceBitForBit) {
  // Ten columns: cached pairs in blocks of up to eight, pairs with NaN in
  // blocks of four plus a remainder, and two shorter columns whose pairs
  // only use the rows both have. Every r must equal the plain two-pass
  // computation exactly.
  std::vector<NamedColumn> cols;
  uint64_t s = 12345;
  // A 64-bit linear congruential step; its top 53 bits scaled down give a uniform double in [0,
  // 1), so the data are the same on every run.
  auto next = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  for (int c = 0; c < 10; ++c) {
    // Columns 0 to 7 hold 997 rows; columns 8 and 9 hold 508 and 509.
    std::vector<double> v(c >= 8 ? 500 + c : 997);
    // The 0.3 * i trend is added only when c % 3 is nonzero, so some pairs share a strong trend
    // and the rest are near noise.
    for (size_t i = 0; i < v.size(); ++i) v[i] = next() * (c + 1) + 0.3 * i * (c % 3);
    // Columns 2, 5 and 9 lose rows 22, 55 and 99; column 5 also loses row 900.
    if (c == 2 || c == 5 || c == 9) v[c * 11] = kNaN;
    if (c == 5) v[900] = kNaN;
    cols.push_back(F(std::string(1, static_cast<char>('a' + c)), std::move(v)));
  }
  const std::vector<CorrelationFinding> got = compute_correlations(cols);
  // Ten columns give 10 * 9 / 2 = 45 pairs, and none is constant, so every pair yields a finding.
  ASSERT_EQ(got.size(), 45u);
  size_t k = 0;
  // Names run a to j in frame order, so sorted order equals column order and the findings follow
  // this i < j loop.
  for (size_t i = 0; i < cols.size(); ++i) {
    for (size_t j = i + 1; j < cols.size(); ++j, ++k) {
      SCOPED_TRACE(got[k].a + got[k].b);
      const auto& x = std::get<qev_data::Float>(cols[i].column).values;
      const auto& y = std::get<qev_data::Float>(cols[j].column).values;
      EXPECT_EQ(got[k].a, cols[i].name);
      EXPECT_EQ(got[k].b, cols[j].name);
      // n is the length of the first-named column: the pair (a, i) reports 997 though i has only
      // 508 rows.
      EXPECT_EQ(got[k].n, x.size());
      // Exact equality, not a tolerance: the blocked kernel must give the very double the two-pass
      // reference gives.
      EXPECT_EQ(got[k].r, *reference_r(x, y));
    }
  }
}

// The pair rule written out plainly, one pair at a time in row order:
// usable rows, constant columns skipped, five compensated sums, the product
// of the spreads unless it over- or underflows (subnormal included).
std::optional<double> plain_pair_r(std::span<const double> x, std::span<const double> y) {
  // Only the common prefix of the two columns is read; with fewer than two such rows there is no
  // r.
  const size_t m = std::min(x.size(), y.size());
  if (m < 2) return std::nullopt;
  struct Kahan {
    double s = 0, c = 0;
    void add(double v) {
      const double yy = v - c, t = s + yy;
      c = (t - s) - yy;
      s = t;
    }
  };
  Kahan sx, sy;
  uint64_t k = 0;
  // A column counts as constant when every usable value compares equal to its first usable one; ==
  // makes -0.0 and 0.0 equal, so a column alternating them is constant, as is a column of one
  // infinity.
  bool x_const = true, y_const = true;
  double x0 = 0, y0 = 0;
  for (size_t i = 0; i < m; ++i) {
    if (std::isnan(x[i]) || std::isnan(y[i])) continue;
    if (k == 0) {
      x0 = x[i];
      y0 = y[i];
    }
    x_const = x_const && x[i] == x0;
    y_const = y_const && y[i] == y0;
    sx.add(x[i]);
    sy.add(y[i]);
    ++k;
  }
  // The constant test uses exact comparisons rather than the centred sums, which for three 0.1
  // values are rounding noise rather than zero.
  if (k < 2 || x_const || y_const) return std::nullopt;
  const double mx = sx.s / static_cast<double>(k), my = sy.s / static_cast<double>(k);
  Kahan sxx, syy, sxy;
  for (size_t i = 0; i < m; ++i) {
    if (std::isnan(x[i]) || std::isnan(y[i])) continue;
    sxx.add((x[i] - mx) * (x[i] - mx));
    syy.add((y[i] - my) * (y[i] - my));
    sxy.add((x[i] - mx) * (y[i] - my));
  }
  // A normal product is rooted as is; a zero, subnormal, infinite or NaN product is replaced by
  // the two spreads rooted apart, so spreads near 1e-162 or 1e300 still give a finite d.
  const double prod = sxx.s * syy.s;
  const double d = std::isnormal(prod) ? std::sqrt(prod) : std::sqrt(sxx.s) * std::sqrt(syy.s);
  // !(d > 0) also rejects NaN, which an infinite input produces through inf - inf when centring.
  if (!(d > 0) || !std::isfinite(d)) return std::nullopt;
  return sxy.s / d;
}

TEST(CausalCorrelations, EdgeCaseFramesMatchPlainPairRuleBitForBit) {
  // Each frame mixes columns that take the cached NaN-free path with ones
  // that need per-pair means, with more columns than one block holds.
  uint64_t s = 99;
  // Same generator as above with its own seed; every noisy column draws from this one shared
  // stream, so values depend on the order columns and rows are generated in.
  auto unit = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  const double inf = std::numeric_limits<double>::infinity();
  using Gen = std::function<double(size_t)>;
  struct Case {
    const char* name;
    std::vector<Gen> gens;  // one per column
    size_t n;
  };
  // noisy makes a generator of offset + scale * (uniform + 1e-3 * i), adding a small row trend
  // common to all noisy columns.
  auto noisy = [&](double scale, double offset) -> Gen {
    return [&unit, scale, offset](size_t i) { return offset + scale * (unit() + 1e-3 * i); };
  };
  auto with_nan = [](Gen g, std::function<bool(size_t)> nan_at) -> Gen {
    return [g, nan_at](size_t i) {
      // The wrapped generator runs even on rows that become NaN, so the shared stream advances as
      // it would without the mask.
      const double v = g(i);
      return nan_at(i) ? kNaN : v;
    };
  };
  auto constant = [](double v) -> Gen { return [v](size_t) { return v; }; };
  // In "NaN patterns" the even-row and odd-row masks share no usable row, the mask keeping rows 7
  // and 8 leaves exactly two, and the all-true mask leaves none.
  const std::vector<Case> cases = {
      {"ordinary, more than eight lanes",
       {noisy(1, 0), noisy(2, 5), noisy(3, -1), noisy(1, 1e6), noisy(0.1, 0), noisy(7, 3),
        noisy(1, 0), noisy(2, 2), noisy(5, 5), noisy(1, -9), noisy(4, 0), noisy(1e-3, 1)},
       301},
      {"huge and tiny scales",
       {noisy(1e150, 0), noisy(1e152, 1e153), noisy(1e-150, 0), noisy(1e-152, 1e-151),
        noisy(1e300, 0), noisy(1e-300, 0), noisy(1e-160, 0), noisy(1, 0), noisy(1e100, -1e100),
        with_nan(noisy(1e-151, 0), [](size_t i) { return i == 50; }), noisy(1e-80, 0),
        noisy(3e-79, 1e-78)},
       97},
      {"NaN patterns",
       {with_nan(noisy(1, 0), [](size_t i) { return i < 5; }),
        with_nan(noisy(1, 0), [](size_t i) { return i > 90; }),
        with_nan(noisy(1, 0), [](size_t i) { return i % 2 == 0; }),
        with_nan(noisy(1, 0), [](size_t i) { return i % 2 == 1; }),
        with_nan(noisy(1, 0), [](size_t i) { return i != 7 && i != 8; }),
        with_nan(noisy(1, 0), [](size_t) { return true; }),
        with_nan(noisy(1e155, 0), [](size_t i) { return i % 3 == 0; }), noisy(1, 0), noisy(3, 1)},
       95},
      {"constant columns",
       {constant(0.1), constant(5), constant(-0.0), constant(1e300), noisy(1, 0),
        [](size_t i) { return i % 2 ? 0.0 : -0.0; },
        with_nan(constant(0.3), [](size_t i) { return i == 4; }),
        [](size_t i) { return i == 10 ? 9.0 : 0.1; },
        with_nan(noisy(1, 0), [](size_t i) { return i == 10; }), noisy(2, 1)},
       40},
      {"infinities",
       {[inf](size_t i) { return i == 3 ? inf : 1.0 * i; },
        [inf](size_t i) { return i == 3 ? -inf : 0.5 * i; }, [inf](size_t) { return inf; },
        with_nan([inf](size_t i) { return i == 3 ? inf : 2.0 * i; },
                 [](size_t i) { return i == 3; }),
        noisy(1, 0), [](size_t i) { return i % 2 ? 1e308 : -1e308; }},
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NamedColumn> cols;
    // Columns are filled one after another, row by row, which fixes the order of draws from the
    // shared stream.
    for (size_t j = 0; j < c.gens.size(); ++j) {
      std::vector<double> v(c.n);
      for (size_t i = 0; i < c.n; ++i) v[i] = c.gens[j](i);
      // Names out of frame order, so sorting by name matters.
      cols.push_back(F(std::string(1, static_cast<char>('z' - j)), std::move(v)));
    }
    // Two shorter columns whose pairs only read the rows both hold.
    std::vector<double> head = std::get<qev_data::Float>(cols[1].column).values.to_vector();
    head.resize(c.n / 2);
    cols.push_back(F("short", std::move(head)));
    // An Int column beyond 2^53, converted to f64 on the way in.
    std::vector<int64_t> big;
    for (size_t i = 0; i + 3 < c.n; ++i) {
      // Each value is a multiple of 2^53 plus one; for a nonzero multiple the nearest double drops
      // the +1, and the expected side goes through the same static_cast.
      big.push_back(static_cast<int64_t>((i * 2654435761ULL) % 1000) * (int64_t{1} << 53) + 1);
    }
    cols.push_back(I("int", big));

    // The expected side converts every column to doubles, stable-sorts by name in std::string byte
    // order, and applies plain_pair_r to each i < j pair.
    std::vector<std::pair<std::string, std::vector<double>>> sorted;
    for (const NamedColumn& nc : cols) {
      std::vector<double> v;
      if (const auto* f = std::get_if<qev_data::Float>(&nc.column)) v = f->values.to_vector();
      if (const auto* ic = std::get_if<qev_data::Int>(&nc.column)) {
        for (int64_t x : ic->values) v.push_back(static_cast<double>(x));
      }
      sorted.emplace_back(nc.name, std::move(v));
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& l, const auto& r) { return l.first < r.first; });
    std::vector<CorrelationFinding> expected;
    for (size_t i = 0; i < sorted.size(); ++i) {
      for (size_t j = i + 1; j < sorted.size(); ++j) {
        if (auto r = plain_pair_r(sorted[i].second, sorted[j].second)) {
          // n is the full length of the earlier-named column of the pair.
          expected.push_back({sorted[i].first, sorted[j].first, *r, sorted[i].second.size()});
        }
      }
    }
    const std::vector<CorrelationFinding> got = compute_correlations(cols);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(expected[i].a + "/" + expected[i].b);
      EXPECT_EQ(got[i].a, expected[i].a);
      EXPECT_EQ(got[i].b, expected[i].b);
      EXPECT_EQ(got[i].n, expected[i].n);
      // Compared as bit patterns, so a difference in the last bit or in the sign of a zero fails.
      EXPECT_EQ(std::bit_cast<uint64_t>(got[i].r), std::bit_cast<uint64_t>(expected[i].r));
    }
  }
}

TEST(CausalGuardrail, StrongCorrelationWarning) {
  // Perfectly negative data gives r = -1; the message prints |r| to three places against the
  // default 0.70, while w.r() keeps the sign.
  const CausalGuardrailReport r = run({F("x", {1, 2, 3, 4}), F("y", {-2, -4, -6, -8})});
  ASSERT_EQ(r.warnings.size(), 1u);
  const CausalWarning& w = r.warnings[0];
  EXPECT_EQ(w.kind(), CausalWarningKind::kStrongCorrelationNoIntervention);
  EXPECT_EQ(w.severity(), Severity::kWarning);
  EXPECT_EQ(w.message(), "x and y show |r|=1.000 ≥ 0.70; this is association, not causation");
  EXPECT_EQ(w.columns(), std::make_pair(std::string("x"), std::string("y")));
  EXPECT_EQ(w.r(), std::optional<double>(-1.0));
  EXPECT_EQ(w.assumptions(),
            std::vector<std::string>{"correlation is computed from observational data only"});
  EXPECT_FALSE(r.observational_only);
  EXPECT_EQ(r.disclaimer,
            "Vetra does not infer causal effects. Every warning below is an association-based "
            "risk indicator, not a causal claim.");
}

TEST(CausalGuardrail, ThresholdsAndModes) {
  const std::vector<NamedColumn> corr = {F("x", {1, 2, 3, 4}), F("y", {1, 3, 2, 4})};  // r = 0.8
  struct Case {
    const char* name;
    std::vector<NamedColumn> cols;
    CausalConfig cfg;
    std::vector<std::string> kinds;
  };
  CausalConfig obs;
  obs.mode = CausalMode::kObservationalOnly;
  CausalConfig high;
  high.strong_correlation_threshold = 0.9;
  CausalConfig nan_threshold;
  nan_threshold.strong_correlation_threshold = kNaN;
  // r = 0.8 because the centred x and y each have squares summing to 5 and products summing to 4.
  // A 0.9 threshold therefore gives no warning, and a NaN threshold gives none either. In
  // observational mode a lone column yields no warnings at all.
  const std::vector<Case> cases = {
      {"default", corr, {}, {"StrongCorrelationNoIntervention"}},
      {"above the pair", corr, high, {}},
      {"NaN threshold", corr, nan_threshold, {}},
      {"observational", corr, obs, {"ObservationalOnly", "StrongCorrelationNoIntervention"}},
      {"observational without pairs", {F("x", {1, 2})}, obs, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CausalGuardrailReport r = run(c.cols, c.cfg);
    EXPECT_EQ(kinds(r), c.kinds);
  }
  // In observational mode its own warning comes first, covers all columns as (*, *) and has no r;
  // the correlation warning gains an assumption about the declaration.
  const CausalGuardrailReport r = run(corr, obs);
  EXPECT_TRUE(r.observational_only);
  EXPECT_EQ(r.warnings[0].message(),
            "dataset is declared observational-only; treat every correlation as non-causal until "
            "an intervention or quasi-experimental design is added");
  EXPECT_EQ(r.warnings[0].columns(), std::make_pair(std::string("*"), std::string("*")));
  EXPECT_FALSE(r.warnings[0].r());
  EXPECT_EQ(r.warnings[1].assumptions().back(),
            "user declared dataset is observational-only — no intervention occurred");
}

TEST(CausalGuardrail, ConfounderHintsComeInPairs) {
  const std::vector<NamedColumn> linked = {F("t", {1, 2, 3, 4, 5}), F("x", {1, 2, 3, 5, 4}),
                                           F("z", {2, 1, 3, 4, 5})};
  // With t as target, r(t, x) = 0.9 (centred products 9 over squares 10), r(t, z) = 0.9 and r(x,
  // z) = 0.8. Each of x and z links to both t and the other, so each gets a hint naming the other
  // as partner.
  const CausalGuardrailReport r = run(linked, {}, "t");
  ASSERT_EQ(r.confounder_hints.size(), 2u);
  EXPECT_EQ(r.confounder_hints[0].candidate, "x");
  EXPECT_EQ(r.confounder_hints[0].partner, "z");
  EXPECT_EQ(r.confounder_hints[1].candidate, "z");
  EXPECT_EQ(r.confounder_hints[1].partner, "x");
  std::vector<const CausalWarning*> conf;
  for (const CausalWarning& w : r.warnings) {
    if (w.kind() == CausalWarningKind::kLikelyConfounder) conf.push_back(&w);
  }
  ASSERT_EQ(conf.size(), 2u);
  EXPECT_EQ(conf[0]->message(), "x is associated with both z and t — could be a confounder");
  // The warning's r is the candidate-partner correlation; the candidate-target value shows only in
  // the assumption text.
  EXPECT_EQ(conf[0]->r(), std::optional<double>(r.confounder_hints[0].r_candidate_partner));
  EXPECT_EQ(
      conf[0]->assumptions(),
      (std::vector<std::string>{"association does not imply confounding without a causal model",
                                "|r(x, target)|=0.900"}));

  struct Case {
    const char* name;
    std::vector<NamedColumn> cols;
    std::optional<std::string> target;
  };
  // In the first case x and z each have r = 4 / sqrt(32) ≈ 0.707 with t but r = 0 with each other.
  // In the second, z has r = 2 / sqrt(45) ≈ 0.30 with t. Neither with no target nor with a target
  // that is not a column is any hint made.
  const std::vector<Case> none = {
      {"weak partner link",
       {F("t", {2, 0, 0, -2}), F("x", {1, -1, 1, -1}), F("z", {1, 1, -1, -1})},
       "t"},
      {"weak target link",
       {F("t", {1, 2, 3, 4}), F("x", {1, 2, 3, 4}), F("z", {1, -2, 2, 1})},
       "t"},
      {"no target", linked, std::nullopt},
      {"missing target", linked, "q"},
  };
  for (const Case& c : none) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(run(c.cols, {}, c.target).confounder_hints.empty());
  }
}

TEST(CausalGuardrail, CausalLanguageScan) {
  struct Case {
    const char* label;
    std::vector<std::string> keywords;  // empty: defaults
    std::vector<std::string> matched;
  };
  // Matches are substrings after lower-casing: "causality" contains "causal", while "because"
  // contains neither default keyword. Each matching keyword gives its own warning, so two empty
  // keywords yield two.
  const std::vector<Case> cases = {
      {"Smoking CAUSES cancer", {}, {"causes"}},
      {"a causality study", {}, {"causal"}},
      {"because it rained", {}, {}},
      {"ΣΑΣ drives it", {"σας"}, {"σας"}},       // full lower-casing, final sigma included
      {"İSTANBUL", {"i̇stanbul"}, {"i̇stanbul"}},  // İ lower-cases to two code points
      {"STRASSE", {"Straße"}, {}},               // lower-casing, not case folding
      {"anything", {"", ""}, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CausalConfig cfg;
    // An empty list in a case keeps the config's defaults; clearing them outright is tested at the
    // end.
    if (!c.keywords.empty()) cfg.causal_keywords = c.keywords;
    const CausalGuardrailReport r = run({}, cfg, std::nullopt, c.label);
    std::vector<std::string> matched;
    // The matched keyword is reported as the second of the warning's columns.
    for (const CausalWarning& w : r.warnings) matched.push_back(w.columns().second);
    EXPECT_EQ(matched, c.matched);
  }
  const CausalGuardrailReport r = run({}, {}, std::nullopt, "X Causes Y");
  ASSERT_EQ(r.warnings.size(), 1u);
  // Causal language is reported at notice severity, with "metadata" as its first column.
  EXPECT_EQ(r.warnings[0].severity(), Severity::kNotice);
  EXPECT_EQ(r.warnings[0].message(),
            "metadata contains causal language (\"causes\"); review whether the analysis actually "
            "established causation");
  EXPECT_EQ(r.warnings[0].columns().first, "metadata");
  CausalConfig off;
  // With no keywords the label scan finds nothing.
  off.causal_keywords.clear();
  EXPECT_TRUE(run({}, off, std::nullopt, "causes").warnings.empty());
}

TEST(CausalGuardrail, AllKindsSortedAndIdsDeterministic) {
  CausalConfig obs;
  obs.mode = CausalMode::kObservationalOnly;
  const std::vector<NamedColumn> cols = {F("t", {1, 2, 3, 4, 5}), F("x", {1, 2, 3, 5, 4}),
                                         F("z", {2, 1, 3, 4, 5})};
  // explain = true adds the model-explanation warning; two runs on equal inputs must give equal
  // ids, warning by warning.
  const CausalGuardrailReport a = run(cols, obs, "t", "it causes", true);
  const CausalGuardrailReport b = run(cols, obs, "t", "it causes", true);
  std::vector<std::string> k = kinds(a);
  // unique only collapses adjacent duplicates, so this checks that warnings of one kind are
  // grouped and the kinds come in name order.
  k.erase(std::unique(k.begin(), k.end()), k.end());
  EXPECT_EQ(k, (std::vector<std::string>{"CausalLanguageInLabel", "LikelyConfounder",
                                         "ModelExplanationAsCausal", "ObservationalOnly",
                                         "StrongCorrelationNoIntervention"}));
  ASSERT_EQ(a.warnings.size(), b.warnings.size());
  for (size_t i = 0; i < a.warnings.size(); ++i) EXPECT_EQ(a.warnings[i].id(), b.warnings[i].id());
  // The id covers the r bytes: same texts, different r, different id.
  const CausalWarning w1 =
      CausalWarning::make(CausalWarningKind::kLikelyConfounder, "m", {"a", "b"}, 0.5, {});
  const CausalWarning w2 =
      CausalWarning::make(CausalWarningKind::kLikelyConfounder, "m", {"a", "b"}, 0.25, {});
  const CausalWarning w3 =
      CausalWarning::make(CausalWarningKind::kLikelyConfounder, "m", {"a", "b"}, std::nullopt, {});
  EXPECT_NE(w1.id(), w2.id());
  EXPECT_NE(w1.id(), w3.id());
  // The explanation warning stands alone when there are no columns, no target and no label.
  const CausalGuardrailReport e = run({}, {}, std::nullopt, std::nullopt, true);
  ASSERT_EQ(e.warnings.size(), 1u);
  EXPECT_EQ(e.warnings[0].message(),
            "model attributions / feature importances are correlational, not causal — do not "
            "interpret as effect estimates");
}

TEST(CausalGuardrail, WarningIdCoversTheFieldBytes) {
  using namespace std::string_literals;
  struct Case {
    CausalWarningKind kind;
    std::optional<double> r;
    std::vector<std::string> assumptions;
    std::string bytes;  // the fingerprinted buffer
  };
  // Each case gives the exact buffer the id is taken over; the first has no r and no assumptions,
  // the second has both, which lengthens the buffer.
  const std::vector<Case> cases = {
      {CausalWarningKind::kObservationalOnly,
       std::nullopt,
       {},
       "observational\0\x01\0msg\0a\0b\0"s},
      {CausalWarningKind::kLikelyConfounder,
       -1.0,
       {"p", "q"},
       "confounder\0\x02\0msg\0a\0b\0\0\0\0\0\0\0\xf0\xbfp\x1eq\x1e"s},
  };
  for (const Case& c : cases) {
    const CausalWarning w = CausalWarning::make(c.kind, "msg", {"a", "b"}, c.r, c.assumptions);
    // The id is the composed "warning" fingerprint over the buffer's own fingerprint, with the
    // same leading argument in both calls.
    EXPECT_EQ(w.id(), fingerprint_compose(6, "warning", {fingerprint_bytes(6, c.bytes)}));
  }
}

TEST(CausalGuardrail, ModeParsing) {
  EXPECT_EQ(parse_causal_mode("default").value(), CausalMode::kDefault);
  EXPECT_EQ(parse_causal_mode("observational_only").value(), CausalMode::kObservationalOnly);
  // Parsing is case-sensitive: "Default" is rejected, and the error names both accepted spellings.
  const Result<CausalMode> bad = parse_causal_mode("Default");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "unknown causal mode `Default`; expected `default` or `observational_only`");
}

}  // namespace
}  // namespace qev
