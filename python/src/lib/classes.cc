#include "classes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace qevpy {

namespace {

// A method without parameters goes through the binder like every other
// function, so surplus arguments get the binder's texts ("VetraReport.to_json()
// takes 0 positional arguments but 1 was given", "... got an unexpected
// keyword argument 'x'") rather than the interpreter's. Each such method needs
// its own C entry point that knows its display name: the entry points are a
// fixed pool of instances, each bound once to one method.
struct NoParamMethod {
  std::string func;            // "Class.method()"
  PyCFunction impl = nullptr;  // the METH_NOARGS function
};

constexpr size_t kNoParamSlots = 64;

// Never destroyed: a method may still be called while the process exits.
std::array<NoParamMethod, kNoParamSlots>& no_param_methods() {
  static auto* methods = new std::array<NoParamMethod, kNoParamSlots>();
  return *methods;
}
size_t no_param_used = 0;

// Binding builds its error texts in C++ strings: a failed allocation there
// becomes MemoryError rather than an exception unwinding into the interpreter.
template <size_t I>
PyObject* no_param_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  const NoParamMethod& m = no_param_methods()[I];
  try {
    if (!bind_args(m.func.c_str(), {}, args, kwargs, nullptr)) return nullptr;
  } catch (const std::exception&) {
    return PyErr_NoMemory();
  }
  return m.impl(self, nullptr);
}

template <size_t... I>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(I)> no_param_entries(
    std::index_sequence<I...>) {
  return {no_param_entry<I>...};
}
constexpr auto kNoParamEntries = no_param_entries(std::make_index_sequence<kNoParamSlots>{});

// The entry point that binds no arguments and then calls `impl`. The same
// method met again (the module run a second time) gets its slot back.
PyCFunctionWithKeywords no_param_entry_for(std::string func, PyCFunction impl) {
  for (size_t i = 0; i < no_param_used; ++i) {
    const NoParamMethod& m = no_param_methods()[i];
    if (m.impl == impl && m.func == func) {
      return kNoParamEntries[i];
    }
  }
  if (no_param_used == kNoParamSlots) {
    PyErr_SetString(PyExc_RuntimeError, "too many methods without parameters for the entry pool");
    return nullptr;
  }
  no_param_methods()[no_param_used] = {std::move(func), impl};
  return kNoParamEntries[no_param_used++];
}

// A copy of `methods` (null-terminated) in which every METH_NOARGS method is
// routed through its binder entry point. The copy lives as long as the
// process, as the type refers to it.
PyMethodDef* bind_no_param_methods(const char* class_name, const PyMethodDef* methods) {
  static std::deque<std::vector<PyMethodDef>>* tables = new std::deque<std::vector<PyMethodDef>>();
  std::vector<PyMethodDef> table;
  for (const PyMethodDef* m = methods; m->ml_name; ++m) {
    PyMethodDef def = *m;
    if (def.ml_flags & METH_NOARGS) {
      PyCFunctionWithKeywords entry =
          no_param_entry_for(std::string(class_name) + "." + def.ml_name + "()", def.ml_meth);
      if (!entry) return nullptr;
      def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
      def.ml_flags = (def.ml_flags & ~METH_NOARGS) | METH_VARARGS | METH_KEYWORDS;
    }
    table.push_back(def);
  }
  table.push_back({nullptr, nullptr, 0, nullptr});
  tables->push_back(std::move(table));
  return tables->back().data();
}

}  // namespace

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return raise_type_error("No constructor defined for " + type_short_name(type));
}

PyTypeObject* make_class_impl(PyObject* module, const ClassSpec& spec, int basicsize,
                              destructor dealloc) {
  PyMethodDef* methods = nullptr;
  if (spec.methods) {
    methods = bind_no_param_methods(spec.name, spec.methods);
    if (!methods) return nullptr;
  }
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  slots.push_back(
      {Py_tp_new, reinterpret_cast<void*>(spec.tp_new ? spec.tp_new : guarded<no_constructor>)});
  if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (methods) slots.push_back({Py_tp_methods, methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  slots.push_back({0, nullptr});

  // The qualified name must outlive the type: one string per class name,
  // shared by the classes of every instance of the module.
  static std::deque<std::string>* names = new std::deque<std::string>();
  const std::string qualified = std::string("_qev_vetra.") + spec.name;
  auto known = std::find(names->begin(), names->end(), qualified);
  if (known == names->end()) known = names->insert(names->end(), qualified);
  PyType_Spec type_spec = {known->c_str(), basicsize, 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
  if (!type) return nullptr;
  // A doc that is only a text signature leaves the class without a docstring.
  if (spec.doc) {
    const char* body = std::strstr(spec.doc, "\n--\n\n");
    if (body && body[5] == '\0') {
      PyObject* dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
      if (PyDict_SetItemString(dict, "__doc__", Py_None) < 0) return nullptr;
      PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
    }
  }
  if (PyModule_AddObjectRef(module, spec.name, type.get()) < 0) return nullptr;
  // One reference is the module's attribute; this one goes to the module's
  // state, which releases it with the module.
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace qevpy
