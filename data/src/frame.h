// The frame: an ordered list of named columns of equal length, built once by
// `DataFrame::from_columns` and then only read. Names need not be unique;
// lookup by name returns the first match in frame order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "column.h"

namespace qev_data {

struct NamedColumn {
  std::string name;
  Column column;
};

struct ColumnLengthMismatch {
  uint64_t expected = 0;
  uint64_t got = 0;
  std::string column;
};
struct ColumnNotFound {
  std::string column;
};
struct InvalidOperation {
  std::string message;
};

// Error of the data library. Only ColumnLengthMismatch is produced today.
struct DataError {
  std::variant<ColumnLengthMismatch, ColumnNotFound, InvalidOperation> kind;

  // Writes `text` in its quoted debug form ("b", "c\"d").
  using QuoteFn = std::string (*)(std::string_view text);
  // The debug rendering, e.g. `ColumnLengthMismatch { expected: 3, got: 2,
  // column: "b" }`. Which characters a quoted name escapes depends on Unicode
  // tables this library does not carry; the engine passes its `debug_quote`.
  std::string debug(QuoteFn quote) const;
};

class DataFrame {
 public:
  DataFrame() = default;

  // Takes ownership of the pairs. Fails with ColumnLengthMismatch naming the
  // first column whose length differs from the first column's.
  static std::variant<DataFrame, DataError> from_columns(std::vector<NamedColumn> columns);

  std::span<const NamedColumn> columns() const { return columns_; }
  size_t n_cols() const { return columns_.size(); }
  // Length of the first column; 0 without columns.
  size_t n_rows() const { return columns_.empty() ? 0 : column_len(columns_.front().column); }
  const Column* find(std::string_view name) const;

 private:
  std::vector<NamedColumn> columns_;
};

}  // namespace qev_data
