// Time-column checks: rows out of time order (E9050), rows stamped after a
// training cutoff (E9052), unusually large gaps between neighbours (E9053),
// and a missing or non-temporal time column (E9054). Time values are signed
// 64-bit integers in arbitrary units, never read as dates. Pure; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "frame.h"
#include "record/report.h"

namespace qev {

// Time values of an Int or DateTime column as they are; a Float column's
// values truncated toward zero, NaN as 0, out-of-range values saturated.
// Nothing for any other kind of column.
std::optional<std::vector<int64_t>> time_values(const qev_data::Column& column);

// Findings in check order: E9054 alone, or E9050, E9052, E9053 as they apply.
// `max_timestamp` and `gap_threshold` switch on the cutoff and gap checks.
std::vector<ValidationFinding> detect_temporal_issues(
    std::span<const qev_data::NamedColumn> columns, std::string_view time_col,
    std::optional<int64_t> max_timestamp, std::optional<int64_t> gap_threshold);

}  // namespace qev
