// Value-frequency families: constant (E9010) and near-constant (E9011)
// columns, and high-cardinality text columns (E9015).
#include <algorithm>

#include "record/numtext.h"
#include "validation/family_findings.h"

namespace qev::validation_detail {

// Reports E9010 below two distinct values and stops; otherwise it reports E9011 when the top
// value's share of the column reaches the threshold. Numeric frequencies count all NaNs as one
// extra value, so an all-NaN column counts as constant.
void emit_constant_findings(const std::string& name, const ValueFrequency& f, uint64_t len,
                            uint64_t n_rows, const ValidationConfig& config, Findings& out) {
  if (f.distinct < 2) {
    out.push_back(ValidationFinding::make(
        "E9010", Severity::kWarning, format("column `{}` is constant", name), name, std::nullopt,
        {FindingEvidence::Count("distinct", f.distinct)}, n_rows,
        {"constant features carry no predictive signal"},
        {"drop the column or check whether the ingest is correct"}));
    // Returning here keeps a constant column from also being reported as near-constant, where its
    // ratio would be 1.
    return;
  }
  // The caller has made len nonzero. For example, 96 top rows of 100 give 0.96, which is reported
  // under a 0.95 threshold because the test is inclusive.
  const double ratio = static_cast<double>(f.top) / static_cast<double>(len);
  if (ratio >= config.near_constant_threshold) {
    out.push_back(ValidationFinding::make(
        "E9011", Severity::kNotice,
        format("column `{}` is near-constant: top value occupies {:.1}% of rows", name,
               ratio * 100.0),
        name, std::nullopt,
        {FindingEvidence::Ratio("top_freq_ratio", ratio),
         FindingEvidence::Count("distinct", f.distinct)},
        n_rows, {format("near-constant threshold {:.2}", config.near_constant_threshold)},
        {"consider whether this column carries useful signal",
         "examine the rare-value rows manually"}));
  }
}

// Reports E9015 when k reaches the configured fraction of n_rows, which the caller keeps at 10 or
// more.
void emit_high_cardinality(const std::string& name, std::string_view type, uint64_t k,
                           uint64_t n_rows, const ValidationConfig& config, Findings& out) {
  const double ratio = static_cast<double>(k) / static_cast<double>(n_rows);
  // Written as a negated comparison so that a NaN threshold also returns without a finding; for
  // example, 60 distinct of 100 rows gives 0.6.
  if (!(ratio >= config.high_cardinality_ratio)) return;
  out.push_back(ValidationFinding::make(
      "E9015", Severity::kNotice,
      format("column `{}` has {} distinct {} values out of {} rows ({}%)", name, k, type, n_rows,
             ratio * 100.0),
      name, std::nullopt,
      {FindingEvidence::Count("n_distinct", k), FindingEvidence::Ratio("cardinality_ratio", ratio)},
      n_rows, {"high cardinality may indicate IDs leaking as features"},
      {"verify this column is intended to be high-cardinality",
       "if not, consider grouping or hashing"}));
}

void check_constant_columns(const DriverContext& ctx, Findings& out) {
  for (size_t i = 0; i < ctx.columns.size(); ++i) {
    const NamedColumn& nc = ctx.columns[i];
    const uint64_t len = qev_data::column_len(nc.column);
    checkpoint(len);
    // Empty columns are skipped, so the ratio in emit_constant_findings never divides by zero.
    if (len == 0) continue;
    emit_constant_findings(nc.name, ctx.frequency(i), len, ctx.n_rows, ctx.config, out);
  }
}

void check_high_cardinality(const DriverContext& ctx, Findings& out) {
  // Frames under 10 rows produce no E9015 for any column, and this bound keeps n_rows nonzero in
  // the ratio.
  if (ctx.n_rows < 10) return;
  for (size_t i = 0; i < ctx.columns.size(); ++i) {
    const NamedColumn& nc = ctx.columns[i];
    checkpoint(ctx.n_rows);
    uint64_t k = 0;
    if (std::holds_alternative<qev_data::Str>(nc.column)) {
      k = ctx.frequency(i).distinct;
    } else if (const auto* cat = std::get_if<qev_data::Categorical>(&nc.column)) {
      k = cat->levels.size();
    } else if (const auto* ca = std::get_if<qev_data::CategoricalAdaptive>(&nc.column)) {
      k = ca->dict().spans.size();
    } else {
      // Float, Int and any other column types are never checked for cardinality.
      continue;
    }
    emit_high_cardinality(nc.name, qev_data::type_name(nc.column), k, ctx.n_rows, ctx.config, out);
  }
}

}  // namespace qev::validation_detail
