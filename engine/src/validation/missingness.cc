// Missingness: E9006 (mask indices past the column's end), then E9001
// (NaN and/or masked rows) or E9002 (a non-Float column without a mask).
#include <algorithm>
#include <cmath>

#include "record/numtext.h"
#include "validation/family_findings.h"

namespace qev::validation_detail {
namespace {

using qev_data::Float;

// Maps a missing fraction to severity: 0.5 and above is an error, 0.1 up to 0.5 a warning, and
// anything lower a notice.
Severity missing_severity(double rate) {
  if (rate >= 0.5) return Severity::kError;
  if (rate >= 0.1) return Severity::kWarning;
  return Severity::kNotice;
}

double missing_rate(uint64_t count, uint64_t n_rows) {
  // With zero rows the count is divided by 1, so the rate equals the count instead of becoming NaN
  // or infinite.
  return static_cast<double>(count) / static_cast<double>(n_rows > 0 ? n_rows : 1);
}

// Builds E9006. The indices arrive ascending, so the sample holds the three smallest; for example
// {12,15,20,31} gives a count of 4 and the sample "12,15,20".
ValidationFinding out_of_bounds_finding(const std::string& name, const std::vector<uint64_t>& oob,
                                        uint64_t len) {
  std::string sample;
  for (size_t i = 0; i < oob.size() && i < 3; ++i) {
    if (i) sample.push_back(',');
    append_u64(sample, oob[i]);
  }
  return ValidationFinding::make(
      "E9006", Severity::kWarning,
      format("null mask for `{}` contains {} out-of-bounds index(es); these will be ignored", name,
             oob.size()),
      name, std::nullopt,
      {FindingEvidence::Count("out_of_bounds_indices", oob.size()),
       FindingEvidence::Count("column_length", len),
       FindingEvidence::Sample("sample_oob", std::move(sample))},
      len,
      {"out-of-bounds indices indicate a caller bug — mask was built against a different column "
       "length"},
      {"verify the mask is built against the same DataFrame snapshot used for validation"});
}

}  // namespace

// Builds E9001 for a Float column. The count is NaN rows alone or, with a mask, NaN rows united
// with masked rows, and severity follows its rate over n_rows.
ValidationFinding float_missing_finding(const std::string& name, uint64_t count, uint64_t n_rows,
                                        bool with_mask) {
  const double rate = missing_rate(count, n_rows);
  std::vector<std::string> assumptions = {"NaN values treated as missing"};
  if (with_mask)
    assumptions.push_back("user-supplied null mask combined with NaN positions (union)");
  return ValidationFinding::make(
      "E9001", missing_severity(rate),
      format("{} of {} values in `{}` are missing", count, n_rows, name), name, std::nullopt,
      {FindingEvidence::Count("n_missing", count),
       FindingEvidence::Ratio("missingness_rate", rate)},
      n_rows, std::move(assumptions),
      {"inspect a sample of missing rows", "decide imputation strategy or drop policy"});
}

// Builds E9001 for a non-Float column from in-bounds mask rows only, recording the column type as
// evidence.
ValidationFinding masked_missing_finding(const std::string& name, uint64_t count, uint64_t n_rows,
                                         std::string_view type) {
  const double rate = missing_rate(count, n_rows);
  return ValidationFinding::make(
      "E9001", missing_severity(rate),
      format("{} of {} values in `{}` are missing (via null mask)", count, n_rows, name), name,
      std::nullopt,
      {FindingEvidence::Count("n_missing", count), FindingEvidence::Ratio("missingness_rate", rate),
       FindingEvidence::Sample("type", std::string(type))},
      n_rows, {"missingness derived from caller-supplied NullMask"},
      {"decide imputation strategy or drop policy"});
}

// Builds an informational E9002 for a non-Float column that has no mask, whatever its contents.
ValidationFinding no_mask_finding(const std::string& name, std::string_view type, uint64_t n_rows) {
  return ValidationFinding::make(
      "E9002", Severity::kInfo,
      format("column `{}` is of type `{}`; no null mask supplied so missingness cannot be "
             "inferred",
             name, type),
      name, std::nullopt, {FindingEvidence::Sample("type", std::string(type))}, n_rows,
      {"Vetra treats only Float NaN as missing without a null mask",
       "supply ValidateOptions.null_masks to mark null rows explicitly"},
      {"if missingness matters here, build a NullMask::from_indices(...) for this column"});
}

// Without a mask, a Float column is checked for NaNs and any other column gets E9002. With a mask,
// indices at or past the column's length give E9006 and are left out of the E9001 count.
void check_missingness(const DriverContext& ctx, Findings& out) {
  static const NullMaskMap kNoMasks;
  // A null mask map is read as an empty one, so every column takes the no-mask path; being static,
  // the empty map outlives the reference.
  const NullMaskMap& effective_masks = ctx.effective_masks ? *ctx.effective_masks : kNoMasks;
  for (size_t i = 0; i < ctx.columns.size(); ++i) {
    const NamedColumn& nc = ctx.columns[i];
    const uint64_t len = qev_data::column_len(nc.column);
    checkpoint(len);
    const std::string_view type = qev_data::type_name(nc.column);
    const Float* fl = std::get_if<Float>(&nc.column);
    auto it = effective_masks.find(nc.name);
    if (it == effective_masks.end()) {
      if (fl) {
        // The summary of the column counted its values that are not NaN.
        uint64_t count = 0;
        if (const NumericSummary* summary = ctx.numeric(i)) {
          // Subtracting gives the NaN count without rescanning the column.
          count = len - summary->n;
        } else {
          for (double v : fl->values) count += std::isnan(v) ? 1 : 0;
        }
        if (count > 0) out.push_back(float_missing_finding(nc.name, count, ctx.n_rows, false));
      } else {
        // A non-Float column without a mask always gets E9002, even when it is empty.
        out.push_back(no_mask_finding(nc.name, type, ctx.n_rows));
      }
      continue;
    }

    const std::vector<uint64_t>& rows = it->second.rows;  // ascending, unique
    // Because the rows are sorted, one binary search splits them. For example, len 10 and rows
    // {2,5,10,14} put first_oob at 10, so 10 and 14 go to E9006 and in_bounds is 2.
    const auto first_oob = std::lower_bound(rows.begin(), rows.end(), len);
    if (first_oob != rows.end()) {
      out.push_back(
          out_of_bounds_finding(nc.name, std::vector<uint64_t>(first_oob, rows.end()), len));
    }
    const uint64_t in_bounds = static_cast<uint64_t>(first_oob - rows.begin());
    if (fl) {
      // Union of NaN rows and masked rows, each row once.
      uint64_t count = in_bounds;
      auto m = rows.begin();
      for (uint64_t r = 0; r < len; ++r) {
        // Walks the mask alongside the rows. m advances only on a match, which relies on the rows
        // being ascending and unique, and it stops at first_oob.
        if (m != first_oob && *m == r) {
          ++m;
          continue;
        }
        count += std::isnan(fl->values[r]) ? 1 : 0;
      }
      if (count > 0) out.push_back(float_missing_finding(nc.name, count, ctx.n_rows, true));
    } else if (in_bounds > 0) {
      out.push_back(masked_missing_finding(nc.name, in_bounds, ctx.n_rows, type));
    }
  }
}

}  // namespace qev::validation_detail
