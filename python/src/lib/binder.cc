/*
 * Shared argument handling for the extension's functions: raising Python exceptions from C++ text,
 * binding positional and keyword arguments to a parameter list, building Python values, and
 * converting Python objects to C++ strings, integers, floats, bools and lists. Conversions come in
 * three layers. extract_* functions raise the plain conversion error. arg_* functions also prefix
 * a TypeError with the argument name. opt_* functions read an optional key from an options dict
 * and leave the field untouched when the key is absent. Failing paths return null, nullopt or
 * false with a Python exception set.
 */
#include "binder.h"

#include <cstring>

#include "numpy_api.h"

namespace qevpy {

namespace {

// Joins names in English list form: one name gives 'a', two give 'a' and 'b', and three give 'a',
// 'b', and 'c'; the comma appears only for three or more names.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += (i == names.size() - 1) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

// Decoding with "replace" turns invalid UTF-8 into replacement characters instead of failing; if
// decoding fails anyway, its own exception stays set. Returning nullptr lets callers write return
// raise(...).
std::nullptr_t raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

// Keeps only the part after the last dot of tp_name, e.g. "numpy.ndarray" gives "ndarray"; names
// without a dot are kept whole.
std::string type_short_name(PyTypeObject* type) {
  const char* name = type->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot ? std::string(dot + 1) : std::string(name);
}

std::nullptr_t raise_cannot_convert(PyObject* obj, const char* expected) {
  return raise_type_error("'" + type_short_name(Py_TYPE(obj)) +
                          "' object cannot be converted to '" + expected + "'");
}

namespace {

// Fetches and normalises the pending exception; returns its str() as UTF-8
// and the exception type's short name.
std::pair<std::string, std::string> fetch_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising turns a raw value into an exception instance, so str() below gives its message
  // rather than the raw arguments.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  // This default is used when the fetched type is missing or not a type object.
  std::string name = "Exception";
  if (t && PyType_Check(t.get())) name = type_short_name(reinterpret_cast<PyTypeObject*>(t.get()));
  std::string msg;
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    if (s) {
      Ref bytes = Ref::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "backslashreplace"));
      if (bytes) msg.assign(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get()));
    }
    // Clears any error raised by str() or by encoding, leaving the message empty and no exception
    // pending.
    PyErr_Clear();
  }
  return {name, msg};
}

}  // namespace

void prefix_argument_error(const char* param) {
  // Only TypeErrors are rewritten; others, like OverflowError from an out-of-range integer, pass
  // through. The type name is dropped, so "'int' object cannot be converted to 'PyString'" becomes
  // "argument 'name': 'int' object cannot be converted to 'PyString'".
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  auto [name, msg] = fetch_error();
  raise_type_error(std::string("argument '") + param + "': " + msg);
}

bool error_must_propagate() {
  // Tests the pending exception; with none pending all three checks are false.
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
         PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_MemoryError);
}

std::string take_error_text() {
  // Consumes the pending exception, e.g. ValueError("bad") becomes "ValueError: bad".
  auto [name, msg] = fetch_error();
  return name + ": " + msg;
}

