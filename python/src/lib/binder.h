// Argument binding and the standard conversions shared by every function and
// method of the module. All functions here that can fail return false /
// nullopt / nullptr with a Python exception set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/guard.h"
#include "py_ref.h"

namespace qevpy {

struct Param {
  const char* name;
  bool required;
};

// Binds positional and keyword arguments to `params`. `func` is the display
// name used in the error texts: "name()" or "Class.method()". On success
// out[i] is a borrowed reference or null when the parameter was not given.
bool bind_args(const char* func, std::span<const Param> params, PyObject* args, PyObject* kwargs,
               PyObject** out);

// The arguments of one call, each held by a reference for the whole call:
// with f(**d) the keyword values live in the caller's own dict, and
// converting one argument can run Python code that empties it.
template <size_t N>
class BoundArgs {
 public:
  PyObject* operator[](size_t i) const { return values_[i]; }

 private:
  template <size_t M>
  friend bool bind(const char*, const Param (&)[M], PyObject*, PyObject*, BoundArgs<M>&);
  std::array<PyObject*, N> values_{};
  std::array<Ref, N> held_;
};

template <size_t N>
bool bind(const char* func, const Param (&params)[N], PyObject* args, PyObject* kwargs,
          BoundArgs<N>& out) {
  if (!bind_args(func, std::span<const Param>(params, N), args, kwargs, out.values_.data())) {
    return false;
  }
  for (size_t i = 0; i < N; ++i) out.held_[i] = Ref::borrow(out.values_[i]);
  return true;
}

// ---- raising -------------------------------------------------------------

// Sets `type` with a UTF-8 message (invalid bytes replaced) and returns null.
std::nullptr_t raise(PyObject* type, std::string_view message);
inline std::nullptr_t raise_value_error(std::string_view m) { return raise(PyExc_ValueError, m); }
inline std::nullptr_t raise_type_error(std::string_view m) { return raise(PyExc_TypeError, m); }

// A type's name without its module, as messages show it ("list", "ndarray",
// "VetraReport"). Every message that names a type uses this one helper.
std::string type_short_name(PyTypeObject* type);
inline std::string type_short_name(PyObject* obj) { return type_short_name(Py_TYPE(obj)); }

// Sets TypeError "'<type of obj>' object cannot be converted to '<expected>'".
std::nullptr_t raise_cannot_convert(PyObject* obj, const char* expected);

// If the pending exception is a TypeError, replaces it by TypeError
// "argument '<param>': <message>"; other exception types pass unchanged.
void prefix_argument_error(const char* param);

// Text of the pending exception as "<TypeName>: <message>", clearing it.
std::string take_error_text();

// True when the pending exception is one that no conversion may swallow or
// wrap as a data error: KeyboardInterrupt, SystemExit or MemoryError.
bool error_must_propagate();

// ---- Python values from engine values --------------------------------------

Ref py_str(std::string_view s);
Ref py_u64(uint64_t v);
Ref py_i64(int64_t v);
Ref py_f64(double v);
Ref py_bool(bool v);
Ref py_str_list(const std::vector<std::string>& items);

// ---- standard conversions (errors unchanged, no argument prefix) -----------

std::optional<std::string> extract_str(PyObject* obj);
std::optional<uint64_t> extract_u64(PyObject* obj);
std::optional<int64_t> extract_i64(PyObject* obj);
std::optional<double> extract_f64(PyObject* obj);
// Python bool or NumPy bool scalar.
std::optional<bool> extract_bool(PyObject* obj);
// A sequence that is not a str, element by element.
std::optional<std::vector<std::string>> extract_str_list(PyObject* obj);
std::optional<std::vector<uint64_t>> extract_u64_list(PyObject* obj);
std::optional<std::vector<int64_t>> extract_i64_list(PyObject* obj);
std::optional<std::vector<double>> extract_f64_list(PyObject* obj);

// ---- arguments: the conversions above with the "argument '<p>': " prefix ----

// Null, None or a dict; returns false with TypeError naming the parameter
// for anything else. `*dict` is null for absent/None.
bool arg_optional_dict(const char* param, PyObject* obj, PyObject** dict);
bool arg_dict(const char* param, PyObject* obj);
std::optional<std::string> arg_str(const char* param, PyObject* obj);
// A `str` parameter with a default: `field` keeps it when the argument was
// not given (obj null).
bool arg_str_or_default(const char* param, PyObject* obj, std::string& field);
std::optional<uint64_t> arg_u64(const char* param, PyObject* obj);
std::optional<int64_t> arg_i64(const char* param, PyObject* obj);
std::optional<bool> arg_bool(const char* param, PyObject* obj);
std::optional<std::vector<std::string>> arg_str_list(const char* param, PyObject* obj);

// ---- option dicts ----------------------------------------------------------

// Value of `key` in `dict` (a new reference, held while it is converted in
// case conversion code mutates the dict), or empty when absent; `*failed` is
// set when the lookup itself raised.
Ref dict_get(PyObject* dict, const char* key, bool* failed);

// Each reads `key` when present into `field` with the standard conversion;
// absent keys keep the field. Returns false with the exception set.
bool opt_str(PyObject* dict, const char* key, std::string& field);
bool opt_u64(PyObject* dict, const char* key, uint64_t& field);
bool opt_i64(PyObject* dict, const char* key, int64_t& field);
bool opt_f64(PyObject* dict, const char* key, double& field);
bool opt_bool(PyObject* dict, const char* key, bool& field);
bool opt_str_list(PyObject* dict, const char* key, std::vector<std::string>& field);

}  // namespace qevpy
