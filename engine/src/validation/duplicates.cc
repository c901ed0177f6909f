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
#include "run/page_allocator.h"
#include "stats/cell_bytes.h"
#include "stats/value_counts.h"
#include "validation/validation_internal.h"

namespace qev::validation_detail {
namespace {

using qev_data::Column;

// Per-row hashes over a list of columns, block by block: the hashes of
// rows [begin, end) are computed column after column into a buffer of the
// block's size, so no per-row array of the frame's length is needed. An
// indexed Str column hashes its codes. Hashes only group rows; every match is
// confirmed cell by cell.
class RowHasher {
 public:
  static constexpr size_t kBlock = 4096;

  RowHasher(std::span<const Column* const> cols, std::span<const StrIndex* const> indexes)
      : cols_(cols), indexes_(indexes), code_hashes_(cols.size()) {
    // Categorical kinds: one hash per level, the last for a code without one.
    for (size_t c = 0; c < cols.size(); ++c) {
      if (const auto* cat = std::get_if<qev_data::Categorical>(cols[c])) {
        for (const std::string& level : cat->levels) code_hashes_[c].push_back(hash_bytes(level));
        code_hashes_[c].push_back(hash_bytes({}));
      } else if (const auto* ad = std::get_if<qev_data::CategoricalAdaptive>(cols[c])) {
        const qev_data::ByteDict& d = ad->dict();
        for (size_t i = 0; i < d.spans.size(); ++i) {
          code_hashes_[c].push_back(hash_bytes(d.category_bytes(i)));
        }
        code_hashes_[c].push_back(hash_bytes({}));
      }
    }
  }

  // h[0 .. end - begin) = the hashes of rows [begin, end); end - begin <= kBlock.
  void hash(size_t begin, size_t end, uint64_t* h) const {
    const size_t m = end - begin;
    std::fill(h, h + m, 0x51ed270b27a3c4d9ULL);
    for (size_t c = 0; c < cols_.size(); ++c) {
      if (const StrIndex* index = indexes_[c]) {
        const uint32_t* codes = index->codes.data() + begin;
        for (size_t r = 0; r < m; ++r) h[r] = mix64(h[r] + codes[r]);
      } else {
        fold(*cols_[c], code_hashes_[c], begin, m, h);
      }
    }
  }

 private:
  static void fold(const Column& column, const std::vector<uint64_t>& code_hash, size_t begin,
                   size_t m, uint64_t* h) {
    auto by_code = [&](uint64_t code) {
      return code_hash[std::min<uint64_t>(code, code_hash.size() - 1)];
    };
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, qev_data::Float>) {
            const double* v = c.values.data() + begin;
            for (size_t r = 0; r < m; ++r) h[r] = mix64(h[r] + canonical_float_bits(v[r]));
          } else if constexpr (std::is_same_v<T, qev_data::Str>) {
            for (size_t r = 0; r < m; ++r) h[r] = mix64(h[r] + hash_bytes(c[begin + r]));
          } else if constexpr (std::is_same_v<T, qev_data::Bool>) {
            const uint8_t* v = c.values.data() + begin;
            for (size_t r = 0; r < m; ++r) h[r] = mix64(h[r] + (v[r] ? 1 : 0));
          } else if constexpr (std::is_same_v<T, qev_data::Categorical>) {
            const uint32_t* codes = c.codes.data() + begin;
            for (size_t r = 0; r < m; ++r) h[r] = mix64(h[r] + by_code(codes[r]));
          } else if constexpr (std::is_same_v<T, qev_data::CategoricalAdaptive>) {
            std::visit(
                [&](const auto& codes) {
                  for (size_t r = 0; r < m; ++r) h[r] = mix64(h[r] + by_code(codes[begin + r]));
                },
                c.dict().codes.storage());
          } else {  // Int, DateTime
            const int64_t* v = c.values.data() + begin;
            for (size_t r = 0; r < m; ++r) h[r] = mix64(h[r] + static_cast<uint64_t>(v[r]));
          }
        },
        column);
  }

  std::span<const Column* const> cols_;
  std::span<const StrIndex* const> indexes_;
  std::vector<std::vector<uint64_t>> code_hashes_;
};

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

