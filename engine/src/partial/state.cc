// States as a whole: merging, compaction, spilling, and their bytes.
//
// Bytes of a state (all numbers varints unless said otherwise):
//   "QEVSTATE", version (u32 little-endian)
//   n_rows, duplicate_sample_cap
//   n_ranges, per range: first (the first; later ones as the gap after the
//     previous range's end, minus one), count
//   n_columns, per column: name length, name, type (one byte: the index of
//     the type name), has_mask (one byte), the value table, the level table
//   the row-key table
//   checksum (u64 little-endian) of all the bytes before it
// A table is: n_entries, n_bytes, then the entries of one run (run_codec.h):
// every table's runs merged, so a state has one byte form whatever the
// order of the merges that built it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "partial/run_codec.h"
#include "run/control.h"

namespace qev::partial {

namespace {

// Written first by `serialize`; `deserialize` rejects any bytes that do not start with it, before
// it reads anything else.
constexpr std::string_view kMagic = "QEVSTATE";
// Stored as four bytes, least significant first, right after the magic; `deserialize` reads
// nothing past a different number.
constexpr uint32_t kVersion = 1;
// The position of a name here is the type byte stored for a column, so reordering or inserting
// names changes what every stored type byte means.
constexpr std::array<std::string_view, 7> kTypeNames = {
    "Int", "Float", "Str", "Bool", "Categorical", "CategoricalAdaptive", "DateTime"};

// Used only by `deserialize`, to refuse dictionary levels on a column of any other type.
bool is_categorical(std::string_view type) {
  return type == "Categorical" || type == "CategoricalAdaptive";
}

// Every table of the state with the rows it keeps per entry.
template <typename S, typename Fn>
void for_each_table(S& state, Fn fn) {
  // Visits the tables in byte order: each column's values, then its levels, both keeping
  // kValueRowsKept rows per entry; the row keys come last and keep `duplicate_sample_cap` rows.
  // The template lets const and mutable states share this walk.
  for (auto& c : state.columns) {
    fn(c.values, kValueRowsKept);
    fn(c.levels, kValueRowsKept);
  }
  fn(state.row_keys, static_cast<size_t>(state.duplicate_sample_cap));
}

// The cursor yields combined entries in ascending key order, so the writer's ascending-key rule
// holds; `dir` null keeps the result in memory, otherwise it is written under `dir`. Merging no
// entries gives a run with zero entries.
Run merge_runs(std::span<const Run> runs, size_t keep, const std::filesystem::path* dir) {
  Cursor cursor(runs, keep);
  RunWriter writer(dir);
  while (const Entry* e = cursor.next()) writer.add(*e);
  return writer.finish();
}

// The runs at `picked` of `runs` merged into one; the others unchanged.
void merge_picked(std::vector<Run>& runs, const std::vector<size_t>& picked, size_t keep,
                  const std::filesystem::path* dir) {
  // The picked runs are copied so they can be read while `runs` is rebuilt; the unpicked ones keep
  // their relative order, and the merged run goes last, or is dropped when it has no entries.
  std::vector<Run> chosen;
  for (size_t i : picked) chosen.push_back(runs[i]);
  Run merged = merge_runs(chosen, keep, dir);
  std::vector<Run> next;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (std::find(picked.begin(), picked.end(), i) == picked.end()) next.push_back(runs[i]);
  }
  if (merged.entries() > 0) next.push_back(std::move(merged));
  runs.swap(next);
}

// Inclusive text of a range: first 10, count 5 gives "10..14"; `count` must be at least 1.
std::string range_text(uint64_t first, uint64_t count) {
  return std::to_string(first) + ".." + std::to_string(first + count - 1);
}

// Union of two range lists; StateError when they share a row.
std::vector<RowRange> join_ranges(const std::vector<RowRange>& a, const std::vector<RowRange>& b) {
  // After sorting by first row, each range only needs checking against the last joined range,
  // because the joined ranges stay disjoint and ascending, so the last one ends furthest. Example:
  // {0,10} with {5,10} throws for rows "5..9"; {0,10} with {10,5} joins into {0,15}.
  std::vector<RowRange> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end(),
            [](const RowRange& x, const RowRange& y) { return x.first < y.first; });
  std::vector<RowRange> out;
  for (const RowRange& r : all) {
    if (!out.empty()) {
      RowRange& last = out.back();
      const uint64_t end = last.first + last.count;
      if (r.first < end) {
        throw StateError("the states share rows: rows " +
                         range_text(r.first, std::min(end - r.first, r.count)) +
                         " were collected twice");
      }
      // Touching ranges are joined, so the result keeps the rule that adjacent ranges are never
      // stored apart; a gap starts a new range.
      if (r.first == end) {
        last.count += r.count;
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

// ---- byte reading -----------------------------------------------------------------------

class Bytes {
 public:
  // A forward-only reader over [p, end); every read that runs past `end` throws StateError naming
  // `what`.
  Bytes(const char* p, const char* end) : p_(p), end_(end) {}
  // Reads a little-endian base-128 number, 7 bits per byte, with the high bit meaning "more
  // follows". For example, 0xAC 0x02 gives 44 + (2 << 7) = 300. At most ten bytes are read; the
  // tenth may only be 0 or 1, since only one bit of a 64-bit value is left. A final zero byte
  // after the first is refused, so each number has exactly one byte form.
  uint64_t varint(const char* what) {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) throw StateError(std::string("state bytes truncated in ") + what);
      const uint8_t b = static_cast<uint8_t>(*p_++);
      if (shift == 63 && b > 1) break;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        if (b == 0 && shift > 0) break;
        return v;
      }
    }
    throw StateError(std::string("state bytes hold a malformed number in ") + what);
  }
  // The bounds check comes before advancing. The returned view points into the input and lives
  // only as long as it.
  std::string_view take(uint64_t n, const char* what) {
    if (n > static_cast<uint64_t>(end_ - p_)) {
      throw StateError(std::string("state bytes truncated in ") + what);
    }
    std::string_view s(p_, static_cast<size_t>(n));
    p_ += n;
    return s;
  }
  // Goes through `take`, so a missing byte is reported as truncation.
  uint8_t byte(const char* what) { return static_cast<uint8_t>(take(1, what)[0]); }
  bool done() const { return p_ == end_; }

 private:
  const char* p_;
  const char* end_;
};

// Reads the first eight bytes of `s`, least significant first; the caller must pass at least eight
// bytes.
uint64_t le_u64(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(s[i])} << (8 * i);
  return v;
}

