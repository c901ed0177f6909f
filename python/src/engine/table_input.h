// Tables handed to the qev_vetra._engine functions: the Arrow C structs taken
// out of a Python object, then read into frame columns without the lock.
//
// Accepted objects: an object with __arrow_c_stream__ (called with no
// arguments, it must return a PyCapsule named "arrow_array_stream"), such a
// capsule itself, or an object with __arrow_c_array__ returning the pair of
// capsules ("arrow_schema", "arrow_array") of a struct array. The structs are
// moved out of their capsules (the capsule's copy is marked released, as the
// capsule protocol asks), so a TableInput owns them from then on and
// releases them exactly once, whether they were read or not.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arrow/arrow_import.h"
#include "py_ref.h"

namespace qevpy {

class TableInput {
 public:
  // Lock held. Nullopt with a Python exception set (TypeError naming `param`
  // for an object that is not a table; whatever the producer raised).
  static std::optional<TableInput> from_object(PyObject* obj, const char* param);

  TableInput(TableInput&& other) noexcept;
  TableInput& operator=(TableInput&&) = delete;
  TableInput(const TableInput&) = delete;
  ~TableInput();

  // Reads the table (lock not needed; the producer takes it if it needs
  // it) and releases the structs. Call once.
  qev_data::arrow::ImportResult<qev_data::arrow::ImportedTable> read(
      const qev_data::arrow::ImportOptions& options);
  // Reads the field names and formats only, and releases the structs.
  qev_data::arrow::ImportResult<std::vector<qev_data::arrow::FieldFormat>> read_schema();

 private:
  TableInput() = default;

  bool is_stream_ = true;
  ArrowArrayStream stream_{};
  ArrowSchema schema_{};
  ArrowArray array_{};
};

// Raises the Python exception for an import error: TypeError for a type
// without a column kind, ValueError for arrays that break the format,
// MemoryError, and RuntimeError for an error the producer reported.
std::nullptr_t raise_import_error(const qev_data::arrow::ImportError& error);

}  // namespace qevpy
