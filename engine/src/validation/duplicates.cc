// Whole-cell families: duplicate rows (E9003), key-column uniqueness (E9004,
// E9005) and schema conformance (E9021, E9020, E9022).
//
// Rows are grouped by hashing their cells and confirming every hash match
// with a cell-by-cell comparison under the `cell_bytes` equality, so the
// grouping is exact without materialising row keys. Only the groups that hold
// duplicates are then ordered by their encoded key (compared column by column
// without building it), which is the order the sample is taken in.
#include "validation/duplicates.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

#include "record/numtext.h"
#include "stats/cell_bytes.h"
#include "stats/value_counts.h"
#include "validation/validation_internal.h"

namespace qev::validation_detail {
namespace {

using qev_data::Column;

// Per-row hash of every cell of `column`, folded into `h`.
void fold_cell_hashes(const Column& column, std::vector<uint64_t>& h) {
  const size_t n = h.size();
  checkpoint(n);
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, qev_data::Float>) {
          for (size_t r = 0; r < n; ++r) h[r] = mix64(h[r] + canonical_float_bits(c.values[r]));
        } else if constexpr (std::is_same_v<T, qev_data::Str>) {
          for (size_t r = 0; r < n; ++r) h[r] = mix64(h[r] + hash_bytes(c[r]));
        } else if constexpr (std::is_same_v<T, qev_data::Bool>) {
          for (size_t r = 0; r < n; ++r) h[r] = mix64(h[r] + (c.values[r] ? 1 : 0));
        } else if constexpr (std::is_same_v<T, qev_data::Categorical>) {
          std::vector<uint64_t> level_hash(c.levels.size());
          for (size_t i = 0; i < c.levels.size(); ++i) level_hash[i] = hash_bytes(c.levels[i]);
          const uint64_t no_level = hash_bytes({});
          for (size_t r = 0; r < n; ++r) {
            const uint32_t code = c.codes[r];
            h[r] = mix64(h[r] + (code < level_hash.size() ? level_hash[code] : no_level));
          }
        } else if constexpr (std::is_same_v<T, qev_data::CategoricalAdaptive>) {
          const qev_data::ByteDict& d = c.dict();
          std::vector<uint64_t> entry_hash(d.spans.size());
          for (size_t i = 0; i < d.spans.size(); ++i)
            entry_hash[i] = hash_bytes(d.category_bytes(i));
          const uint64_t no_entry = hash_bytes({});
          size_t r = 0;
          d.codes.for_each([&](uint64_t code) {
            if (r < n)
              h[r] = mix64(h[r] + (code < entry_hash.size() ? entry_hash[code] : no_entry));
            ++r;
          });
        } else {  // Int, DateTime
          for (size_t r = 0; r < n; ++r) h[r] = mix64(h[r] + static_cast<uint64_t>(c.values[r]));
        }
      },
      column);
}

// The text payload of a text-like cell (Str, Categorical, CategoricalAdaptive).
template <typename T>
std::string_view text_of(const T& c, size_t row) {
  if constexpr (std::is_same_v<T, qev_data::Str>) {
    return c[row];
  } else if constexpr (std::is_same_v<T, qev_data::Categorical>) {
    return c.row_bytes(row);
  } else {
    return c.dict().row_bytes(row);
  }
}

template <typename T>
constexpr bool kTextLike =
    std::is_same_v<T, qev_data::Str> || std::is_same_v<T, qev_data::Categorical> ||
    std::is_same_v<T, qev_data::CategoricalAdaptive>;

// Fixed-width payload as the unsigned number whose order is the byte order
// of its little-endian encoding.
template <typename T>
uint64_t fixed_payload(const T& c, size_t row) {
  if constexpr (std::is_same_v<T, qev_data::Float>) {
    return __builtin_bswap64(canonical_float_bits(c.values[row]));
  } else if constexpr (std::is_same_v<T, qev_data::Bool>) {
    return c.values[row] ? 1 : 0;
  } else {
    return __builtin_bswap64(static_cast<uint64_t>(c.values[row]));
  }
}

