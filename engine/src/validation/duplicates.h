// The findings of the whole-cell families, shared by every path that counts
// them: duplicate rows (E9003), key-column uniqueness (E9005, E9004) and
// schema conformance (E9021, E9020, E9022).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "record/report.h"
#include "validation/validation.h"

namespace qev::validation_detail {

// `duplicate_rows` > 0 rows beyond the first of their group, across `groups`
// groups; `sample` the sampled row numbers joined by ","; `n_rows` > 0.
ValidationFinding duplicate_rows_finding(uint64_t duplicate_rows, uint64_t groups,
                                         std::string sample, uint64_t n_rows);

// The configured key column is not a column of the frame.
ValidationFinding key_column_missing_finding(const std::string& key_column, uint64_t n_rows);

// The key column of length `len` holds `duplicates` > 0 repeated values
// across `groups` groups.
ValidationFinding key_duplicates_finding(const std::string& key_column, uint64_t duplicates,
                                         uint64_t groups, uint64_t len);

// Schema conformance of the columns `actual` (name -> type name; for repeated
// names the last column's type): E9021 / E9020 in expected-name order, then
// E9022 for every extra column in name order.
void schema_findings(const std::map<std::string, std::string_view>& actual,
                     const ExpectedSchema& schema, uint64_t n_rows,
                     std::vector<ValidationFinding>& out);

}  // namespace qev::validation_detail
