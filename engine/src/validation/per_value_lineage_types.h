// Record types of per-value lineage, kept apart from the computation so the
// report can hold them without depending on the text folds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qev {

// What one canonicalising stage did to a value.
struct ValueTransform {
  enum class Kind : uint8_t {
    kSentinelToNull,  // text: the sentinel matched
    kLowercase,
    kNormalizeWhitespacePunct,  // text: the terminal punctuation set
    kStripCombiningMarks,
    kRareCategory,     // count: the value's rows; limit: the rarity threshold
    kTooManyDistinct,  // count: the column's distinct values; limit: the cap
  };
  Kind kind = Kind::kLowercase;
  std::string text;
  uint64_t count = 0;
  uint64_t limit = 0;

  bool operator==(const ValueTransform&) const = default;
};

struct LineageStage {
  ValueTransform transform;
  // The value after the stage; absent for sentinel, rare and too-many stages.
  std::optional<std::string> output;
  // Other raw values of the column the same transformation maps to `output`,
  // ascending byte-wise, never the value itself.
  std::set<std::string> collisions;
};

// Lineage of one distinct raw value of one text-like column.
struct PerValueLineage {
  std::string column;
  std::string value;
  std::vector<LineageStage> stages;
};

// (column, raw value) -> lineage, ascending byte-wise (column first).
using PerValueLineageMap = std::map<std::pair<std::string, std::string>, PerValueLineage>;

}  // namespace qev
