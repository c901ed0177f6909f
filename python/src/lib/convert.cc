#include "convert.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "numpy_api.h"
#include "run/control.h"
#include "text/text.h"

namespace qevpy {

using qev_data::Column;

namespace {

// The array may start at any byte (a buffer sliced at an odd offset), so
// each element is loaded through memcpy, never through a typed pointer.
// Widened in blocks, each reported to the run control.
template <typename To, typename From>
std::vector<To> widen(const void* data, size_t n) {
  constexpr size_t kBlock = size_t{1} << 20;
  const auto* src = static_cast<const unsigned char*>(data);
  std::vector<To> out(n);
  for (size_t start = 0; start < n; start += kBlock) {
    const size_t end = std::min(n, start + kBlock);
    for (size_t i = start; i < end; ++i) {
      From v;
      std::memcpy(&v, src + i * sizeof(From), sizeof(From));
      out[i] = static_cast<To>(v);
    }
    qev::checkpoint(end - start);
  }
  return out;
}

// Copied in blocks, each reported to the run control: the source may be a
// memory map that is read from disk as the copy goes.
template <typename T>
std::vector<T> block_copy(const void* data, size_t n) {
  constexpr size_t kBlock = size_t{1} << 20;
  std::vector<T> out(n);
  const auto* src = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; i += kBlock) {
    const size_t count = std::min(kBlock, n - i);
    std::memcpy(out.data() + i, src + i * sizeof(T), count * sizeof(T));
    qev::checkpoint(count);
  }
  return out;
}

std::optional<Column> array_to_column(const ArrayView& view) {
  if (!view.contiguous) {
    const char* text = "The given array is not contiguous";
    switch (view.kind) {
      case ArrayKind::kF64:
        text = "numpy f64 not contiguous: The given array is not contiguous";
        break;
      case ArrayKind::kI64:
        text = "numpy i64 not contiguous: The given array is not contiguous";
        break;
      case ArrayKind::kBool:
        text = "numpy bool not contiguous: The given array is not contiguous";
        break;
      default:
        break;
    }
    raise_value_error(text);
    return std::nullopt;
  }
  switch (view.kind) {
    case ArrayKind::kF64:
      return Column(qev_data::Float{block_copy<double>(view.data, view.length)});
    case ArrayKind::kI64:
      return Column(qev_data::Int{block_copy<int64_t>(view.data, view.length)});
    case ArrayKind::kBool: {
      // NumPy bools are one byte each; normalise to 0/1 whatever the byte holds.
      std::vector<uint8_t> v = block_copy<uint8_t>(view.data, view.length);
      for (uint8_t& b : v) b = b != 0;
      return Column(qev_data::Bool{std::move(v)});
    }
    case ArrayKind::kF32:
      return Column(qev_data::Float{widen<double, float>(view.data, view.length)});
    case ArrayKind::kI32:
      return Column(qev_data::Int{widen<int64_t, int32_t>(view.data, view.length)});
    case ArrayKind::kNone:
      break;
  }
  return std::nullopt;
}

// Appends the UTF-8 form of `str` to `col` without asking Python to cache a
// UTF-8 copy on the object. A lone surrogate cannot be encoded: Python's own
// encoder then raises its UnicodeEncodeError.
bool append_utf8(PyObject* str, std::string& scratch, qev_data::Str& col) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(str) < 0) return false;
#endif
  const Py_ssize_t len = PyUnicode_GET_LENGTH(str);
  if (PyUnicode_IS_ASCII(str)) {
    col.push_back(
        std::string_view(static_cast<const char*>(PyUnicode_DATA(str)), static_cast<size_t>(len)));
    return true;
  }
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  scratch.clear();
  for (Py_ssize_t i = 0; i < len; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x80) {
      scratch.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      scratch.push_back(static_cast<char>(0xC0 | (c >> 6)));
      scratch.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) {
        // Python's encoder raises its own UnicodeEncodeError here.
        Ref encoded = Ref::steal(PyUnicode_AsUTF8String(str));
        if (encoded) raise_value_error("string holds an unencodable surrogate");
        return false;
      }
      scratch.push_back(static_cast<char>(0xE0 | (c >> 12)));
      scratch.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      scratch.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      scratch.push_back(static_cast<char>(0xF0 | (c >> 18)));
      scratch.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      scratch.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      scratch.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  col.push_back(scratch);
  return true;
}