// Byte-wise comparison of the encodings of two text cells: the length as 8
// little-endian bytes, then the bytes.
int compare_text_cells(std::string_view x, std::string_view y) {
  const uint64_t lx = __builtin_bswap64(static_cast<uint64_t>(x.size()));
  const uint64_t ly = __builtin_bswap64(static_cast<uint64_t>(y.size()));
  if (lx != ly) return lx < ly ? -1 : 1;
  const int m = x.empty() ? 0 : std::memcmp(x.data(), y.data(), x.size());
  return m < 0 ? -1 : (m > 0 ? 1 : 0);
}

// Byte-wise comparison of cell_bytes(column, a) and cell_bytes(column, b).
int compare_cells(const Column& column, size_t a, size_t b) {
  return std::visit(
      [&](const auto& c) -> int {
        using T = std::decay_t<decltype(c)>;
        if constexpr (kTextLike<T>) {
          return compare_text_cells(text_of(c, a), text_of(c, b));
        } else {
          const uint64_t x = fixed_payload(c, a), y = fixed_payload(c, b);
          return x < y ? -1 : (x > y ? 1 : 0);
        }
      },
      column);
}

bool cells_equal(const Column& column, size_t a, size_t b) {
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (kTextLike<T>) {
          return text_of(c, a) == text_of(c, b);
        } else {
          return fixed_payload(c, a) == fixed_payload(c, b);
        }
      },
      column);
}

// Rows grouped by equal cells over `cols`. Rows are visited ascending, so the
// representative of a group is its first row; `count` is set for
// representatives only.
template <typename Idx>
struct RowGroups {
  std::vector<Idx> rep;
  std::vector<Idx> count;
};

// `indexes[i]`, when not null, is the value index of the Str column cols[i]:
// its codes stand for the cells (equal codes exactly when equal strings).
template <typename Idx>
RowGroups<Idx> group_rows(std::span<const Column* const> cols,
                          std::span<const StrIndex* const> indexes, size_t n) {
  if (cols.size() == 1 && indexes[0] && n <= indexes[0]->codes.size()) {
    // One indexed column: its codes are the groups.
    const StrIndex& index = *indexes[0];
    constexpr Idx kUnseen = std::numeric_limits<Idx>::max();
    std::vector<Idx> first(index.values.size(), kUnseen);
    RowGroups<Idx> g{std::vector<Idx>(n), std::vector<Idx>(n, 0)};
    for (size_t r = 0; r < n; ++r) {
      checkpoint_at(r);
      Idx& rep = first[index.codes[r]];
      if (rep == kUnseen) rep = static_cast<Idx>(r);
      g.rep[r] = rep;
      ++g.count[rep];
    }
    return g;
  }
  std::vector<uint64_t> h(n, 0x51ed270b27a3c4d9ULL);
  for (size_t c = 0; c < cols.size(); ++c) {
    if (const StrIndex* index = indexes[c]) {
      checkpoint(n);
      for (size_t r = 0; r < n; ++r) h[r] = mix64(h[r] + index->codes[r]);
    } else {
      fold_cell_hashes(*cols[c], h);
    }
  }
  auto equal = [&](size_t a, size_t b) {
    for (size_t c = 0; c < cols.size(); ++c) {
      if (const StrIndex* index = indexes[c]) {
        if (index->codes[a] != index->codes[b]) return false;
      } else if (!cells_equal(*cols[c], a, b)) {
        return false;
      }
    }
    return true;
  };
  const size_t cap = std::bit_ceil(std::max<size_t>(n * 2, 16));
  RowGroups<Idx> g{std::vector<Idx>(n), std::vector<Idx>(n, 0)};
  auto start_group = [&g](size_t r) {
    g.rep[r] = static_cast<Idx>(r);
    g.count[r] = 1;
  };
  auto join_group = [&g](size_t r, Idx t) {
    g.rep[r] = t;
    ++g.count[t];
  };
  if constexpr (sizeof(Idx) == 4) {
    // A slot holds the row and the top 32 bits of its hash, so a probe that
    // does not match is mostly settled without reading another row's hash.
    constexpr uint64_t kEmpty = ~uint64_t{0};
    std::vector<uint64_t> table(cap, kEmpty);
    for (size_t r = 0; r < n; ++r) {
      checkpoint_at(r);
      const uint64_t tag = h[r] >> 32;
      for (size_t i = h[r] & (cap - 1);; i = (i + 1) & (cap - 1)) {
        const uint64_t slot = table[i];
        if (slot == kEmpty) {
          table[i] = (tag << 32) | r;
          start_group(r);
          break;
        }
        const auto t = static_cast<Idx>(slot);
        if ((slot >> 32) == tag && h[t] == h[r] && equal(t, r)) {
          join_group(r, t);
          break;
        }
      }
    }
  } else {
    const Idx empty = std::numeric_limits<Idx>::max();
    std::vector<Idx> table(cap, empty);
    for (size_t r = 0; r < n; ++r) {
      checkpoint_at(r);
      for (size_t i = h[r] & (cap - 1);; i = (i + 1) & (cap - 1)) {
        const Idx t = table[i];
        if (t == empty) {
          table[i] = static_cast<Idx>(r);
          start_group(r);
          break;
        }
        if (h[t] == h[r] && equal(t, r)) {
          join_group(r, t);
          break;
        }
      }
    }
  }
  return g;
}

