// The check driver and its option records. `validate_dataframe` turns a
// frame's columns plus options into the flat list of findings, running the
// check families in a fixed order (see validation.cc). It never fails: every
// problem it can see becomes a finding. Pure; reads its inputs only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "frame.h"
#include "record/report.h"
#include "stats/stats.h"
#include "stats/str_index.h"

namespace qev {

using qev_data::NamedColumn;

// Row indices a caller declares null for one column: ascending, no
// duplicates. Indices past the column's end are kept (and reported).
struct NullMask {
  std::vector<uint64_t> rows;
  static NullMask from_indices(std::vector<uint64_t> indices);
  bool contains(uint64_t row) const;
};

// Column name -> mask, ascending byte-wise; names that are not columns are inert.
using NullMaskMap = std::map<std::string, NullMask>;

// Copy of `user_masks` with every mask of `auto_masks` unioned in.
NullMaskMap merge_null_mask_maps(const NullMaskMap& user_masks, const NullMaskMap& auto_masks);

struct ValidationConfig {
  std::vector<std::string> additional_sentinels;
  double near_constant_threshold = 0.99;
  double high_cardinality_ratio = 0.5;
  uint64_t duplicate_sample_cap = 5;
  bool auto_detect_sentinels = true;
  bool record_per_value_lineage = false;
};

// Caller-declared constraints; the alternative's index is observable in texts.
namespace rule {
struct Range {
  std::string column;
  double min = 0;
  double max = 0;
};
struct AllowedFloats {
  std::string column;
  std::vector<double> values;
};
struct AllowedInts {
  std::string column;
  std::vector<int64_t> values;
};
struct AllowedStrings {
  std::string column;
  std::set<std::string> values;
};
struct NonNegative {
  std::string column;
};
struct Positive {
  std::string column;
};
}  // namespace rule

using ImpossibleValueRule = std::variant<rule::Range, rule::AllowedFloats, rule::AllowedInts,
                                         rule::AllowedStrings, rule::NonNegative, rule::Positive>;

struct ExpectedSchema {
  std::map<std::string, std::string> expected_types;  // name -> type name
  bool strict_extra = false;
};

struct ValidateOptions {
  std::string dataset_label = "dataset";
  ValidationConfig config;
  std::vector<ImpossibleValueRule> impossible_value_rules;
  std::optional<std::string> key_column;
  std::optional<ExpectedSchema> expected_schema;
  NullMaskMap null_masks;
  // Threads the run may use: 0 every core, 1 (the default) the calling
  // thread only. The report is the same for every value.
  unsigned threads = 1;
};

// Result of string-sentinel auto-detection: E9008 findings in frame order and
// the rows holding a sentinel, per Str column that has any.
struct SentinelDetection {
  std::vector<ValidationFinding> findings;
  NullMaskMap masks;
};
// Str columns are read through their value indexes where given (`indexes[i]`
// for column i, null or absent to read the rows), as tasks over `threads`
// threads (0 every core); the result is the same.
SentinelDetection detect_string_sentinels(std::span<const NamedColumn> columns,
                                          const ValidationConfig& config,
                                          std::span<const StrIndex* const> indexes = {},
                                          unsigned threads = 1);

// One E9007 sentinel-candidate finding; `kind` is "integer", "numeric" or
// "string". `n_rows` > 0.
ValidationFinding make_sentinel_finding(const std::string& column, const std::string& value_text,
                                        uint64_t count, uint64_t n_rows, std::string_view kind);

// What the driver works out on the way and the column digest needs again:
// the value frequency of every column (frame order), the effective null
// masks (caller's masks merged with the auto-detected sentinel rows) and the
// numeric columns' counts of values.
struct DriverByproducts {
  std::vector<ValueFrequency> frequencies;
  NullMaskMap effective_masks;
  // Per column: for an Int or Float column, how many of its values are not
  // NaN; none for other kinds.
  std::vector<std::optional<uint64_t>> numeric_values;
};

// The check driver. Fills `byproducts` when given. Independent work (the
// per-column preparation, then the families) is spread over `threads`
// threads (0: every core; 1: the calling thread only); the findings are
// gathered in the fixed family order, so they do not depend on `threads`.
std::vector<ValidationFinding> validate_dataframe(
    std::span<const NamedColumn> columns, const ValidationConfig& config,
    std::span<const ImpossibleValueRule> impossible_value_rules,
    const ExpectedSchema* expected_schema, const std::optional<std::string>& key_column,
    const NullMaskMap& null_masks, DriverByproducts* byproducts = nullptr, unsigned threads = 1);

}  // namespace qev
