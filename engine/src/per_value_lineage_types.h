// Record types of per-value lineage, kept apart from the computation so the
// report can hold them without depending on the text folds.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace qev {

// Lineage of one distinct raw value of one text-like column.
struct PerValueLineageRecord {};

// (column, raw value) -> record, ascending byte-wise.
using PerValueLineageMap = std::map<std::pair<std::string, std::string>, PerValueLineageRecord>;

}  // namespace qev