// The duplicate-row sample: the rows of the groups in key order (`groups`,
// each with its row count in `counts`), group after group and rows ascending,
// at most `cap` rows in all, in decimal joined by ",". `group_of(r)` is the
// group of row r; rows are scanned from 0 until every needed row is found.
template <typename Group, typename GroupOf>
std::string sample_text(std::span<const Group> groups, const std::vector<uint64_t>& counts,
                        uint64_t cap, size_t n, GroupOf group_of) {
  // Groups the sample reaches, and the rows each contributes (the last may
  // be cut by the cap).
  std::vector<std::pair<Group, size_t>> slot;  // (group, sample position), by group
  std::vector<uint64_t> wanted;
  uint64_t taken = 0;
  for (size_t i = 0; i < groups.size() && taken < cap; ++i) {
    wanted.push_back(std::min<uint64_t>(counts[i], cap - taken));
    taken += wanted.back();
    slot.emplace_back(groups[i], i);
  }
  if (slot.empty()) return {};
  std::sort(slot.begin(), slot.end());
  std::vector<std::vector<uint64_t>> rows(wanted.size());
  uint64_t remaining = taken;
  for (size_t r = 0; r < n && remaining > 0; ++r) {
    const Group grp = group_of(r);
    auto it = std::lower_bound(slot.begin(), slot.end(), std::pair<Group, size_t>(grp, 0));
    if (it == slot.end() || it->first != grp) continue;
    if (rows[it->second].size() < wanted[it->second]) {
      rows[it->second].push_back(r);
      --remaining;
    }
  }
  std::string sample;
  for (const auto& group_rows_list : rows) {
    for (uint64_t r : group_rows_list) {
      if (!sample.empty()) sample.push_back(',');
      append_u64(sample, r);
    }
  }
  return sample;
}

template <typename Idx>
void duplicate_rows(const DriverContext& ctx, size_t n, std::span<const Column* const> cols,
                    std::span<const StrIndex* const> indexes, Findings& out) {
  const RowGroups<Idx> g = group_rows<Idx>(cols, indexes, n);
  std::vector<Idx> dup_reps;
  uint64_t duplicate_rows = 0;
  for (size_t r = 0; r < n; ++r) {
    if (g.rep[r] == r && g.count[r] >= 2) {
      dup_reps.push_back(static_cast<Idx>(r));
      duplicate_rows += g.count[r] - 1;
    }
  }
  if (duplicate_rows == 0) return;
  // Every group adds at least two rows, so the sample reaches at most `cap`
  // groups: only that many need ordering by key.
  const uint64_t sample_cap = ctx.config.duplicate_sample_cap;
  const size_t ordered = static_cast<size_t>(std::min<uint64_t>(sample_cap, dup_reps.size()));
  std::partial_sort(dup_reps.begin(), dup_reps.begin() + static_cast<std::ptrdiff_t>(ordered),
                    dup_reps.end(), [&](Idx a, Idx b) {
                      for (const Column* c : cols) {
                        const int k = compare_cells(*c, a, b);
                        if (k != 0) return k < 0;
                      }
                      return false;
                    });

  std::vector<uint64_t> counts;
  for (size_t i = 0; i < ordered; ++i) counts.push_back(g.count[dup_reps[i]]);
  std::string sample = sample_text<Idx>(std::span<const Idx>(dup_reps.data(), ordered), counts,
                                        sample_cap, n, [&g](size_t r) { return g.rep[r]; });
  out.push_back(
      duplicate_rows_finding(duplicate_rows, dup_reps.size(), std::move(sample), ctx.n_rows));
}

