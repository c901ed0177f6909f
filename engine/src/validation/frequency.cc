// Value-frequency families: constant (E9010) and near-constant (E9011)
// columns, and high-cardinality text columns (E9015).
#include <algorithm>

#include "record/numtext.h"
#include "validation/validation_internal.h"

namespace qev::validation_detail {

void check_constant_columns(const DriverContext& ctx, Findings& out) {
  for (size_t i = 0; i < ctx.columns.size(); ++i) {
    const NamedColumn& nc = ctx.columns[i];
    const uint64_t len = qev_data::column_len(nc.column);
    checkpoint(len);
    if (len == 0) continue;
    const ValueFrequency& f = ctx.frequency(i);
    if (f.distinct < 2) {
      out.push_back(ValidationFinding::make(
          "E9010", Severity::kWarning, format("column `{}` is constant", nc.name), nc.name,
          std::nullopt, {FindingEvidence::Count("distinct", f.distinct)}, ctx.n_rows,
          {"constant features carry no predictive signal"},
          {"drop the column or check whether the ingest is correct"}));
      continue;
    }
    const double ratio = static_cast<double>(f.top) / static_cast<double>(len);
    if (ratio >= ctx.config.near_constant_threshold) {
      out.push_back(ValidationFinding::make(
          "E9011", Severity::kNotice,
          format("column `{}` is near-constant: top value occupies {:.1}% of rows", nc.name,
                 ratio * 100.0),
          nc.name, std::nullopt,
          {FindingEvidence::Ratio("top_freq_ratio", ratio),
           FindingEvidence::Count("distinct", f.distinct)},
          ctx.n_rows, {format("near-constant threshold {:.2}", ctx.config.near_constant_threshold)},
          {"consider whether this column carries useful signal",
           "examine the rare-value rows manually"}));
    }
  }
}

void check_high_cardinality(const DriverContext& ctx, Findings& out) {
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
      continue;
    }
    const double ratio = static_cast<double>(k) / static_cast<double>(ctx.n_rows);
    if (!(ratio >= ctx.config.high_cardinality_ratio)) continue;
    const std::string_view type = qev_data::type_name(nc.column);
    out.push_back(ValidationFinding::make(
        "E9015", Severity::kNotice,
        format("column `{}` has {} distinct {} values out of {} rows ({}%)", nc.name, k, type,
               ctx.n_rows, ratio * 100.0),
        nc.name, std::nullopt,
        {FindingEvidence::Count("n_distinct", k),
         FindingEvidence::Ratio("cardinality_ratio", ratio)},
        ctx.n_rows, {"high cardinality may indicate IDs leaking as features"},
        {"verify this column is intended to be high-cardinality",
         "if not, consider grouping or hashing"}));
  }
}

}  // namespace qev::validation_detail
