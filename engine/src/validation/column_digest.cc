// Per-column digest stored in the report's column beliefs: the column's
// findings, its missing rate under the same effective masks the missingness
// check uses, and the distinct / near-constant summary of the frequency checks.
#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>

#include "run/control.h"
#include "stats/stats.h"
#include "validation/pipeline.h"

namespace qev {
namespace {

// Masked rows and NaN rows, each row once. `valid`: the column's count of
// values that are not NaN, when known.
uint64_t missing_rows(const qev_data::Column& column, const NullMask* mask,
                      std::optional<uint64_t> valid) {
  const uint64_t n = qev_data::column_len(column);
  // An empty column has no missing rows; this also keeps the rate below from dividing by zero.
  if (n == 0) return 0;
  // Without a mask, a known non-NaN count gives the answer without a scan: n=10 and valid=7 give 3
  // missing.
  if (mask == nullptr && valid && std::holds_alternative<qev_data::Float>(column)) {
    return n - *valid;
  }
  const std::vector<uint64_t> none;
  const std::vector<uint64_t>& rows = mask ? mask->rows : none;  // ascending, unique
  // Mask rows at or past the column's length are ignored: rows {2,5,12} with n=10 stop `end` at
  // 12, so `missing` starts at 2.
  const auto end = std::lower_bound(rows.begin(), rows.end(), n);
  uint64_t missing = static_cast<uint64_t>(end - rows.begin());
  if (const auto* fl = std::get_if<qev_data::Float>(&column)) {
    auto m = rows.begin();
    for (uint64_t r = 0; r < n; ++r) {
      // `m` walks the ascending mask alongside `r`, so a masked NaN row is counted once, as
      // masked, and not again as NaN.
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

std::map<std::string, ColumnBeliefReport> build_column_digest(
    std::span<const NamedColumn> columns, const ValidateOptions& options,
    const std::vector<ValidationFinding>& findings, const DriverByproducts* given) {
  // Used only when the caller supplies no byproducts; then masks and frequencies are recomputed
  // here.
  DriverByproducts counted;
  if (given == nullptr) {
    counted.effective_masks = merge_null_mask_maps(
        options.null_masks, detect_string_sentinels(columns, options.config).masks);
    counted.frequencies.reserve(columns.size());
    for (const NamedColumn& nc : columns) counted.frequencies.push_back(value_frequency(nc.column));
  }
  const DriverByproducts& byproducts = given ? *given : counted;
  const NullMaskMap& effective = byproducts.effective_masks;
  ColumnDigestBuilder builder(findings, options.config.near_constant_threshold);
  for (size_t i = 0; i < columns.size(); ++i) {
    const NamedColumn& nc = columns[i];
    checkpoint(qev_data::column_len(nc.column));
    auto mask = effective.find(nc.name);
    // `frequencies` is indexed by column position, so it must hold one entry per column in
    // `columns` order.
    const ValueFrequency& freq = byproducts.frequencies[i];
    // `numeric_values` may be shorter than `columns`; a missing entry leaves the non-NaN count
    // unknown and forces the scan.
    const std::optional<uint64_t> valid =
        i < byproducts.numeric_values.size() ? byproducts.numeric_values[i] : std::nullopt;
    builder.add(nc.name, qev_data::column_len(nc.column),
                missing_rows(nc.column, mask == effective.end() ? nullptr : &mask->second, valid),
                freq.distinct, freq.top);
  }
  return builder.take();
}

ColumnDigestBuilder::ColumnDigestBuilder(const std::vector<ValidationFinding>& findings,
                                         double near_constant_threshold)
    : near_constant_threshold_(near_constant_threshold) {
  for (const ValidationFinding& f : findings) {
    // Stores pointers, so `findings` must outlive the builder. Findings with no column go into no
    // digest.
    if (f.column()) by_column_[*f.column()].push_back(&f);
  }
}

void ColumnDigestBuilder::add(const std::string& name, uint64_t len, uint64_t missing,
                              uint64_t distinct, uint64_t top) {
  ColumnBeliefReport b;
  b.column = name;
  if (auto it = by_column_.find(name); it != by_column_.end()) {
    b.findings.reserve(it->second.size());
    for (const ValidationFinding* f : it->second) b.findings.push_back(*f);
  }
  sort_findings(b.findings);
  b.missing_rate = len == 0 ? 0.0 : static_cast<double>(missing) / static_cast<double>(len);
  b.distinct_count = distinct;
  // A column with no values or a single distinct value is constant.
  b.is_constant = distinct < 2;
  // The most frequent value's share decides: top=95 of len=100 reaches a 0.95 threshold. An empty
  // column is never near-constant.
  b.is_near_constant =
      len > 0 && static_cast<double>(top) / static_cast<double>(len) >= near_constant_threshold_;
  // A repeated column name replaces the earlier entry.
  out_.insert_or_assign(name, std::move(b));
}

}  // namespace qev
