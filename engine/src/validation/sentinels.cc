// Sentinels: auto-detection of missing-value strings in Str columns (E9008),
// whose rows are folded into the effective null masks, and the report-only
// sentinel candidates (E9007) of Int, Float and Str columns.
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "record/numtext.h"
#include "run/pool.h"
#include "stats/str_index.h"
#include "text/text.h"
#include "validation/family_findings.h"

namespace qev {
namespace {

// Entries match by exact, case-sensitive byte equality, so "NAN", "Null" or " NA" do not count as
// sentinels. The length cut in is_builtin_sentinel depends on the longest entry here.
constexpr std::array<std::string_view, 10> kBuiltinSentinels = {
    "", "-", "?", "NA", "N/A", "nan", "NaN", "NULL", "null", "None"};

// Candidate settings: fixed, not taken from options.
constexpr uint64_t kMinCount = 3;
// A candidate needs both floors. With 1000 rows it needs at least 10 rows, because 1% is 10. With
// 100 rows it needs 3, because the count floor is stricter than 1% (1 row).
constexpr double kMinRate = 0.01;

// Sentinel test for values of any length, most of them ordinary cell text.
bool is_builtin_sentinel(std::string_view v) {
  // This cheap length test turns away most real values before any comparison. If a longer built-in
  // form is added, this bound must grow with it.
  if (v.size() > 4) return false;  // the longest built-in form
  for (std::string_view s : kBuiltinSentinels) {
    if (v == s) return true;
  }
  return false;
}

}  // namespace

namespace validation_detail {

// Casting a NaN or out-of-range double to int64_t is undefined behaviour, so such values are
// clamped first: NaN gives 0, 1e30 gives the int64 maximum, and -1.9 truncates to -1. The literal
// 9223372036854775807.0 rounds to 2^63 as a double, so exactly 2^63 and above clamp to the
// maximum.
int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace validation_detail

namespace validation_detail {

// Built-ins are checked first, then the configured extras in a linear scan. An extra that repeats
// a built-in is harmless.
bool is_string_sentinel(std::string_view v, const ValidationConfig& config) {
  if (is_builtin_sentinel(v)) return true;
  for (const std::string& extra : config.additional_sentinels) {
    if (v == extra) return true;
  }
  return false;
}

// Adds one "{quoted value}: {rows}" entry, with a ", " separator before every entry but the first.
void append_sentinel_seen(std::string& seen, std::string_view value, uint64_t rows) {
  if (!seen.empty()) seen.append(", ");
  append_debug_quote(seen, value);
  seen.append(": ");
  append_u64(seen, rows);
}

ValidationFinding string_sentinel_finding(const std::string& column, uint64_t count,
                                          uint64_t n_rows, std::string seen) {
  // With zero rows, 0/0 would give NaN, so the rate falls back to 0. For example, 12 sentinel rows
  // of 400 gives 0.03, shown as 3.0%.
  const double rate = n_rows > 0 ? static_cast<double>(count) / static_cast<double>(n_rows) : 0.0;
  return ValidationFinding::make(
      "E9008", Severity::kInfo,
      format("auto-detected {} string-sentinel value(s) in `{}` ({:.1}% of rows); folded into "
             "the effective null mask",
             count, column, rate * 100.0),
      column, std::nullopt,
      {FindingEvidence::Count("n_sentinel_rows", count),
       FindingEvidence::Ratio("sentinel_rate", rate),
       FindingEvidence::Sample("sentinels_seen", std::move(seen))},
      n_rows,
      {"Built-in sentinels: ?, NA, N/A, NULL, null, nan, NaN, None, -, ``",
       "Set ValidationConfig.auto_detect_sentinels = false to disable",
       "Use ValidationConfig.additional_sentinels for dataset-specific conventions"},
      {"Confirm the sentinel encodes 'missing' here — some columns legitimately use `-` or `NA`",
       "If false positive, opt out and supply a manual NullMaskMap"});
}

}  // namespace validation_detail

namespace {

using validation_detail::append_sentinel_seen;
using validation_detail::is_string_sentinel;
using validation_detail::string_sentinel_finding;

// "{quoted value}: {rows}" of the first three (value, rows) in byte order.
std::string sentinels_seen(const std::map<std::string_view, uint64_t>& rows_per_value) {
  std::string seen;
  size_t listed = 0;
  for (const auto& [value, rows] : rows_per_value) {
    // Post-increment lets three entries through. On the fourth, listed already equals 3 and the
    // loop stops. The map is in byte order, so "-" sorts before "NA" and "NA" before "nan",
    // whatever their counts.
    if (listed++ == 3) break;
    append_sentinel_seen(seen, value, rows);
  }
  return seen;
}

}  // namespace

namespace {

// The rows of one Str column that hold a string sentinel, with their finding;
// none when there are no such rows.
std::optional<std::pair<ValidationFinding, NullMask>> column_sentinels(
    const std::string& name, const qev_data::Str& str, const StrIndex* index,
    const ValidationConfig& config, uint64_t n_rows) {
  // Keys are views into the index or the column, which outlive this function. The seen text copies
  // them before returning.
  std::map<std::string_view, uint64_t> rows_per_value;  // sentinel value -> rows holding it
  // Both branches push rows in increasing r, each row once, so the vector is sorted and has no
  // duplicates without any extra sort.
  std::vector<uint64_t> rows;                           // ascending
  if (index) {
    // Each distinct value is tested once; rows are gathered by code.
    std::vector<uint8_t> hit(index->values.size(), 0);
    uint64_t n_hit = 0;
    for (size_t k = 0; k < index->values.size(); ++k) {
      if (!is_string_sentinel(index->values[k], config)) continue;
      hit[k] = 1;
      // The summed counts of the hit values give the exact number of rows to reserve.
      n_hit += index->counts[k];
      rows_per_value.emplace(index->values[k], index->counts[k]);
    }
    // Returning here skips the per-row pass over codes when no distinct value is a sentinel.
    if (rows_per_value.empty()) return std::nullopt;
    rows.reserve(n_hit);
    for (size_t r = 0; r < index->codes.size(); ++r) {
      checkpoint_at(r);
      // A row is kept when its code names a flagged value. The string itself is not compared
      // again.
      if (hit[index->codes[r]]) rows.push_back(r);
    }
  } else {
    // Without an index, every row's text is tested. That costs one sentinel test per row instead
    // of one per distinct value.
    for (size_t r = 0; r < str.size(); ++r) {
      checkpoint_at(r);
      const std::string_view v = str[r];
      if (!is_string_sentinel(v, config)) continue;
      ++rows_per_value[v];
      rows.push_back(r);
    }
    if (rows_per_value.empty()) return std::nullopt;
  }
  // The count covers all sentinel values together. For example, 5 "NA" rows and 2 "?" rows give 7.
  ValidationFinding finding =
      string_sentinel_finding(name, rows.size(), n_rows, sentinels_seen(rows_per_value));
  // Rows were gathered ascending, each once: already a mask.
  return std::pair{std::move(finding), NullMask{std::move(rows)}};
}

}  // namespace

SentinelDetection detect_string_sentinels(std::span<const NamedColumn> columns,
                                          const ValidationConfig& config,
                                          std::span<const StrIndex* const> indexes,
                                          unsigned threads) {
  SentinelDetection out;
  // When detection is off or the frame has no columns, the result has no findings and no masks.
  if (!config.auto_detect_sentinels || columns.empty()) return out;
  // The row count is taken from the first column only and is used as the denominator for every
  // column's rate.
  const uint64_t n_rows = qev_data::column_len(columns.front().column);
  // Columns are read as tasks; their results are gathered in frame order.
  std::vector<std::optional<std::pair<ValidationFinding, NullMask>>> found(columns.size());
  run_tasks(columns.size(), threads, [&](size_t c) {
    checkpoint(n_rows);
    const auto* str = std::get_if<qev_data::Str>(&columns[c].column);
    // Non-Str columns leave their slot empty.
    if (!str) return;
    // If the index list is shorter than the columns, the remaining columns are read row by row.
    found[c] = column_sentinels(columns[c].name, *str, c < indexes.size() ? indexes[c] : nullptr,
                                config, n_rows);
  });
  for (size_t c = 0; c < columns.size(); ++c) {
    if (!found[c]) continue;
    out.findings.push_back(std::move(found[c]->first));
    // Masks are keyed by column name, which is the form merge_null_mask_maps expects.
    out.masks[columns[c].name] = std::move(found[c]->second);
  }
  return out;
}

// There is no zero guard on n_rows here. The caller must keep n_rows above 0, as
// check_sentinel_candidates does by returning early on empty frames.
ValidationFinding make_sentinel_finding(const std::string& column, const std::string& value_text,
                                        uint64_t count, uint64_t n_rows, std::string_view kind) {
  const double rate = static_cast<double>(count) / static_cast<double>(n_rows);
  return ValidationFinding::make(
      "E9007", Severity::kInfo,
      format("column `{}` has {} occurrences of {} ({:.1}%); may be a sentinel missing value",
             column, count, value_text,
             100.0 * static_cast<double>(count) / static_cast<double>(n_rows)),
      column, std::nullopt,
      {FindingEvidence::Count("occurrences", count), FindingEvidence::Ratio("rate", rate),
       FindingEvidence::Sample("sentinel", value_text),
       FindingEvidence::Sample("kind", std::string(kind))},
      n_rows,
      {"sentinel detection is heuristic — `-1` may be real data in a delta column",
       "Vetra only surfaces candidates; the user decides whether to treat as null"},
      {"if this is missing, declare it via NullMask::from_indices(...) in v0.2+",
       "or filter / impute at source"});
}

namespace validation_detail {
namespace {

bool reportable(uint64_t count, uint64_t n_rows) {
  return count >= kMinCount && static_cast<double>(count) / static_cast<double>(n_rows) >= kMinRate;
}

}  // namespace

void emit_numeric_sentinel_candidates(const std::string& name, bool is_int,
                                      std::span<const uint64_t> counts, uint64_t n_rows,
                                      Findings& out) {
  // kNumericSentinels and counts are paired by position, and the loop stops at the shorter of the
  // two.
  for (size_t i = 0; i < kNumericSentinels.size() && i < counts.size(); ++i) {
    if (is_int) {
      const int64_t target = saturating_i64(kNumericSentinels[i]);
      // On Int columns, only entries that survive the round trip to int64 are used. An entry of
      // -1.0 becomes -1 and is kept. A fractional entry such as 0.5 becomes 0, misses by 0.5 and
      // is skipped, and so is a huge entry that clamps.
      const bool usable = std::fabs(static_cast<double>(target) - kNumericSentinels[i]) <= 1e-12;
      if (usable && reportable(counts[i], n_rows)) {
        std::string text;
        // The value is printed from the integer, so the text has no decimal part.
        append_i64(text, target);
        out.push_back(make_sentinel_finding(name, text, counts[i], n_rows, "integer"));
      }
    } else if (reportable(counts[i], n_rows)) {
      out.push_back(make_sentinel_finding(name, shortest(kNumericSentinels[i]), counts[i], n_rows,
                                          "numeric"));
    }
  }
}

void emit_string_sentinel_candidates(const std::string& name, std::span<const uint64_t> counts,
                                     uint64_t n_rows, Findings& out) {
  // kStringSentinels is paired with counts by position, the same way as the numeric list.
  for (size_t i = 0; i < kStringSentinels.size() && i < counts.size(); ++i) {
    if (reportable(counts[i], n_rows)) {
      out.push_back(make_sentinel_finding(name, debug_quote(kStringSentinels[i]), counts[i], n_rows,
                                          "string"));
    }
  }
}

// Int and Float columns reuse the per-candidate counts already in their numeric summary. Str
// columns are counted here, through the value index when there is one.
void check_sentinel_candidates(const DriverContext& ctx, Findings& out) {
  // An empty frame returns before make_sentinel_finding could divide by zero rows.
  if (ctx.n_rows == 0) return;
  for (size_t c = 0; c < ctx.columns.size(); ++c) {
    const NamedColumn& nc = ctx.columns[c];
    checkpoint(ctx.n_rows);
    if (std::holds_alternative<qev_data::Int>(nc.column)) {
      emit_numeric_sentinel_candidates(nc.name, true, ctx.numeric(c)->sentinel_counts, ctx.n_rows,
                                       out);
    } else if (std::holds_alternative<qev_data::Float>(nc.column)) {
      emit_numeric_sentinel_candidates(nc.name, false, ctx.numeric(c)->sentinel_counts, ctx.n_rows,
                                       out);
    } else if (const auto* str = std::get_if<qev_data::Str>(&nc.column)) {
      // One zeroed counter per candidate, in the same order as kStringSentinels.
      std::array<uint64_t, kStringSentinels.size()> counts{};
      if (const StrIndex* index = ctx.str_index(c)) {
        for (size_t k = 0; k < index->values.size(); ++k) {
          for (size_t i = 0; i < kStringSentinels.size(); ++i) {
            // Each distinct value is compared with every candidate, and a match adds that value's
            // whole row count. No rows are scanned.
            if (index->values[k] == kStringSentinels[i]) counts[i] += index->counts[k];
          }
        }
      } else {
        for (size_t r = 0; r < str->size(); ++r) {
          checkpoint_at(r);
          const std::string_view v = (*str)[r];
          // This skips longer values, assuming no candidate exceeds 7 bytes. Adding a longer
          // candidate means raising this bound.
          if (v.size() > 7) continue;  // the longest candidate ("unknown", "missing")
          for (size_t i = 0; i < kStringSentinels.size(); ++i) {
            if (v == kStringSentinels[i]) {
              ++counts[i];
              // Stopping at the first match counts each row toward at most one candidate.
              break;
            }
          }
        }
      }
      emit_string_sentinel_candidates(nc.name, counts, ctx.n_rows, out);
    }
  }
}

}  // namespace validation_detail
}  // namespace qev