// Fills out[i] with a borrowed reference per parameter, positional arguments first and then
// keywords, leaving nullptr for absent optional ones; out needs room for params.size() entries.
bool bind_args(const char* func, std::span<const Param> params, PyObject* args, PyObject* kwargs,
               PyObject** out) {
  const size_t n_params = params.size();
  // Clearing first lets the later checks treat nullptr as "not given".
  for (size_t i = 0; i < n_params; ++i) out[i] = nullptr;
  const size_t n_pos = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (n_pos > n_params) {
    size_t n_required = 0;
    for (const Param& p : params) n_required += p.required ? 1 : 0;
    const char* verb = n_pos == 1 ? "was" : "were";
    std::string msg = std::string(func) + " takes ";
    // With 1 required of 3 parameters and 4 given, the message reads "f takes from 1 to 3
    // positional arguments but 4 were given".
    if (n_required != n_params) msg += "from " + std::to_string(n_required) + " to ";
    msg += std::to_string(n_params) + " positional arguments but " + std::to_string(n_pos) + " " +
           verb + " given";
    raise_type_error(msg);
    return false;
  }
  for (size_t i = 0; i < n_pos; ++i) out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // n_params marks "no match"; a non-str key never matches and is reported through its str().
      size_t found = n_params;
      if (PyUnicode_Check(key)) {
        for (size_t i = 0; i < n_params; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) {
            found = i;
            break;
          }
        }
      }
      if (found == n_params) {
        Ref s = Ref::steal(PyObject_Str(key));
        if (!s) return false;
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", func, s.get());
        return false;
      }
      // Dict keys are unique, so this fires only when a keyword repeats a parameter already given
      // positionally.
      if (out[found] != nullptr) {
        raise_type_error(std::string(func) + " got multiple values for argument '" +
                         params[found].name + "'");
        return false;
      }
      out[found] = value;
    }
  }
  // All missing required parameters are gathered in declaration order, giving e.g. "f missing 2
  // required positional arguments: 'a' and 'b'".
  std::vector<std::string> missing;
  for (size_t i = 0; i < n_params; ++i) {
    if (params[i].required && out[i] == nullptr) missing.emplace_back(params[i].name);
  }
  if (!missing.empty()) {
    raise_type_error(std::string(func) + " missing " + std::to_string(missing.size()) +
                     " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                     ": " + quoted_list(missing));
    return false;
  }
  return true;
}

// ---- Python values ---------------------------------------------------------

Ref py_str(std::string_view s) {
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}
Ref py_u64(uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
Ref py_i64(int64_t v) { return Ref::steal(PyLong_FromLongLong(v)); }
Ref py_f64(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
Ref py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

Ref py_str_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (size_t i = 0; i < items.size(); ++i) {
    Ref s = py_str(items[i]);
    // On a failed element the partly filled list is dropped; its unset slots are still NULL, which
    // list deallocation tolerates.
    if (!s) return Ref();
    // SET_ITEM steals the reference, so release() hands it over without a second decref.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list;
}

// ---- standard conversions ---------------------------------------------------

std::optional<std::string> extract_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    raise_cannot_convert(obj, "PyString");
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  // The UTF-8 buffer belongs to the str object, so it is copied out before returning.
  const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!p) return std::nullopt;
  return std::string(p, static_cast<size_t>(n));
}

std::optional<uint64_t> extract_u64(PyObject* obj) {
  // PyNumber_Index accepts int and objects with __index__ but raises TypeError for float.
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return std::nullopt;
  // A negative value raises OverflowError here.
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All-ones is also the valid value 2**64-1, so it counts as an error only when an exception is
  // set.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::optional<int64_t> extract_i64(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return std::nullopt;
  long long v = PyLong_AsLongLong(index.get());
  // -1 is a valid value too, so the exception check decides.
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<double> extract_f64(PyObject* obj) {
  // PyFloat_AsDouble also accepts ints and objects with __float__; -1.0 is an error only when an
  // exception is set.
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
  return v;
}

std::optional<bool> extract_bool(PyObject* obj) {
  // Only Python bools and numpy bool scalars are accepted; 0 and 1 are rejected with the
  // conversion error.
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool_scalar(obj)) {
    int t = PyObject_IsTrue(obj);
    if (t < 0) return std::nullopt;
    return t == 1;
  }
  raise_cannot_convert(obj, "PyBool");
  return std::nullopt;
}