enum class ListKind { kBool, kInt, kFloat, kStr };

// Which column the probe (first non-None element) selects; nullopt with
// TypeError for an unsupported element type.
std::optional<ListKind> probe_kind(PyObject* probe) {
  if (!PyLong_Check(probe)) {
    if (extract_bool(probe)) return ListKind::kBool;
    if (error_must_propagate()) return std::nullopt;
    PyErr_Clear();
  }
  if (extract_i64(probe)) return ListKind::kInt;
  if (error_must_propagate()) return std::nullopt;
  PyErr_Clear();
  if (extract_f64(probe)) return ListKind::kFloat;
  if (error_must_propagate()) return std::nullopt;
  PyErr_Clear();
  if (PyUnicode_Check(probe)) return ListKind::kStr;
  raise_type_error("column list element type not supported: " + type_short_name(Py_TYPE(probe)));
  return std::nullopt;
}

// Walks the list by index, re-reading its length on every step and stopping
// at the smaller of that and the initial length. Each element is held by a
// reference while it converts: conversion code may mutate the list. The walk
// reports its elements to the run control, so a long list can be interrupted.
template <typename F>
bool walk_list(PyObject* list, size_t n, F on_element) {
  for (size_t i = 0; i < n && i < static_cast<size_t>(PyList_GET_SIZE(list)); ++i) {
    qev::checkpoint_at(i);
    Ref item = Ref::borrow(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)));
    if (!on_element(item.get())) return false;
  }
  return true;
}

