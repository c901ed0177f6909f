// Categorical quality pass over text-like columns (Str, Categorical,
// CategoricalAdaptive). Pure; findings in pass order.
#pragma once

#include <span>
#include <vector>

#include "frame.h"
#include "report.h"

namespace qev {

std::vector<ValidationFinding> detect_all_categorical_quality(
    std::span<const qev_data::NamedColumn> columns);

}  // namespace qev
