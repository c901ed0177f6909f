/*
 * Wraps NumPy's C array API behind a one-time import and a reader that classifies a
 * one-dimensional array by its dtype. import_numpy must succeed before the other two functions do
 * anything. Until then both answer no, as false or as a view of kind kNone, without touching the
 * API table.
 */
#include "numpy_api.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace qevpy {

namespace {
bool g_numpy_ready = false;

// import_array1 returns -1 from the enclosing function when the import fails, so it needs its own
// int-returning function.
int do_import() {
  import_array1(-1);
  return 0;
}
}  // namespace

bool import_numpy() {
  if (g_numpy_ready) return true;
  if (do_import() < 0) return false;
  g_numpy_ready = true;
  return true;
}

bool is_numpy_bool_scalar(PyObject* obj) { return g_numpy_ready && PyArray_IsScalar(obj, Bool); }

ArrayView numpy_array_view(PyObject* obj) {
  ArrayView view;
  if (!g_numpy_ready || !PyArray_Check(obj)) return view;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != 1) return view;
  static constexpr struct {
    int npy;
    ArrayKind kind;
  } kOrder[] = {{NPY_DOUBLE, ArrayKind::kF64},
                {NPY_LONG, ArrayKind::kI64},
                {NPY_BOOL, ArrayKind::kBool},
                {NPY_FLOAT, ArrayKind::kF32},
                {NPY_INT, ArrayKind::kI32}};
  // The first equivalent entry wins, so the table order decides which kind a dtype gets.
  for (const auto& entry : kOrder) {
    // Descriptor equivalence also compares byte order, which type numbers do not.
    Ref want = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(entry.npy)));
    const bool equivalent =
        want &&
        PyArray_EquivTypes(PyArray_DESCR(arr), reinterpret_cast<PyArray_Descr*>(want.get()));
    if (equivalent) {
      view.kind = entry.kind;
      break;
    }
  }
  if (view.kind == ArrayKind::kNone) return view;
  // A strided array keeps its kind and length but gets contiguous false, so data must not be read
  // as a packed buffer.
  view.contiguous = PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr);
  view.data = PyArray_DATA(arr);
  view.length = static_cast<size_t>(PyArray_DIM(arr, 0));
  return view;
}

}  // namespace qevpy
