// Collecting one chunk of rows into a state. Per column, the rows are
// grouped by value once: fixed-width values by a radix sort of (key, row)
// pairs, text by hashing into groups whose distinct keys are then sorted,
// dictionary columns through their codes. Rows are visited ascending, so the
// first rows a group meets are its smallest. The row keys (a row's cells'
// `cell_bytes`, concatenated) are built column by column into one buffer and
// grouped like text. Every table is one task; the output does not depend on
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
#include "stats/value_counts.h"

namespace qev::partial {

namespace {

using qev_data::Column;

constexpr uint64_t kSign = uint64_t{1} << 63;

void put_be64(std::string& out, uint64_t v) {
  out.resize(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
}

// The first 8 bytes of `s` as a big-endian number, zero-padded: ordering by
// it, then by the whole bytes on a tie, is the bytes' order.
uint64_t prefix_be(std::string_view s) {
  uint64_t v = 0;
  const size_t n = std::min<size_t>(8, s.size());
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(s[i])} << (56 - 8 * i);
  return v;
}

struct KeyRow {
  uint64_t key;
  uint64_t row;
};

// Stable LSD radix sort by key (rows keep their ascending order within a
// key); a byte that every key shares costs no pass.
void sort_key_rows(std::vector<KeyRow>& a) {
  const size_t n = a.size();
  if (n < 512) {
    std::sort(a.begin(), a.end(), [](const KeyRow& x, const KeyRow& y) {
      return x.key < y.key || (x.key == y.key && x.row < y.row);
    });
    return;
  }
  std::vector<std::array<uint64_t, 256>> hist(8);
  for (auto& h : hist) h.fill(0);
  for (size_t i = 0; i < n; ++i) {
    checkpoint_at(i);
    const uint64_t k = a[i].key;
    for (int b = 0; b < 8; ++b) ++hist[b][(k >> (8 * b)) & 0xFF];
  }
  std::vector<KeyRow> tmp(n);
  for (int b = 0; b < 8; ++b) {
    std::array<uint64_t, 256>& h = hist[b];
    if (std::find(h.begin(), h.end(), n) != h.end()) continue;
    uint64_t sum = 0;
    for (uint64_t& c : h) {
      const uint64_t here = c;
      c = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; ++i) tmp[h[(a[i].key >> (8 * b)) & 0xFF]++] = a[i];
    checkpoint(n);
    a.swap(tmp);
  }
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

// Groups rows by equal bytes (`view(r)`); gid per row, the first row of each
// group, and the groups in ascending byte order.
template <typename View>
void group_bytes(size_t n, View view, std::vector<uint32_t>& gid, std::vector<uint32_t>& rep,
                 std::vector<uint32_t>& order) {
  gid.assign(n, 0);
  rep.clear();
  std::vector<uint64_t> group_hash;
  const size_t cap = std::bit_ceil(std::max<size_t>(n * 2, 16));
  constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> table(cap, kEmpty);
  for (size_t r = 0; r < n; ++r) {
    checkpoint_at(r);
    const std::string_view v = view(r);
    const uint64_t h = hash_bytes(v);
    for (size_t i = h & (cap - 1);; i = (i + 1) & (cap - 1)) {
      const uint32_t g = table[i];
      if (g == kEmpty) {
        table[i] = static_cast<uint32_t>(rep.size());
        gid[r] = static_cast<uint32_t>(rep.size());
        rep.push_back(static_cast<uint32_t>(r));
        group_hash.push_back(h);
        break;
      }
      if (group_hash[g] == h && view(rep[g]) == v) {
        gid[r] = g;
        break;
      }
    }
  }
  std::vector<std::pair<uint64_t, uint32_t>> keyed(rep.size());
  for (size_t g = 0; g < rep.size(); ++g) {
    keyed[g] = {prefix_be(view(rep[g])), static_cast<uint32_t>(g)};
  }
  checkpoint(rep.size());
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return view(rep[a.second]) < view(rep[b.second]);
  });
  order.resize(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
}

// Dictionary columns: `level(i)` is level i's text (i < n_levels); codes at
// or past n_levels have no level. Fills gid per row (`code_of(r)`) with ids
// in key order: 0 for no level, then the distinct level texts ascending.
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

template <typename Codes, typename Level>
ColumnOut dictionary_column(size_t n, size_t n_levels, Level level, Codes code_of,
                            const uint8_t* masked, uint64_t offset) {
  std::vector<uint32_t> id_of_level;
  std::vector<std::string_view> distinct;
  group_codes(n_levels, level, id_of_level, distinct);
  std::vector<uint32_t> gid(n);
  for (size_t r = 0; r < n; ++r) {
    checkpoint_at(r);
    const uint64_t c = code_of(r);
    gid[r] = c < n_levels ? id_of_level[static_cast<size_t>(c)] : 0;
  }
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
          std::vector<uint32_t> gid, rep, order;
          group_bytes(
              n, [&c](size_t r) { return c[r]; }, gid, rep, order);
          return {write_groups(gid, rep.size(), order, masked, offset, kValueRowsKept,
                               [&](uint32_t g, std::string& key) { key.assign(c[rep[g]]); }),
                  std::nullopt};
        } else if constexpr (std::is_same_v<T, qev_data::Categorical>) {
          return dictionary_column(
              n, c.levels.size(), [&c](size_t i) { return std::string_view(c.levels[i]); },
              [&c](size_t r) { return uint64_t{c.codes[r]}; }, masked, offset);
        } else {
          static_assert(std::is_same_v<T, qev_data::CategoricalAdaptive>);
          const qev_data::ByteDict& d = c.dict();
          return dictionary_column(
              n, d.spans.size(), [&d](size_t i) { return d.category_bytes(i); },
              [&d](size_t r) { return d.codes.at(r); }, masked, offset);
        }
      },
      column);
}