// Duplicate rows of a frame whose only column is an indexed Str column: the
// groups are its distinct values, no row grouping needed.
void duplicate_rows_indexed(const DriverContext& ctx, const StrIndex& index, size_t n,
                            Findings& out) {
  std::vector<uint32_t> dup_codes;
  uint64_t duplicate_rows = 0;
  for (size_t k = 0; k < index.values.size(); ++k) {
    if (index.counts[k] < 2) continue;
    dup_codes.push_back(static_cast<uint32_t>(k));
    duplicate_rows += index.counts[k] - 1;
  }
  if (duplicate_rows == 0) return;
  const uint64_t sample_cap = ctx.config.duplicate_sample_cap;
  const size_t ordered = static_cast<size_t>(std::min<uint64_t>(sample_cap, dup_codes.size()));
  std::partial_sort(dup_codes.begin(), dup_codes.begin() + static_cast<std::ptrdiff_t>(ordered),
                    dup_codes.end(), [&index](uint32_t a, uint32_t b) {
                      return compare_text_cells(index.values[a], index.values[b]) < 0;
                    });
  std::vector<uint64_t> counts;
  for (size_t i = 0; i < ordered; ++i) counts.push_back(index.counts[dup_codes[i]]);
  std::string sample =
      sample_text<uint32_t>(std::span<const uint32_t>(dup_codes.data(), ordered), counts,
                            sample_cap, n, [&index](size_t r) { return index.codes[r]; });
  out.push_back(
      duplicate_rows_finding(duplicate_rows, dup_codes.size(), std::move(sample), ctx.n_rows));
}

}  // namespace

void check_duplicate_rows(const DriverContext& ctx, Findings& out) {
  if (ctx.columns.empty() || ctx.n_rows == 0) return;
  std::vector<const Column*> cols;
  std::vector<const StrIndex*> indexes;
  size_t n = ctx.n_rows;
  for (size_t i = 0; i < ctx.columns.size(); ++i) {
    cols.push_back(&ctx.columns[i].column);
    indexes.push_back(ctx.str_index(i));
    n = std::min(n, qev_data::column_len(ctx.columns[i].column));  // equal in a valid frame
  }
  if (cols.size() == 1 && indexes[0] && n <= indexes[0]->codes.size()) {
    duplicate_rows_indexed(ctx, *indexes[0], n, out);
  } else if (n <= std::numeric_limits<uint32_t>::max() - 1) {
    duplicate_rows<uint32_t>(ctx, n, cols, indexes, out);
  } else {
    duplicate_rows<uint64_t>(ctx, n, cols, indexes, out);
  }
}

void check_key_column(const DriverContext& ctx, Findings& out) {
  if (ctx.key_column == nullptr) return;
  const std::string& key_column = *ctx.key_column;
  const NamedColumn* key = nullptr;
  for (const NamedColumn& nc : ctx.columns) {
    if (nc.name == key_column) {
      key = &nc;
      break;
    }
  }
  if (!key) {
    out.push_back(key_column_missing_finding(key_column, ctx.n_rows));
    return;
  }
  const size_t len = qev_data::column_len(key->column);
  if (len == 0) return;
  const Column* cols[] = {&key->column};
  const StrIndex* indexes[] = {ctx.str_index(static_cast<size_t>(key - ctx.columns.data()))};
  uint64_t duplicates = 0, groups = 0;
  auto tally = [&](const auto& g) {
    for (size_t r = 0; r < len; ++r) {
      if (g.rep[r] == r && g.count[r] >= 2) {
        ++groups;
        duplicates += g.count[r] - 1;
      }
    }
  };
  if (indexes[0] && len <= indexes[0]->codes.size()) {
    for (uint64_t c : indexes[0]->counts) {
      if (c >= 2) {
        ++groups;
        duplicates += c - 1;
      }
    }
  } else if (len <= std::numeric_limits<uint32_t>::max() - 1) {
    tally(group_rows<uint32_t>(cols, indexes, len));
  } else {
    tally(group_rows<uint64_t>(cols, indexes, len));
  }
  if (duplicates == 0) return;
  out.push_back(key_duplicates_finding(key_column, duplicates, groups, len));
}

