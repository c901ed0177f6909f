// Reading Arrow tables into frame columns, through the C data / C stream
// interface (arrow_abi.h), without an Arrow library.
//
// A table is a stream of struct arrays (record batches) or one struct array;
// every child is one column. All batches are concatenated into one column per
// field. Column kinds by Arrow type:
//   float64 / float32 / float16               -> Float (widened; nulls become NaN)
//   int8..int64, uint8..uint32                -> Int
//   uint64                                    -> Int when every value fits, else an error
//   bool                                      -> Bool
//   utf8, large_utf8, utf8_view               -> Str
//   dictionary<int, utf8 / large_utf8 / view> -> CategoricalAdaptive; with field metadata
//                                                qev.kind = Categorical, the Categorical kind
//   timestamp (any unit, any zone), date32, date64, duration
//                                             -> DateTime, integers in the array's own unit
//   null                                      -> Float, all NaN
// A null in any kind but Float becomes a filler value (0, false, "", a code
// past the dictionary) plus an entry in the column's null rows. Dictionaries
// that differ between batches are merged by their bytes: equal bytes get one
// code, codes follow first appearance.
//
// Every struct handed in is released exactly once before the call returns,
// on success and on every error. Input is not trusted beyond what the C data
// interface cannot express (buffer sizes): lengths, offsets, child counts,
// string offsets, string views, UTF-8 and dictionary codes are checked, and a
// violation is an error, never a read out of bounds of what the arrays
// themselves declare. Nothing throws: errors, including memory exhaustion,
// come back as a value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "arrow/arrow_abi.h"
#include "frame.h"

namespace qev_data::arrow {

enum class ImportErrorKind : uint8_t {
  kUnsupportedType,  // a field whose type has no column kind (or a uint64 value past Int)
  kInvalidData,      // arrays that break the format's rules
  kStream,           // the producer reported an error (message from get_last_error)
  kOutOfMemory,
};

struct ImportError {
  ImportErrorKind kind = ImportErrorKind::kInvalidData;
  std::string message;
};

template <typename T>
class ImportResult {
 public:
  ImportResult(T value) : v_(std::move(value)) {}            // NOLINT: implicit by design
  ImportResult(ImportError error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const ImportError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ImportError> v_;
};

struct ImportedTable {
  std::vector<NamedColumn> columns;  // schema order; names may repeat
  // Per column: the rows that were null in Arrow, ascending (empty for Float).
  std::vector<std::vector<uint64_t>> null_rows;
  std::vector<std::string> formats;  // per column: the field's Arrow format string
  uint64_t n_rows = 0;               // sum of the batch lengths
};

struct FieldFormat {
  std::string name;
  std::string format;  // for a dictionary field, the index type's format
};

// Called with the rows just read of one column, every few ten thousand rows
// (rows x columns in all). It may throw to stop the import: everything is
// released on the way out and the exception propagates.
using ImportProgress = std::function<void(uint64_t rows)>;

// Calls task(0) .. task(n - 1) once each, on any threads, and returns when
// all are done (rethrowing what a task threw).
using RunEach = std::function<void(size_t n, const std::function<void(size_t)>& task)>;

struct ImportOptions {
  ImportProgress progress;
  // When set, the columns of each batch are copied as tasks run through it;
  // the result does not depend on how they are spread.
  RunEach run_columns;
  // When set, only the fields with these names are read; the others are
  // skipped unread (their types are not checked either).
  std::optional<std::vector<std::string>> only_fields;
};

// Reads every batch of `stream` and releases it. A null pointer or an already
// released stream is an error.
ImportResult<ImportedTable> import_stream(ArrowArrayStream* stream,
                                          const ImportOptions& options = {});

// Reads one struct array (a record batch) described by `schema`; releases both.
ImportResult<ImportedTable> import_struct_array(ArrowSchema* schema, ArrowArray* array,
                                                const ImportOptions& options = {});

// Reads only the schema of `stream` (no batch) and releases the stream.
ImportResult<std::vector<FieldFormat>> import_stream_schema(ArrowArrayStream* stream);

// The same for a struct schema; releases it.
ImportResult<std::vector<FieldFormat>> import_schema(ArrowSchema* schema);

}  // namespace qev_data::arrow
