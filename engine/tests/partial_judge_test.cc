// The judge against the in-memory run: a frame collected as one chunk, or in
// uneven chunks (empty ones included) merged in several orders, must give the
// report `validate` gives for the whole frame — findings, run id, digest and
// per-value lineage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "partial/judge.h"
#include "partial/judge_parts.h"
#include "partial_test_support.h"
#include "record/json_emit.h"
#include "record/numtext.h"
#include "validation/pipeline.h"

namespace qev::partial {
namespace {

using qev_data::Column;
using qev_data::NamedColumn;
using namespace test_support;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- report comparison ---------------------------------------------------

// `with_shape` false leaves out the ids of distribution-shape findings.
std::string digest_text(const VetraReport& r, bool with_shape = true) {
  std::string out;
  for (const auto& [name, b] : r.column_beliefs()) {
    out += name + " missing=" + format("{}", b.missing_rate) +
           " distinct=" + std::to_string(b.distinct_count) +
           " constant=" + std::to_string(b.is_constant) +
           " near=" + std::to_string(b.is_near_constant) + " [";
    for (const ValidationFinding& f : b.findings) {
      if (with_shape || f.code() != "E9024") out += f.id().to_string() + ",";
    }
    out += "]\n";
  }
  return out;
}

std::string lineage_text(const VetraReport& r) {
  if (!r.per_value_lineage()) return "none";
  std::string out;
  for (const auto& [key, l] : *r.per_value_lineage()) {
    out += key.first + "|" + key.second + "|" + l.column + "|" + l.value + ":";
    for (const LineageStage& s : l.stages) {
      out += " " + std::to_string(static_cast<int>(s.transform.kind)) + "/" + s.transform.text +
             "/" + std::to_string(s.transform.count) + "/" + std::to_string(s.transform.limit) +
             "/" + (s.output ? "=" + *s.output : "-") + "{";
      for (const std::string& c : s.collisions) out += c + ";";
      out += "}";
    }
    out += "\n";
  }
  return out;
}

// The findings one report has and the other lacks, as JSON lines.
std::string finding_difference(const VetraReport& want, const VetraReport& got) {
  auto lines = [](const VetraReport& r) {
    std::multiset<std::string> out;
    for (const ValidationFinding& f : r.findings()) {
      std::string line;
      write_finding(line, f);
      out.insert(std::move(line));
    }
    return out;
  };
  const std::multiset<std::string> a = lines(want), b = lines(got);
  std::string out;
  for (const std::string& l : a) {
    if (!b.count(l)) out += "missing: " + l + "\n";
  }
  for (const std::string& l : b) {
    if (!a.count(l)) out += "extra: " + l + "\n";
  }
  return out;
}

void expect_same_report(const VetraReport& want, const VetraReport& got, const std::string& how) {
  SCOPED_TRACE(how);
  EXPECT_EQ(finding_difference(want, got), "");
  EXPECT_EQ(emit_vetra_report_json(got), emit_vetra_report_json(want));
  EXPECT_EQ(digest_text(got), digest_text(want));
  EXPECT_EQ(lineage_text(got), lineage_text(want));
}

// ---- the comparison run --------------------------------------------------

struct Case {
  std::string name;
  std::vector<NamedColumn> frame;
  ValidateOptions options;   // null masks as for `validate`; the judge gets them per chunk
  std::vector<size_t> cuts;  // chunk borders, ascending, may repeat (empty chunks)
};

State collect_range(const Case& c, size_t a, size_t b) {
  return collect(slice_frame(c.frame, a, b), a, slice_masks(c.options.null_masks, a, b),
                 c.options.config.duplicate_sample_cap);
}

// Merges `parts` in `order`, as a left fold.
State fold(const std::vector<State>& parts, const std::vector<size_t>& order) {
  State out = parts[order[0]];
  for (size_t i = 1; i < order.size(); ++i) merge(out, parts[order[i]]);
  return out;
}

// Merges neighbours pairwise until one state is left.
State tree(std::vector<State> parts) {
  while (parts.size() > 1) {
    std::vector<State> next;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
      merge(parts[i], parts[i + 1]);
      next.push_back(std::move(parts[i]));
    }
    if (parts.size() % 2) next.push_back(std::move(parts.back()));
    parts = std::move(next);
  }
  return std::move(parts.front());
}

void check_case(const Case& c) {
  SCOPED_TRACE(c.name);
  const VetraReport want = validate(c.frame, c.options);
  ValidateOptions judged = c.options;
  judged.null_masks.clear();
  const size_t n = frame_rows(c.frame);

  expect_same_report(want, judge(collect_range(c, 0, n), judged), "one chunk");

  std::vector<size_t> borders = {0};
  for (size_t cut : c.cuts) borders.push_back(std::min(cut, n));
  borders.push_back(n);
  std::vector<State> parts;
  for (size_t i = 0; i + 1 < borders.size(); ++i) {
    parts.push_back(collect_range(c, borders[i], borders[i + 1]));
  }
  std::vector<size_t> order(parts.size());
  std::iota(order.begin(), order.end(), 0);
  expect_same_report(want, judge(fold(parts, order), judged), "in order");
  std::reverse(order.begin(), order.end());
  expect_same_report(want, judge(fold(parts, order), judged), "reversed");
  std::mt19937 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  const State shuffled = fold(parts, order);
  expect_same_report(want, judge(shuffled, judged), "shuffled");
  expect_same_report(want, judge(tree(parts), judged), "tree");
  expect_same_report(want, judge(deserialize(serialize(shuffled)), judged), "serialized");
  State compacted = shuffled;
  compact(compacted);
  expect_same_report(want, judge(compacted, judged), "compacted");
  {
    TempDir dir("qev-judge-test");
    State spilled = shuffled;
    spill(spilled, dir.path);
    if (!c.frame.empty()) {
      EXPECT_GT(spilled_bytes(spilled), 0u);
    }
    expect_same_report(want, judge(spilled, judged), "spilled");
    spilled = State{};
  }
  judged.threads = 3;
  expect_same_report(want, judge(shuffled, judged), "threads");
}

// ---- frames --------------------------------------------------------------

// Rows built from templates: row r shows template t(r), so rows sharing a
// template are duplicates.
std::vector<NamedColumn> all_kinds_frame(const std::vector<size_t>& templates) {
  const std::vector<std::string> words = {"Premium",
                                          "premium",
                                          "PREMIUM",
                                          " USA ",
                                          "USA.",
                                          "USA",
                                          "caf\xc3\xa9",
                                          "cafe\xcc\x81",
                                          "Caf\xc3\x83\xc2\xa9",
                                          "NA",
                                          "",
                                          "London",
                                          "Londn",
                                          "Lond",
                                          "\xd0\x9c\xd0\xbe\xd1\x81-2",
                                          "null",
                                          "ok"};
  const std::vector<std::string> contacts = {"alice@example.com",
                                             "bob@mail.org",
                                             "555-123-4567",
                                             "+1 (555) 123-4567",
                                             "123-45-6789",
                                             "sk_live_4eC39HqLyjWDarjtT1zdp7dc",
                                             "hello",
                                             "N/A"};
  const std::vector<double> floats = {1.5, kNaN, -0.0, 0.0, 2.25, kInf, -3.0, 1e6, 0.5, 7.0, 7.0};
  qev_data::Int ints;
  qev_data::Float fl;
  std::vector<std::string> s, contact;
  qev_data::Bool b;
  // Levels are unique and one code has none: codes and level texts then
  // tell the same values apart.
  qev_data::Categorical cat{{"red", "Red", "blue", "navy", "unused", ""}, {}};
  qev_data::DateTime t;
  std::vector<uint64_t> adaptive_codes;
  for (size_t r = 0; r < templates.size(); ++r) {
    const size_t k = templates[r];
    // Byte order of the little-endian cells differs from numeric order.
    ints.values.push_back(std::array<int64_t, 7>{1, 256, -1, 0, -256, 2, -2}[k % 7]);
    fl.values.push_back(floats[k % floats.size()]);
    s.push_back(words[k % words.size()]);
    contact.push_back(contacts[k % contacts.size()]);
    b.values.push_back(k % 3 == 0);
    cat.codes.push_back(std::array<uint32_t, 6>{0, 1, 2, 3, 9, 5}[k % 6]);
    t.values.push_back(static_cast<int64_t>(k % 4) * 86'400'000'000'000LL);
    adaptive_codes.push_back(k % 6);
  }
  qev_data::ByteDict d;
  // "ab", invalid UTF-8, its replacement text (one category with it), out
  // of the arena (""), "AB"; code 11 has no entry.
  d.arena =
      "ab\xff\xfe\xef\xbf\xbd\xef\xbf\xbd"
      "AB";
  d.spans = {{0, 2}, {2, 2}, {4, 6}, {9, 9}, {10, 2}};
  for (uint64_t& code : adaptive_codes) code = code == 5 ? 11 : code;
  d.codes = qev_data::AdaptiveCodes::from_u64(adaptive_codes);
  return {{"i", ints},
          {"x", fl},
          {"s", qev_data::Str(s)},
          {"contact", qev_data::Str(contact)},
          {"b", b},
          {"cat", cat},
          {"ad", qev_data::CategoricalAdaptive(std::move(d))},
          {"t", t}};
}

std::vector<size_t> iota_templates(size_t n) {
  std::vector<size_t> t(n);
  std::iota(t.begin(), t.end(), 0);
  return t;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    // 60 rows; rows 45..59 repeat rows 3..17, across every chunk border.
    std::vector<size_t> t = iota_templates(60);
    for (size_t r = 45; r < 60; ++r) t[r] = r - 42;
    Case c{"all kinds, duplicates across chunks", all_kinds_frame(t), {}, {0, 7, 7, 31, 44, 59}};
    c.options.config.record_per_value_lineage = true;
    c.options.key_column = "i";
    c.options.impossible_value_rules = {rule::Range{"x", -1.0, 2.0},
                                        rule::NonNegative{"i"},
                                        rule::Positive{"x"},
                                        rule::AllowedInts{"i", {1, 256, 0}},
                                        rule::AllowedFloats{"x", {1.5, 7.0}},
                                        rule::AllowedStrings{"s", {"USA", "ok"}},
                                        rule::NonNegative{"absent"},
                                        rule::Range{"s", 0.0, 1.0}};
    c.options.null_masks["i"] = NullMask::from_indices({0, 5, 46});
    c.options.null_masks["s"] = NullMask::from_indices({2, 3, 50});
    c.options.null_masks["x"] = NullMask::from_indices({1, 3});
    out.push_back(std::move(c));
  }
  for (uint64_t cap : {0, 1, 3, 100}) {
    // Groups of one chunk only, and groups that span chunks.
    std::vector<size_t> t = iota_templates(40);
    t[1] = t[2] = 0;     // group in the first chunk
    t[30] = t[31] = 29;  // group in the last chunk
    t[12] = t[25] = 11;  // group across chunks
    t[33] = 4;
    Case c{"duplicate sample cap " + std::to_string(cap), all_kinds_frame(t), {}, {10, 10, 28}};
    c.options.config.duplicate_sample_cap = cap;
    out.push_back(std::move(c));
  }
  {
    // Fewer than ten rows: no categorical or PII pass.
    std::vector<size_t> t = {0, 1, 0, 2, 1, 0, 3};
    Case c{"seven rows", all_kinds_frame(t), {}, {1, 4}};
    c.options.key_column = "s";
    c.options.config.record_per_value_lineage = true;
    out.push_back(std::move(c));
  }
  {
    // Float key: NaNs are one value, -0.0 and +0.0 two.
    qev_data::Float key{{kNaN, kNaN, -0.0, 0.0, 0.0, 1.5, -0.0, -kNaN, 2, 3, 4, 5}};
    Case c{"float key",
           {{"k", key}, {"n", qev_data::Int{{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}}},
           {},
           {3, 6}};
    c.options.key_column = "k";
    out.push_back(std::move(c));
  }
  {
    // Categorical keys: a code without a level and an empty level encode
    // alike; so do an out-of-arena span and a missing entry.
    qev_data::Categorical cat{{"", "a", "b"}, {0, 9, 1, 1, 2, 9, 0, 2, 9, 1, 1}};
    qev_data::ByteDict d;
    d.arena = "xyz";
    d.spans = {{0, 1}, {1, 5}, {2, 1}};
    d.codes = qev_data::AdaptiveCodes::from_u64({0, 1, 2, 1, 7, 0, 1, 2, 2, 7, 0});
    Case c{"categorical keys",
           {{"c", cat}, {"a", qev_data::CategoricalAdaptive(std::move(d))}},
           {},
           {2, 2, 9}};
    c.options.key_column = "c";
    out.push_back(c);
    c.name = "adaptive key";
    c.options.key_column = "a";
    out.push_back(std::move(c));
  }
  {
    Case c{"missing key and schema", all_kinds_frame(iota_templates(12)), {}, {5}};
    c.options.key_column = "nope";
    c.options.expected_schema =
        ExpectedSchema{{{"i", "Int"}, {"x", "Int"}, {"gone", "Str"}, {"s", "str"}}, false};
    out.push_back(c);
    c.name = "strict schema";
    c.options.expected_schema->strict_extra = true;
    c.options.key_column = "cat";
    out.push_back(std::move(c));
  }
  {
    // Repeated column names: the later column's type in the schema map.
    std::vector<NamedColumn> frame = {
        {"a", qev_data::Int{{1, 2, 1}}},
        {"a", qev_data::Str(std::vector<std::string>{"x", "y", "x"})}};
    Case c{"repeated names", frame, {}, {1}};
    c.options.key_column = "a";
    c.options.expected_schema = ExpectedSchema{{{"a", "Int"}}, false};
    out.push_back(std::move(c));
  }
  {
    Case c{"no rows", slice_frame(all_kinds_frame({0}), 0, 0), {}, {}};
    c.options.key_column = "i";
    c.options.expected_schema = ExpectedSchema{{{"i", "Int"}, {"q", "Int"}}, true};
    out.push_back(std::move(c));
  }
  {
    Case c{"no columns", {}, {}, {}};
    c.options.key_column = "k";
    c.options.expected_schema = ExpectedSchema{{{"k", "Int"}}, false};
    out.push_back(std::move(c));
  }
  {
    // Many rows from small pools: many duplicate groups, wide text columns
    // (above the one-hot and edit-distance limits).
    std::mt19937 rng(11);
    const size_t n = 700;
    qev_data::Int a;
    std::vector<std::string> s, wide;
    qev_data::Bool b;
    for (size_t r = 0; r < n; ++r) {
      a.values.push_back(static_cast<int64_t>(rng() % 4) - 1);
      s.push_back(std::array<const char*, 5>{"x", "X", "y ", "y", ""}[rng() % 5]);
      wide.push_back("item" + std::to_string(rng() % 240));
      b.values.push_back(rng() % 2);
    }
    Case c{"many duplicates",
           {{"a", a}, {"s", qev_data::Str(s)}, {"b", b}, {"w", qev_data::Str(wide)}},
           {},
           {0, 1, 1, 250, 251, 600}};
    c.options.config.duplicate_sample_cap = 7;
    c.options.config.record_per_value_lineage = true;
    c.options.key_column = "w";
    out.push_back(std::move(c));
  }
  return out;
}

TEST(PartialJudge, SameReportAsValidate) {
  for (const Case& c : cases()) check_case(c);
}

// ---- random frames -------------------------------------------------------

// A column of kind `kind` (0..6) with values from a small pool, so rows and
// values repeat.
Column random_column(int kind, size_t n, std::mt19937& rng) {
  static const std::vector<std::string> kTexts = {"",
                                                  "NA",
                                                  "a",
                                                  "A",
                                                  "a.",
                                                  " a ",
                                                  "b",
                                                  "caf\xc3\xa9",
                                                  "cafe\xcc\x81",
                                                  "Caf\xc3\x83\xc2\xa9",
                                                  "x@y.com",
                                                  "555-123-4567",
                                                  "123-45-6789",
                                                  "null",
                                                  "\xd0\x90"
                                                  "bc",
                                                  "abcd",
                                                  "abce"};
  const size_t pool = 1 + rng() % 9;
  auto pick = [&] { return rng() % pool; };
  switch (kind) {
    case 0: {
      qev_data::Int c;
      for (size_t r = 0; r < n; ++r) c.values.push_back(static_cast<int64_t>(pick()) * 300 - 900);
      return c;
    }
    case 1: {
      static const double kFloats[] = {kNaN, -0.0, 0.0, 1.5, -2.0, 1e9, kInf, 0.25, 3.0};
      qev_data::Float c;
      for (size_t r = 0; r < n; ++r) c.values.push_back(kFloats[pick()]);
      return c;
    }
    case 2: {
      std::vector<std::string> v;
      for (size_t r = 0; r < n; ++r) v.push_back(kTexts[(pick() * 7) % kTexts.size()]);
      return qev_data::Str(v);
    }
    case 3: {
      qev_data::Bool c;
      for (size_t r = 0; r < n; ++r) c.values.push_back(pick() % 2);
      return c;
    }
    case 4: {
      // Unique levels, one code without a level.
      qev_data::Categorical c{{"lo", "Lo", "hi", "", "mid"}, {}};
      for (size_t r = 0; r < n; ++r) {
        const uint32_t k = static_cast<uint32_t>(pick() % 6);
        c.codes.push_back(k == 5 ? 77 : k);
      }
      return c;
    }
    case 5: {
      qev_data::ByteDict d;
      d.arena = "okOK\xc3\x28z";
      d.spans = {{0, 2}, {2, 2}, {4, 2}, {5, 9}, {6, 1}};  // ok, OK, invalid, outside, z
      std::vector<uint64_t> codes;
      for (size_t r = 0; r < n; ++r) codes.push_back(pick() % 6);  // 5: no entry
      d.codes = qev_data::AdaptiveCodes::from_u64(codes);
      return qev_data::CategoricalAdaptive(std::move(d));
    }
    default: {
      qev_data::DateTime c;
      for (size_t r = 0; r < n; ++r) c.values.push_back(static_cast<int64_t>(pick()) * 1000);
      return c;
    }
  }
}

Case random_case(uint32_t seed) {
  std::mt19937 rng(seed);
  Case c;
  c.name = "random " + std::to_string(seed);
  const size_t n = rng() % 4 == 0 ? rng() % 10 : 10 + rng() % 150;
  const size_t n_cols = 1 + rng() % 5;
  // Names are unique here: a Float column named like a Str column with
  // sentinels is one of the judge's documented approximations, and repeated
  // names have a case of their own above. Masks, key and schema may name
  // columns that are not there.
  static const char* kNames[] = {"a", "b", "c", "d", "e", "f"};
  for (size_t i = 0; i < n_cols; ++i) {
    c.frame.push_back({kNames[i], random_column(static_cast<int>(rng() % 7), n, rng)});
  }
  ValidateOptions& o = c.options;
  o.config.duplicate_sample_cap = std::array<uint64_t, 5>{0, 1, 2, 5, 50}[rng() % 5];
  o.config.record_per_value_lineage = rng() % 2;
  o.config.auto_detect_sentinels = rng() % 3 != 0;
  if (rng() % 2) o.key_column = kNames[rng() % 6];
  for (int k = 0; k < 3; ++k) {
    if (rng() % 2) continue;
    const char* column = kNames[rng() % 6];
    switch (rng() % 6) {
      case 0:
        o.impossible_value_rules.push_back(rule::Range{column, -500.0, 1.0});
        break;
      case 1:
        o.impossible_value_rules.push_back(rule::NonNegative{column});
        break;
      case 2:
        o.impossible_value_rules.push_back(rule::Positive{column});
        break;
      case 3:
        o.impossible_value_rules.push_back(rule::AllowedInts{column, {0, -900, 300}});
        break;
      case 4:
        o.impossible_value_rules.push_back(rule::AllowedFloats{column, {0.0, 1.5}});
        break;
      default:
        o.impossible_value_rules.push_back(rule::AllowedStrings{column, {"a", "", "lo", "ok"}});
    }
  }
  if (rng() % 3 == 0) {
    o.expected_schema = ExpectedSchema{{{kNames[rng() % 5], "Int"}, {"b", "Str"}}, rng() % 2 == 0};
  }
  for (int m = 0; m < 2 && n > 0; ++m) {
    if (rng() % 2) continue;
    std::vector<uint64_t> rows;
    for (size_t k = 0; k < 1 + n / 8; ++k) rows.push_back(rng() % n);
    o.null_masks[kNames[rng() % 6]] = NullMask::from_indices(rows);
  }
  const size_t n_cuts = rng() % 5;
  for (size_t k = 0; k < n_cuts; ++k) c.cuts.push_back(n == 0 ? 0 : rng() % (n + 1));
  std::sort(c.cuts.begin(), c.cuts.end());
  return c;
}

// The distribution-shape moments may differ in their last bits (exactly
// rounded sums); compared apart, everything else must be equal.
std::string without_shape(const VetraReport& r, std::vector<std::string>& shapes) {
  std::string out = std::to_string(r.input().n_rows) + "/" + std::to_string(r.input().n_cols);
  for (const auto& [name, type] : r.input().column_types) out += " " + name + ":" + type;
  out += "\n";
  for (const ValidationFinding& f : r.findings()) {
    if (f.code() == "E9024") {
      shapes.push_back(*f.column() + ": " + f.message().substr(0, f.message().find(" (skew")));
      continue;
    }
    write_finding(out, f);
    out += "\n";
  }
  return out;
}

TEST(PartialJudge, RandomFramesSplitAnyway) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    const Case c = random_case(seed);
    SCOPED_TRACE(c.name);
    const VetraReport want = validate(c.frame, c.options);
    ValidateOptions judged = c.options;
    judged.null_masks.clear();
    const size_t n = frame_rows(c.frame);
    std::vector<size_t> borders = {0};
    borders.insert(borders.end(), c.cuts.begin(), c.cuts.end());
    borders.push_back(n);
    std::vector<State> parts;
    for (size_t i = 0; i + 1 < borders.size(); ++i) {
      parts.push_back(collect_range(c, borders[i], borders[i + 1]));
    }
    std::vector<size_t> order(parts.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    const VetraReport got = judge(fold(parts, order), judged);
    std::vector<std::string> want_shapes, got_shapes;
    EXPECT_EQ(without_shape(got, got_shapes), without_shape(want, want_shapes));
    EXPECT_EQ(got_shapes, want_shapes);
    EXPECT_EQ(digest_text(got, false), digest_text(want, false));
    EXPECT_EQ(lineage_text(got), lineage_text(want));
  }
}

