// The module's names and its per-module state.
//
// module.cc holds the one ordered table of the module's names: each function
// by its PyMethodDef and each class by the function that makes it, in the
// order they take in the module's namespace. The definitions below live with
// their entries' code in the *_py.cc files.
//
// The classes a module object made are kept in that module's state, never in
// process globals: a function finds them through its module (`self`), a
// method or constructor through its own type.
#pragma once

#include "classes.h"

namespace qevpy {

// Strong references to the module's classes, released with the module.
struct ModuleState {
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

// The state of `module`, the `self` of every module function.
ModuleState& module_state(PyObject* module);
// The state of the module that made `type`, one of the module's classes.
ModuleState& module_state(PyTypeObject* type);

// Makes a class, adds it to `module` and returns a new reference; null with
// the exception set on failure.
using MakeClassFn = PyTypeObject* (*)(PyObject* module);

// ---- functions -------------------------------------------------------------

extern PyMethodDef kValidateDef;            // report_py.cc
extern PyMethodDef kCompareDriftDef;        // drift_py.cc
extern PyMethodDef kValidateAndCompareDef;  // drift_py.cc
extern PyMethodDef kBeliefReportDef;        // drift_py.cc
extern PyMethodDef kCausalDef;              // causal_py.cc
extern PyMethodDef kTemporalDef;            // temporal_py.cc
extern PyMethodDef kEmitDef;                // report_py.cc
extern PyMethodDef kParseDef;               // json_py.cc
extern PyMethodDef kMakeAuditEventDef;      // lineage_py.cc
extern PyMethodDef kApplyPolicyDef;         // policy_py.cc

// ---- classes ---------------------------------------------------------------

PyTypeObject* make_vetra_report_class(PyObject* module);             // report_py.cc
PyTypeObject* make_induction_risk_report_class(PyObject* module);    // drift_py.cc
PyTypeObject* make_belief_report_class(PyObject* module);            // drift_py.cc
PyTypeObject* make_causal_guardrail_report_class(PyObject* module);  // causal_py.cc
PyTypeObject* make_streaming_validator_class(PyObject* module);      // streaming_py.cc
PyTypeObject* make_lineage_builder_class(PyObject* module);          // lineage_py.cc
PyTypeObject* make_lineage_graph_class(PyObject* module);            // lineage_py.cc
PyTypeObject* make_audit_event_class(PyObject* module);              // lineage_py.cc
PyTypeObject* make_policy_result_class(PyObject* module);            // policy_py.cc

}  // namespace qevpy
