#include "column.h"

#include <array>

namespace qev_data {

Str::Str(const std::vector<std::string>& values) : offsets_{0} {
  size_t total = 0;
  for (const auto& v : values) total += v.size();
  reserve(values.size(), total);
  for (const auto& v : values) push_back(v);
}

std::string_view type_name(const Column& c) {
  static constexpr std::array<std::string_view, std::variant_size_v<Column>> kNames = {
      "Int", "Float", "Str", "Bool", "Categorical", "CategoricalAdaptive", "DateTime"};
  return kNames[c.index()];
}

}  // namespace qev_data
