/*
 * Builds a DataFrame only after every column's length matches the first column's length. Renders a
 * DataError by visiting its kind, and finds a column by a linear name search that returns the
 * first match.
 */
#include "frame.h"

namespace qev_data {

std::variant<DataFrame, DataError> DataFrame::from_columns(std::vector<NamedColumn> columns) {
  DataFrame frame;
  // An empty list skips the check and yields a frame with no columns and zero rows.
  if (!columns.empty()) {
    const size_t expected = column_len(columns.front().column);
    for (const NamedColumn& c : columns) {
      const size_t got = column_len(c.column);
      if (got != expected) {
        // The error stops at the first mismatching column and reports that column's name with both
        // lengths.
        return DataError{ColumnLengthMismatch{expected, got, c.name}};
      }
    }
  }
  frame.columns_ = std::move(columns);
  return frame;
}

std::string DataError::debug(QuoteFn quote) const {
  struct Render {
    QuoteFn quote;
    std::string operator()(const ColumnLengthMismatch& m) const {
      return "ColumnLengthMismatch { expected: " + std::to_string(m.expected) +
             ", got: " + std::to_string(m.got) + ", column: " + quote(m.column) + " }";
    }
    std::string operator()(const ColumnNotFound& m) const {
      return "ColumnNotFound(" + quote(m.column) + ")";
    }
    std::string operator()(const InvalidOperation& m) const {
      return "InvalidOperation(" + quote(m.message) + ")";
    }
  };
  // Render carries the caller's quote function, so every kind quotes its name or message the same
  // way.
  return std::visit(Render{quote}, kind);
}

const Column* DataFrame::find(std::string_view name) const {
  for (const NamedColumn& c : columns_) {
    if (c.name == name) return &c.column;
  }
  return nullptr;
}

}  // namespace qev_data
