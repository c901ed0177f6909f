// Collecting one chunk of rows into a state. Per column, the rows are
// grouped by value once: fixed-width values by a radix sort of (key, row)
// pairs, text by a most-significant-digit-first radix sort of the same pairs,
// dictionary columns through their codes. Rows are visited ascending, so the
// first rows a group meets are its smallest. The row keys (a row's cells'
// `cell_bytes`, concatenated) are built column by column into one buffer and
// sorted like text. Every table is one task; the output does not depend on
// the thread count.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "partial/run_codec.h"
#include "run/control.h"
#include "run/pool.h"
#include "stats/cell_bytes.h"

namespace qev::partial {

namespace {

using qev_data::Column;

constexpr uint64_t kSign = uint64_t{1} << 63;

void put_be64(std::string& out, uint64_t v) {
  out.resize(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
}

struct KeyRow {
  uint64_t key;
  uint64_t row;
};

// Stable LSD radix sort of a[0 .. n) by key (rows keep their order within a
// key); a byte that every key shares costs no pass. `tmp` is scratch.
void sort_key_rows(KeyRow* a, size_t n, std::vector<KeyRow>& tmp) {
  if (n < 256) {
    std::sort(a, a + n, [](const KeyRow& x, const KeyRow& y) {
      return x.key < y.key || (x.key == y.key && x.row < y.row);
    });
    return;
  }
  std::array<std::array<uint64_t, 256>, 8> hist{};
  for (size_t i = 0; i < n; ++i) {
    checkpoint_at(i);
    const uint64_t k = a[i].key;
    for (int b = 0; b < 8; ++b) ++hist[b][(k >> (8 * b)) & 0xFF];
  }
  if (tmp.size() < n) tmp.resize(n);
  KeyRow* from = a;
  KeyRow* to = tmp.data();
  for (int b = 0; b < 8; ++b) {
    std::array<uint64_t, 256>& h = hist[b];
    if (h[(from[0].key >> (8 * b)) & 0xFF] == n) continue;
    uint64_t sum = 0;
    for (uint64_t& c : h) {
      const uint64_t here = c;
      c = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; ++i) to[h[(from[i].key >> (8 * b)) & 0xFF]++] = from[i];
    checkpoint(n);
    std::swap(from, to);
  }
  if (from != a) std::copy(from, from + n, a);
}

void sort_key_rows(std::vector<KeyRow>& a) {
  std::vector<KeyRow> tmp;
  sort_key_rows(a.data(), a.size(), tmp);
}

// Digit of a byte string at `at` for the most-significant-digit-first sort:
// the 7 bytes there (zero-padded) and, in the low byte, how many bytes are
// left (8 for "more than 7"). Equal digits with a low byte below 8 mean the
// strings are equal; with 8, they are equal so far and go on at `at` + 7.
uint64_t digit_at(std::string_view s, size_t at) {
  const size_t left = s.size() > at ? s.size() - at : 0;
  const size_t take = std::min<size_t>(left, 7);
  uint64_t d = 0;
  for (size_t i = 0; i < take; ++i) d |= uint64_t{static_cast<uint8_t>(s[at + i])} << (56 - 8 * i);
  return d | std::min<size_t>(left, 8);
}

// When every string has the same length, 8 whole bytes make a digit.
uint64_t digit8_at(std::string_view s, size_t at) {
  const size_t take = std::min<size_t>(s.size() - std::min(at, s.size()), 8);
  uint64_t d = 0;
  for (size_t i = 0; i < take; ++i) d |= uint64_t{static_cast<uint8_t>(s[at + i])} << (56 - 8 * i);
  return d;
}

// The byte strings view(0 .. n) in ascending order, equal ones grouped (rows
// ascending within a group), written as one entry per distinct string. All
// strings share their first `skip` bytes. Sorting is MSD radix over 7-byte
// digits (8 when all strings have one length): only rows still tied go on to
// the next digit.
template <typename View>
Run write_sorted_strings(size_t n, View view, size_t skip, const uint8_t* masked, uint64_t offset,
                         size_t keep) {
  bool uniform = true;
  for (size_t r = 1; r < n && uniform; ++r) uniform = view(r).size() == view(0).size();
  const size_t len = n > 0 ? view(0).size() : 0;
  const size_t step = uniform ? 8 : 7;
  const auto digit = [&](size_t row, size_t at) {
    return uniform ? digit8_at(view(row), at) : digit_at(view(row), at);
  };
  // A tie at `at` goes on to the next digit.
  const auto more = [&](uint64_t d, size_t at) { return uniform ? at + 8 < len : (d & 0xFF) == 8; };
  std::vector<KeyRow> a(n);
  for (size_t r = 0; r < n; ++r) {
    checkpoint_at(r);
    a[r] = {digit(r, skip), r};
  }
  std::vector<uint8_t> starts(n, 0);  // 1 where a group of equal strings starts
  struct Range {
    size_t first, count, at;
  };
  std::vector<Range> todo = {{0, n, skip}};
  std::vector<KeyRow> tmp;
  while (!todo.empty()) {
    const Range r = todo.back();
    todo.pop_back();
    KeyRow* p = a.data() + r.first;
    if (r.at != skip) {
      for (size_t i = 0; i < r.count; ++i) p[i].key = digit(p[i].row, r.at);
    }
    sort_key_rows(p, r.count, tmp);
    for (size_t i = 0; i < r.count;) {
      size_t j = i + 1;
      while (j < r.count && p[j].key == p[i].key) ++j;
      starts[r.first + i] = 1;
      if (j - i > 1 && more(p[i].key, r.at)) todo.push_back({r.first + i, j - i, r.at + step});
      i = j;
    }
  }
  RunWriter writer;
  Entry e;
  for (size_t i = 0; i < n;) {
    checkpoint_at(i);
    size_t j = i + 1;
    while (j < n && !starts[j]) ++j;
    e.key.assign(view(a[i].row));
    e.count = j - i;
    e.masked = 0;
    e.rows.clear();
    for (size_t k = i; k < j; ++k) {
      if (masked != nullptr) e.masked += masked[a[k].row];
      if (e.rows.size() < keep) e.rows.push_back(a[k].row + offset);
    }
    writer.add(e);
    i = j;
  }
  return writer.finish();
}

// Writes the groups of sorted (key, row) pairs: one entry per distinct key.
template <typename KeyBytes>
Run write_sorted(const std::vector<KeyRow>& pairs, const uint8_t* masked, uint64_t offset,
                 size_t keep, KeyBytes key_bytes) {
  RunWriter writer;
  Entry e;
  for (size_t i = 0; i < pairs.size();) {
    checkpoint_at(i);
    size_t j = i;
    e.masked = 0;
    e.rows.clear();
    while (j < pairs.size() && pairs[j].key == pairs[i].key) {
      if (masked != nullptr) e.masked += masked[pairs[j].row];
      if (e.rows.size() < keep) e.rows.push_back(pairs[j].row + offset);
      ++j;
    }
    e.count = j - i;
    key_bytes(pairs[i].key, e.key);
    writer.add(e);
    i = j;
  }
  return writer.finish();
}

// Rows grouped by a per-row group id: counts, masked counts and the
// smallest `keep` rows of every group, written in the order `order` (groups
// without rows are skipped).
template <typename KeyOf>
Run write_groups(const std::vector<uint32_t>& gid, size_t n_groups,
                 const std::vector<uint32_t>& order, const uint8_t* masked, uint64_t offset,
                 size_t keep, KeyOf key_of) {
  const size_t n = gid.size();
  std::vector<uint64_t> count(n_groups, 0), n_masked(n_groups, 0);
  for (size_t r = 0; r < n; ++r) {
    checkpoint_at(r);
    ++count[gid[r]];
  }
  if (masked != nullptr) {
    for (size_t r = 0; r < n; ++r) n_masked[gid[r]] += masked[r];
  }
  // Kept rows, group after group: start[g] .. start[g] + min(count, keep).
  std::vector<uint64_t> start(n_groups + 1, 0);
  for (size_t g = 0; g < n_groups; ++g)
    start[g + 1] = start[g] + std::min<uint64_t>(count[g], keep);
  std::vector<uint64_t> kept(start[n_groups]);
  std::vector<uint64_t> filled(start.begin(), start.end() - 1);
  for (size_t r = 0; r < n; ++r) {
    checkpoint_at(r);
    const uint32_t g = gid[r];
    if (filled[g] < start[g + 1]) kept[filled[g]++] = r + offset;
  }
  RunWriter writer;
  Entry e;
  for (uint32_t g : order) {
    if (count[g] == 0) continue;
    checkpoint();
    key_of(g, e.key);
    e.count = count[g];
    e.masked = n_masked[g];
    e.rows.assign(kept.begin() + static_cast<std::ptrdiff_t>(start[g]),
                  kept.begin() + static_cast<std::ptrdiff_t>(start[g + 1]));
    writer.add(e);
  }
  return writer.finish();
}

// Dictionary columns: `level(i)` is level i's text (i < n_levels); codes at
// or past n_levels have no level. Gives every level the id of its text in
// key order: 1 for the smallest distinct text, and so on (0 is "no level").
template <typename Level>
void group_codes(size_t n_levels, Level level, std::vector<uint32_t>& id_of_level,
                 std::vector<std::string_view>& distinct) {
  std::vector<uint32_t> idx(n_levels);
  for (size_t i = 0; i < n_levels; ++i) idx[i] = static_cast<uint32_t>(i);
  std::sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) { return level(a) < level(b); });
  checkpoint(n_levels);
  id_of_level.assign(n_levels, 0);
  distinct.clear();
  for (uint32_t i : idx) {
    if (distinct.empty() || distinct.back() != level(i)) distinct.push_back(level(i));
    id_of_level[i] = static_cast<uint32_t>(distinct.size());  // 0 is "no level"
  }
}

void level_key(std::string_view text, std::string& out) {
  out.assign(1, '\x01');
  out.append(text);
}

Run levels_run(const std::vector<std::string_view>& distinct) {
  RunWriter writer;
  Entry e;
  for (std::string_view t : distinct) {
    level_key(t, e.key);
    writer.add(e);
  }
  return writer.finish();
}

void check_size(size_t n) {
  if (n >= std::numeric_limits<uint32_t>::max()) {
    throw StateError("a chunk holds at most 4294967294 rows; split it");
  }
}

struct ColumnOut {
  Run values;
  std::optional<Run> levels;
};

// `each_code(fn)` calls fn(code) for every row in order.
template <typename Codes, typename Level>
ColumnOut dictionary_column(size_t n, size_t n_levels, Level level, Codes each_code,
                            const uint8_t* masked, uint64_t offset) {
  std::vector<uint32_t> id_of_level;
  std::vector<std::string_view> distinct;
  group_codes(n_levels, level, id_of_level, distinct);
  std::vector<uint32_t> gid(n);
  size_t r = 0;
  each_code([&](uint64_t c) {
    checkpoint_at(r);
    if (r < n) gid[r] = c < n_levels ? id_of_level[static_cast<size_t>(c)] : 0;
    ++r;
  });
  std::vector<uint32_t> order(distinct.size() + 1);
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  ColumnOut out;
  out.values = write_groups(gid, order.size(), order, masked, offset, kValueRowsKept,
                            [&](uint32_t g, std::string& key) {
                              if (g == 0) {
                                key.assign(1, '\0');
                              } else {
                                level_key(distinct[g - 1], key);
                              }
                            });
  out.levels = levels_run(distinct);
  return out;
}

ColumnOut collect_column(const Column& column, const uint8_t* masked, uint64_t offset) {
  return std::visit(
      [&](const auto& c) -> ColumnOut {
        using T = std::decay_t<decltype(c)>;
        const size_t n = c.size();
        if constexpr (std::is_same_v<T, qev_data::Int> || std::is_same_v<T, qev_data::DateTime> ||
                      std::is_same_v<T, qev_data::Float>) {
          std::vector<KeyRow> pairs(n);
          for (size_t r = 0; r < n; ++r) {
            if constexpr (std::is_same_v<T, qev_data::Float>) {
              pairs[r] = {float_order_bits(c.values[r]), r};
            } else {
              pairs[r] = {static_cast<uint64_t>(c.values[r]) ^ kSign, r};
            }
          }
          checkpoint(n);
          sort_key_rows(pairs);
          return {write_sorted(pairs, masked, offset, kValueRowsKept,
                               [](uint64_t k, std::string& key) { put_be64(key, k); }),
                  std::nullopt};
        } else if constexpr (std::is_same_v<T, qev_data::Bool>) {
          std::vector<uint32_t> gid(n);
          for (size_t r = 0; r < n; ++r) gid[r] = c.values[r] ? 1 : 0;
          const std::vector<uint32_t> order = {0, 1};
          return {write_groups(
                      gid, 2, order, masked, offset, kValueRowsKept,
                      [](uint32_t g, std::string& key) { key.assign(1, static_cast<char>(g)); }),
                  std::nullopt};
        } else if constexpr (std::is_same_v<T, qev_data::Str>) {
          return {write_sorted_strings(
                      n, [&c](size_t r) { return c[r]; }, 0, masked, offset, kValueRowsKept),
                  std::nullopt};
        } else if constexpr (std::is_same_v<T, qev_data::Categorical>) {
          return dictionary_column(
              n, c.levels.size(), [&c](size_t i) { return std::string_view(c.levels[i]); },
              [&c](auto fn) {
                for (uint32_t code : c.codes) fn(uint64_t{code});
              },
              masked, offset);
        } else {
          static_assert(std::is_same_v<T, qev_data::CategoricalAdaptive>);
          const qev_data::ByteDict& d = c.dict();
          return dictionary_column(
              n, d.spans.size(), [&d](size_t i) { return d.category_bytes(i); },
              [&d](auto fn) { d.codes.for_each(fn); }, masked, offset);
        }
      },
      column);
}

void put_le64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// The cells of `column` as cell_bytes encodes them, row after row: with
// `bytes` null, adds each cell's size to pos[r]; else writes the cell at
// bytes + pos[r] and moves pos[r] past it.
void put_cells(const Column& column, size_t n, uint64_t* pos, char* bytes) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        const auto fixed = [&](char tag, auto value_of) {
          for (size_t r = 0; r < n; ++r) {
            if (bytes != nullptr) {
              char* p = bytes + pos[r];
              p[0] = tag;
              put_le64(p + 1, value_of(r));
            }
            pos[r] += 9;
          }
        };
        const auto text = [&](size_t r, std::string_view s) {
          if (bytes != nullptr) {
            char* p = bytes + pos[r];
            p[0] = std::is_same_v<T, qev_data::Str> ? 's' : 'c';
            put_le64(p + 1, s.size());
            if (!s.empty()) std::memcpy(p + 9, s.data(), s.size());
          }
          pos[r] += 9 + s.size();
        };
        if constexpr (std::is_same_v<T, qev_data::Int>) {
          fixed('i', [&c](size_t r) { return static_cast<uint64_t>(c.values[r]); });
        } else if constexpr (std::is_same_v<T, qev_data::DateTime>) {
          fixed('d', [&c](size_t r) { return static_cast<uint64_t>(c.values[r]); });
        } else if constexpr (std::is_same_v<T, qev_data::Float>) {
          fixed('f', [&c](size_t r) { return canonical_float_bits(c.values[r]); });
        } else if constexpr (std::is_same_v<T, qev_data::Bool>) {
          for (size_t r = 0; r < n; ++r) {
            if (bytes != nullptr) {
              bytes[pos[r]] = 'b';
              bytes[pos[r] + 1] = c.values[r] ? 1 : 0;
            }
            pos[r] += 2;
          }
        } else if constexpr (std::is_same_v<T, qev_data::Str>) {
          for (size_t r = 0; r < n; ++r) text(r, c[r]);
        } else if constexpr (std::is_same_v<T, qev_data::Categorical>) {
          for (size_t r = 0; r < n; ++r) text(r, c.row_bytes(r));
        } else {
          const qev_data::ByteDict& d = c.dict();
          size_t r = 0;
          d.codes.for_each([&](uint64_t code) {
            if (r < n) text(r, d.category_bytes(code));
            ++r;
          });
        }
      },
      column);
  checkpoint(n);
}