TEST(PartialJudge, RejectsMasksAndForeignCap) {
  const std::vector<NamedColumn> frame = all_kinds_frame(iota_templates(12));
  const State state = collect(frame, 0, {}, 5);
  ValidateOptions options;
  options.null_masks["i"] = NullMask::from_indices({1});
  EXPECT_THROW(judge(state, options), StateError);
  options.null_masks.clear();
  options.config.duplicate_sample_cap = 4;
  EXPECT_THROW(judge(state, options), StateError);
  options.config.duplicate_sample_cap = 5;
  EXPECT_NO_THROW(judge(state, options));
}

// Row numbers count from the table's first row: a state with a chunk missing
// at the start or in between is not judged.
TEST(PartialJudge, RejectsStatesWithMissingRows) {
  const std::vector<NamedColumn> frame = all_kinds_frame(iota_templates(30));
  const ValidateOptions options;
  State gap = collect(slice_frame(frame, 0, 10), 0, {}, 5);
  merge(gap, collect(slice_frame(frame, 20, 30), 20, {}, 5));
  EXPECT_THROW(
      {
        try {
          judge(gap, options);
        } catch (const StateError& e) {
          EXPECT_NE(std::string(e.what()).find("from row 10"), std::string::npos) << e.what();
          throw;
        }
      },
      StateError);
  EXPECT_THROW(judge(collect(slice_frame(frame, 5, 30), 5, {}, 5), options), StateError);
  merge(gap, collect(slice_frame(frame, 10, 20), 10, {}, 5));
  EXPECT_NO_THROW(judge(gap, options));
}

