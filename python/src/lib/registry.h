// Module contents register themselves from their own source files with the
// position they take in the module's namespace; the module's exec slot adds
// them in position order. A file adds one function with
//   static const FunctionEntry kEntry(2, &kCompareDriftDef);
// and one class with
//   static const ClassEntry kEntry(12, add_induction_risk_report_class);
#pragma once

#include "classes.h"

namespace qevpy {

// Types the module created, for argument checks and results across files.
struct ModuleTypes {
  PyTypeObject* vetra_report = nullptr;
  PyTypeObject* induction_risk_report = nullptr;
  PyTypeObject* belief_report = nullptr;
  PyTypeObject* causal_guardrail_report = nullptr;
  PyTypeObject* streaming_validator = nullptr;
  PyTypeObject* lineage_builder = nullptr;
  PyTypeObject* lineage_graph = nullptr;
  PyTypeObject* audit_event = nullptr;
  PyTypeObject* policy_result = nullptr;
};
ModuleTypes& types();

// Adds a class to the module and records it in types(); false on error.
using AddClassFn = bool (*)(PyObject* module);

struct FunctionEntry {
  FunctionEntry(int position, PyMethodDef* def);
};
struct ClassEntry {
  ClassEntry(int position, AddClassFn add);
};

// Adds every registered entry to `module` in position order.
bool add_registered(PyObject* module);

}  // namespace qevpy
