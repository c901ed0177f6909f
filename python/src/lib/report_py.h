// The Python VetraReport class, shared by every entry that makes or reads one.
#pragma once

#include "record/report.h"
#include "registry.h"

namespace qevpy {

// A new VetraReport object of the module with `state` owning `report`.
Ref wrap_vetra_report(const ModuleState& state, qev::VetraReport report);

// A new list of the findings' codes, in order.
Ref py_finding_codes(const std::vector<qev::ValidationFinding>& findings);

// The report held by argument `param`, or null with the argument TypeError.
const qev::VetraReport* vetra_report_arg(const ModuleState& state, const char* param,
                                         PyObject* obj);

// Parses `data`, `label` and `options` the way validate_dataframe does and
// runs the pipeline; shared with validate_and_compare.
std::optional<qev::VetraReport> run_validate(PyObject* data, PyObject* label, PyObject* options);

}  // namespace qevpy