// Checks of one entry's key against its table's kind.
bool valid_value_key(std::string_view type, std::string_view key) {
  if (type == "Int" || type == "DateTime") return key.size() == 8;
  // A key is accepted only if decoding and re-encoding it gives back the same bytes, so keys
  // `float_key` would never write are refused.
  if (type == "Float") return key.size() == 8 && float_key(float_of_key(key)) == key;
  if (type == "Bool") return key.size() == 1 && (key[0] == 0 || key[0] == 1);
  if (type == "Str") return true;
  // Categorical keys are either the single byte 0 (a code with no level) or byte 1 followed by the
  // level's bytes, which may be empty.
  return key == std::string_view("\0", 1) || (!key.empty() && key[0] == 1);
}

// A row key is the cells of the columns' types, back to back.
bool valid_row_key(const std::vector<std::string_view>& types, std::string_view key) {
  // Each cell is a tag byte and then a payload. Bool is 'b' plus one byte 0 or 1. Every other type
  // has eight little-endian bytes: 'i' for Int, 'd' for DateTime, and 'f' for Float raw bits,
  // where NaN is allowed only as all ones. For 's' (Str) and 'c' (categorical), those eight bytes
  // are a length, followed by that many bytes. An Int then a Bool column gives an 11-byte key. The
  // key must be used up exactly.
  size_t at = 0;
  for (std::string_view type : types) {
    if (at >= key.size()) return false;
    const char tag = key[at++];
    if (type == "Bool") {
      if (tag != 'b' || at >= key.size() || (key[at] != 0 && key[at] != 1)) return false;
      ++at;
      continue;
    }
    if (key.size() - at < 8) return false;
    const uint64_t v = le_u64(key.substr(at, 8));
    at += 8;
    if (type == "Int" || type == "DateTime") {
      if (tag != (type == "Int" ? 'i' : 'd')) return false;
    } else if (type == "Float") {
      if (tag != 'f') return false;
      double d;
      std::memcpy(&d, &v, 8);
      if (std::isnan(d) && v != ~uint64_t{0}) return false;
    } else {
      // Comparing against the bytes left, rather than adding `at + v`, keeps a huge length from
      // overflowing.
      if (tag != (type == "Str" ? 's' : 'c') || v > key.size() - at) return false;
      at += static_cast<size_t>(v);
    }
  }
  return at == key.size();
}

