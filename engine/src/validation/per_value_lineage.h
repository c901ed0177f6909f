// Per-value lineage of text-like columns: for each distinct raw value, which
// canonicalising folds (lower-casing, whitespace/punctuation, combining
// marks) change it and which other raw values it then collides with, plus
// sentinel and rarity markers. Produces no findings and does not enter the
// run id. Pure; never fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame.h"
#include "validation/per_value_lineage_types.h"

namespace qev {

struct PerValueLineageConfig {
  std::vector<std::string> columns;  // empty: every column
  std::string terminal_chars = ".,!?;:";
  uint64_t max_distinct_values = 10000;
  uint64_t rare_count_threshold = 5;
  bool detect_sentinels = true;
  bool lowercase = true;
  bool normalize_whitespace_punct = true;
  bool strip_combining_marks = true;
  bool flag_rare = true;
};

// transformed text -> the raw values of one column that map to it.
using CollisionIndex = std::map<std::string, std::set<std::string>>;

// The stage (transform, output t, collisions) unless t equals v and no other
// raw value maps to t.
std::optional<LineageStage> stage_if_meaningful(ValueTransform transform, const std::string& v,
                                                std::string t, const CollisionIndex& index);

// Columns in frame order; non-text columns give nothing, a column above
// `max_distinct_values` only a "__skipped__" marker entry.
PerValueLineageMap record_per_value_lineage(std::span<const qev_data::NamedColumn> columns,
                                            const PerValueLineageConfig& config = {});

}  // namespace qev
