/*
 * Tests the categorical quality pass. category_counts tallies values for text, level-coded and
 * byte-dictionary columns. detect_all_categorical_quality runs detectors for rare categories,
 * one-hot width, case, whitespace and normalisation-form collisions, near-duplicates, mixed
 * scripts and mojibake, then adds a per-column summary of them. Helpers build columns from value
 * counts and filter or render findings, so each test compares messages, evidence and order as
 * exact text. Findings must not depend on how the same rows are stored or on whether a prebuilt
 * index is passed in.
 */
#include "validation/categorical.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "text/text.h"

namespace qev {
namespace {

using qev_data::NamedColumn;

// Values repeated by their counts, in the order given.
std::vector<std::string> rows(const std::vector<std::pair<std::string, int>>& spec) {
  std::vector<std::string> out;
  for (const auto& [v, n] : spec) out.insert(out.end(), n, v);
  return out;
}

NamedColumn str_col(std::string name, const std::vector<std::string>& values) {
  return NamedColumn{std::move(name), qev_data::Str(values)};
}

std::vector<ValidationFinding> run(std::vector<NamedColumn> cols) {
  return detect_all_categorical_quality(cols);
}

// Keeps the findings of one code, in the order the pass produced them.
std::vector<ValidationFinding> with_code(const std::vector<ValidationFinding>& all,
                                         std::string_view code) {
  std::vector<ValidationFinding> out;
  for (const auto& f : all) {
    if (f.code() == code) out.push_back(f);
  }
  return out;
}

// Renders evidence as label=value lines. Ratios go through std::to_string, so they show six
// decimals, as in rare_share=0.384615, and unknown kinds show a question mark.
std::string evidence_text(const ValidationFinding& f) {
  std::string s;
  for (const auto& e : f.evidence()) {
    s += e.label + "=";
    switch (e.kind) {
      case FindingEvidence::Kind::kCount:
        s += std::to_string(e.count);
        break;
      case FindingEvidence::Kind::kRatio:
        s += std::to_string(e.value);
        break;
      case FindingEvidence::Kind::kSample:
        s += e.text;
        break;
      default:
        s += "?";
        break;
    }
    s += "\n";
  }
  return s;
}

// Returns the first evidence entry with the label, or null when no entry has it.
const FindingEvidence* evidence(const ValidationFinding& f, std::string_view label) {
  for (const auto& e : f.evidence()) {
    if (e.label == label) return &e;
  }
  return nullptr;
}

TEST(CategoryCounts, PerColumnKind) {
  {
    auto m = category_counts(qev_data::Str(std::vector<std::string>{"b", "", "a", "b", ""}));
    ASSERT_TRUE(m);
    // The empty string is counted like any other category.
    EXPECT_EQ(*m, (CategoryCounts{{"", 2}, {"a", 1}, {"b", 2}}));
  }
  {
    // Codes past the levels are skipped; a repeated level text merges.
    qev_data::Categorical c{{"x", "y", "x"}, {0, 1, 2, 3, 7, 0}};
    auto m = category_counts(c);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (CategoryCounts{{"x", 3}, {"y", 1}}));
  }
  {
    qev_data::ByteDict d;
    d.arena = std::string("ok") + "\xff" + "z";
    d.spans = {{0, 2}, {2, 2}, {3, 5}};  // "ok", invalid byte + "z", out of the arena
    d.codes = qev_data::AdaptiveCodes::from_u64({0, 1, 2, 9, 1});
    // Code 9 is past the spans and is skipped, the out-of-arena span counts as an empty string,
    // and code 1 appears twice with its invalid byte replaced in the counted text.
    auto m = category_counts(qev_data::CategoricalAdaptive(std::move(d)));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (CategoryCounts{{"", 1}, {"ok", 1}, {"\xef\xbf\xbdz", 2}}));
  }
  // Non-text column kinds give no counts at all.
  EXPECT_FALSE(category_counts(qev_data::Int{{1, 2}}));
  EXPECT_FALSE(category_counts(qev_data::Float{{1.0}}));
  EXPECT_FALSE(category_counts(qev_data::Bool{{1}}));
  EXPECT_FALSE(category_counts(qev_data::DateTime{{1}}));
}