void check_schema(const DriverContext& ctx, Findings& out) {
  if (ctx.schema == nullptr) return;
  std::map<std::string, std::string_view> actual;
  for (const NamedColumn& nc : ctx.columns) actual[nc.name] = qev_data::type_name(nc.column);
  schema_findings(actual, *ctx.schema, ctx.n_rows, out);
}

ValidationFinding duplicate_rows_finding(uint64_t duplicate_rows, uint64_t groups,
                                         std::string sample, uint64_t n_rows) {
  const double rate = static_cast<double>(duplicate_rows) / static_cast<double>(n_rows);
  const Severity sev =
      rate >= 0.2 ? Severity::kError : (rate >= 0.05 ? Severity::kWarning : Severity::kNotice);
  return ValidationFinding::make(
      "E9003", sev, format("{} duplicate rows across {} groups", duplicate_rows, groups),
      std::nullopt, std::nullopt,
      {FindingEvidence::Count("duplicate_rows", duplicate_rows),
       FindingEvidence::Ratio("duplicate_rate", rate),
       FindingEvidence::Sample("sample_row_indices", std::move(sample))},
      n_rows, {"row equality is byte-canonical; NaN equals NaN under this comparison"},
      {"decide whether duplicates are erroneous re-ingest or legitimate repeated observations",
       "consider df.distinct() or grouping with a primary key"});
}

ValidationFinding key_column_missing_finding(const std::string& key_column, uint64_t n_rows) {
  return ValidationFinding::make(
      "E9005", Severity::kError, format("key column `{}` not found in dataframe", key_column),
      key_column, std::nullopt, {}, n_rows, {}, {"verify the column name and re-run"});
}

ValidationFinding key_duplicates_finding(const std::string& key_column, uint64_t duplicates,
                                         uint64_t groups, uint64_t len) {
  return ValidationFinding::make(
      "E9004", Severity::kError,
      format("key column `{}` has {} duplicate values across {} groups", key_column, duplicates,
             groups),
      key_column, std::nullopt,
      {FindingEvidence::Count("duplicate_keys", duplicates),
       FindingEvidence::Count("duplicate_groups", groups)},
      len, {"key uniqueness assumed; primary-key constraint not enforced by qev-data"},
      {"check ingest pipeline; primary keys should be unique"});
}

void schema_findings(const std::map<std::string, std::string_view>& actual,
                     const ExpectedSchema& schema, uint64_t n_rows, Findings& out) {
  for (const auto& [name, expected] : schema.expected_types) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      out.push_back(ValidationFinding::make(
          "E9020", Severity::kError, format("expected column `{}` is missing", name), name,
          std::nullopt, {FindingEvidence::Sample("expected_type", expected)}, n_rows, {},
          {"check ingest path; ensure schema is enforced upstream"}));
    } else if (it->second != expected) {
      out.push_back(ValidationFinding::make(
          "E9021", Severity::kError,
          format("column `{}` has type `{}`, expected `{}`", name, it->second, expected), name,
          std::nullopt,
          {FindingEvidence::Sample("actual_type", std::string(it->second)),
           FindingEvidence::Sample("expected_type", expected)},
          n_rows, {"type mismatch likely from upstream serialisation drift"},
          {"align the upstream schema or update the expected schema"}));
    }
  }
  for (const auto& [name, type] : actual) {
    if (schema.expected_types.count(name)) continue;
    out.push_back(ValidationFinding::make(
        "E9022", schema.strict_extra ? Severity::kError : Severity::kNotice,
        format("column `{}` is not in the expected schema", name), name, std::nullopt, {}, n_rows,
        {"strict_extra controls whether this is an error or a notice"},
        {"either widen the schema or drop the column"}));
  }
}

}  // namespace qev::validation_detail
