// Python classes that own one engine record each. A `Box<T>` is the object
// layout; `make_class` builds the heap type; `wrap` moves a record into a new
// object. Instances never carry a __dict__ and properties have no setter, so
// every attribute assignment fails with AttributeError.
#pragma once

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "binder.h"

namespace qevpy {

template <typename T>
struct Box {
  PyObject_HEAD std::optional<T> value;
};

template <typename T>
void box_dealloc(PyObject* self) {
  auto* box = reinterpret_cast<Box<T>*>(self);
  box->value.~optional();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // heap-type instances own a reference to their type
}

// The record inside an instance of the class made for T. The caller has
// checked the type (see `unbox_arg`) or made the object itself.
template <typename T>
T& unbox(PyObject* self) {
  return *reinterpret_cast<Box<T>*>(self)->value;
}

// Allocates an empty instance whose record the caller fills (constructors).
template <typename T>
PyObject* alloc_box(PyTypeObject* type) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  new (&reinterpret_cast<Box<T>*>(obj)->value) std::optional<T>();
  return obj;
}

// New instance of `type` owning `record`.
template <typename T>
Ref wrap(PyTypeObject* type, T record) {
  Ref obj = Ref::steal(alloc_box<T>(type));
  if (obj) reinterpret_cast<Box<T>*>(obj.get())->value.emplace(std::move(record));
  return obj;
}

// The record of argument `param` if it is an instance of `type`; otherwise
// null with TypeError "argument '<param>': '<t>' object cannot be converted
// to '<ClassName>'".
template <typename T>
T* unbox_arg(const char* param, PyObject* obj, PyTypeObject* type) {
  if (obj && PyObject_TypeCheck(obj, type)) return &unbox<T>(obj);
  raise_cannot_convert(obj, type_short_name(type).c_str());
  prefix_argument_error(param);
  return nullptr;
}

// tp_new of the classes the module alone creates.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

struct ClassSpec {
  const char* name;      // "VetraReport"
  const char* doc;       // null, or "Name(sig)\n--\n\n..." for a constructor
  PyMethodDef* methods;  // null-terminated, or null
  PyGetSetDef* getset;   // null-terminated, or null
  reprfunc repr;         // or null; slots are given as guarded<fn>
  newfunc tp_new;        // null: "No constructor defined for <name>"
};

// Builds the heap type for records of T and adds it to `module` under its
// name. Returns a new reference (the module's state keeps it), or null.
PyTypeObject* make_class_impl(PyObject* module, const ClassSpec& spec, int basicsize,
                              destructor dealloc);

template <typename T>
PyTypeObject* make_class(PyObject* module, const ClassSpec& spec) {
  return make_class_impl(module, spec, static_cast<int>(sizeof(Box<T>)), box_dealloc<T>);
}

}  // namespace qevpy