TEST(CategoryCounts, HashCountingMatchesOrderedCounting) {
  std::vector<std::string> values;
  std::map<std::string, uint64_t> expected;
  // 7919 is not a multiple of the prime 613, and 613 * 13 exceeds 5000, so all 5000 strings are
  // distinct and each count is 1; the hashed path must match std::map on this large map of
  // singletons.
  for (int i = 0; i < 5000; ++i) {
    std::string v = "value-" + std::to_string((i * 7919) % 613) + std::string(i % 13, 'x');
    values.push_back(v);
    ++expected[v];
  }
  EXPECT_EQ(*category_counts(qev_data::Str(values)), expected);
}

TEST(RareCategories, CountOrderThenKeyOrder) {
  auto all = run({str_col("x", rows({{"A", 8}, {"D", 3}, {"C", 1}, {"B", 1}}))});
  auto f = with_code(all, "E9016");
  ASSERT_EQ(f.size(), 1u);
  // B, C and D each have fewer than 5 rows, together 1 + 1 + 3 = 5 of 13 rows, which is 38.5%; the
  // sample lists them by ascending count, with ties broken by key.
  EXPECT_EQ(f[0].message(), "column `x` has 3 rare categories (count < 5) covering 5 rows (38.5%)");
  EXPECT_EQ(f[0].severity(), Severity::kNotice);
  EXPECT_EQ(f[0].sample_size(), 13u);
  EXPECT_EQ(evidence_text(f[0]),
            "n_rare_categories=3\ntotal_rare_rows=5\nrare_share=0.384615\nn_distinct=4\n"
            "sample=\"B\":1, \"C\":1, \"D\":3\n");
  // Exactly one rare category: nothing.
  auto one_rare = run({str_col("x", rows({{"A", 8}, {"B", 1}, {"C", 5}}))});
  // C with exactly 5 rows is not below the cut, so B alone is rare.
  EXPECT_TRUE(with_code(one_rare, "E9016").empty());
}

TEST(OneHotWidth, DistinctAndRatioGates) {
  auto distinct = [](int d, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("v" + std::to_string(i % d));
    return v;
  };
  // 60 distinct values over 1000 rows pass both gates, and the ratio evidence is 60 / 1000 = 0.06.
  auto f = with_code(run({str_col("c", distinct(60, 1000))}), "E9017");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].message(),
            "column `c` has 60 distinct values (> 50 threshold); one-hot encoding may produce "
            "sparse unstable features");
  EXPECT_DOUBLE_EQ(evidence(f[0], "cardinality_ratio")->value, 0.06);
  // The same 60 values in 61 rows, a ratio near 1, give nothing, as do exactly 50 distinct values,
  // which are not above the threshold.
  EXPECT_TRUE(with_code(run({str_col("c", distinct(60, 61))}), "E9017").empty());
  EXPECT_TRUE(with_code(run({str_col("c", distinct(50, 1000))}), "E9017").empty());
}

