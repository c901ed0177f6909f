// The _qev_vetra extension module: imports NumPy's array API, then adds its
// names from the one ordered table below and the versions.
#include "numpy_api.h"
#include "registry.h"

namespace qevpy {

namespace {

// Exported below as __version__ and __engine_version__.
constexpr const char* kVersion = "0.1.0";
constexpr const char* kEngineVersion = "0.1.1";

// One name of the module: a function, or a class with the state slot that
// keeps it.
struct Name {
  // Set for function entries only; class entries leave it null and set the two fields below.
  PyMethodDef* function;
  MakeClassFn make_class;
  // Pointer to the ModuleState member that holds the created type, so other code can find the
  // class from module state.
  PyTypeObject* ModuleState::*slot;
};

// The module's namespace, in order.
const Name kNames[] = {
    {&kValidateDef, nullptr, nullptr},
    {&kCompareDriftDef, nullptr, nullptr},
    {&kValidateAndCompareDef, nullptr, nullptr},
    {&kBeliefReportDef, nullptr, nullptr},
    {&kCausalDef, nullptr, nullptr},
    {&kTemporalDef, nullptr, nullptr},
    {&kEmitDef, nullptr, nullptr},
    {&kParseDef, nullptr, nullptr},
    {&kMakeAuditEventDef, nullptr, nullptr},
    {&kApplyPolicyDef, nullptr, nullptr},
    {nullptr, make_vetra_report_class, &ModuleState::vetra_report},
    {nullptr, make_induction_risk_report_class, &ModuleState::induction_risk_report},
    {nullptr, make_belief_report_class, &ModuleState::belief_report},
    {nullptr, make_causal_guardrail_report_class, &ModuleState::causal_guardrail_report},
    {nullptr, make_streaming_validator_class, &ModuleState::streaming_validator},
    {nullptr, make_lineage_builder_class, &ModuleState::lineage_builder},
    {nullptr, make_lineage_graph_class, &ModuleState::lineage_graph},
    {nullptr, make_audit_event_class, &ModuleState::audit_event},
    {nullptr, make_policy_result_class, &ModuleState::policy_result},
};

// Adds the names in table order; a function gets the module's name as its __module__, and each
// class's type is stored in its state slot.
bool add_names(PyObject* module) {
  ModuleState& state = module_state(module);
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (const Name& name : kNames) {
    if (name.function) {
      Ref fn = Ref::steal(PyCFunction_NewEx(name.function, module, module_name.get()));
      // PyModule_AddObjectRef adds its own reference, so the Ref drops the local one either way.
      if (!fn || PyModule_AddObjectRef(module, name.function->ml_name, fn.get()) < 0) return false;
    } else {
      PyTypeObject* type = name.make_class(module);
      // On failure, slots filled so far remain for clear_module and free_module to release.
      if (!type) return false;
      state.*name.slot = type;
    }
  }
  return true;
}

int exec_module(PyObject* module) {
  // NumPy's array API is imported before any name is added; each failure returns -1 with the
  // exception set.
  if (!import_numpy()) return -1;
  if (!add_names(module)) return -1;
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  if (PyModule_AddStringConstant(module, "__engine_version__", kEngineVersion) < 0) return -1;
  return 0;
}

// Every class slot of the state, for the collector and for release.
template <typename F>
void for_each_class(ModuleState& state, F&& f) {
  for (const Name& name : kNames) {
    // Function entries have a null slot and are skipped; f gets a reference to the slot so it can
    // reset it.
    if (name.slot) f(state.*name.slot);
  }
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  int result = 0;
  for_each_class(module_state(module), [&](PyTypeObject* type) {
    // Null slots, such as those left when exec stops early, are skipped, and after the first
    // nonzero visit result the others are not visited.
    if (result == 0 && type) result = visit(reinterpret_cast<PyObject*>(type), arg);
  });
  return result;
}

int clear_module(PyObject* module) {
  // Py_CLEAR drops the reference and nulls the slot, so clear followed by free does no harm.
  for_each_class(module_state(module), [](PyTypeObject*& type) { Py_CLEAR(type); });
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(guarded<exec_module>)},
                             {0, nullptr}};

// The state block is sized to ModuleState and starts zeroed, so every class slot is null until
// add_names fills it.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "_qev_vetra",
                       nullptr,
                       static_cast<Py_ssize_t>(sizeof(ModuleState)),
                       nullptr,
                       kSlots,
                       traverse_module,
                       clear_module,
                       free_module};

}  // namespace

ModuleState& module_state(PyObject* module) {
  // Only valid for a module made from kModule, whose state is a ModuleState.
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

ModuleState& module_state(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
  // On 3.11 and later the lookup searches the type's MRO for the module built from kModule.
  PyObject* module = PyType_GetModuleByDef(type, &kModule);
#else
  PyObject* module = PyType_GetModule(type);  // the module's classes have no subclasses
#endif
  return module_state(module);
}

}  // namespace qevpy

// Multi-phase init: this only returns the definition, and exec_module runs later on the created
// module.
PyMODINIT_FUNC PyInit__qev_vetra(void) { return PyModuleDef_Init(&qevpy::kModule); }