// Selects which checks `read_table` applies and which key validator it uses.
enum class TableKind { kValues, kLevels, kRowKeys };

// Describes one table to `read_table`. `type` is used for values and levels, and `row_types` only
// for row keys. `keep` bounds the sample rows of each entry, and `n_rows` with `ranges` are the
// state's own row count and rows. `where` names the table in error messages. The pointers must
// outlive the call.
struct TableCheck {
  TableKind kind;
  std::string_view type;                                     // values and levels
  const std::vector<std::string_view>* row_types = nullptr;  // row keys
  bool has_mask = false;
  uint64_t keep = 0;
  uint64_t n_rows = 0;
  const std::vector<RowRange>* ranges = nullptr;
  std::string where;
};

// `ranges` must be ascending and disjoint. `upper_bound` finds the first range starting after
// `row`, so only the range before it can hold `row`. For ranges {0,10},{20,5}, row 22 is found in
// {20,5}, and row 15 fails against {0,10}.
bool row_in_ranges(const std::vector<RowRange>& ranges, uint64_t row) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), row,
                             [](uint64_t r, const RowRange& x) { return r < x.first; });
  if (it == ranges.begin()) return false;
  --it;
  return row - it->first < it->count;
}

// Reads and checks one table; returns it as a run (none when empty).
std::vector<Run> read_table(Bytes& in, const TableCheck& check) {
  // Both sizes are read and the bytes taken before the sizes are compared, so truncation is
  // reported first.
  const uint64_t n_entries = in.varint(check.where.c_str());
  const uint64_t n_bytes = in.varint(check.where.c_str());
  const std::string_view bytes = in.take(n_bytes, check.where.c_str());
  // An empty table must have zero entries and zero bytes together.
  if ((n_entries == 0) != (n_bytes == 0)) {
    throw StateError("state bytes: " + check.where + " has a wrong size");
  }
  // Dictionary levels carry no rows, so their reader allows no sample rows.
  const uint64_t max_rows = check.kind == TableKind::kLevels ? 0 : check.keep;
  RunReader reader(bytes, n_entries, max_rows);
  Entry e;
  uint64_t total = 0;
  const auto fail = [&](const std::string& what) {
    throw StateError("state bytes: " + check.where + ": " + what);
  };
  while (reader.next(e)) {
    checkpoint();
    if (check.kind == TableKind::kLevels) {
      // A level entry has no rows and no masked rows, and its key is a real level (byte 1 and the
      // level), never the no-level key.
      if (e.count != 0 || e.masked != 0 || e.key.empty() || e.key[0] != 1) {
        fail("malformed dictionary entry");
      }
      continue;
    }
    if (e.count == 0) fail("entry without rows");
    if (e.masked > e.count) fail("more masked rows than rows");
    if (e.masked > 0 && !check.has_mask) fail("masked rows in a column without a null mask");
    // The sample must hold exactly as many rows as the entry can keep: a count of 7 with keep 3
    // needs 3 rows, and a count of 2 needs 2.
    if (e.rows.size() != std::min(e.count, check.keep)) fail("wrong number of sample rows");
    for (uint64_t r : e.rows) {
      if (!row_in_ranges(*check.ranges, r)) fail("row " + std::to_string(r) + " not collected");
    }
    // Written as a subtraction so that `total + count` cannot overflow; `total` never passes
    // `n_rows` here.
    if (e.count > check.n_rows - total) fail("more rows than the state holds");
    total += e.count;
    const bool key_ok = check.kind == TableKind::kValues ? valid_value_key(check.type, e.key)
                                                         : valid_row_key(*check.row_types, e.key);
    if (!key_ok) fail("malformed key");
  }
  // In a values or row-key table, every collected row is counted once, so the counts must sum to
  // the state's rows.
  if (check.kind != TableKind::kLevels && total != check.n_rows) {
    fail("rows do not add up to the state's rows");
  }
  // The table comes back as at most one in-memory run holding a copy of its bytes. `most_rows`
  // records the keep it was checked against, so `write_table` can write it back byte for byte.
  std::vector<Run> runs;
  if (n_entries > 0) {
    auto body = std::make_shared<Run::Body>();
    body->bytes.assign(bytes);
    body->entries = n_entries;
    body->size = n_bytes;
    body->most_rows = max_rows;
    runs.push_back(RunAccess::make(std::move(body)));
  }
  return runs;
}

