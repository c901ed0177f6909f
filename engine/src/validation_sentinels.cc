// Sentinels: auto-detection of missing-value strings in Str columns (E9008),
// whose rows are folded into the effective null masks, and the report-only
// sentinel candidates (E9007) of Int, Float and Str columns.
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "numtext.h"
#include "text.h"
#include "validation_internal.h"

namespace qev {
namespace {

// The strings that auto-detection treats as missing in a Str column, matched exactly and
// case-sensitively; config.additional_sentinels adds to them per run. Unlike the report-only
// candidates below, their rows go into the returned masks.
constexpr std::array<std::string_view, 10> kBuiltinSentinels = {
    "", "-", "?", "NA", "N/A", "nan", "NaN", "NULL", "null", "None"};

// Candidate settings: fixed, not taken from options.
constexpr std::array<std::string_view, 13> kStringSentinels = {
    "", "NA", "N/A", "null", "NULL", "Null", "None", "unknown", "Unknown", "missing", "MISSING",
    "-", "?"};
// A candidate is reported only with at least kMinCount hits that also make up at least kMinRate of
// the rows: with 200 rows, 3 hits (1.5%) qualify; with 1000 rows, 3 hits (0.3%) do not and 10 are
// needed.
constexpr uint64_t kMinCount = 3;
constexpr double kMinRate = 0.01;

// Exact membership in kBuiltinSentinels; the length test turns away most ordinary values before
// the loop runs.
bool is_builtin_sentinel(std::string_view v) {
  if (v.size() > 4) return false;  // the longest built-in form
  for (std::string_view s : kBuiltinSentinels) {
    if (v == s) return true;
  }
  return false;
}

}  // namespace

namespace validation_detail {

// Converts without an out-of-range cast: NaN gives 0, values at or beyond the int64 range clamp to
// its ends, and anything else truncates toward zero, so -99.0 gives -99, 2.5 gives 2 and 1e300
// gives the int64 maximum.
int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63 as a double, so any v that gets past this test is below 2^63 and
  // fits the cast.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace validation_detail

// Scans each Str column for built-in or configured sentinel strings. Any column with at least one
// hit gets one E9008 finding and a mask of its hit rows, keyed by column name; there is no minimum
// count here. Other column types are skipped.
SentinelDetection detect_string_sentinels(std::span<const NamedColumn> columns,
                                          const ValidationConfig& config) {
  SentinelDetection out;
  // With detection off or no columns, the result is returned empty.
  if (!config.auto_detect_sentinels || columns.empty()) return out;
  // Rates are taken against the first column's length.
  const uint64_t n_rows = qev_data::column_len(columns.front().column);
  for (const NamedColumn& nc : columns) {
    const auto* str = std::get_if<qev_data::Str>(&nc.column);
    if (!str) continue;
    // The ordered map keeps the values sorted, so the sample lists them in byte order, and each
    // value's rows are appended in ascending order.
    std::map<std::string, std::vector<uint64_t>> by_value;  // rows ascending per value
    for (size_t r = 0; r < str->size(); ++r) {
      const std::string_view v = (*str)[r];
      bool hit = is_builtin_sentinel(v);
      // Configured extras are compared only when no built-in form matched, and they have no length
      // cut.
      for (size_t i = 0; !hit && i < config.additional_sentinels.size(); ++i) {
        hit = v == config.additional_sentinels[i];
      }
      if (hit) by_value[std::string(v)].push_back(r);
    }
    if (by_value.empty()) continue;

    // Each row holds one value, so the per-value row lists are disjoint.
    std::vector<uint64_t> rows;
    // The sample holds the first three values in map order, each with its count; further values
    // still add their rows to the count and the mask.
    std::string seen;
    size_t listed = 0;
    for (const auto& [value, value_rows] : by_value) {
      // Rows are concatenated value by value, so the list is grouped by value, with each group
      // ascending.
      rows.insert(rows.end(), value_rows.begin(), value_rows.end());
      if (listed < 3) {
        if (listed) seen.append(", ");
        append_debug_quote(seen, value);
        seen.append(": ");
        append_u64(seen, value_rows.size());
        ++listed;
      }
    }
    // Each row was counted once, so count is the number of masked rows; for example, 12 hits in
    // 400 rows give a rate of 0.03, printed as 3.0%.
    const uint64_t count = rows.size();
    const double rate = n_rows > 0 ? static_cast<double>(count) / static_cast<double>(n_rows) : 0.0;
    out.findings.push_back(ValidationFinding::make(
        "E9008", Severity::kInfo,
        format("auto-detected {} string-sentinel value(s) in `{}` ({:.1}% of rows); folded into "
               "the effective null mask",
               count, nc.name, rate * 100.0),
        nc.name, std::nullopt,
        {FindingEvidence::Count("n_sentinel_rows", count),
         FindingEvidence::Ratio("sentinel_rate", rate),
         FindingEvidence::Sample("sentinels_seen", std::move(seen))},
        n_rows,
        {"Built-in sentinels: ?, NA, N/A, NULL, null, nan, NaN, None, -, ``",
         "Set ValidationConfig.auto_detect_sentinels = false to disable",
         "Use ValidationConfig.additional_sentinels for dataset-specific conventions"},
        {"Confirm the sentinel encodes 'missing' here — some columns legitimately use `-` or `NA`",
         "If false positive, opt out and supply a manual NullMaskMap"}));
    out.masks[nc.name] = NullMask::from_indices(std::move(rows));
  }
  return out;
}

// Builds one E9007 finding. The rate divides by n_rows, so callers must pass a nonzero row count,
// which check_sentinel_candidates ensures by returning early. kind tags the column type of the
// candidate.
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

// Report-only. Int and Float counts come from the shared summaries, while Str values are counted
// here. Each column yields at most one finding per candidate, in candidate order.
void check_sentinel_candidates(const DriverContext& ctx, Findings& out) {
  // This early return keeps the divisions in reportable and make_sentinel_finding away from zero.
  if (ctx.n_rows == 0) return;
  auto reportable = [&](uint64_t count) {
    return count >= kMinCount &&
           static_cast<double>(count) / static_cast<double>(ctx.n_rows) >= kMinRate;
  };
  for (size_t c = 0; c < ctx.columns.size(); ++c) {
    const NamedColumn& nc = ctx.columns[c];
    if (std::holds_alternative<qev_data::Int>(nc.column)) {
      // The column is Int, so ctx.numeric returns a summary here.
      const std::array<uint64_t, kNumericSentinels.size()>& counts =
          ctx.numeric(c)->sentinel_counts;
      for (size_t i = 0; i < kNumericSentinels.size(); ++i) {
        // The Int count stored by summarize_numeric is for saturating_i64 of each candidate.
        // usable drops any candidate whose conversion changed its value; all six current
        // candidates are whole numbers in range, so each is usable.
        const int64_t target = saturating_i64(kNumericSentinels[i]);
        const bool usable =
            std::fabs(static_cast<double>(target) - kNumericSentinels[i]) <= 1e-12;
        if (usable && reportable(counts[i])) {
          std::string text;
          append_i64(text, target);
          out.push_back(make_sentinel_finding(nc.name, text, counts[i], ctx.n_rows, "integer"));
        }
      }
    } else if (std::holds_alternative<qev_data::Float>(nc.column)) {
      const std::array<uint64_t, kNumericSentinels.size()>& counts =
          ctx.numeric(c)->sentinel_counts;
      for (size_t i = 0; i < kNumericSentinels.size(); ++i) {
        if (reportable(counts[i])) {
          // Float counts were taken with a 1e-12 tolerance around each candidate.
          out.push_back(make_sentinel_finding(nc.name, shortest(kNumericSentinels[i]), counts[i],
                                              ctx.n_rows, "numeric"));
        }
      }
    } else if (const auto* str = std::get_if<qev_data::Str>(&nc.column)) {
      // The candidate strings are all distinct, so the break after a match only skips the
      // remaining comparisons.
      std::array<uint64_t, kStringSentinels.size()> counts{};
      for (size_t r = 0; r < str->size(); ++r) {
        const std::string_view v = (*str)[r];
        if (v.size() > 7) continue;  // the longest candidate ("unknown", "missing")
        for (size_t i = 0; i < kStringSentinels.size(); ++i) {
          // Case matters here: "NA" counts but "na" does not.
          if (v == kStringSentinels[i]) {
            ++counts[i];
            break;
          }
        }
      }
      // Findings follow kStringSentinels order; debug_quote keeps the empty-string candidate
      // visible in the text.
      for (size_t i = 0; i < kStringSentinels.size(); ++i) {
        if (reportable(counts[i])) {
          out.push_back(make_sentinel_finding(nc.name, debug_quote(kStringSentinels[i]),
                                              counts[i], ctx.n_rows, "string"));
        }
      }
    }
  }
}

}  // namespace validation_detail
}  // namespace qev
