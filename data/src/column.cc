#include "column.h"

#include <array>

namespace qev_data {

Str::Str(const std::vector<std::string>& values) : offsets_{0} {
  size_t total = 0;
  for (const auto& v : values) total += v.size();
  reserve(values.size(), total);
  for (const auto& v : values) push_back(v);
}

void Str::append_prefix(const Str& other, size_t count) {
  const uint64_t base = bytes_.size();
  // Both allocations come first; the offsets are then written in place.
  offsets_.reserve(offsets_.size() + count);
  bytes_.append(other.bytes_, 0, other.offsets_[count]);
  for (size_t i = 1; i <= count; ++i) offsets_.push_back(base + other.offsets_[i]);
}

std::string_view type_name(const Column& c) {
  static constexpr std::array<std::string_view, std::variant_size_v<Column>> kNames = {
      "Int", "Float", "Str", "Bool", "Categorical", "CategoricalAdaptive", "DateTime"};
  return kNames[c.index()];
}

}  // namespace qev_data
