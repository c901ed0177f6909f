#include "frame.h"

namespace qev_data {

std::variant<DataFrame, DataError> DataFrame::from_columns(std::vector<NamedColumn> columns) {
  DataFrame frame;
  if (!columns.empty()) {
    const size_t expected = column_len(columns.front().column);
    for (const NamedColumn& c : columns) {
      const size_t got = column_len(c.column);
      if (got != expected) {
        return DataError{ColumnLengthMismatch{expected, got, c.name}};
      }
    }
  }
  frame.columns_ = std::move(columns);
  return frame;
}

const Column* DataFrame::find(std::string_view name) const {
  for (const NamedColumn& c : columns_) {
    if (c.name == name) return &c.column;
  }
  return nullptr;
}

}  // namespace qev_data
