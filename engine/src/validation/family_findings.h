// The findings of the per-column families, built from their figures alone:
// texts, evidence, severity and assumptions live here once, whether the
// figures come from a frame in memory (the family files of this folder) or
// from the value tables of a collected state (partial/judge_columns.cc).
// The decisions that turn figures into findings (gates, thresholds, the
// outlier classes, the shape labels) are here as well.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/numtext.h"
#include "validation/validation_internal.h"

namespace qev::validation_detail {

using Findings = std::vector<ValidationFinding>;

// "row{row}=" then the value's text via `append_value(std::string&)`, joined
// by "," while fewer than three are held; `samples` counts those held.
template <typename AppendValue>
void append_row_sample(std::string& sample, int& samples, uint64_t row,
                       AppendValue&& append_value) {
  if (samples == 3) return;
  if (samples++) sample.push_back(',');
  sample.append("row");
  append_u64(sample, row);
  sample.push_back('=');
  append_value(sample);
}

// --- missingness ---
// E9001 of a Float column: NaN rows, united with the masked rows when the
// column has a mask.
ValidationFinding float_missing_finding(const std::string& name, uint64_t count, uint64_t n_rows,
                                        bool with_mask);
// E9001 of any other column: its masked rows.
ValidationFinding masked_missing_finding(const std::string& name, uint64_t count, uint64_t n_rows,
                                         std::string_view type);
// E9002: a non-Float column without a mask.
ValidationFinding no_mask_finding(const std::string& name, std::string_view type, uint64_t n_rows);

// --- string sentinels ---
// A built-in missing-value string or one of the configured extras.
bool is_string_sentinel(std::string_view v, const ValidationConfig& config);
// Appends "{quoted value}: {rows}" to the sentinels-seen text, after ", "
// when it is not the first; callers list the first three values in byte order.
void append_sentinel_seen(std::string& seen, std::string_view value, uint64_t rows);
// E9008 for `count` sentinel rows of a column.
ValidationFinding string_sentinel_finding(const std::string& column, uint64_t count,
                                          uint64_t n_rows, std::string seen);

// --- sentinel candidates (E9007) ---
inline constexpr std::array<std::string_view, 13> kStringSentinels = {
    "",        "NA",      "N/A",     "null",    "NULL", "Null", "None",
    "unknown", "Unknown", "missing", "MISSING", "-",    "?"};
// `counts[i]` rows matched kNumericSentinels[i] (Int: equal to its
// saturating conversion; Float: within 1e-12). `n_rows` > 0.
void emit_numeric_sentinel_candidates(const std::string& name, bool is_int,
                                      std::span<const uint64_t> counts, uint64_t n_rows,
                                      Findings& out);
// `counts[i]` rows equal kStringSentinels[i]. `n_rows` > 0.
void emit_string_sentinel_candidates(const std::string& name, std::span<const uint64_t> counts,
                                     uint64_t n_rows, Findings& out);

// --- value frequency ---
// E9010 or E9011 of a column of `len` > 0 rows.
void emit_constant_findings(const std::string& name, const ValueFrequency& frequency, uint64_t len,
                            uint64_t n_rows, const ValidationConfig& config, Findings& out);
// E9015 when `k` distinct values of type `type` reach the configured ratio;
// `n_rows` >= 10.
void emit_high_cardinality(const std::string& name, std::string_view type, uint64_t k,
                           uint64_t n_rows, const ValidationConfig& config, Findings& out);

// --- impossible-value rules ---
const std::string& rule_column(const ImpossibleValueRule& rule);
// Whether the rule's kind applies to a column of this type name.
bool rule_applies(const ImpossibleValueRule& rule, std::string_view type);
// The violation test of one rule, its allowed lists sorted once. Float
// values that are NaN never violate.
class RuleTest {
 public:
  explicit RuleTest(const ImpossibleValueRule& rule);
  bool bad_float(double x) const;
  bool bad_int(int64_t x) const;
  bool bad_str(std::string_view x) const;

 private:
  const ImpossibleValueRule* rule_;
  std::vector<uint64_t> allowed_floats_;        // canonical bits, ascending
  std::vector<int64_t> allowed_ints_;           // ascending
  std::vector<std::string_view> allowed_strs_;  // ascending byte-wise
};
ValidationFinding missing_rule_column_finding(const std::string& column);  // E9012
ValidationFinding rule_not_applicable_finding(const ImpossibleValueRule& rule,
                                              std::string_view type, uint64_t len);  // E9013
// E9014 when `violations` > 0; `sample` holds up to three "row{}={}" texts.
void emit_rule_violations(const std::string& column, uint64_t violations, std::string sample,
                          uint64_t len, Findings& out);

// --- outliers ---
enum class OutlierClass { kNone, kMild, kExtreme };
// The interquartile fences and the modified z-score of one column.
struct OutlierFences {
  double q1 = 0.0, median = 0.0, q3 = 0.0, mad = 0.0, iqr = 0.0;
  // None when neither spread is positive (the column is not examined).
  static std::optional<OutlierFences> of(double q1, double median, double q3, double mad);
  OutlierClass classify(double x) const;  // x is not NaN

 private:
  bool use_iqr_ = false, use_mad_ = false;
  double k_ = 0.0, mild_low_ = 0.0, mild_high_ = 0.0, extreme_low_ = 0.0, extreme_high_ = 0.0;
};
// E9040 then E9041, each when its count is positive; `n` non-NaN values,
// `sample` the first three extreme rows' "row{}={}" texts.
void emit_outlier_findings(const std::string& name, uint64_t n, const OutlierFences& fences,
                           uint64_t n_mild, uint64_t n_extreme, std::string sample, Findings& out);

// --- label-encoding risk and distribution shape ---
inline constexpr uint64_t kLabelMinRows = 30;
inline constexpr uint64_t kShapeMinValues = 20;
// E9023 for an Int column with these distinct values (ascending).
void emit_label_encoding_risk(const std::string& name, std::span<const int64_t> distinct,
                              uint64_t n_rows, Findings& out);
// The shape of `n` values from their central moment sums Σd², Σd³, Σd⁴.
ShapeMoments shape_from_sums(uint64_t n, double s2, double s3, double s4);
// A value's text and how many rows hold it.
struct Mode {
  std::string text;
  uint64_t count = 0;
};
// The three most frequent of `modes` (count descending, text ascending), as
// "{quoted text}:{count}" joined by ", ".
std::string top_modes_text(std::vector<Mode> modes);
// E9024 when the shape is reported.
void emit_distribution_shape(const std::string& name, const ShapeMoments& shape,
                             const std::string& top_modes, uint64_t n_rows, Findings& out);

}  // namespace qev::validation_detail