// The groups of two or more rows with equal cells over `cols`: each group's
// representative (its first row) and its row count, in no particular order.
template <typename Idx>
struct RowGroups {
  std::vector<Idx> reps;
  std::vector<uint64_t> counts;
  uint64_t duplicate_rows = 0;  // rows that repeat an earlier row
};

// `indexes[i]`, when not null, is the value index of the Str column cols[i]:
// its codes stand for the cells (equal codes exactly when equal strings).
//
// Memory: 4 bytes per row for a 32-bit hash of each row, plus one table of
// distinct rows for one hash partition at a time (the rows are grouped in
// up to 8 passes, each over the rows whose hash falls in its partition; equal
// rows share a hash, so every group is found whole in one pass). Rows are
// visited ascending in every pass, so a group's first row is found first.
template <typename Idx>
RowGroups<Idx> group_rows(std::span<const Column* const> cols,
                          std::span<const StrIndex* const> indexes, size_t n) {
  const RowHasher hasher(cols, indexes);
  PageVector<uint32_t> h32(n);
  {
    uint64_t block[RowHasher::kBlock];
    for (size_t b = 0; b < n; b += RowHasher::kBlock) {
      const size_t e = std::min(n, b + RowHasher::kBlock);
      checkpoint((e - b) * cols.size());
      hasher.hash(b, e, block);
      for (size_t r = b; r < e; ++r) h32[r] = static_cast<uint32_t>(block[r - b] >> 32);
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

  // Partitions by the top hash bits; the table index comes from the low bits.
  const int part_bits = n > (size_t{1} << 16) ? 3 : 0;
  const size_t n_parts = size_t{1} << part_bits;
  struct Slot {
    uint32_t hash;
    Idx row;  // kEmpty when free
    Idx count;
  };
  constexpr Idx kEmpty = std::numeric_limits<Idx>::max();
  const size_t expected = n / n_parts + 1;
  PageVector<Slot> table;
  RowGroups<Idx> g;
  for (size_t part = 0; part < n_parts; ++part) {
    // Sized for an even share of the rows; grown when a partition holds more.
    size_t cap = std::bit_ceil(std::max<size_t>(expected * 2, 16));
    table.assign(cap, Slot{0, kEmpty, 0});
    size_t used = 0;
    auto place = [&](const Slot& s) {
      size_t i = s.hash & (cap - 1);
      while (table[i].row != kEmpty) i = (i + 1) & (cap - 1);
      table[i] = s;
    };
    for (size_t r = 0; r < n; ++r) {
      checkpoint_at(r);
      const uint32_t hr = h32[r];
      if (part_bits != 0 && (hr >> (32 - part_bits)) != part) continue;
      size_t i = hr & (cap - 1);
      for (;; i = (i + 1) & (cap - 1)) {
        Slot& s = table[i];
        if (s.row == kEmpty) {
          s = Slot{hr, static_cast<Idx>(r), 1};
          if (++used * 2 > cap) {
            PageVector<Slot> old(cap * 2, Slot{0, kEmpty, 0});
            old.swap(table);
            cap *= 2;
            for (const Slot& o : old) {
              if (o.row != kEmpty) place(o);
            }
          }
          break;
        }
        if (s.hash == hr && equal(s.row, r)) {
          ++s.count;
          break;
        }
      }
    }
    checkpoint(table.size());
    for (const Slot& s : table) {
      if (s.row == kEmpty || s.count < 2) continue;
      g.reps.push_back(s.row);
      g.counts.push_back(s.count);
      g.duplicate_rows += s.count - 1;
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
  RowGroups<Idx> g = group_rows<Idx>(cols, indexes, n);
  if (g.duplicate_rows == 0) return;
  // Every group adds at least two rows, so the sample reaches at most `cap`
  // groups: only that many need ordering by key. Groups have distinct keys,
  // so the order does not depend on the order the groups were found in.
  const uint64_t sample_cap = ctx.config.duplicate_sample_cap;
  const size_t n_groups = g.reps.size();
  const size_t ordered = static_cast<size_t>(std::min<uint64_t>(sample_cap, n_groups));
  std::vector<size_t> order(n_groups);
  for (size_t i = 0; i < n_groups; ++i) order[i] = i;
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(ordered),
                    order.end(), [&](size_t x, size_t y) {
                      for (const Column* c : cols) {
                        const int k = compare_cells(*c, g.reps[x], g.reps[y]);
                        if (k != 0) return k < 0;
                      }
                      return false;
                    });
  std::vector<Idx> sample_reps;
  std::vector<uint64_t> counts;
  for (size_t i = 0; i < ordered; ++i) {
    sample_reps.push_back(g.reps[order[i]]);
    counts.push_back(g.counts[order[i]]);
  }
  // The group of a row, when it is one of the sampled groups (kNone
  // otherwise): rows are asked for ascending, hashed a block at a time.
  constexpr Idx kNone = std::numeric_limits<Idx>::max();
  const RowHasher hasher(cols, indexes);
  std::vector<uint64_t> rep_hash(sample_reps.size());
  for (size_t i = 0; i < sample_reps.size(); ++i) {
    hasher.hash(sample_reps[i], sample_reps[i] + 1, &rep_hash[i]);
  }
  std::vector<uint64_t> block(RowHasher::kBlock);
  size_t block_begin = 0, block_end = 0;
  auto group_of = [&](size_t r) -> Idx {
    if (r >= block_end) {
      block_begin = r;
      block_end = std::min(n, r + RowHasher::kBlock);
      checkpoint((block_end - block_begin) * cols.size());
      hasher.hash(block_begin, block_end, block.data());
    }
    const uint64_t hr = block[r - block_begin];
    for (size_t i = 0; i < sample_reps.size(); ++i) {
      if (rep_hash[i] != hr) continue;
      bool same = true;
      for (size_t c = 0; c < cols.size() && same; ++c) {
        const StrIndex* index = indexes[c];
        same = index ? index->codes[sample_reps[i]] == index->codes[r]
                     : cells_equal(*cols[c], sample_reps[i], r);
      }
      if (same) return sample_reps[i];
    }
    return kNone;
  };
  std::string sample = sample_text<Idx>(std::span<const Idx>(sample_reps.data(), ordered), counts,
                                        sample_cap, n, group_of);
  out.push_back(duplicate_rows_finding(g.duplicate_rows, n_groups, std::move(sample), ctx.n_rows));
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

// Whether column i holds `n` cells no two of which are equal, as far as the
// summaries already made tell: the distinct counts of Float and Int columns
// (all NaNs count as one value there, so there is at most one NaN) and of
// indexed Str columns count the values row equality tells apart, or fewer.
bool all_cells_distinct(const DriverContext& ctx, size_t i, size_t n) {
  const Column& c = ctx.columns[i].column;
  if (qev_data::column_len(c) != n) return false;
  if (i >= ctx.frequencies.size()) return false;
  const bool counted = (i < ctx.numerics.size() && ctx.numerics[i]) || ctx.str_index(i) != nullptr;
  return counted && ctx.frequency(i).distinct == n;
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
  // One column without repeats makes every row distinct.
  for (size_t i = 0; i < ctx.columns.size(); ++i) {
    if (all_cells_distinct(ctx, i, n)) return;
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
  if (all_cells_distinct(ctx, static_cast<size_t>(key - ctx.columns.data()), len)) return;
  const Column* cols[] = {&key->column};
  const StrIndex* indexes[] = {ctx.str_index(static_cast<size_t>(key - ctx.columns.data()))};
  uint64_t duplicates = 0, groups = 0;
  auto tally = [&](const auto& g) {
    groups = g.reps.size();
    duplicates = g.duplicate_rows;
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
