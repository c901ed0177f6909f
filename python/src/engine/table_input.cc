/*
 * Turns a Python argument into Arrow C structs that this code owns, and reads them into imported
 * tables. from_object takes one of three inputs: a bare stream capsule, an object whose
 * __arrow_c_stream__ returns one, or an object whose __arrow_c_array__ returns a schema/array
 * capsule pair. On each path the capsule is checked for exact type, name and a non-null release
 * callback. The struct is then moved out, so the capsule's own copy reads as released. read and
 * read_schema pass the owned structs to the arrow importer, and the destructor releases whatever
 * is still unreleased. raise_import_error turns importer failures into Python exceptions,
 * recovering KeyboardInterrupt from a producer's traceback text.
 */
#include "table_input.h"

#include <cstring>

#include "binder.h"

namespace qevpy {

namespace arrow = qev_data::arrow;

namespace {

constexpr const char* kStreamCapsule = "arrow_array_stream";
constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kArrayCapsule = "arrow_array";

// The capsule's name for messages ("None" for an unnamed capsule).
std::string capsule_name(PyObject* capsule) {
  // A null name is reported as None, and any error GetName may have set is cleared so it cannot
  // replace the TypeError being built.
  const char* name = PyCapsule_GetName(capsule);
  if (name == nullptr) {
    PyErr_Clear();
    return "None";
  }
  return std::string("'") + name + "'";
}

// The struct inside `capsule` when it is a capsule named `name` holding a
// struct not yet released; otherwise TypeError / ValueError.
template <typename T>
T* capsule_struct(PyObject* capsule, const char* name, const std::string& where) {
  if (!PyCapsule_CheckExact(capsule)) {
    raise_type_error(where + " must be a PyCapsule named '" + name + "', got " +
                     type_short_name(capsule));
    return nullptr;
  }
  // A name mismatch reports the name actually found, e.g. "got a capsule named 'arrow_schema'"
  // when a schema capsule is passed where a stream is expected.
  if (!PyCapsule_IsValid(capsule, name)) {
    raise_type_error(where + " must be a PyCapsule named '" + name + "', got a capsule named " +
                     capsule_name(capsule));
    return nullptr;
  }
  auto* s = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  // A failing GetPointer leaves its own exception set.
  if (s == nullptr) return nullptr;
  // A null release callback is the Arrow C convention for a struct already moved out, as when the
  // same capsule is passed twice.
  if (s->release == nullptr) {
    raise_value_error(where + " was already consumed (its Arrow struct is released)");
    return nullptr;
  }
  return s;
}

// Moves `src` into `dst`, leaving `src` released.
template <typename T>
void move_struct(T* src, T* dst) {
  // A bitwise copy is enough to transfer an Arrow C struct. Nulling src->release stops the
  // source's owner from releasing the same buffers a second time.
  std::memcpy(dst, src, sizeof(T));
  src->release = nullptr;
}

// hasattr(): an attribute lookup that raises counts as absent.
bool has_attr(PyObject* obj, const char* name) { return PyObject_HasAttrString(obj, name) == 1; }

// True when a producer's error text ends in a KeyboardInterrupt traceback line.
bool interrupted_producer(std::string_view message) {
  // Trailing newlines and spaces are stripped first, so a traceback ending in
  // "KeyboardInterrupt\n" still yields that as its last line.
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  const size_t line = message.rfind('\n');
  std::string_view last = line == std::string_view::npos ? message : message.substr(line + 1);
  // 19 is the length of "KeyboardInterrupt: ", so both a bare "KeyboardInterrupt" and
  // "KeyboardInterrupt: stop" match.
  return last == "KeyboardInterrupt" || last.substr(0, 19) == "KeyboardInterrupt: ";
}

}  // namespace

std::optional<TableInput> TableInput::from_object(PyObject* obj, const char* param) {
  const std::string where = std::string("argument '") + param + "'";
  // in starts with is_stream_ true and all three structs zeroed, so structs left unfilled have a
  // null release and the destructor skips them.
  TableInput in;
  if (PyCapsule_CheckExact(obj)) {
    auto* s = capsule_struct<ArrowArrayStream>(obj, kStreamCapsule, where);
    if (s == nullptr) return std::nullopt;
    move_struct(s, &in.stream_);
    return in;
  }
  if (has_attr(obj, "__arrow_c_stream__")) {
    // The capsule Ref is dropped on return, after its struct has been moved into in, so the
    // capsule's destructor finds it released.
    Ref capsule = Ref::steal(PyObject_CallMethod(obj, "__arrow_c_stream__", nullptr));
    if (!capsule) return std::nullopt;
    auto* s = capsule_struct<ArrowArrayStream>(capsule.get(), kStreamCapsule,
                                               where + ": __arrow_c_stream__() result");
    if (s == nullptr) return std::nullopt;
    move_struct(s, &in.stream_);
    return in;
  }
  if (has_attr(obj, "__arrow_c_array__")) {
    Ref pair = Ref::steal(PyObject_CallMethod(obj, "__arrow_c_array__", nullptr));
    if (!pair) return std::nullopt;
    const std::string what = where + ": __arrow_c_array__() result";
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
      raise_type_error(what + " must be a (schema, array) pair of PyCapsules, got " +
                       type_short_name(pair.get()));
      return std::nullopt;
    }
    // If the schema passes but the array fails, nothing has been moved yet, so both capsules still
    // hold their structs.
    auto* schema =
        capsule_struct<ArrowSchema>(PyTuple_GET_ITEM(pair.get(), 0), kSchemaCapsule, what);
    if (schema == nullptr) return std::nullopt;
    auto* array = capsule_struct<ArrowArray>(PyTuple_GET_ITEM(pair.get(), 1), kArrayCapsule, what);
    if (array == nullptr) return std::nullopt;
    in.is_stream_ = false;
    move_struct(schema, &in.schema_);
    move_struct(array, &in.array_);
    return in;
  }
  raise_type_error(where +
                   " must be an Arrow table (an object with __arrow_c_stream__ or "
                   "__arrow_c_array__, or an 'arrow_array_stream' PyCapsule), got " +
                   type_short_name(obj));
  return std::nullopt;
}