TEST(FoldGroups, CaseWhitespaceAndCombiningMarkChannels) {
  struct GroupCase {
    std::vector<std::pair<std::string, int>> values;
    std::string code;
    std::string message;  // empty: no finding of that code
    std::string sample;
  };
  // Sample members are listed under their group key in byte order, so PREMIUM sorts before Premium
  // before premium. The example pair in each message is fixed text, which is why the
  // no-break-space and usa cases still quote Premium and USA.
  const GroupCase cases[] = {
      {{{"Premium", 7}, {"premium", 40}, {"PREMIUM", 2}},
       "E9080",
       "column `x` has 1 case-fold collision group(s) covering 49 rows; e.g. "
       "\"Premium\"/\"premium\" treated as distinct",
       "\"premium\"=>\"PREMIUM\":2|\"Premium\":7|\"premium\":40"},
      {{{"Premium", 7}, {"premium", 40}}, "E9081", "", ""},
      {{{"USA", 5}, {"USA.", 3}, {" USA ", 2}},
       "E9081",
       "column `x` has 1 whitespace/punctuation variant group(s) covering 10 rows; e.g. "
       "\"USA\"/\"USA.\"/\" USA \"",
       "\"usa\"=>\" USA \":2|\"USA\":5|\"USA.\":3"},
      {{{"USA", 5}, {"USA.", 3}, {" USA ", 2}}, "E9080", "", ""},
      // Members are quoted: a no-break space prints as \u{a0}.
      {{{"a\xc2\xa0"
         "b",
         5},
        {"A\xc2\xa0"
         "B",
         5}},
       "E9080",
       "column `x` has 1 case-fold collision group(s) covering 10 rows; e.g. "
       "\"Premium\"/\"premium\" treated as distinct",
       "\"a\\u{a0}b\"=>\"A\\u{a0}B\":5|\"a\\u{a0}b\":5"},
      {{{"...", 5}, {"!!", 5}}, "E9081", "", ""},
      // A group holding a case variant still qualifies when another member
      // differs by more than case; every member is counted.
      {{{"usa", 4}, {"USA", 3}, {"USA.", 3}},
       "E9081",
       "column `x` has 1 whitespace/punctuation variant group(s) covering 10 rows; e.g. "
       "\"USA\"/\"USA.\"/\" USA \"",
       "\"usa\"=>\"USA\":3|\"USA.\":3|\"usa\":4"},
      {{{"caf\xc3\xa9", 6}, {"cafe\xcc\x81", 4}},
       "E9086",
       "column `x` has 1 NFC/NFD collision group(s) covering 10 rows; the same word is stored in "
       "multiple Unicode normalisation forms",
       "\"cafe\"=>\"cafe\\u{301}\"(NFD):4|\"caf\xc3\xa9\"(NFC):6"},
      {{{"caf\xc3\xa9", 6}, {"cafe", 4}}, "E9086", "", ""},
      {{{"r\xc3\xa9sum\xc3\xa9", 6}, {"resume", 4}}, "E9086", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.values.front().first);
    // A pure case difference makes no E9081 group, a whitespace or punctuation difference makes no
    // E9080 group, and values made only of punctuation make none. An accented letter against plain
    // letters makes no E9086 group, while a combining-mark spelling against its precomposed twin
    // does.
    auto f = with_code(run({str_col("x", rows(c.values))}), c.code);
    if (c.message.empty()) {
      EXPECT_TRUE(f.empty());
      continue;
    }
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].message(), c.message);
    EXPECT_EQ(evidence(f[0], "sample")->text, c.sample);
  }
}

TEST(FoldGroups, CountsEveryGroupSamplesFirstThree) {
  auto f = with_code(
      run({str_col(
          "x",
          rows({{"A", 1}, {"a", 2}, {"B", 1}, {"b", 2}, {"C", 1}, {"c", 2}, {"D", 1}, {"d", 2}}))}),
      "E9080");
  ASSERT_EQ(f.size(), 1u);
  // Four groups of 1 + 2 rows each give 12 rows out of 12, a share of exactly 1; the sample stops
  // after the third group.
  EXPECT_EQ(evidence_text(f[0]),
            "n_collision_groups=4\nrows_in_collisions=12\ncollision_row_share=1.000000\n"
            "sample=\"a\"=>\"A\":1|\"a\":2; \"b\"=>\"B\":1|\"b\":2; \"c\"=>\"C\":1|\"c\":2\n");
}

TEST(NearDuplicates, PairsInDistanceOrder) {
  auto f = with_code(
      run({str_col("x", rows({{"London", 4}, {"Londn", 3}, {"Lond", 2}, {"USA", 1}, {"USB", 1}}))}),
      "E9082");
  // USA and USB, though one edit apart, form no pair. The three London spellings give two pairs at
  // distance 1, listed before the one at distance 2, and rows_in_pairs is (2 + 3) + (3 + 4) + (2 +
  // 4) = 18.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].message(),
            "column `x` has 3 near-duplicate category pair(s) within edit distance \xe2\x89\xa4 2");
  EXPECT_EQ(f[0].severity(), Severity::kWarning);
  // Each category counts once per pair it is in.
  EXPECT_EQ(evidence_text(f[0]),
            "n_near_dup_pairs=3\nedit_distance_threshold=2\nrows_in_pairs=18\n"
            "sample=\"Lond\"~\"Londn\"(d=1); \"Londn\"~\"London\"(d=1); "
            "\"Lond\"~\"London\"(d=2)\n");
}

