// The report's compact JSON form: fixed key order, no whitespace, fixed
// number and string forms, byte-for-byte deterministic. The writer cannot
// fail; its reader is record/json_read.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "record/report.h"

namespace qev {

// Appends `text` as a JSON string: \" \\ \t \n \r, \u00xx for the other
// control characters below U+0020, every other byte copied.
void write_string(std::string& buf, std::string_view text);
void write_string_array(std::string& buf, const std::vector<std::string>& texts);

// One finding object, exactly as the report's "findings" array holds it.
void write_finding(std::string& buf, const ValidationFinding& f);

std::string emit_vetra_report_json(const VetraReport& report);

}  // namespace qev