// Appends the bytes of a spilled run, read back from its file.
void append_file(std::string& out, const Run::Body& body) {
  // Appends `body.size` bytes read from the run's file.
  std::FILE* f = std::fopen(body.file.c_str(), "rb");
  if (f == nullptr) throw StateIoError("cannot open spill file " + body.file.string());
  // The old length is kept so a short read or checksum mismatch can cut `out` back before
  // throwing.
  const size_t at = out.size();
  out.resize(at + body.size);
  const size_t got = std::fread(out.data() + at, 1, body.size, f);
  std::fclose(f);
  if (got != body.size) {
    out.resize(at);
    throw StateIoError("cannot read spill file " + body.file.string());
  }
  if (checksum64(std::string_view(out).substr(at)) != body.checksum) {
    out.resize(at);
    throw StateError("spill file " + body.file.string() +
                     " was altered since it was written (checksum mismatch)");
  }
  checkpoint(body.size);
}

// Writes a table as entry count, byte count, then the run bytes, merging first unless the table is
// already one run within `keep`.
void write_table(std::string& out, std::span<const Run> runs, size_t keep) {
  // One run keeping no more rows than the table is already in its one form.
  if (runs.size() == 1 && RunAccess::body(runs[0])->most_rows <= keep) {
    const Run::Body& body = *RunAccess::body(runs[0]);
    put_varint(out, body.entries);
    put_varint(out, body.size);
    if (body.file.empty()) {
      out.append(body.bytes);
    } else {
      append_file(out, body);
    }
    return;
  }
  // Several runs, or one run that kept more rows than `keep`, are merged in memory so their bytes
  // can be appended directly.
  const Run merged = merge_runs(runs, keep, nullptr);
  put_varint(out, merged.entries());
  put_varint(out, merged.byte_size());
  out.append(RunAccess::body(merged)->bytes);
}

}  // namespace

// With no ranges, the state is complete only when it holds no rows; otherwise it needs one range
// from row 0 covering all `n_rows`. Ranges {0,50},{60,50} are not complete.
bool rows_complete(const State& state) {
  if (state.rows.empty()) return state.n_rows == 0;
  return state.rows.size() == 1 && state.rows[0].first == 0 && state.rows[0].count == state.n_rows;
}

