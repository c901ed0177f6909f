#include "classes.h"

#include <cstring>
#include <deque>
#include <vector>

namespace qevpy {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  std::string name = type->tp_name;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  return raise_type_error("No constructor defined for " + name);
}

PyTypeObject* make_class_impl(PyObject* module, const ClassSpec& spec, int basicsize,
                              destructor dealloc) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  slots.push_back(
      {Py_tp_new, reinterpret_cast<void*>(spec.tp_new ? spec.tp_new : guarded<no_constructor>)});
  if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  slots.push_back({0, nullptr});

  // The qualified name must outlive the type: keep one string per class.
  static std::deque<std::string>* names = new std::deque<std::string>();
  names->push_back(std::string("_qev_vetra.") + spec.name);
  PyType_Spec type_spec = {names->back().c_str(), basicsize, 0,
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
  // The module's attribute keeps the type alive for the module's lifetime;
  // the binding also keeps this reference so the pointer stays valid.
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace qevpy
