/*
 * Builds per-value lineage for text-like columns in two passes per column. The first pass over the
 * category counts computes the three folds of each distinct value once and fills one collision
 * index per fold, mapping each fold output to the raw values producing it. The second pass walks
 * the counts in the same order, reuses the stored folds by position, and asks stage_if_meaningful
 * whether each fold changed the value or merged it with another. The second pass needs the indexes
 * complete, so the two passes cannot be merged.
 */
#include "validation/per_value_lineage.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "run/control.h"
#include "text/text.h"
#include "validation/categorical.h"

namespace qev {

namespace {

constexpr std::array<std::string_view, 10> kSentinels = {"",    "-",   "?",    "NA",   "N/A",
                                                         "nan", "NaN", "NULL", "null", "None"};

// Exact, case-sensitive match against the fixed list, so "NULL" and "null" match but "Null" does
// not.
bool is_sentinel(std::string_view v) {
  return std::find(kSentinels.begin(), kSentinels.end(), v) != kSentinels.end();
}

}  // namespace

// Example: raw values "Apple" and "apple" both lower-case to "apple". For "apple" the output is
// unchanged but collides with "Apple", so the stage is kept, while a lone "apple" yields nullopt.
std::optional<LineageStage> stage_if_meaningful(ValueTransform transform, const std::string& v,
                                                std::string t, const CollisionIndex& index) {
  std::set<std::string> collisions;
  if (auto it = index.find(t); it != index.end()) {
    collisions = it->second;
    collisions.erase(v);
  }
  if (t == v && collisions.empty()) return std::nullopt;
  return LineageStage{std::move(transform), std::move(t), std::move(collisions)};
}

void add_per_value_lineage(const std::string& column, const CategoryCounts& counts,
                           PerValueLineageMap& out) {
  using Kind = ValueTransform::Kind;
  const std::string terminal_chars(kLineageTerminalChars);
  if (counts.size() > kLineageMaxDistinctValues) {
    LineageStage stage{
        ValueTransform{Kind::kTooManyDistinct, "", counts.size(), kLineageMaxDistinctValues},
        std::nullopt,
        {}};
    out[{column, "__skipped__"}] = PerValueLineage{column, "__skipped__", {stage}};
    return;
  }
  // Each fold computed once per distinct value.
  struct Folds {
    std::string lower, whitespace, stripped;
  };
  std::vector<Folds> folds;
  folds.reserve(counts.size());
  CollisionIndex lower_index, whitespace_index, strip_index;
  bool has_common = false;
  for (const auto& [v, n] : counts) {
    checkpoint(1);
    Folds f{fold_case(v), normalize_whitespace_punct(v, terminal_chars), strip_combining_marks(v)};
    lower_index[f.lower].insert(v);
    whitespace_index[f.whitespace].insert(v);
    strip_index[f.stripped].insert(v);
    folds.push_back(std::move(f));
    // Rare flags are only set when at least one value reaches the threshold. With counts a:10 and
    // b:2, b is marked rare (count 2, limit 5); with all counts below 5, none is.
    has_common = has_common || n >= kLineageRareCountThreshold;
  }
  size_t i = 0;
  for (const auto& [v, n] : counts) {
    checkpoint(1);
    Folds& f = folds[i++];
    PerValueLineage lineage{column, v, {}};
    auto add = [&](std::optional<LineageStage> stage) {
      if (stage) lineage.stages.push_back(std::move(*stage));
    };
    // Sentinels get only their null mapping, with no fold or rare stage.
    if (is_sentinel(v)) {
      lineage.stages.push_back(
          LineageStage{ValueTransform{Kind::kSentinelToNull, v, 0, 0}, std::nullopt, {}});
    } else {
      add(stage_if_meaningful(ValueTransform{Kind::kLowercase, "", 0, 0}, v, std::move(f.lower),
                              lower_index));
      if (!f.whitespace.empty()) {
        add(stage_if_meaningful(
            ValueTransform{Kind::kNormalizeWhitespacePunct, terminal_chars, 0, 0}, v,
            std::move(f.whitespace), whitespace_index));
      }
      add(stage_if_meaningful(ValueTransform{Kind::kStripCombiningMarks, "", 0, 0}, v,
                              std::move(f.stripped), strip_index));
      if (n < kLineageRareCountThreshold && has_common) {
        lineage.stages.push_back(
            LineageStage{ValueTransform{Kind::kRareCategory, "", n, kLineageRareCountThreshold},
                         std::nullopt,
                         {}});
      }
    }
    out[{column, v}] = std::move(lineage);
  }
}

PerValueLineageMap record_per_value_lineage(std::span<const qev_data::NamedColumn> columns) {
  PerValueLineageMap out;
  for (const qev_data::NamedColumn& col : columns) {
    if (const std::optional<CategoryCounts> counts = category_counts(col.column)) {
      add_per_value_lineage(col.name, *counts, out);
    }
  }
  return out;
}

}  // namespace qev