TEST(NearDuplicates, ScanCapAt200Distinct) {
  auto distinct = [](int d) {
    std::vector<std::string> v;
    for (int i = 0; i < d; ++i) v.push_back("item-" + std::to_string(1000 + i * 37));
    return v;
  };
  // 201 distinct values is one past the cap, so the scan is skipped and only an info finding with
  // the two counts is left.
  auto capped = with_code(run({str_col("x", distinct(201))}), "E9082");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].severity(), Severity::kInfo);
  EXPECT_EQ(capped[0].message(),
            "column `x` has 201 distinct values, above the edit-distance scan cap (200); skipped");
  EXPECT_EQ(evidence_text(capped[0]), "n_distinct=201\nscan_cap=200\n");
  // At exactly 200 the scan runs, and labels such as item-1000 and item-1037 differ in two digits,
  // so a warning results.
  auto scanned = with_code(run({str_col("x", distinct(200))}), "E9082");
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0].severity(), Severity::kWarning);
}

TEST(MixedScriptsAndMojibake, SingleValueIsEnough) {
  // "Café", "Москва", "Москва-2", "о1" (two characters: never examined), "CafÃ©"
  const std::string cafe = "Caf\xc3\xa9";
  const std::string moskva = "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0";
  auto all = run({str_col("x", rows({{cafe, 5},
                                     {moskva, 2},
                                     {moskva + "-2", 2},
                                     {"\xd0\xbe"
                                      "1",
                                      1}}))});
  auto mixed = with_code(all, "E9083");
  // Café mixes latin with latin_extended, and the Cyrillic word with its -2 suffix gains latin,
  // together 5 + 2 = 7 rows. The Cyrillic word alone stays within one script.
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].message(),
            "column `x` has 2 category string(s) mixing > 1 Unicode script(s); "
            "confusable-character risk");
  EXPECT_EQ(evidence(mixed[0], "sample")->text,
            "\"Caf\xc3\xa9\"(2sc:[latin,latin_extended]):5; \"" + moskva +
                "-2\"(2sc:[cyrillic,latin]):2");
  EXPECT_EQ(evidence(mixed[0], "rows_in_mixed")->count, 7u);

  const std::string moji = "Caf\xc3\x83\xc2\xa9";
  all = run({str_col("x", rows({{moji, 10}}))});
  auto m = with_code(all, "E9084");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].message(),
            "column `x` has 1 category string(s) showing mojibake signatures (UTF-8 decoded as "
            "Latin-1)");
  EXPECT_EQ(evidence(m[0], "sample")->text, "\"" + moji + "\"(sig=1):10");
  // The mojibake value also mixes scripts, so it raises E9083 as well.
  EXPECT_EQ(with_code(all, "E9083").size(), 1u);
}

TEST(SemanticSummary, TwoChannelsInColumnNameOrder) {
  std::vector<std::string> wide;
  for (int i = 0; i < 201; ++i) wide.push_back("w" + std::to_string(i));
  wide[1] = "W0";  // case pair, still 201 distinct
  wide.push_back("w1");
  std::vector<std::string> both = rows({{"USA", 50}, {"usa", 50}, {"USA.", 50}, {"Paris", 52}});
  std::vector<std::string> one = rows({{"London", 101}, {"Londn", 101}});
  // wide ends with 202 rows, and the other columns are padded to match; one already has 202.
  const size_t n = wide.size();
  both.resize(n, "Paris");
  one.resize(n, "London");
  auto all = run({str_col("z_both", both), str_col("one", one), str_col("a_wide", wide)});
  // a_wide, with 201 distinct values, counts its capped E9082 as a channel, while one has a single
  // channel and gets no summary. Summaries come in column-name order, though the columns were
  // passed as z_both, one, a_wide, and they come after every other finding.
  auto s = with_code(all, "E9085");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].message(),
            "column `a_wide` has semantic-duplicate signals from 2 channels: E9080, E9082");
  EXPECT_EQ(s[1].message(),
            "column `z_both` has semantic-duplicate signals from 2 channels: E9080, E9081");
  EXPECT_EQ(evidence_text(s[1]), "n_channels=2\nchannels=E9080,E9081\n");
  EXPECT_EQ(all.back().code(), "E9085");
}