// Bytes of one cell's encoding (see cell_bytes).
uint64_t cell_size(const Column& column, size_t row) {
  return std::visit(
      [row](const auto& c) -> uint64_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, qev_data::Str>) {
          return 9 + c[row].size();
        } else if constexpr (std::is_same_v<T, qev_data::Categorical>) {
          return 9 + c.row_bytes(row).size();
        } else if constexpr (std::is_same_v<T, qev_data::CategoricalAdaptive>) {
          return 9 + c.dict().row_bytes(row).size();
        } else if constexpr (std::is_same_v<T, qev_data::Bool>) {
          return 2;
        } else {
          return 9;
        }
      },
      column);
}

void put_le64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// Writes cell `row` of `column` at `p` (cell_size bytes), as cell_bytes does.
void put_cell(const Column& column, size_t row, char* p) {
  std::visit(
      [row, p](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        auto text = [p](char tag, std::string_view s) {
          p[0] = tag;
          put_le64(p + 1, s.size());
          if (!s.empty()) std::memcpy(p + 9, s.data(), s.size());
        };
        if constexpr (std::is_same_v<T, qev_data::Int>) {
          p[0] = 'i';
          put_le64(p + 1, static_cast<uint64_t>(c.values[row]));
        } else if constexpr (std::is_same_v<T, qev_data::DateTime>) {
          p[0] = 'd';
          put_le64(p + 1, static_cast<uint64_t>(c.values[row]));
        } else if constexpr (std::is_same_v<T, qev_data::Float>) {
          p[0] = 'f';
          put_le64(p + 1, canonical_float_bits(c.values[row]));
        } else if constexpr (std::is_same_v<T, qev_data::Bool>) {
          p[0] = 'b';
          p[1] = c.values[row] ? 1 : 0;
        } else if constexpr (std::is_same_v<T, qev_data::Str>) {
          text('s', c[row]);
        } else if constexpr (std::is_same_v<T, qev_data::Categorical>) {
          text('c', c.row_bytes(row));
        } else {
          text('c', c.dict().row_bytes(row));
        }
      },
      column);
}

Run collect_row_keys(std::span<const qev_data::NamedColumn> chunk, size_t n, uint64_t offset,
                     size_t keep) {
  std::vector<uint64_t> at(n + 1, 0);  // at[r]: where row r's key starts
  for (const auto& nc : chunk) {
    for (size_t r = 0; r < n; ++r) at[r + 1] += cell_size(nc.column, r);
    checkpoint(n);
  }
  for (size_t r = 0; r < n; ++r) at[r + 1] += at[r];
  std::string bytes(at[n], '\0');
  std::vector<uint64_t> pos(at.begin(), at.end() - 1);
  for (const auto& nc : chunk) {
    for (size_t r = 0; r < n; ++r) {
      put_cell(nc.column, r, bytes.data() + pos[r]);
      pos[r] += cell_size(nc.column, r);
    }
    checkpoint(n);
  }
  pos = {};
  const auto view = [&](size_t r) {
    return std::string_view(bytes.data() + at[r], at[r + 1] - at[r]);
  };
  std::vector<uint32_t> gid, rep, order;
  group_bytes(n, view, gid, rep, order);
  return write_groups(gid, rep.size(), order, nullptr, offset, keep,
                      [&](uint32_t g, std::string& key) { key.assign(view(rep[g])); });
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
