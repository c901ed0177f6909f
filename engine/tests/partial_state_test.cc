/*
 * Tests the partial-state layer, which turns column chunks into sorted runs of key entries, merges
 * runs and states, spills runs to files and reads and writes states as checksummed bytes. Random
 * frames from varied_frame and varied_masks go through collect, merge, bound, compact and spill,
 * and each result must equal a single collect of the whole frame, entry for entry and byte for
 * byte. The cursor tests use a std::map as the reference: its byte-wise key order matches the
 * order the runs must produce. The byte tests check that deserialize rejects altered input with
 * StateError, and that any input it accepts serializes back to exactly the same bytes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "partial/run_codec.h"
#include "partial/state.h"
#include "partial_test_support.h"
#include "stats/cell_bytes.h"

namespace qev::partial {
namespace {

using namespace test_support;
using qev_data::Column;
using qev_data::NamedColumn;

// ---- helpers ------------------------------------------------------------------------------

using RunT = qev::partial::Run;

// Entries are equal only if key, count, masked count and kept rows all match, and only at the same
// positions, so the two vectors must be in the same key order.
bool same_entries(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].count != b[i].count || a[i].masked != b[i].masked ||
        a[i].rows != b[i].rows) {
      return false;
    }
  }
  return true;
}

// Every table of two states holds the same combined entries.
void expect_same_state(const State& a, const State& b) {
  // These are ASSERTs so that a state with a different column count stops before the loop indexes
  // past the end of b.columns.
  ASSERT_EQ(a.n_rows, b.n_rows);
  ASSERT_EQ(a.rows, b.rows);
  ASSERT_EQ(a.columns.size(), b.columns.size());
  for (size_t i = 0; i < a.columns.size(); ++i) {
    EXPECT_EQ(a.columns[i].name, b.columns[i].name);
    EXPECT_EQ(a.columns[i].type, b.columns[i].type);
    EXPECT_EQ(a.columns[i].has_mask, b.columns[i].has_mask);
    EXPECT_TRUE(same_entries(dump(a.columns[i].values, kValueRowsKept),
                             dump(b.columns[i].values, kValueRowsKept)))
        << a.columns[i].name;
    EXPECT_TRUE(same_entries(dump(a.columns[i].levels, kValueRowsKept),
                             dump(b.columns[i].levels, kValueRowsKept)))
        << a.columns[i].name;
  }
  // Each side's row keys are dumped with its own duplicate_sample_cap, so states with different
  // caps also differ in how many rows their entries keep.
  EXPECT_TRUE(same_entries(dump(a.row_keys, a.duplicate_sample_cap),
                           dump(b.row_keys, b.duplicate_sample_cap)));
}

// A frame of every column kind with repeats, NaN, signed zeros, levels that
// repeat or go unused and codes without a level.
std::vector<NamedColumn> varied_frame(size_t n, uint32_t seed) {
  // A fixed seed makes every frame reproducible, and different seeds give different frames for the
  // split and merge tests.
  std::mt19937 rng(seed);
  auto pick = [&](int k) { return static_cast<int>(rng() % k); };
  qev_data::Int ints;
  qev_data::Float floats;
  qev_data::DateTime times;
  qev_data::Bool bools;
  std::vector<std::string> strs, adaptive;
  qev_data::Categorical cat;
  // The levels repeat "b", include the empty text, and include "unused", which no code may reach;
  // codes 5 and 6 fall past the five levels.
  cat.levels = {"b", "a", "b", "unused", ""};
  const double fvals[] = {0.0,
                          -0.0,
                          1.5,
                          -2.25,
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::quiet_NaN(),
                          1e300};
  for (size_t r = 0; r < n; ++r) {
    // About one row in three lands within three of the int64 minimum, so keys near the bottom of
    // the range are covered.
    ints.values.push_back(pick(3) == 0 ? std::numeric_limits<int64_t>::min() + pick(3)
                                       : pick(20) - 10);
    floats.values.push_back(fvals[pick(9)]);
    times.values.push_back(1700000000000LL + pick(5) * 1000);
    bools.values.push_back(static_cast<uint8_t>(pick(2)));
    strs.push_back(std::string(static_cast<size_t>(pick(3)), static_cast<char>('x' + pick(2))));
    cat.codes.push_back(static_cast<uint32_t>(pick(7)));  // 5, 6: no level
    // About one row in four is the empty string, so the dictionary must hold an empty level next
    // to "p", "q" and "r".
    adaptive.push_back(pick(4) == 0 ? "" : std::string(1, static_cast<char>('p' + pick(3))));
  }
  std::vector<NamedColumn> f;
  f.push_back({"i", std::move(ints)});
  f.push_back({"f", std::move(floats)});
  f.push_back({"t", std::move(times)});
  f.push_back({"b", std::move(bools)});
  f.push_back({"s", qev_data::Str(strs)});
  f.push_back({"c", std::move(cat)});
  f.push_back({"a", qev_data::CategoricalAdaptive(qev_data::ByteDict::from_values(adaptive))});
  return f;
}

Masks varied_masks(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Masks m;
  // Columns i, s and c mask about one row in four, and f, t and a get no mask at all.
  for (const char* name : {"i", "s", "c"}) {
    std::vector<uint64_t>& rows = m[name];
    for (size_t r = 0; r < n; ++r) {
      if (rng() % 4 == 0) rows.push_back(r);
    }
  }
  // Column b gets a mask entry with no rows, so has_mask must be set from the map entry alone and
  // not from a masked row.
  m["b"];  // a mask without rows still marks the column
  return m;
}

// ---- keys ---------------------------------------------------------------------------------

TEST(StateKeys, NumericKeysSortLikeTheirValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // The list runs from -inf up through the smallest subnormals and both signed zeros, so each key
  // must rise strictly, and -0.0 must key below 0.0.
  const std::vector<double> floats = {-inf, -1e300, -1.0, -5e-324, -0.0, 0.0, 5e-324, 2.0, inf};
  for (size_t i = 0; i + 1 < floats.size(); ++i) {
    EXPECT_LT(float_key(floats[i]), float_key(floats[i + 1])) << floats[i];
  }
  for (double v : floats) {
    // Comparing bit patterns rather than values keeps -0.0 apart from 0.0 in the round trip.
    EXPECT_EQ(std::bit_cast<uint64_t>(float_of_key(float_key(v))), std::bit_cast<uint64_t>(v));
  }
  // Every NaN is one key, after +inf.
  const double nan2 = std::bit_cast<double>(uint64_t{0xFFF0000000000123ULL});
  // A negative NaN with a payload, a quiet NaN and its negation must all map to one key above
  // +inf.
  EXPECT_EQ(float_key(std::numeric_limits<double>::quiet_NaN()), float_key(nan2));
  EXPECT_EQ(float_key(-std::numeric_limits<double>::quiet_NaN()), float_key(nan2));
  EXPECT_GT(float_key(nan2), float_key(inf));
  EXPECT_TRUE(std::isnan(float_of_key(float_key(nan2))));

  const std::vector<int64_t> ints = {std::numeric_limits<int64_t>::min(), -2, -1, 0, 1,
                                     std::numeric_limits<int64_t>::max()};
  for (size_t i = 0; i + 1 < ints.size(); ++i) EXPECT_LT(int_key(ints[i]), int_key(ints[i + 1]));
  for (int64_t v : ints) EXPECT_EQ(int_of_key(int_key(v)), v);
  // A key that is not in int_key's form makes int_of_key throw StateError.
  EXPECT_THROW(int_of_key("abc"), StateError);
}

// ---- runs and cursors -----------------------------------------------------------------------

struct Ref {
  uint64_t count = 0, masked = 0;
  std::vector<uint64_t> rows;
};

// Random runs over a small key space: the cursor over them, in any order of
// the runs and whether spilled or not, equals a map built entry by entry.
TEST(StateCursor, CombinesEqualKeysWhateverTheOrderOfRuns) {
  // Each trial draws the kept-row limit (1 to 4) and the number of runs (0 to 5), so zero runs is
  // also tested and must dump as empty.
  std::mt19937 rng(7);
  TempDir dir;
  for (int trial = 0; trial < 40; ++trial) {
    const size_t keep = 1 + rng() % 4;
    const size_t n_runs = rng() % 6;
    std::map<std::string, Ref> want;
    std::vector<RunT> runs;
    uint64_t next_row = 0;
    for (size_t k = 0; k < n_runs; ++k) {
      std::map<std::string, Entry> entries;
      const size_t n = rng() % 30;
      for (size_t i = 0; i < n; ++i) {
        // Keys are 0 to 3 bytes from a five-byte alphabet that includes the zero byte and high
        // bytes, so equal prefixes, embedded zeros and the empty key all occur.
        std::string key(rng() % 4, '\0');
        for (char& ch : key) ch = static_cast<char>("\0\x01\x7f\x80\xff"[rng() % 5]);
        Entry& e = entries[key];
        e.key = key;
        const uint64_t c = 1 + rng() % 5;
        e.count += c;
        e.masked += rng() % 2;
        // next_row only grows, so row numbers are unique and increase across runs, and the
        // smallest rows of a key are well defined whatever order the runs are in.
        for (uint64_t j = 0; j < c; ++j) e.rows.push_back(next_row += 1 + rng() % 3);
      }
      std::vector<Entry> sorted;
      for (auto& [key, e] : entries) {
        // A run must never claim more masked rows than its count.
        if (e.masked > e.count) e.masked = e.count;
        Ref& r = want[key];
        r.count += e.count;
        r.masked += e.masked;
        r.rows.insert(r.rows.end(), e.rows.begin(), e.rows.end());
        // The run keeps up to keep+1 rows while the reference keeps all of them, so the cursor
        // must trim to keep after combining. For example, with keep 2 and runs holding rows
        // {3,9,12} and {5}, the result is {3,5}.
        if (e.rows.size() > keep + 1) e.rows.resize(keep + 1);  // runs may keep more
        sorted.push_back(e);
      }
      runs.push_back(RunT::from_entries(sorted));
      if (rng() % 3 == 0) runs.back().spill(dir.path);
    }
    // Shuffling is needed because run order must not affect the combined result.
    std::shuffle(runs.begin(), runs.end(), rng);
    const std::vector<Entry> got = dump(runs, keep);
    ASSERT_EQ(got.size(), want.size());
    size_t i = 0;
    for (auto& [key, r] : want) {
      // The reference rows are sorted and cut to keep to match the cursor, which returns the
      // smallest kept rows in ascending order.
      std::sort(r.rows.begin(), r.rows.end());
      r.rows.resize(std::min(r.rows.size(), keep));
      EXPECT_EQ(got[i].key, key);
      EXPECT_EQ(got[i].count, r.count);
      EXPECT_EQ(got[i].masked, r.masked);
      EXPECT_EQ(got[i].rows, r.rows);
      ++i;
    }
  }
}

TEST(StateCursor, WriterRejectsKeysOutOfOrder) {
  RunWriter w;
  Entry e;
  e.key = "b";
  e.count = 1;
  w.add(e);
  e.key = "a";
  // Keys must strictly increase: a smaller key and a repeat of the last key both throw.
  EXPECT_THROW(w.add(e), StateError);
  e.key = "b";
  EXPECT_THROW(w.add(e), StateError);
}

// A run written straight to a file reads back like one in memory; the file
// goes with the last copy of the run.
TEST(StateCursor, SpillFilesLiveAsLongAsTheirRuns) {
  TempDir dir;
  std::vector<Entry> entries;
  for (int i = 0; i < 5000; ++i) {
    Entry e;
    // int_key keeps numeric order, so the appended 'k' padding (up to 299 bytes) does not break
    // the ascending order RunWriter demands, and long keys cross buffer boundaries.
    e.key = int_key(i * 7) + std::string(static_cast<size_t>(i % 300), 'k');  // some span buffers
    e.count = 1 + static_cast<uint64_t>(i % 4);
    e.rows = {static_cast<uint64_t>(i) * 10};
    entries.push_back(e);
  }
  const RunT mem = RunT::from_entries(entries);
  {
    RunWriter w(&dir.path);
    for (const Entry& e : entries) w.add(e);
    RunT file_run = w.finish();
    EXPECT_TRUE(file_run.spilled());
    // A run written by RunWriter and one built from the same entries in memory must report the
    // same byte_size.
    EXPECT_EQ(file_run.byte_size(), mem.byte_size());
    EXPECT_EQ(dir.files(), 1u);
    // Copies share one spill file: copying file_run adds no file, while spilling mem_copy writes a
    // second one and leaves mem resident.
    RunT copy = file_run;
    RunT mem_copy = mem;
    mem_copy.spill(dir.path);
    EXPECT_EQ(dir.files(), 2u);
    EXPECT_TRUE(same_entries(dump(std::span(&copy, 1), 3), entries));
    EXPECT_TRUE(same_entries(dump(std::span(&mem_copy, 1), 3), entries));
    // Dropping file_run does not remove its file, because copy still refers to it; the file goes
    // only with the last copy.
    file_run = RunT();
    EXPECT_EQ(dir.files(), 2u);  // `copy` still holds it
  }
  // Leaving the scope destroys copy and mem_copy, so both files are deleted.
  EXPECT_EQ(dir.files(), 0u);
  // An unfinished writer leaves no file.
  {
    // A writer destroyed before finish must remove the file it began.
    RunWriter w(&dir.path);
    w.add(entries[0]);
  }
  EXPECT_EQ(dir.files(), 0u);
}

// A spill file changed on disk after it was written, even into other valid
// entries, is refused when read, not taken as the state's.
TEST(StateCursor, AlteredSpillFilesRaise) {
  TempDir dir;
  std::vector<Entry> entries;
  for (uint64_t i = 0; i < 3000; ++i) {
    Entry e;
    e.key = int_key(static_cast<int64_t>(i));
    e.count = 1;
    // Keys and rows are 0 to 2999 in order, so the file's last byte belongs to the last entry.
    e.rows = {i};
    entries.push_back(e);
  }
  State s;
  s.n_rows = 3000;
  s.rows = {{0, 3000}};
  // A single Int column whose values are one in-memory run, with no level runs and no mask, is the
  // whole state that spill writes to one file.
  s.columns.push_back({"n", "Int", {RunT::from_entries(entries)}, {}, false});
  spill(s, dir.path);
  ASSERT_EQ(dir.files(), 1u);
  const std::filesystem::path file = std::filesystem::directory_iterator(dir.path)->path();
  EXPECT_EQ(dump(s.columns[0].values, 3).size(), 3000u);
  {
    // The last byte is the last entry's row number: 0x37 (2999 = 0x37 + 0x5d80).
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, -1, SEEK_END);
    const int last = std::fgetc(f);
    // The byte is asserted below 0x7f so that adding one keeps it under 0x80, and the file still
    // decodes as valid entries, just with a different row.
    ASSERT_LT(last, 0x7f);
    std::fseek(f, -1, SEEK_END);
    std::fputc(last + 1, f);
    std::fclose(f);
  }
  // Both a direct dump and serialize read the spilled run, and both must detect the change and
  // throw.
  EXPECT_THROW(dump(s.columns[0].values, 3), StateError);
  EXPECT_THROW(serialize(s), StateError);
}

// ---- collect --------------------------------------------------------------------------------

TEST(StateCollect, ValueEntriesHoldCountsMasksAndSmallestRows) {
  std::vector<NamedColumn> f;
  f.push_back({"n", qev_data::Int{{3, 1, 3, 3, 3, -4}}});
  qev_data::Categorical cat;
  cat.levels = {"z", "a", "z", "never"};
  cat.codes = {0, 2, 1, 9, 0, 1};
  f.push_back({"c", std::move(cat)});
  // Rows start at 100, and the mask marks local rows 1 and 4 of column n, which hold the values 1
  // and 3; that gives the masked counts checked below.
  const State s = collect(f, 100, {{"n", {1, 4}}}, 2);
  EXPECT_EQ(s.n_rows, 6u);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0], (RowRange{100, 6}));
  EXPECT_TRUE(s.columns[0].has_mask);
  EXPECT_FALSE(s.columns[1].has_mask);
  const std::vector<Entry> n = dump(s.columns[0].values, kValueRowsKept);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].key, int_key(-4));
  EXPECT_EQ(n[1].key, int_key(1));
  EXPECT_EQ(n[1].masked, 1u);
  EXPECT_EQ(n[2].key, int_key(3));
  EXPECT_EQ(n[2].count, 4u);
  EXPECT_EQ(n[2].masked, 1u);
  // Value 3 appears at local rows 0, 2, 3 and 4, so the count is 4, but only the three smallest
  // rows (100, 102 and 103) are kept under kValueRowsKept.
  EXPECT_EQ(n[2].rows, (std::vector<uint64_t>{100, 102, 103}));
  // Level texts, not codes: the two "z" codes are one value; code 9 has none.
  const std::vector<Entry> c = dump(s.columns[1].values, kValueRowsKept);
  ASSERT_EQ(c.size(), 3u);
  // Code 9 at local row 3 has no level, so its key sorts before every level key and its only row
  // is 103.
  EXPECT_EQ(c[0].key, std::string(1, '\0'));
  EXPECT_EQ(c[0].rows, (std::vector<uint64_t>{103}));
  EXPECT_EQ(c[1].key,
            "\x01"
            "a");
  EXPECT_EQ(c[2].key,
            "\x01"
            "z");
  EXPECT_EQ(c[2].count, 3u);
  const std::vector<Entry> levels = dump(s.columns[1].levels, kValueRowsKept);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[1].key,
            "\x01"
            "never");
  // A level no code uses still gets a level entry, with count 0; the repeated "z" level appears
  // only once.
  EXPECT_EQ(levels[1].count, 0u);
  // Row keys are the rows' cells as cell_bytes writes them, 2 rows kept.
  const std::vector<Entry> rk = dump(s.row_keys, 2);
  uint64_t total = 0;
  for (const Entry& e : rk) total += e.count;
  EXPECT_EQ(total, 6u);
  std::string row0;
  for (const NamedColumn& nc : f) cell_bytes(nc.column, 0, row0);
  auto it = std::find_if(rk.begin(), rk.end(), [&](const Entry& e) { return e.key == row0; });
  ASSERT_NE(it, rk.end());
  // The row keys are the concatenated cell_bytes of every column, so row 0 (3, "z") and row 4 (3,
  // "z") combine into one entry with both rows.
  EXPECT_EQ(it->count, 2u);  // rows 0 and 4: 3/"z" twice
  EXPECT_EQ(it->rows, (std::vector<uint64_t>{100, 104}));
}

// Row keys and text values against a map built from cell_bytes: frames of
// fixed-width cells only (one key length), and text that shares long
// prefixes, differs only in trailing zero bytes or in length.
// A span outside the arena reads as "" (a level); a code past the spans has
// no level.
TEST(StateCollect, AdaptiveDictionaryEdges) {
  qev_data::ByteDict d;
  d.arena = "okay";
  // Span 1 lies outside the four-byte arena, and spans 0 and 2 both cover "ok". Codes 3 and 7 are
  // past the three spans.
  d.spans = {{0, 2}, {100, 5}, {0, 2}};
  d.codes = qev_data::AdaptiveCodes::from_u64({1, 3, 0, 2, 7});
  std::vector<NamedColumn> f;
  f.push_back({"a", qev_data::CategoricalAdaptive(std::move(d))});
  const State s = collect(f, 0, {}, 5);
  const std::vector<Entry> v = dump(s.columns[0].values, kValueRowsKept);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].key, std::string(1, '\0'));
  // Rows 1 and 4 hold codes 3 and 7, which have no level, so they form the no-level entry.
  EXPECT_EQ(v[0].rows, (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(v[1].key, "\x01");
  EXPECT_EQ(v[2].key, "\x01ok");
  // Codes 0 and 2 point to identical spans, so rows 2 and 3 combine under one "ok" value.
  EXPECT_EQ(v[2].rows, (std::vector<uint64_t>{2, 3}));
  const std::vector<Entry> levels = dump(s.columns[0].levels, kValueRowsKept);
  // The two spans with the same text give one level, and the out-of-arena span gives the empty
  // level.
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].key, "\x01");
  EXPECT_EQ(levels[1].key, "\x01ok");
}

TEST(StateCollect, RowKeysAndTextValuesMatchAReference) {
  std::mt19937 rng(17);
  const std::string long_prefix(40, 'p');
  const std::vector<std::string> texts = {"",
                                          std::string(1, '\0'),
                                          std::string(2, '\0'),
                                          "a",
                                          std::string("a\0", 2),
                                          std::string("a\0\0\0\0\0\0\0", 8),
                                          "abcdefg",
                                          "abcdefgh",
                                          "abcdefgh\x01",
                                          long_prefix,
                                          long_prefix + "x",
                                          long_prefix + "\xff",
                                          long_prefix + std::string(1, '\0')};
  // Shape 0 uses all three columns, shape 1 drops the Int column and shape 2 drops the text
  // column, which leaves only fixed-width cells and so one row-key length.
  for (int shape = 0; shape < 3; ++shape) {
    for (size_t n : {1, 7, 300, 2000}) {
      std::vector<NamedColumn> f;
      qev_data::Int ints;
      qev_data::Float floats;
      std::vector<std::string> strs;
      for (size_t r = 0; r < n; ++r) {
        ints.values.push_back(static_cast<int64_t>(rng() % 5) - 2);
        floats.values.push_back(static_cast<double>(rng() % 3) * 0.5 - 0.5);
        strs.push_back(texts[rng() % texts.size()]);
      }
      if (shape != 1) f.push_back({"i", ints});
      if (shape != 2) f.push_back({"s", qev_data::Str(strs)});
      f.push_back({"f", floats});
      const size_t keep = 2;
      const State s = collect(f, 50, {}, keep);
      // std::map orders std::string keys byte by byte as unsigned chars, which is the order the
      // collected runs must have.
      std::map<std::string, Ref> rows_ref, text_ref;
      for (size_t r = 0; r < n; ++r) {
        std::string key;
        for (const NamedColumn& nc : f) cell_bytes(nc.column, r, key);
        Ref& x = rows_ref[key];
        ++x.count;
        // The reference keeps the first rows it meets, which are the smallest, because r only
        // rises; rows are offset by the start row 50.
        if (x.rows.size() < keep) x.rows.push_back(r + 50);
        Ref& t = text_ref[strs[r]];
        ++t.count;
        if (t.rows.size() < kValueRowsKept) t.rows.push_back(r + 50);
      }
      auto check = [](const std::vector<Entry>& got, const std::map<std::string, Ref>& want) {
        ASSERT_EQ(got.size(), want.size());
        size_t i = 0;
        for (const auto& [key, r] : want) {
          EXPECT_EQ(got[i].key, key);
          EXPECT_EQ(got[i].count, r.count);
          EXPECT_EQ(got[i].rows, r.rows);
          ++i;
        }
      };
      check(dump(s.row_keys, keep), rows_ref);
      // The text column is at index 0 in shape 1 and at index 1 in shape 0, and its value keys
      // must be the raw text bytes.
      if (shape != 2) check(dump(s.columns[shape == 1 ? 0 : 1].values, kValueRowsKept), text_ref);
    }
  }
}

TEST(StateCollect, RejectsBadChunks) {
  std::vector<NamedColumn> f;
  f.push_back({"a", qev_data::Int{{1, 2}}});
  f.push_back({"b", qev_data::Int{{1}}});
  // Columns of different lengths in one chunk are refused.
  EXPECT_THROW(collect(f, 0, {}, 5), StateError);
  f.pop_back();
  // A mask row of 2 is past the end of a two-row chunk.
  EXPECT_THROW(collect(f, 0, {{"a", {2}}}, 5), StateError);
  // A start row two below the uint64 maximum leaves no room for a two-row range, so collect
  // refuses it.
  EXPECT_THROW(collect(f, std::numeric_limits<uint64_t>::max() - 1, {}, 5), StateError);
}

// Collects of uneven splits (empty chunks included, 1 or 2 threads), merged
// in any order, equal the collect of the whole frame and serialize to the
// same bytes.
TEST(StateMerge, MergedSplitsEqualTheWhole) {
  const size_t n = 700;
  const std::vector<NamedColumn> frame = varied_frame(n, 11);
  const Masks masks = varied_masks(n, 12);
  const State whole = collect(frame, 0, masks, 4);
  // The serialized bytes of the whole act as the reference, because a merged state must serialize
  // to exactly the same bytes.
  const std::string whole_bytes = serialize(whole);
  EXPECT_TRUE(rows_complete(whole));
  std::mt19937 rng(5);
  for (int trial = 0; trial < 12; ++trial) {
    State merged = collect_split(frame, masks, random_cuts(n, rng), rng, 4);
    State identity;  // the empty state merges with anything, either way
    // The empty state is merged in both directions: into merged, then merged moved into it, so
    // identity ends up with all the data.
    merge(merged, identity);
    merge(identity, std::move(merged));
    expect_same_state(identity, whole);
    EXPECT_TRUE(rows_complete(identity));
    EXPECT_EQ(serialize(identity), whole_bytes);
    // Compacting rewrites the runs but must not change any combined entry.
    compact(identity);
    expect_same_state(identity, whole);
  }
}

TEST(StateMerge, IncompatibleStatesLeaveTheTargetUnchanged) {
  const std::vector<NamedColumn> frame = varied_frame(50, 3);
  State base = collect(slice_frame(frame, 0, 20), 0, {}, 4);
  const std::string before = serialize(base);
  auto renamed = slice_frame(frame, 20, 50);
  // The renamed, retyped and shorter frames each break column compatibility in a different way.
  renamed[2].name = "other";
  auto retyped = slice_frame(frame, 20, 50);
  retyped[0].column = qev_data::Float{std::vector<double>(30, 1.0)};
  auto fewer = slice_frame(frame, 20, 50);
  fewer.pop_back();
  const std::vector<State> bad = {
      collect(renamed, 20, {}, 4),
      collect(retyped, 20, {}, 4),
      collect(fewer, 20, {}, 4),
      collect(slice_frame(frame, 20, 50), 20, {}, 5),  // another sample cap
      collect(slice_frame(frame, 20, 50), 19, {}, 4),  // row 19 twice
      base,                                            // itself
  };
  for (const State& other : bad) {
    EXPECT_THROW(merge(base, other), StateError);
    // Each failed merge must leave base byte-identical, so merge must check everything before it
    // changes anything.
    EXPECT_EQ(serialize(base), before);
  }
  // A chunk with the same columns, sample cap 4 and rows starting at 20 merges cleanly and gives
  // the collect of the whole frame.
  merge(base, collect(slice_frame(frame, 20, 50), 20, {}, 4));
  EXPECT_EQ(serialize(base), serialize(collect(frame, 0, {}, 4)));
}

// ---- spill, compact, bound --------------------------------------------------------------------

TEST(StateSpill, SpilledAndCompactedStatesReadTheSame) {
  const size_t n = 900;
  const std::vector<NamedColumn> frame = varied_frame(n, 21);
  const Masks masks = varied_masks(n, 22);
  const State whole = collect(frame, 0, masks, 3);
  TempDir dir;
  {
    State s;
    // Twenty chunks of 45 rows are merged one at a time, with bound after each merge to keep
    // resident bytes under 4000 by spilling to dir.
    for (size_t a = 0; a < n; a += 45) {
      merge(s, collect(slice_frame(frame, a, a + 45), a, slice_masks(masks, a, a + 45), 3));
      const uint64_t limit = 4000;
      bound(s, &limit, &dir.path);
      EXPECT_LE(resident_bytes(s), limit);
    }
    // The limit is small enough that spilling must have happened by the end.
    EXPECT_GT(spilled_bytes(s), 0u);
    EXPECT_GT(dir.files(), 0u);
    expect_same_state(s, whole);
    EXPECT_EQ(serialize(s), serialize(whole));
    // Deserializing the bytes of a partly spilled state gives the same entries as the whole.
    const State back = deserialize(serialize(s));
    expect_same_state(back, whole);
    compact(s, &dir.path);
    // compact given a directory leaves at most one run in each values table.
    for (const ColumnState& c : s.columns) EXPECT_LE(c.values.size(), 1u);
    expect_same_state(s, whole);
    spill(s, dir.path);
    // After spill, nothing is held in memory, yet reads still give the same entries.
    EXPECT_EQ(resident_bytes(s), 0u);
    expect_same_state(s, whole);
  }
  // Destroying the state removes all the spill files it made, even after compaction and
  // respilling.
  EXPECT_EQ(dir.files(), 0u);  // every file went with its state
}

// Many merges keep few runs per table.
TEST(StateSpill, BoundKeepsFewRuns) {
  const std::vector<NamedColumn> frame = varied_frame(400, 31);
  State s;
  for (size_t a = 0; a < 400; a += 2) {
    merge(s, collect(slice_frame(frame, a, a + 2), a, {}, 5));
    // With no byte limit and no directory, bound only caps the number of runs, without spilling,
    // even after 200 merges of two-row chunks.
    bound(s, nullptr, nullptr);
    EXPECT_LE(s.row_keys.size(), kMaxRuns);
  }
  EXPECT_EQ(serialize(s), serialize(collect(frame, 0, {}, 5)));
}

// ---- bytes ----------------------------------------------------------------------------------

std::string with_checksum(std::string bytes) {
  // Input shorter than the 8-byte trailer is returned unchanged.
  if (bytes.size() < 8) return bytes;
  const uint64_t sum = checksum64(std::string_view(bytes).substr(0, bytes.size() - 8));
  // The checksum of everything before the last 8 bytes is written over them, least significant
  // byte first.
  for (int i = 0; i < 8; ++i) bytes[bytes.size() - 8 + i] = static_cast<char>(sum >> (8 * i));
  return bytes;
}

TEST(StateBytes, RoundTripAndForeignBytes) {
  const State s = collect(varied_frame(300, 41), 1000, varied_masks(300, 42), 5);
  const std::string bytes = serialize(s);
  const State back = deserialize(bytes);
  expect_same_state(back, s);
  EXPECT_EQ(back.duplicate_sample_cap, 5u);
  EXPECT_EQ(serialize(back), bytes);
  // The state covers only rows 1000 to 1299, not rows from 0, so it is not complete.
  EXPECT_FALSE(rows_complete(back));  // rows 1000.. only
  // The empty state also round-trips to the same bytes.
  EXPECT_EQ(serialize(deserialize(serialize(State{}))), serialize(State{}));

  auto message = [](std::string_view b) {
    try {
      deserialize(b);
    } catch (const StateError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  // Bytes that don't begin like a state are refused before any other check.
  EXPECT_NE(message("PK\x03\x04 not a state").find("not the bytes"), std::string::npos);
  std::string v2 = bytes;
  // Byte 8 is changed to 2 and the checksum is redone, so the rejection is for the version, not
  // the checksum.
  v2[8] = 2;
  EXPECT_NE(message(with_checksum(v2)).find("version 2"), std::string::npos);
  std::string flipped = bytes;
  // One flipped bit without a new checksum, and a copy missing its last byte, must both fail the
  // checksum check.
  flipped[bytes.size() / 2] ^= 0x10;
  EXPECT_NE(message(flipped).find("checksum"), std::string::npos);
  EXPECT_NE(message(bytes.substr(0, bytes.size() - 1)).find("checksum"), std::string::npos);
}

// Hostile bytes: random strings, and valid states altered (checksum fixed up
// so the parser itself is exercised). Each is rejected with StateError or is
// a state whose bytes are exactly the input (one byte form per state).
TEST(StateBytes, HostileBytesNeverCrash) {
  std::mt19937 rng(99);
  std::vector<std::string> seeds;
  seeds.push_back(serialize(collect(varied_frame(40, 1), 0, varied_masks(40, 2), 3)));
  // The second seed has sample cap 0 and starts at row 7, and the third is the empty state.
  seeds.push_back(serialize(collect(varied_frame(5, 3), 7, {}, 0)));
  seeds.push_back(serialize(State{}));
  size_t accepted = 0, rejected = 0;
  for (int i = 0; i < 2400; ++i) {
    std::string b;
    const int kind = i % 6;
    if (kind == 0) {
      b.resize(rng() % 64);
      for (char& ch : b) ch = static_cast<char>(rng());
      // Half of the random strings get the fixed prefix and a valid trailer, so they get past the
      // checksum and reach the parser.
      if (rng() % 2) b = with_checksum("QEVSTATE\x01\0\0\0" + b);
    } else {
      b = seeds[rng() % seeds.size()];
      const size_t body = b.size() - 8;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < edits; ++k) {
        // Edits fall between byte 12 and the trailer, so they leave the leading 12 bytes and the
        // checksum bytes alone.
        const size_t at = 12 + rng() % (body - 12);
        switch (kind) {
          case 1:
            b[at] = static_cast<char>(rng());
            break;
          case 2:
            b[at] ^= static_cast<char>(1 << (rng() % 8));
            break;
          case 3:
            b.insert(at, 1, static_cast<char>(rng() % 3 == 0 ? 0x80 : rng()));
            break;
          case 4:
            // The erase length is clamped so the 8 trailer bytes always survive.
            b.erase(at, std::min<size_t>(1 + rng() % 4, b.size() - at - 8));
            break;
          default:
            b[at] = static_cast<char>(rng() % 2 ? 0xFF : 0x00);
            break;
        }
      }
      // One edited input in eight keeps its old checksum, which tests the checksum check itself.
      if (rng() % 8 != 0) b = with_checksum(b);
    }
    try {
      const State s = deserialize(b);
      // Any input that is accepted must serialize back to exactly those bytes, because each state
      // has only one byte form.
      EXPECT_EQ(serialize(s), b);
      ++accepted;
    } catch (const StateError&) {
      ++rejected;
    }
  }
  // Over 2000 of the 2400 inputs must be rejected, so nearly every alteration has to be caught.
  EXPECT_GT(rejected, 2000u);
}

}  // namespace
}  // namespace qev::partial
