// causal_guardrail and the CausalGuardrailReport class.
//
// Every argument is type-checked, the frame converted and the config read
// before the engine runs; the engine itself cannot fail.
#include "common/signal_control.h"
#include "convert.h"
#include "guardrails/causal.h"
#include "registry.h"

namespace qevpy {

namespace {

using qev::CausalConfig;
using qev::CausalGuardrailReport;

// Getters and methods of the class receive only its instances as self, so the record is read
// without a type check.
const CausalGuardrailReport& report(PyObject* self) { return unbox<CausalGuardrailReport>(self); }

// Each count becomes a new Python int, and release() hands that reference to the interpreter as
// the getter's result.
PyObject* get_n_warnings(PyObject* self, void*) {
  return py_u64(report(self).warnings.size()).release();
}
PyObject* get_n_correlations(PyObject* self, void*) {
  return py_u64(report(self).correlations.size()).release();
}
PyObject* get_n_confounder_hints(PyObject* self, void*) {
  return py_u64(report(self).confounder_hints.size()).release();
}

// One kind name per warning, in the report's order, with repeated kinds kept.
PyObject* warning_kinds(PyObject* self, PyObject*) {
  const auto& warnings = report(self).warnings;
  std::vector<std::string> names;
  names.reserve(warnings.size());
  for (const qev::CausalWarning& w : warnings) {
    names.emplace_back(qev::causal_warning_kind_name(w.kind()));
  }
  return py_str_list(names).release();
}

// No entry has a setter, so assigning any of these attributes raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"n_warnings", guarded<get_n_warnings>, nullptr, nullptr, nullptr},
    {"n_correlations", guarded<get_n_correlations>, nullptr, nullptr, nullptr},
    {"n_confounder_hints", guarded<get_n_confounder_hints>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// make_class reroutes this METH_NOARGS entry through the binder, so surplus arguments get the
// binder's error texts.
PyMethodDef kMethods[] = {
    {"warning_kinds", guarded_method<warning_kinds>(), METH_NOARGS, "warning_kinds($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// A `str` argument that may also be absent or None.
bool optional_str_arg(const char* param, PyObject* obj, std::optional<std::string>& out) {
  // Absent and None both leave out empty and succeed; on a failed conversion out is nullopt and
  // the TypeError carries the argument prefix.
  if (obj == nullptr || obj == Py_None) return true;
  out = arg_str(param, obj);
  return out.has_value();
}

// Keys in their fixed order; the first failing key raises.
bool read_causal_config(PyObject* dict, CausalConfig& config) {
  // A null dict (causal_config absent or None) keeps every default of the config.
  if (dict == nullptr) return true;
  if (!opt_f64(dict, "strong_correlation_threshold", config.strong_correlation_threshold)) {
    return false;
  }
  if (!opt_f64(dict, "confounder_threshold", config.confounder_threshold)) return false;
  bool failed = false;
  // The mode is read by hand because it is parsed into an enum: a non-str raises TypeError from
  // extract_str, and an unknown name raises ValueError with the parser's text.
  Ref mode_value = dict_get(dict, "mode", &failed);
  if (failed) return false;
  if (mode_value) {
    std::optional<std::string> text = extract_str(mode_value.get());
    if (!text) return false;
    qev::Result<qev::CausalMode> mode = qev::parse_causal_mode(*text);
    if (!mode) return raise_value_error(mode.error()), false;
    config.mode = mode.value();
  }
  // Keys read before a failing key stay written into config; the caller discards the config on
  // failure.
  return opt_str_list(dict, "causal_keywords", config.causal_keywords);
}

PyObject* causal_guardrail(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"data", true},
                                  {"target_column", false},
                                  {"causal_config", false},
                                  {"label_text", false},
                                  {"interpret_model_explanation_as_causal", false}};
  BoundArgs<5> a;
  if (!bind("causal_guardrail()", kParams, args, kwargs, a)) return nullptr;
  // Ctrl-C reaches the conversions and the engine run below.
  ScopedSignalCheck interruptible;
  // Every argument is type-checked before the frame is converted, so a bad later argument is
  // reported even when a column of data is invalid.
  if (!arg_dict("data", a[0])) return nullptr;
  std::optional<std::string> target;
  if (!optional_str_arg("target_column", a[1], target)) return nullptr;
  PyObject* config_dict = nullptr;
  if (!arg_optional_dict("causal_config", a[2], &config_dict)) return nullptr;
  std::optional<std::string> label;
  if (!optional_str_arg("label_text", a[3], label)) return nullptr;
  bool explain = false;
  if (a[4]) {
    std::optional<bool> flag = arg_bool("interpret_model_explanation_as_causal", a[4]);
    if (!flag) return nullptr;
    explain = *flag;
  }

  // A column that fails to convert raises ValueError "column `<name>`: <inner error>".
  std::optional<qev_data::DataFrame> frame = dict_to_dataframe(a[0]);
  if (!frame) return nullptr;
  CausalConfig config;
  if (!read_causal_config(config_dict, config)) return nullptr;

  CausalGuardrailReport result =
      qev::causal_guardrail(frame->columns(), config, target, label, explain);
  // If allocating the instance fails, wrap returns an empty Ref and the call returns null with the
  // exception set.
  return wrap(module_state(module).causal_guardrail_report, std::move(result)).release();
}

}  // namespace

PyTypeObject* make_causal_guardrail_report_class(PyObject* module) {
  // With no constructor given, calling the class raises TypeError "No constructor defined for
  // CausalGuardrailReport".
  ClassSpec spec{"CausalGuardrailReport", nullptr, kMethods, kGetSet, nullptr, nullptr};
  return make_class<CausalGuardrailReport>(module, spec);
}

// The docstring is only the text signature, which shows the defaults of the four optional
// parameters.
PyMethodDef kCausalDef = {
    "causal_guardrail", guarded_method<causal_guardrail>(), METH_VARARGS | METH_KEYWORDS,
    "causal_guardrail(data, target_column=None, causal_config=None, label_text=None, "
    "interpret_model_explanation_as_causal=False)\n--\n\n"};

}  // namespace qevpy
