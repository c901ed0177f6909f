// Per-column digest stored in the report's column beliefs: the column's
// findings, its missing rate under the same effective masks the missingness
// check uses, and the distinct / near-constant summary of the frequency checks.
#include <algorithm>
#include <cmath>

#include "run/control.h"
#include "stats/stats.h"
#include "validation/pipeline.h"

namespace qev {
namespace {

uint64_t missing_rows(const qev_data::Column& column, const NullMask* mask) {
  const uint64_t n = qev_data::column_len(column);
  if (n == 0) return 0;
  const std::vector<uint64_t> none;
  const std::vector<uint64_t>& rows = mask ? mask->rows : none;  // ascending, unique
  const auto end = std::lower_bound(rows.begin(), rows.end(), n);
  uint64_t missing = static_cast<uint64_t>(end - rows.begin());
  if (const auto* fl = std::get_if<qev_data::Float>(&column)) {
    auto m = rows.begin();
    for (uint64_t r = 0; r < n; ++r) {
      if (m != end && *m == r) {
        ++m;
        continue;
      }
      missing += std::isnan(fl->values[r]) ? 1 : 0;
    }
  }
  return missing;
}

}  // namespace

std::map<std::string, ColumnBeliefReport> assemble_column_digest(
    std::span<const DigestFigures> columns, double near_constant_threshold,
    const std::vector<ValidationFinding>& findings) {
  // Findings per column name, in report order.
  std::map<std::string_view, std::vector<const ValidationFinding*>> by_column;
  for (const ValidationFinding& f : findings) {
    if (f.column()) by_column[*f.column()].push_back(&f);
  }
  std::map<std::string, ColumnBeliefReport> out;
  for (const DigestFigures& c : columns) {
    checkpoint(c.length);
    ColumnBeliefReport b;
    b.column = std::string(c.name);
    if (auto it = by_column.find(c.name); it != by_column.end()) {
      b.findings.reserve(it->second.size());
      for (const ValidationFinding* f : it->second) b.findings.push_back(*f);
    }
    sort_findings(b.findings);
    const uint64_t n = c.length;
    b.missing_rate = n == 0 ? 0.0 : static_cast<double>(c.missing) / static_cast<double>(n);
    b.distinct_count = c.frequency.distinct;
    b.is_constant = c.frequency.distinct < 2;
    b.is_near_constant = n > 0 && static_cast<double>(c.frequency.top) / static_cast<double>(n) >=
                                      near_constant_threshold;
    out.insert_or_assign(std::string(c.name), std::move(b));
  }
  return out;
}

std::map<std::string, ColumnBeliefReport> build_column_digest(
    std::span<const NamedColumn> columns, const ValidateOptions& options,
    const std::vector<ValidationFinding>& findings, const DriverByproducts* given) {
  DriverByproducts counted;
  if (given == nullptr) {
    counted.effective_masks = merge_null_mask_maps(
        options.null_masks, detect_string_sentinels(columns, options.config).masks);
    counted.frequencies.reserve(columns.size());
    for (const NamedColumn& nc : columns) counted.frequencies.push_back(value_frequency(nc.column));
  }
  const DriverByproducts& byproducts = given ? *given : counted;
  const NullMaskMap& effective = byproducts.effective_masks;
  std::vector<DigestFigures> figures;
  figures.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    const NamedColumn& nc = columns[i];
    auto mask = effective.find(nc.name);
    figures.push_back({nc.name, qev_data::column_len(nc.column),
                       missing_rows(nc.column, mask == effective.end() ? nullptr : &mask->second),
                       byproducts.frequencies[i]});
  }
  return assemble_column_digest(figures, options.config.near_constant_threshold, findings);
}

}  // namespace qev
