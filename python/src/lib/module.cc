// The _qev_vetra extension module: imports NumPy's array API, then adds the
// registered functions and classes in their fixed order and the versions.
#include <algorithm>
#include <vector>

#include "numpy_api.h"
#include "registry.h"

namespace qevpy {

namespace {

struct Entry {
  int position;
  PyMethodDef* def;
  AddClassFn add;
};

std::vector<Entry>& entries() {
  static std::vector<Entry> all;
  return all;
}

constexpr const char* kVersion = "0.1.0";
constexpr const char* kEngineVersion = "0.1.1";

}  // namespace

ModuleTypes& types() {
  static ModuleTypes t;
  return t;
}

FunctionEntry::FunctionEntry(int position, PyMethodDef* def) {
  entries().push_back({position, def, nullptr});
}
ClassEntry::ClassEntry(int position, AddClassFn add) {
  entries().push_back({position, nullptr, add});
}

bool add_registered(PyObject* module) {
  std::vector<Entry> ordered = entries();
  std::sort(ordered.begin(), ordered.end(),
            [](const Entry& a, const Entry& b) { return a.position < b.position; });
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (const Entry& e : ordered) {
    if (e.def) {
      Ref fn = Ref::steal(PyCFunction_NewEx(e.def, module, module_name.get()));
      if (!fn || PyModule_AddObjectRef(module, e.def->ml_name, fn.get()) < 0) return false;
    } else if (!e.add(module)) {
      return false;
    }
  }
  return true;
}

namespace {

int exec_module(PyObject* module) {
  if (!import_numpy()) return -1;
  if (!add_registered(module)) return -1;
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  if (PyModule_AddStringConstant(module, "__engine_version__", kEngineVersion) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(guarded<exec_module>)},
                             {0, nullptr}};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_qev_vetra", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace qevpy

PyMODINIT_FUNC PyInit__qev_vetra(void) { return PyModuleDef_Init(&qevpy::kModule); }