Run collect_row_keys(std::span<const qev_data::NamedColumn> chunk, size_t n, uint64_t offset,
                     size_t keep) {
  std::vector<uint64_t> at(n + 1, 0);  // at[r]: where row r's key starts
  for (const auto& nc : chunk) put_cells(nc.column, n, at.data() + 1, nullptr);
  for (size_t r = 0; r < n; ++r) at[r + 1] += at[r];
  std::string bytes(at[n], '\0');
  std::vector<uint64_t> pos(at.begin(), at.end() - 1);
  for (const auto& nc : chunk) put_cells(nc.column, n, pos.data(), bytes.data());
  pos = {};
  const auto view = [&](size_t r) {
    return std::string_view(bytes.data() + at[r], at[r + 1] - at[r]);
  };
  // Every key starts with the first column's tag.
  return write_sorted_strings(n, view, 1, nullptr, offset, keep);
}

}  // namespace

State collect(std::span<const qev_data::NamedColumn> chunk, uint64_t row_offset,
              const std::map<std::string, std::vector<uint64_t>>& null_masks,
              uint64_t duplicate_sample_cap, unsigned threads) {
  const size_t n = chunk.empty() ? 0 : qev_data::column_len(chunk.front().column);
  for (const auto& nc : chunk) {
    if (qev_data::column_len(nc.column) != n) {
      throw StateError("column `" + nc.name + "` has " +
                       std::to_string(qev_data::column_len(nc.column)) + " rows, expected " +
                       std::to_string(n));
    }
  }
  check_size(n);
  if (n > std::numeric_limits<uint64_t>::max() - row_offset) {
    throw StateError("row offset " + std::to_string(row_offset) + " + " + std::to_string(n) +
                     " rows is past the last row number");
  }
  // Masked rows per column, as one flag per row.
  std::vector<std::vector<uint8_t>> masked(chunk.size());
  std::vector<bool> has_mask(chunk.size(), false);
  for (size_t i = 0; i < chunk.size(); ++i) {
    auto it = null_masks.find(chunk[i].name);
    if (it == null_masks.end()) continue;
    has_mask[i] = true;
    masked[i].assign(n, 0);
    for (uint64_t r : it->second) {
      if (r >= n) {
        throw StateError("null mask of column `" + chunk[i].name + "` holds row " +
                         std::to_string(r) + " of a chunk of " + std::to_string(n) + " rows");
      }
      masked[i][r] = 1;
    }
  }
  const size_t keep = static_cast<size_t>(
      std::min<uint64_t>(duplicate_sample_cap, std::numeric_limits<size_t>::max()));

  std::vector<ColumnOut> outs(chunk.size());
  Run row_keys;
  run_tasks(chunk.size() + 1, threads, [&](size_t t) {
    if (t == chunk.size()) {
      if (!chunk.empty() && n > 0) row_keys = collect_row_keys(chunk, n, row_offset, keep);
      return;
    }
    outs[t] = collect_column(chunk[t].column, has_mask[t] ? masked[t].data() : nullptr, row_offset);
  });

  State state;
  state.n_rows = n;
  state.duplicate_sample_cap = duplicate_sample_cap;
  if (n > 0) state.rows.push_back({row_offset, n});
  for (size_t i = 0; i < chunk.size(); ++i) {
    ColumnState cs;
    cs.name = chunk[i].name;
    cs.type = std::string(qev_data::type_name(chunk[i].column));
    cs.has_mask = has_mask[i];
    if (outs[i].values.entries() > 0) cs.values.push_back(std::move(outs[i].values));
    if (outs[i].levels && outs[i].levels->entries() > 0) {
      cs.levels.push_back(std::move(*outs[i].levels));
    }
    state.columns.push_back(std::move(cs));
  }
  if (row_keys.entries() > 0) state.row_keys.push_back(std::move(row_keys));
  return state;
}

}  // namespace qev::partial
