/*
 * Builds and extends Str columns and names column kinds. kNames is indexed by the variant index,
 * so its order must match the alternative order of Column.
 */
#include "column.h"

#include <array>

namespace qev_data {

Str::Str(const std::vector<std::string>& values) : narrow_{0} {
  size_t total = 0;
  for (const auto& v : values) total += v.size();
  reserve(values.size(), total);
  for (const auto& v : values) push_back(v);
}

void Str::append_prefix(const Str& other, size_t count) {
  const uint64_t base = bytes_.size();
  const uint64_t n_bytes = other.offset(count);
  fit(base + n_bytes);
  // Both allocations come first; the offsets are then written in place.
  if (wide_.empty()) {
    narrow_.reserve(narrow_.size() + count);
  } else {
    wide_.reserve(wide_.size() + count);
  }
  bytes_.append(other.bytes_, 0, n_bytes);
  // i starts at 1 because other's offset 0 is its start, which maps onto base, and base is already
  // the last stored offset of this column.
  for (size_t i = 1; i <= count; ++i) {
    const uint64_t end = base + other.offset(i);
    if (wide_.empty()) {
      narrow_.push_back(static_cast<uint32_t>(end));
    } else {
      wide_.push_back(end);
    }
  }
}

std::string_view type_name(const Column& c) {
  static constexpr std::array<std::string_view, std::variant_size_v<Column>> kNames = {
      "Int", "Float", "Str", "Bool", "Categorical", "CategoricalAdaptive", "DateTime"};
  return kNames[c.index()];
}

}  // namespace qev_data
