// Personal-data detection over text-like columns. Pure; findings in pass order.
#pragma once

#include <span>
#include <vector>

#include "frame.h"
#include "report.h"

namespace qev {

std::vector<ValidationFinding> detect_all_pii(std::span<const qev_data::NamedColumn> columns);

}  // namespace qev
