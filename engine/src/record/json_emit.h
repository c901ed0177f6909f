// The report's compact JSON form: fixed key order, no whitespace, fixed
// number and string forms, byte-for-byte deterministic. The writer cannot
// fail; the reader (`parse_vetra_report_json`) is strict and returns an error
// message for any deviation from what the writer produces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "record/report.h"
#include "record/result.h"

namespace qev {

// Appends `text` as a JSON string: \" \\ \t \n \r, \u00xx for the other
// control characters below U+0020, every other byte copied.
void write_string(std::string& buf, std::string_view text);
void write_string_array(std::string& buf, const std::vector<std::string>& texts);

// One finding object, exactly as the report's "findings" array holds it.
void write_finding(std::string& buf, const ValidationFinding& f);

std::string emit_vetra_report_json(const VetraReport& report);

// Reads the writer's exact form back, in one pass, failing at the first
// deviation with a message naming the byte position. Finding ids, the run id
// and the severity counts in the text are read for form only: findings and
// the report are rebuilt through their constructors, which recompute them.
// For any text the writer produced, writing the result gives the same bytes
// (up to the bit pattern of NaN evidence values). Never reads past `text`;
// nesting depth is fixed by the grammar.
Result<VetraReport> parse_vetra_report_json(std::string_view text);

}  // namespace qev