namespace {

template <typename T, typename F>
std::optional<std::vector<T>> extract_list(PyObject* obj, F convert) {
  // A str is itself a sequence of strings, so without this check "ab" would become ["a", "b"].
  if (PyUnicode_Check(obj)) {
    raise_type_error("Can't extract `str` to `Vec`");
    return std::nullopt;
  }
  if (!PySequence_Check(obj)) {
    raise_cannot_convert(obj, "Sequence");
    return std::nullopt;
  }
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return std::nullopt;
  std::vector<T> out;
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the loop
  // tells the two apart.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    std::optional<T> v = convert(item.get());
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> extract_str_list(PyObject* obj) {
  return extract_list<std::string>(obj, extract_str);
}
std::optional<std::vector<uint64_t>> extract_u64_list(PyObject* obj) {
  return extract_list<uint64_t>(obj, extract_u64);
}
std::optional<std::vector<int64_t>> extract_i64_list(PyObject* obj) {
  return extract_list<int64_t>(obj, extract_i64);
}
std::optional<std::vector<double>> extract_f64_list(PyObject* obj) {
  return extract_list<double>(obj, extract_f64);
}

// ---- arguments ----------------------------------------------------------------

bool arg_optional_dict(const char* param, PyObject* obj, PyObject** dict) {
  *dict = nullptr;
  // A missing or None argument succeeds with *dict left null.
  if (obj == nullptr || obj == Py_None) return true;
  if (!arg_dict(param, obj)) return false;
  *dict = obj;
  return true;
}

bool arg_dict(const char* param, PyObject* obj) {
  if (PyDict_Check(obj)) return true;
  raise_cannot_convert(obj, "PyDict");
  prefix_argument_error(param);
  return false;
}

namespace {
template <typename T>
T prefixed(const char* param, T result) {
  // Only a pending TypeError gets the argument-name prefix; prefix_argument_error ignores other
  // exceptions.
  if (!result) prefix_argument_error(param);
  return result;
}
}  // namespace

std::optional<std::string> arg_str(const char* param, PyObject* obj) {
  return prefixed(param, extract_str(obj));
}
bool arg_str_or_default(const char* param, PyObject* obj, std::string& field) {
  // An absent argument keeps the field's existing default.
  if (obj == nullptr) return true;
  std::optional<std::string> value = arg_str(param, obj);
  if (!value) return false;
  field = std::move(*value);
  return true;
}
std::optional<uint64_t> arg_u64(const char* param, PyObject* obj) {
  return prefixed(param, extract_u64(obj));
}
std::optional<int64_t> arg_i64(const char* param, PyObject* obj) {
  return prefixed(param, extract_i64(obj));
}
std::optional<bool> arg_bool(const char* param, PyObject* obj) {
  return prefixed(param, extract_bool(obj));
}
std::optional<std::vector<std::string>> arg_str_list(const char* param, PyObject* obj) {
  return prefixed(param, extract_str_list(obj));
}

// ---- option dicts ---------------------------------------------------------------

Ref dict_get(PyObject* dict, const char* key, bool* failed) {
  *failed = false;
  Ref k = Ref::steal(PyUnicode_FromString(key));
  if (!k) {
    *failed = true;
    return Ref();
  }
  // The result is borrowed, and a missing key gives null with no error set, so failed separates
  // "absent" from "lookup raised".
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (!v && PyErr_Occurred()) *failed = true;
  return Ref::borrow(v);
}

namespace {
template <typename T, typename F>
bool opt_field(PyObject* dict, const char* key, T& field, F convert) {
  bool failed = false;
  Ref v = dict_get(dict, key, &failed);
  if (failed) return false;
  // An absent key leaves the field unchanged.
  if (!v) return true;
  auto converted = convert(v.get());
  // Conversion errors from option dicts carry no key name.
  if (!converted) return false;
  field = std::move(*converted);
  return true;
}
}  // namespace

bool opt_str(PyObject* d, const char* k, std::string& f) { return opt_field(d, k, f, extract_str); }
bool opt_u64(PyObject* d, const char* k, uint64_t& f) { return opt_field(d, k, f, extract_u64); }
bool opt_i64(PyObject* d, const char* k, int64_t& f) { return opt_field(d, k, f, extract_i64); }
bool opt_f64(PyObject* d, const char* k, double& f) { return opt_field(d, k, f, extract_f64); }
bool opt_bool(PyObject* d, const char* k, bool& f) { return opt_field(d, k, f, extract_bool); }
bool opt_str_list(PyObject* d, const char* k, std::vector<std::string>& f) {
  return opt_field(d, k, f, extract_str_list);
}

}  // namespace qevpy
