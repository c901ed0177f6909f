// Dictionary encoding of a Str column, built once per validation run and read
// by every family that looks at its values: each row's value as the index of
// its distinct value, the distinct values (first-occurrence order, views into
// the column) and their row counts. Counting, sentinel lookups and row
// equality then cost one code per row instead of one string per row.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "column.h"
#include "run/page_allocator.h"

namespace qev {

struct StrIndex {
  PageVector<uint32_t> codes;            // one per row
  std::vector<std::string_view> values;  // distinct, in order of first row
  std::vector<uint64_t> counts;          // rows per distinct value
};

// None for a column too long for 32-bit codes (callers then read the rows).
std::optional<StrIndex> index_str_column(const qev_data::Str& column);

}  // namespace qev