// `other` is taken by value; its runs are appended, not merged, so run counts grow until `compact`
// or `bound` is called.
void merge(State& into, State other) {
  // A state without columns adds nothing but is refused if it claims rows.
  if (other.columns.empty()) {
    if (other.n_rows != 0) throw StateError("a state without columns cannot hold rows");
    return;
  }
  // An empty `into` takes `other` whole, with no further checks. An `into` with rows but no
  // columns falls through and fails the column count check.
  if (into.columns.empty() && into.n_rows == 0) {
    into = std::move(other);
    return;
  }
  if (into.duplicate_sample_cap != other.duplicate_sample_cap) {
    throw StateError("the states keep different duplicate samples (duplicate_sample_cap " +
                     std::to_string(into.duplicate_sample_cap) + " and " +
                     std::to_string(other.duplicate_sample_cap) + ")");
  }
  if (into.columns.size() != other.columns.size()) {
    throw StateError("the states have different columns (" + std::to_string(into.columns.size()) +
                     " and " + std::to_string(other.columns.size()) + ")");
  }
  // Columns are matched by position, so the same names in another order are refused.
  for (size_t i = 0; i < into.columns.size(); ++i) {
    const ColumnState& a = into.columns[i];
    const ColumnState& b = other.columns[i];
    if (a.name != b.name) {
      throw StateError("the states have different columns: column " + std::to_string(i) + " is `" +
                       a.name + "` in one and `" + b.name + "` in the other");
    }
    if (a.type != b.type) {
      throw StateError("column `" + a.name + "` has type " + a.type + " in one state and " +
                       b.type + " in the other");
    }
  }
  // Checked before any change, so the sum at `merged.n_rows` cannot wrap.
  if (other.n_rows > std::numeric_limits<uint64_t>::max() - into.n_rows) {
    throw StateError("the merged state would hold too many rows");
  }
  // Built aside, then swapped in: `into` stays as it was on any failure.
  State merged;
  // Throws for shared rows before `into` is touched.
  merged.rows = join_ranges(into.rows, other.rows);
  merged.n_rows = into.n_rows + other.n_rows;
  merged.duplicate_sample_cap = into.duplicate_sample_cap;
  // The copied vectors hold copies of the runs, which share their bytes.
  merged.columns = into.columns;
  for (size_t i = 0; i < merged.columns.size(); ++i) {
    ColumnState& c = merged.columns[i];
    ColumnState& o = other.columns[i];
    c.values.insert(c.values.end(), o.values.begin(), o.values.end());
    c.levels.insert(c.levels.end(), o.levels.begin(), o.levels.end());
    // One chunk with a null mask is enough to mark the merged column as masked.
    c.has_mask = c.has_mask || o.has_mask;
  }
  merged.row_keys = into.row_keys;
  merged.row_keys.insert(merged.row_keys.end(), other.row_keys.begin(), other.row_keys.end());
  into = std::move(merged);
}

// A table with several runs becomes one run, or none when the merge is empty. A lone run is only
// spilled, and only when a directory is given.
void compact(State& state, const std::filesystem::path* spill_dir) {
  for_each_table(state, [&](std::vector<Run>& runs, size_t keep) {
    if (runs.size() > 1) {
      Run merged = merge_runs(runs, keep, spill_dir);
      runs.clear();
      if (merged.entries() > 0) runs.push_back(std::move(merged));
    } else if (runs.size() == 1 && spill_dir != nullptr) {
      runs[0].spill(*spill_dir);
    }
  });
}

// Sums `byte_size` over the unspilled runs of every table.
uint64_t resident_bytes(const State& state) {
  uint64_t total = 0;
  for_each_table(state, [&](const std::vector<Run>& runs, size_t) {
    for (const Run& r : runs) total += r.spilled() ? 0 : r.byte_size();
  });
  return total;
}

// Sums `byte_size` over the spilled runs of every table.
uint64_t spilled_bytes(const State& state) {
  uint64_t total = 0;
  for_each_table(state, [&](const std::vector<Run>& runs, size_t) {
    for (const Run& r : runs) total += r.spilled() ? r.byte_size() : 0;
  });
  return total;
}

// Calls `spill` on each run of each table.
void spill(State& state, const std::filesystem::path& dir) {
  for_each_table(state, [&](std::vector<Run>& runs, size_t) {
    for (Run& r : runs) r.spill(dir);
  });
}

