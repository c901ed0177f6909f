// Per-value lineage of text-like columns: for each distinct raw value, which
// canonicalising folds (lower-casing, whitespace/punctuation, combining
// marks) change it and which other raw values it then collides with, plus
// sentinel and rarity markers. Produces no findings and does not enter the
// run id. Pure; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"
#include "validation/categorical.h"
#include "validation/per_value_lineage_types.h"

namespace qev {

// Characters the whitespace-and-punctuation fold drops at the end of a value.
inline constexpr std::string_view kLineageTerminalChars = ".,!?;:";
// A column with more distinct values gets only a "__skipped__" marker.
inline constexpr uint64_t kLineageMaxDistinctValues = 10000;
// Values seen fewer times are flagged rare when some value reaches it.
inline constexpr uint64_t kLineageRareCountThreshold = 5;

// transformed text -> the raw values of one column that map to it.
using CollisionIndex = std::map<std::string, std::set<std::string>>;

// The stage (transform, output t, collisions) unless t equals v and no other
// raw value maps to t.
std::optional<LineageStage> stage_if_meaningful(ValueTransform transform, const std::string& v,
                                                std::string t, const CollisionIndex& index);

// Adds the entries of one text-like column from its count map (see
// category_counts), replacing entries already under the same (column, value).
void add_per_value_lineage(const std::string& column, const CategoryCounts& counts,
                           PerValueLineageMap& out);

// Every column in frame order; non-text columns give nothing, a column above
// kLineageMaxDistinctValues only a "__skipped__" marker entry. A sentinel
// value records only its mapping to null; any other value the lower-case,
// whitespace-and-punctuation and combining-mark folds that change it or
// collide, then the rare flag.
PerValueLineageMap record_per_value_lineage(std::span<const qev_data::NamedColumn> columns);

}  // namespace qev