// Findings as (code, id) lines: the id covers every field of a finding.
std::vector<std::string> fingerprints(const std::vector<ValidationFinding>& all) {
  std::vector<std::string> out;
  for (const auto& f : all) out.push_back(f.code() + " " + f.id().to_string() + " " + f.message());
  return out;
}

TEST(CategoricalPass, IndexedCategoricalAndPlainCountsAgree) {
  // Every detector fires somewhere: rare values, 210 distinct values (scan
  // cap and one-hot width), case/whitespace/combining-mark variants,
  // near-duplicates, mixed scripts and mojibake.
  const std::vector<std::string> base = {"Premium",
                                         "premium",
                                         " Premium ",
                                         "Premium.",
                                         "caf\xc3\xa9",
                                         "cafe\xcc\x81",
                                         "London",
                                         "Londn",
                                         "Caf\xc3\x83\xc2\xa9",
                                         "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0-2",
                                         "",
                                         "x"};
  std::vector<std::string> narrow, wide;
  for (int i = 0; i < 420; ++i) {
    // (i * 7 + i / 13) % 12 walks the twelve base values in a shifting order, so each appears many
    // times in narrow. wide alternates them with w0 to w204, which takes it past the 200-value
    // scan cap.
    narrow.push_back(base[(i * 7 + i / 13) % base.size()]);
    wide.push_back(i % 2 ? base[i % base.size()] : "w" + std::to_string(i % 205));
  }
  for (const auto* values : {&narrow, &wide}) {
    SCOPED_TRACE(values == &narrow ? "narrow" : "wide");
    std::vector<NamedColumn> plain;
    plain.push_back(str_col("c", *values));
    const auto index = index_str_column(std::get<qev_data::Str>(plain[0].column));
    ASSERT_TRUE(index);
    // Passing the prebuilt index must not change any finding, down to its id.
    const StrIndex* indexes[] = {&*index};
    const auto expected = fingerprints(detect_all_categorical_quality(plain));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(fingerprints(detect_all_categorical_quality(plain, indexes)), expected);

    // The same rows as level codes and as an adaptive dictionary.
    std::vector<std::string> levels(index->values.begin(), index->values.end());
    std::vector<NamedColumn> coded;
    coded.push_back({"c", qev_data::Categorical{levels, {index->codes.begin(), index->codes.end()}}});
    EXPECT_EQ(fingerprints(detect_all_categorical_quality(coded)), expected);
    std::vector<NamedColumn> adaptive;
    adaptive.push_back(
        {"c", qev_data::CategoricalAdaptive(qev_data::ByteDict::from_values(*values))});
    EXPECT_EQ(fingerprints(detect_all_categorical_quality(adaptive)), expected);
  }
}

TEST(CategoricalPass, DetectorOrderAndGates) {
  std::vector<std::string> v =
      rows({{"Premium", 3}, {"premium", 3}, {"B", 1}, {"Caf\xc3\x83\xc2\xa9", 3}});
  auto all = run({str_col("b", v), NamedColumn{"n", qev_data::Int{std::vector<int64_t>(10, 1)}},
                  str_col("a", v)});
  std::vector<std::string> codes;
  // The Int column yields nothing. Findings come grouped by detector, each group in column input
  // order b then a, with the E9085 summaries last in column-name order.
  for (const auto& f : all) codes.push_back(f.code() + ":" + *f.column());
  // Premium/premium is both a case pair and a near-duplicate pair.
  EXPECT_EQ(codes, (std::vector<std::string>{"E9016:b", "E9016:a", "E9080:b", "E9080:a", "E9082:b",
                                             "E9082:a", "E9083:b", "E9083:a", "E9084:b", "E9084:a",
                                             "E9085:a", "E9085:b"}));
  // With nine rows no detector fires, though the same kinds of values remain, so a row-count gate
  // lies between nine and ten.
  v.pop_back();  // 9 rows
  EXPECT_TRUE(run({str_col("b", v)}).empty());
  EXPECT_TRUE(run({}).empty());
}

}  // namespace
}  // namespace qev