// In-memory and spilled runs are bounded in separate passes, so a merge of in-memory runs stays in
// memory and a merge of spilled runs goes back under `spill_dir`. Spilled runs are skipped when no
// directory is given.
void bound(State& state, const uint64_t* memory_limit, const std::filesystem::path* spill_dir) {
  for_each_table(state, [&](std::vector<Run>& runs, size_t keep) {
    for (const bool spilled : {false, true}) {
      if (spilled && spill_dir == nullptr) continue;
      std::vector<size_t> idx;
      for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].spilled() == spilled) idx.push_back(i);
      }
      if (idx.size() <= kMaxRuns) continue;
      // The sort is stable, so runs of equal size keep their index order and the choice is
      // repeatable.
      std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
        return runs[a].byte_size() < runs[b].byte_size();
      });
      // Picks the smaller half plus one: with 33 runs, 17 are merged, leaving 16 + 1 = 17.
      idx.resize(idx.size() / 2 + 1);
      merge_picked(runs, idx, keep, spilled ? spill_dir : nullptr);
    }
  });
  // The limit is checked only after the run-count merges, which may already have shrunk or moved
  // bytes.
  if (memory_limit == nullptr || resident_bytes(state) <= *memory_limit) return;
  if (spill_dir == nullptr) throw StateError("a memory limit needs a spill directory");
  // In every table, all unspilled runs go into one file: a lone run is spilled as it is, and
  // several are merged straight under `spill_dir`.
  for_each_table(state, [&](std::vector<Run>& runs, size_t keep) {
    std::vector<size_t> idx;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (!runs[i].spilled()) idx.push_back(i);
    }
    if (idx.size() == 1) {
      runs[idx[0]].spill(*spill_dir);
    } else if (idx.size() > 1) {
      merge_picked(runs, idx, keep, spill_dir);
    }
  });
}

// ---- bytes ------------------------------------------------------------------------------

std::string serialize(const State& state) {
  std::string out(kMagic);
  // The version is written as four bytes, least significant first.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((kVersion >> (8 * i)) & 0xFF));
  put_varint(out, state.n_rows);
  put_varint(out, state.duplicate_sample_cap);
  put_varint(out, state.rows.size());
  for (size_t i = 0; i < state.rows.size(); ++i) {
    const RowRange& r = state.rows[i];
    // Ranges after the first are stored as their distance from the previous end, minus one. Joined
    // ranges never touch, so this cannot go below zero. {0,10},{15,5} is written as 0,10 and then
    // 4,5.
    put_varint(
        out, i == 0 ? r.first : r.first - (state.rows[i - 1].first + state.rows[i - 1].count) - 1);
    put_varint(out, r.count);
  }
  put_varint(out, state.columns.size());
  for (const ColumnState& c : state.columns) {
    put_varint(out, c.name.size());
    out.append(c.name);
    // An unknown type throws; the partly built bytes are discarded with the exception.
    auto t = std::find(kTypeNames.begin(), kTypeNames.end(), c.type);
    if (t == kTypeNames.end()) throw StateError("column `" + c.name + "` has unknown type");
    out.push_back(static_cast<char>(t - kTypeNames.begin()));
    out.push_back(c.has_mask ? 1 : 0);
    // Tables go through `write_table`, so each is written as its single merged run.
    write_table(out, c.values, kValueRowsKept);
    write_table(out, c.levels, kValueRowsKept);
  }
  write_table(out, state.row_keys, static_cast<size_t>(state.duplicate_sample_cap));
  // The checksum covers every byte before it and is appended as eight bytes, least significant
  // first.
  const uint64_t sum = checksum64(out);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((sum >> (8 * i)) & 0xFF));
  return out;
}

