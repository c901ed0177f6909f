// Reader of the report's compact JSON form (record/json_emit.h): strict, and
// returns an error message for any deviation from what the writer produces.
#pragma once

#include <string_view>

#include "record/report.h"
#include "record/result.h"

namespace qev {

// Reads the writer's exact form back, in one pass, failing at the first
// deviation with a message naming the byte position. Finding ids, the run id
// and the severity counts in the text are read for form only: findings and
// the report are rebuilt through their constructors, which recompute them.
// For any text the writer produced, writing the result gives the same bytes
// (up to the bit pattern of NaN evidence values). Never reads past `text`;
// nesting depth is fixed by the grammar.
Result<VetraReport> parse_vetra_report_json(std::string_view text);

}  // namespace qev