std::optional<Column> list_to_column(PyObject* list) {
  const size_t n = static_cast<size_t>(PyList_GET_SIZE(list));
  Ref probe;
  for (size_t i = 0; i < n && i < static_cast<size_t>(PyList_GET_SIZE(list)); ++i) {
    PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    if (item != Py_None) {
      probe = Ref::borrow(item);
      break;
    }
  }
  if (!probe) {
    return Column(
        qev_data::Float{std::vector<double>(n, std::numeric_limits<double>::quiet_NaN())});
  }
  std::optional<ListKind> kind = probe_kind(probe.get());
  probe = Ref();
  if (!kind) return std::nullopt;

  switch (*kind) {
    case ListKind::kBool: {
      qev_data::Bool col;
      col.values.reserve(n);
      bool ok = walk_list(list, n, [&](PyObject* item) {
        if (item == Py_None) {
          col.values.push_back(0);
          return true;
        }
        std::optional<bool> b = extract_bool(item);
        if (!b) return false;
        col.values.push_back(*b ? 1 : 0);
        return true;
      });
      if (!ok) return std::nullopt;
      return Column(std::move(col));
    }
    case ListKind::kInt: {
      qev_data::Int col;
      col.values.reserve(n);
      bool ok = walk_list(list, n, [&](PyObject* item) {
        if (item == Py_None) {
          col.values.push_back(0);
          return true;
        }
        if (PyLong_CheckExact(item)) {
          long long v = PyLong_AsLongLong(item);
          if (v == -1 && PyErr_Occurred()) return false;
          col.values.push_back(v);
          return true;
        }
        std::optional<int64_t> v = extract_i64(item);
        if (!v) return false;
        col.values.push_back(*v);
        return true;
      });
      if (!ok) return std::nullopt;
      return Column(std::move(col));
    }
    case ListKind::kFloat: {
      qev_data::Float col;
      col.values.reserve(n);
      bool ok = walk_list(list, n, [&](PyObject* item) {
        if (item == Py_None) {
          col.values.push_back(std::numeric_limits<double>::quiet_NaN());
          return true;
        }
        if (PyFloat_CheckExact(item)) {
          col.values.push_back(PyFloat_AS_DOUBLE(item));
          return true;
        }
        std::optional<double> v = extract_f64(item);
        if (!v) return false;
        col.values.push_back(*v);
        return true;
      });
      if (!ok) return std::nullopt;
      return Column(std::move(col));
    }
    case ListKind::kStr: {
      // Size the byte arena first from the character counts (a hint only:
      // the walk below re-reads every element with the full checks).
      size_t n_bytes = 0;
      for (size_t i = 0; i < n && i < static_cast<size_t>(PyList_GET_SIZE(list)); ++i) {
        PyObject* item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
        if (!PyUnicode_Check(item)) continue;
        const Py_ssize_t len = PyUnicode_GetLength(item);
        if (len > 0) n_bytes += static_cast<size_t>(len);
      }
      qev_data::Str col;
      col.reserve(n, n_bytes);
      std::string scratch;
      bool ok = walk_list(list, n, [&](PyObject* item) {
        if (item == Py_None) {
          col.push_back(std::string_view());
          return true;
        }
        if (!PyUnicode_Check(item)) {
          raise_cannot_convert(item, "PyString");
          return false;
        }
        return append_utf8(item, scratch, col);
      });
      if (!ok) return std::nullopt;
      return Column(std::move(col));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Column> value_to_column(PyObject* value) {
  ArrayView view = numpy_array_view(value);
  if (view.kind != ArrayKind::kNone) return array_to_column(view);
  if (PyList_Check(value)) return list_to_column(value);
  raise_type_error("column value must be numpy ndarray (f64/i64/bool/f32/i32) or a Python list");
  return std::nullopt;
}

namespace {

// True for a list with no element other than None. Reads the list without
// running Python code, so the answer holds for the conversion that follows.
bool is_untyped_list(PyObject* value) {
  if (!PyList_Check(value)) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    if (PyList_GET_ITEM(value, i) != Py_None) return false;
  }
  return true;
}

}  // namespace

std::optional<qev_data::DataFrame> dict_to_dataframe(PyObject* dict) {
  return dict_to_dataframe(dict, nullptr);
}

std::optional<qev_data::DataFrame> dict_to_dataframe(PyObject* dict,
                                                     std::vector<uint8_t>* untyped) {
  if (untyped) untyped->clear();
  // A snapshot of the items: converting a value may run Python code that
  // changes the dict.
  Ref items = Ref::steal(PyDict_Items(dict));
  if (!items) return std::nullopt;
  std::vector<qev_data::NamedColumn> columns;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  columns.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    if (!PyUnicode_Check(key)) {
      raise_type_error("dataframe dict keys must be strings (column names)");
      return std::nullopt;
    }
    std::optional<std::string> name = extract_str(key);
    if (!name) return std::nullopt;
    if (untyped) untyped->push_back(is_untyped_list(value) ? 1 : 0);
    std::optional<Column> column = value_to_column(value);
    if (!column) {
      // An interrupt, an exit or exhausted memory is not a data error.
      if (error_must_propagate()) return std::nullopt;
      std::string inner = take_error_text();
      raise_value_error("column `" + *name + "`: " + inner);
      return std::nullopt;
    }
    columns.push_back({std::move(*name), std::move(*column)});
  }
  auto built = qev_data::DataFrame::from_columns(std::move(columns));
  if (auto* error = std::get_if<qev_data::DataError>(&built)) {
    raise_value_error("DataFrame::from_columns failed: " + error->debug(qev::debug_quote));
    return std::nullopt;
  }
  return std::move(std::get<qev_data::DataFrame>(built));
}

std::optional<qev::ValidateOptions> dict_to_validate_options(PyObject* options,
                                                             const std::string& label) {
  qev::ValidateOptions out;
  out.dataset_label = label;
  if (options == nullptr || options == Py_None) return out;
  if (!opt_str(options, "dataset_label", out.dataset_label)) return std::nullopt;

  bool failed = false;
  Ref config = dict_get(options, "config", &failed);
  if (failed) return std::nullopt;
  if (config && !PyDict_Check(config.get())) {
    raise_type_error("validate options `config` must be a dict");
    return std::nullopt;
  }

  Ref masks = dict_get(options, "null_masks", &failed);
  if (failed) return std::nullopt;
  if (masks) {
    if (!PyDict_Check(masks.get())) {
      raise_type_error("validate options `null_masks` must be a dict[str, list[int]]");
      return std::nullopt;
    }
    Ref items = Ref::steal(PyDict_Items(masks.get()));
    if (!items) return std::nullopt;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      std::optional<std::string> column = extract_str(PyTuple_GET_ITEM(pair, 0));
      if (!column) return std::nullopt;
      std::optional<std::vector<uint64_t>> rows = extract_u64_list(PyTuple_GET_ITEM(pair, 1));
      if (!rows) return std::nullopt;
      out.null_masks[*column] = qev::NullMask::from_indices(std::move(*rows));
    }
  }
  return out;
}

}  // namespace qevpy