// Checks run from the cheapest to the full parse: magic, minimum length, version, checksum, then
// each field.
State deserialize(std::string_view bytes) {
  if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) {
    throw StateError("not the bytes of a validation state");
  }
  // 20 bytes at least: magic, version, checksum.
  if (bytes.size() < kMagic.size() + 4 + 8) throw StateError("state bytes truncated");
  uint32_t version = 0;
  for (size_t i = 0; i < 4; ++i) {
    version |= uint32_t{static_cast<uint8_t>(bytes[kMagic.size() + i])} << (8 * i);
  }
  if (version != kVersion) {
    throw StateError("state bytes of version " + std::to_string(version) +
                     "; this build reads version " + std::to_string(kVersion));
  }
  // The checksum is verified over everything but its own last eight bytes before any field is
  // parsed.
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  if (checksum64(body) != le_u64(bytes.substr(bytes.size() - 8))) {
    throw StateError("state bytes are corrupt (checksum mismatch)");
  }
  Bytes in(body.data() + kMagic.size() + 4, body.data() + body.size());
  State state;
  state.n_rows = in.varint("the row count");
  state.duplicate_sample_cap = in.varint("the duplicate sample cap");
  const uint64_t n_ranges = in.varint("the row ranges");
  uint64_t end = 0, total = 0;
  for (uint64_t i = 0; i < n_ranges; ++i) {
    const uint64_t gap = in.varint("the row ranges");
    const uint64_t count = in.varint("the row ranges");
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Adds back the one `serialize` subtracted for later ranges: after end 10, a gap of 4 gives
    // first 15.
    const uint64_t skip = i == 0 ? 0 : 1;
    // Refuses empty ranges and any gap or count that would overflow the end or the total.
    if (count == 0 || gap > max - end - skip || count > max - (end + gap + skip) ||
        count > max - total) {
      throw StateError("state bytes hold malformed row ranges");
    }
    const uint64_t first = end + gap + skip;
    state.rows.push_back({first, count});
    end = first + count;
    total += count;
  }
  if (total != state.n_rows) throw StateError("state bytes: row ranges do not hold n_rows rows");
  const uint64_t n_columns = in.varint("the column count");
  if (n_columns == 0 && state.n_rows != 0) {
    throw StateError("state bytes: rows without columns");
  }
  std::vector<std::string_view> types;
  for (uint64_t i = 0; i < n_columns; ++i) {
    ColumnState c;
    const uint64_t name_len = in.varint("a column name");
    c.name = std::string(in.take(name_len, "a column name"));
    const uint8_t type = in.byte("a column type");
    if (type >= kTypeNames.size()) throw StateError("state bytes: unknown column type");
    c.type = std::string(kTypeNames[type]);
    types.push_back(kTypeNames[type]);
    const uint8_t has_mask = in.byte("a column");
    if (has_mask > 1) throw StateError("state bytes: malformed column");
    c.has_mask = has_mask == 1;
    // The same check serves values and levels; only `kind` and `where` change between them.
    TableCheck check{TableKind::kValues, kTypeNames[type], nullptr,     c.has_mask,
                     kValueRowsKept,     state.n_rows,     &state.rows, {}};
    check.where = "values of column " + std::to_string(i);
    c.values = read_table(in, check);
    check.kind = TableKind::kLevels;
    check.where = "levels of column " + std::to_string(i);
    c.levels = read_table(in, check);
    // Levels are allowed only on Categorical and CategoricalAdaptive columns.
    if (!c.levels.empty() && !is_categorical(c.type)) {
      throw StateError("state bytes: dictionary levels for a " + c.type + " column");
    }
    state.columns.push_back(std::move(c));
  }
  // Row keys keep `duplicate_sample_cap` rows and are checked against every column's type in
  // order.
  TableCheck check{TableKind::kRowKeys,        {},           &types,      false,
                   state.duplicate_sample_cap, state.n_rows, &state.rows, "row keys"};
  state.row_keys = read_table(in, check);
  // Leftover bytes are refused, so only the exact layout `serialize` writes is accepted.
  if (!in.done()) throw StateError("state bytes: unexpected bytes after the row keys");
  return state;
}

}  // namespace qev::partial
