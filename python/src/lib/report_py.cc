// validate_dataframe, emit_report_json and the VetraReport class.
#include "report_py.h"

#include "common/signal_control.h"
#include "convert.h"
#include "record/json_emit.h"
#include "validation/pipeline.h"

namespace qevpy {

namespace {

using qev::VetraReport;

// Every getter and method below reads the report through this, and unbox relies on self being a
// VetraReport object.
const VetraReport& self_report(PyObject* self) { return unbox<VetraReport>(self); }

PyObject* get_n_rows(PyObject* self, void*) {
  return py_u64(self_report(self).input().n_rows).release();
}
PyObject* get_n_cols(PyObject* self, void*) {
  return py_u64(self_report(self).input().n_cols).release();
}
PyObject* get_n_findings(PyObject* self, void*) {
  return py_u64(self_report(self).findings().size()).release();
}
// A failed allocation or insert returns null, and the Ref drops the partly filled dict.
PyObject* get_severity_counts(PyObject* self, void*) {
  const qev::SeverityCounts& c = self_report(self).severity_counts();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // Keys go in ascending severity, so the dict iterates info, notice, warning, error.
  const std::pair<const char*, uint64_t> entries[] = {
      {"info", c.info}, {"notice", c.notice}, {"warning", c.warning}, {"error", c.error}};
  for (const auto& [key, count] : entries) {
    Ref v = py_u64(count);
    if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* finding_codes(PyObject* self, PyObject*) {
  return py_finding_codes(self_report(self).findings()).release();
}

// This gives the same JSON that emit_report_json gives for this report.
PyObject* to_json(PyObject* self, PyObject*) {
  return py_str(qev::emit_vetra_report_json(self_report(self))).release();
}

PyObject* repr(PyObject* self) {
  const VetraReport& r = self_report(self);
  const qev::SeverityCounts& c = r.severity_counts();
  // For 3 findings split 1 info, 0 notice, 1 warning and 1 error, this gives "<VetraReport
  // n_findings=3 info=1 notice=0 warning=1 error=1>".
  std::string text = "<VetraReport n_findings=" + std::to_string(r.findings().size()) +
                     " info=" + std::to_string(c.info) + " notice=" + std::to_string(c.notice) +
                     " warning=" + std::to_string(c.warning) + " error=" + std::to_string(c.error) +
                     ">";
  return py_str(text).release();
}

PyGetSetDef kGetSet[] = {
    {"n_rows", guarded<get_n_rows>, nullptr, nullptr, nullptr},
    {"n_cols", guarded<get_n_cols>, nullptr, nullptr, nullptr},
    {"n_findings", guarded<get_n_findings>, nullptr, nullptr, nullptr},
    {"severity_counts", guarded<get_severity_counts>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef kMethods[] = {
    {"finding_codes", guarded_method<finding_codes>(), METH_NOARGS, "finding_codes($self)\n--\n\n"},
    {"to_json", guarded_method<to_json>(), METH_NOARGS, "to_json($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyObject* validate_dataframe(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"data", true}, {"label", false}, {"options", false}};
  BoundArgs<3> a;
  if (!bind("validate_dataframe()", kParams, args, kwargs, a)) return nullptr;
  // Ctrl-C reaches the conversions and the engine run below.
  ScopedSignalCheck interruptible;
  // Null means run_validate has already set the Python exception.
  std::optional<VetraReport> report = run_validate(a[0], a[1], a[2]);
  if (!report) return nullptr;
  // The report is moved into a new object of this module's VetraReport class.
  return wrap_vetra_report(module_state(module), std::move(*report)).release();
}

PyObject* emit_report_json(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"report", true}};
  BoundArgs<1> a;
  if (!bind("emit_report_json()", kParams, args, kwargs, a)) return nullptr;
  // Unlike validate_dataframe, this takes an existing report and only serialises it.
  const VetraReport* report = vetra_report_arg(module_state(module), "report", a[0]);
  if (!report) return nullptr;
  return py_str(qev::emit_vetra_report_json(*report)).release();
}

}  // namespace

PyTypeObject* make_vetra_report_class(PyObject* module) {
  // Besides methods and getters, repr is the only slot given; reports are made by the module
  // functions through wrap_vetra_report.
  ClassSpec spec{"VetraReport", nullptr, kMethods, kGetSet, guarded<repr>, nullptr};
  return make_class<VetraReport>(module, spec);
}

PyMethodDef kValidateDef = {
    "validate_dataframe", guarded_method<validate_dataframe>(), METH_VARARGS | METH_KEYWORDS,
    "validate_dataframe(data, label=\"dataset\", options=None)\n--\n\n"
    "Validate a single DataFrame.\n"
    "\n"
    "`data`        \u2014 dict mapping column name to numpy array (f64/i64/bool/f32/i32)\n"
    "                or Python list (float/int/str/bool).\n"
    "`label`       \u2014 dataset label that lands in the report (default \"dataset\").\n"
    "`options`     \u2014 optional dict of ValidateOptions overrides (e.g.\n"
    "                `{\"null_masks\": {\"col\": [3, 7, 12]}}`)."};

PyMethodDef kEmitDef = {"emit_report_json", guarded_method<emit_report_json>(),
                        METH_VARARGS | METH_KEYWORDS, "emit_report_json(report)\n--\n\n"};

Ref py_finding_codes(const std::vector<qev::ValidationFinding>& findings) {
  // The list is created at its final size and filled with PyList_SET_ITEM, which takes over each
  // code's released reference.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(findings.size())));
  if (!list) return list;
  for (size_t i = 0; i < findings.size(); ++i) {
    Ref code = py_str(findings[i].code());
    // Returning an empty Ref drops the partly filled list; its unset slots are null, which list
    // deallocation skips.
    if (!code) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), code.release());
  }
  return list;
}

Ref wrap_vetra_report(const ModuleState& state, qev::VetraReport report) {
  return wrap(state.vetra_report, std::move(report));
}

const qev::VetraReport* vetra_report_arg(const ModuleState& state, const char* param,
                                         PyObject* obj) {
  return unbox_arg<VetraReport>(param, obj, state.vetra_report);
}

std::optional<qev::VetraReport> run_validate(PyObject* data, PyObject* label, PyObject* options) {
  // All three arguments are type-checked before data is converted, so a bad label or options fails
  // before any column is converted.
  if (!arg_dict("data", data)) return std::nullopt;
  // This label is used unless arg_str_or_default replaces it with a given value.
  std::string label_text = "dataset";
  if (!arg_str_or_default("label", label, label_text)) return std::nullopt;
  PyObject* options_dict = nullptr;
  if (!arg_optional_dict("options", options, &options_dict)) return std::nullopt;
  std::optional<qev_data::DataFrame> frame = dict_to_dataframe(data);
  if (!frame) return std::nullopt;
  // options_dict may still be null here; the label goes in alongside it.
  std::optional<qev::ValidateOptions> opts = dict_to_validate_options(options_dict, label_text);
  if (!opts) return std::nullopt;
  // Validation runs over the converted frame's columns with the parsed options.
  return qev::validate(frame->columns(), *opts);
}

}  // namespace qevpy
