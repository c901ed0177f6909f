// The only door to NumPy's C array API: every use of its symbols stays in
// numpy_api.cc so the API table is imported once.
#pragma once

#include <cstddef>

#include "py_ref.h"

namespace qevpy {

// Imports the array API; false with an exception set when NumPy is missing.
bool import_numpy();

bool is_numpy_bool_scalar(PyObject* obj);

enum class ArrayKind { kNone, kF64, kI64, kBool, kF32, kI32 };

// A one-dimensional NumPy array of one of the accepted dtypes. `data` is only
// meaningful when `contiguous` is true; it points into the array's memory.
struct ArrayView {
  ArrayKind kind = ArrayKind::kNone;
  bool contiguous = false;
  const void* data = nullptr;
  size_t length = 0;
};

// kind == kNone when `obj` is not a 1-d array of an accepted dtype. Dtypes
// are matched by equivalence in the order f64, i64, bool, f32, i32.
ArrayView numpy_array_view(PyObject* obj);

}  // namespace qevpy