// Each move nulls the source's release, so the moved-from object's destructor releases nothing.
TableInput::TableInput(TableInput&& other) noexcept : is_stream_(other.is_stream_) {
  move_struct(&other.stream_, &stream_);
  move_struct(&other.schema_, &schema_);
  move_struct(&other.array_, &array_);
}

TableInput::~TableInput() {
  if (stream_.release != nullptr) stream_.release(&stream_);
  if (schema_.release != nullptr) schema_.release(&schema_);
  if (array_.release != nullptr) array_.release(&array_);
}

arrow::ImportResult<arrow::ImportedTable> TableInput::read(const arrow::ImportOptions& options) {
  if (is_stream_) return arrow::import_stream(&stream_, options);
  return arrow::import_struct_array(&schema_, &array_, options);
}

arrow::ImportResult<std::vector<arrow::FieldFormat>> TableInput::read_schema() {
  if (is_stream_) return arrow::import_stream_schema(&stream_);
  // Only field names and formats are wanted, so the array is released here instead of waiting for
  // the destructor.
  if (array_.release != nullptr) array_.release(&array_);
  return arrow::import_schema(&schema_);
}

std::nullptr_t raise_import_error(const arrow::ImportError& error) {
  switch (error.kind) {
    case arrow::ImportErrorKind::kUnsupportedType:
      return raise_type_error(error.message);
    case arrow::ImportErrorKind::kInvalidData:
      return raise_value_error(error.message);
    case arrow::ImportErrorKind::kOutOfMemory:
      PyErr_NoMemory();
      return nullptr;
    // Stream errors fall through to the KeyboardInterrupt check, then become RuntimeError.
    case arrow::ImportErrorKind::kStream:
      break;
  }
  // Ctrl-C while the producer ran Python code (a generator behind a
  // RecordBatchReader) reaches us only as the text of its traceback.
  if (interrupted_producer(error.message)) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  return raise(PyExc_RuntimeError, error.message);
}

}  // namespace qevpy