// Spill files that vanish before the judge reads them: a clear error from
// whichever pass meets them first, on any thread, and nothing half-built.
TEST(PartialJudge, MissingSpillFilesRaise) {
  std::vector<size_t> t = iota_templates(40);
  t[30] = 3;
  const std::vector<NamedColumn> frame = all_kinds_frame(t);
  TempDir dir("qev-judge-gone");
  State state = collect(slice_frame(frame, 0, 25), 0, {}, 5);
  merge(state, collect(slice_frame(frame, 25, 40), 25, {}, 5));
  spill(state, dir.path);
  std::filesystem::remove_all(dir.path);
  for (unsigned threads : {1u, 3u}) {
    ValidateOptions options;
    options.threads = threads;
    options.key_column = "s";
    EXPECT_THROW(judge(state, options), StateError) << threads;
  }
}

// Spill files damaged after they were written, cut short or with a byte
// changed in place: the judge raises StateError (the runs' checksums), never
// reads out of bounds and never reports on the altered entries.
TEST(PartialJudge, DamagedSpillFilesNeverCrash) {
  std::vector<size_t> t = iota_templates(80);
  for (size_t r = 60; r < 80; ++r) t[r] = r - 50;
  const std::vector<NamedColumn> frame = all_kinds_frame(t);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qev_judge_damaged_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  State state = collect(slice_frame(frame, 0, 33), 0, {}, 5);
  merge(state, collect(slice_frame(frame, 33, 80), 33, {}, 5));
  spill(state, dir);
  std::vector<std::filesystem::path> files;
  for (const auto& f : std::filesystem::directory_iterator(dir)) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  ValidateOptions options;
  options.key_column = "s";
  options.config.record_per_value_lineage = true;
  options.impossible_value_rules = {rule::Range{"x", 0.0, 1.0}, rule::NonNegative{"i"}};
  const std::string want = emit_vetra_report_json(judge(state, options));
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto write = [](const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  };
  std::mt19937 rng(5);
  for (const std::filesystem::path& file : files) {
    const std::string original = read(file);
    SCOPED_TRACE(file.filename().string());
    write(file, original.substr(0, original.size() / 2));
    EXPECT_THROW(judge(state, options), StateError);
    for (int trial = 0; trial < 12; ++trial) {
      std::string damaged = original;
      const size_t at = rng() % damaged.size();
      damaged[at] = static_cast<char>(damaged[at] ^ (1 + rng() % 255));
      write(file, damaged);
      EXPECT_THROW(judge(state, options), StateError) << "byte " << at;
    }
    write(file, original);
  }
  EXPECT_EQ(emit_vetra_report_json(judge(state, options)), want);
  state = State{};
  std::filesystem::remove_all(dir);
}

// The text pass rebuilds the in-memory count maps from the value tables.
TEST(PartialJudge, CategoryCountsFromValueTables) {
  std::vector<size_t> t = iota_templates(30);
  t[29] = 3;
  const std::vector<NamedColumn> frame = all_kinds_frame(t);
  State merged = collect(slice_frame(frame, 0, 11), 0, {}, 5);
  merge(merged, collect(slice_frame(frame, 11, 30), 11, {}, 5));
  ASSERT_EQ(merged.columns.size(), frame.size());
  for (size_t i = 0; i < frame.size(); ++i) {
    SCOPED_TRACE(frame[i].name);
    EXPECT_EQ(judge_detail::judge_category_counts(merged.columns[i]),
              category_counts(frame[i].column));
  }
}

}  // namespace
}  // namespace qev::partial
