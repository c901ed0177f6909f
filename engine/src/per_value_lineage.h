// Per-value lineage of text-like columns: for each distinct raw value, which
// canonicalising folds change it and which raw values it then collides with.
// Produces no findings and does not enter the run id. Pure.
#pragma once

#include <span>

#include "frame.h"
#include "per_value_lineage_types.h"

namespace qev {

PerValueLineageMap record_per_value_lineage(std::span<const qev_data::NamedColumn> columns);

}  // namespace qev
