// compare_drift, validate_and_compare, belief_report and the two classes they
// return, InductionRiskReport and BeliefReport.
#include "common/signal_control.h"
#include "convert.h"
#include "drift/belief.h"
#include "drift/drift.h"
#include "drift/validate_and_compare.h"
#include "record/numtext.h"
#include "report_py.h"
#include "validation/pipeline.h"

namespace qevpy {

namespace {

using qev::BeliefReport;
using qev::InductionRiskReport;

// ---- option dicts -------------------------------------------------------------

// Fields in declaration order; the first value that does not convert raises.
std::optional<qev::DriftConfig> dict_to_drift_config(PyObject* dict) {
  // Starts from the default-constructed config, so any key the dict lacks keeps its default, and a
  // null dict returns those defaults unchanged.
  qev::DriftConfig c;
  if (!dict) return c;
  // The || chain short-circuits, so after the first failing key no later key is read; the partly
  // filled local config is then dropped by returning nullopt.
  if (!opt_f64(dict, "mean_shift_warn", c.mean_shift_warn) ||
      !opt_f64(dict, "mean_shift_error", c.mean_shift_error) ||
      !opt_f64(dict, "std_shift_warn", c.std_shift_warn) ||
      !opt_f64(dict, "ks_d_warn", c.ks_d_warn) || !opt_f64(dict, "ks_d_error", c.ks_d_error) ||
      !opt_f64(dict, "category_tvd_warn", c.category_tvd_warn) ||
      !opt_f64(dict, "category_tvd_error", c.category_tvd_error) ||
      !opt_f64(dict, "missingness_shift_warn", c.missingness_shift_warn) ||
      !opt_u64(dict, "small_sample_threshold", c.small_sample_threshold) ||
      !opt_f64(dict, "cardinality_explosion_ratio", c.cardinality_explosion_ratio) ||
      !opt_f64(dict, "entropy_shift_warn", c.entropy_shift_warn) ||
      !opt_u64(dict, "entropy_min_distinct", c.entropy_min_distinct) ||
      !opt_f64(dict, "mean_shift_near_zero_threshold", c.mean_shift_near_zero_threshold)) {
    return std::nullopt;
  }
  return c;
}

// Same pattern as dict_to_drift_config for the four keys info, notice, warning and error: a null
// dict yields the defaults, and the first key that fails to convert ends the walk.
std::optional<qev::BeliefModel> dict_to_belief_model(PyObject* dict) {
  qev::BeliefModel m;
  if (!dict) return m;
  if (!opt_f64(dict, "info", m.info) || !opt_f64(dict, "notice", m.notice) ||
      !opt_f64(dict, "warning", m.warning) || !opt_f64(dict, "error", m.error)) {
    return std::nullopt;
  }
  return m;
}

// ---- InductionRiskReport --------------------------------------------------------

const InductionRiskReport& self_drift(PyObject* self) { return unbox<InductionRiskReport>(self); }

// Each getter builds a new Python object from the boxed report and hands its reference to the
// caller with release(); a null Ref passes through as the getter's failure result.
PyObject* drift_n_train(PyObject* self, void*) {
  return py_u64(self_drift(self).n_train).release();
}
PyObject* drift_n_test(PyObject* self, void*) { return py_u64(self_drift(self).n_test).release(); }
// Counts entries in the findings vector, so repeated codes each count once more.
PyObject* drift_n_findings(PyObject* self, void*) {
  return py_u64(self_drift(self).findings.size()).release();
}
// The three column-set getters each return a fresh list of str, so a caller editing the list
// leaves the report unchanged.
PyObject* drift_shared(PyObject* self, void*) {
  return py_str_list(self_drift(self).shared_columns).release();
}
PyObject* drift_train_only(PyObject* self, void*) {
  return py_str_list(self_drift(self).train_only_columns).release();
}
PyObject* drift_test_only(PyObject* self, void*) {
  return py_str_list(self_drift(self).test_only_columns).release();
}

// Returns whatever py_finding_codes builds from the findings, as a new object on every call.
PyObject* drift_finding_codes(PyObject* self, PyObject*) {
  return py_finding_codes(self_drift(self).findings).release();
}

// Serializes the whole report through emit_drift_json and returns the text as a new str.
PyObject* drift_to_json(PyObject* self, PyObject*) {
  return py_str(qev::emit_drift_json(self_drift(self))).release();
}

// The size is cast to uint64_t so format receives a fixed-width unsigned value whatever the width
// of size_t.
PyObject* drift_repr(PyObject* self) {
  const InductionRiskReport& r = self_drift(self);
  return py_str(qev::format("<InductionRiskReport n_train={} n_test={} n_findings={}>", r.n_train,
                            r.n_test, static_cast<uint64_t>(r.findings.size())))
      .release();
}

// Every setter is null, so all attributes are read-only; the all-null entry ends the table, and
// each getter runs through guarded.
PyGetSetDef kDriftGetSet[] = {
    {"n_train", guarded<drift_n_train>, nullptr, nullptr, nullptr},
    {"n_test", guarded<drift_n_test>, nullptr, nullptr, nullptr},
    {"n_findings", guarded<drift_n_findings>, nullptr, nullptr, nullptr},
    {"shared_columns", guarded<drift_shared>, nullptr, nullptr, nullptr},
    {"train_only_columns", guarded<drift_train_only>, nullptr, nullptr, nullptr},
    {"test_only_columns", guarded<drift_test_only>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The "name($self)\n--\n\n" docstring form is what CPython reads as the method's
// __text_signature__.
PyMethodDef kDriftMethods[] = {
    {"finding_codes", guarded_method<drift_finding_codes>(), METH_NOARGS,
     "finding_codes($self)\n--\n\n"},
    {"to_json", guarded_method<drift_to_json>(), METH_NOARGS, "to_json($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// ---- BeliefReport ---------------------------------------------------------------

const BeliefReport& self_belief(PyObject* self) { return unbox<BeliefReport>(self); }

// One getter instantiation per score accessor: the template argument is a pointer to a const
// member function returning double, invoked on the boxed report.
template <double (BeliefReport::*Score)() const>
PyObject* belief_score(PyObject* self, void*) {
  return py_f64((self_belief(self).*Score)()).release();
}

PyObject* belief_assumptions(PyObject* self, void*) {
  return py_str_list(self_belief(self).assumptions).release();
}

// Builds a fresh dict of all nine scores; Python dicts keep insertion order, so keys come out in
// the order of entries.
PyObject* belief_score_dict(PyObject* self, PyObject*) {
  const BeliefReport& b = self_belief(self);
  // All nine scores are computed before any Python object is made, so the loop below only has to
  // convert and insert.
  const std::pair<const char*, double> entries[] = {{"overall", b.overall()},
                                                    {"schema", b.schema_score()},
                                                    {"missingness", b.missingness_score()},
                                                    {"drift", b.drift_score()},
                                                    {"leakage", b.leakage_score()},
                                                    {"lineage", b.lineage_score()},
                                                    {"sample", b.sample_score()},
                                                    {"duplication", b.duplication_score()},
                                                    {"constraint", b.constraint_score()}};
  // PyDict_New returns a new reference, which Ref takes over; on an early return below the Ref
  // frees the partly filled dict.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : entries) {
    Ref v = py_f64(value);
    // PyDict_SetItemString adds its own reference to v, so v's Ref drops the local one at the end
    // of each iteration.
    if (!v || PyDict_SetItemString(dict.get(), key, v.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Shows only three of the nine scores; score_dict gives the full set.
PyObject* belief_repr(PyObject* self) {
  const BeliefReport& b = self_belief(self);
  return py_str(qev::format("<BeliefReport overall={:.4} schema={:.4} drift={:.4}>", b.overall(),
                            b.schema_score(), b.drift_score()))
      .release();
}

// Score attributes are the same accessors score_dict uses, under the names *_score, apart from
// overall.
PyGetSetDef kBeliefGetSet[] = {
    {"overall", guarded<belief_score<&BeliefReport::overall>>, nullptr, nullptr, nullptr},
    {"schema_score", guarded<belief_score<&BeliefReport::schema_score>>, nullptr, nullptr, nullptr},
    {"drift_score", guarded<belief_score<&BeliefReport::drift_score>>, nullptr, nullptr, nullptr},
    {"missingness_score", guarded<belief_score<&BeliefReport::missingness_score>>, nullptr, nullptr,
     nullptr},
    {"duplication_score", guarded<belief_score<&BeliefReport::duplication_score>>, nullptr, nullptr,
     nullptr},
    {"sample_score", guarded<belief_score<&BeliefReport::sample_score>>, nullptr, nullptr, nullptr},
    {"leakage_score", guarded<belief_score<&BeliefReport::leakage_score>>, nullptr, nullptr,
     nullptr},
    {"lineage_score", guarded<belief_score<&BeliefReport::lineage_score>>, nullptr, nullptr,
     nullptr},
    {"constraint_score", guarded<belief_score<&BeliefReport::constraint_score>>, nullptr, nullptr,
     nullptr},
    {"assumptions", guarded<belief_assumptions>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef kBeliefMethods[] = {
    {"score_dict", guarded_method<belief_score_dict>(), METH_NOARGS, "score_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// ---- module functions -----------------------------------------------------------

PyObject* compare_drift(PyObject* module, PyObject* args, PyObject* kwargs) {
  // train and test are required and drift_config is optional; bind fills a in this order and
  // leaves a slot null when an optional argument is absent.
  static const Param kParams[] = {{"train", true}, {"test", true}, {"drift_config", false}};
  BoundArgs<3> a;
  if (!bind("compare_drift()", kParams, args, kwargs, a)) return nullptr;
  // Ctrl-C reaches the conversions and the engine run below.
  ScopedSignalCheck interruptible;
  PyObject* config_dict = nullptr;
  // All three argument types are checked before any conversion, so a wrongly typed drift_config
  // fails before the two frames are copied.
  if (!arg_dict("train", a[0]) || !arg_dict("test", a[1]) ||
      !arg_optional_dict("drift_config", a[2], &config_dict)) {
    return nullptr;
  }
  // Each conversion returns nullopt with the exception already set, so a bare nullptr return is
  // enough here.
  std::optional<qev_data::DataFrame> train = dict_to_dataframe(a[0]);
  if (!train) return nullptr;
  std::optional<qev_data::DataFrame> test = dict_to_dataframe(a[1]);
  if (!test) return nullptr;
  std::optional<qev::DriftConfig> config = dict_to_drift_config(config_dict);
  if (!config) return nullptr;
  // wrap boxes the engine's report in the InductionRiskReport type stored in module state; release
  // hands the new reference to Python.
  return wrap(module_state(module).induction_risk_report, qev::compare(*train, *test, *config))
      .release();
}

PyObject* belief_report(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"report", true}, {"model", false}};
  BoundArgs<2> a;
  if (!bind("belief_report()", kParams, args, kwargs, a)) return nullptr;
  const ModuleState& state = module_state(module);
  // Null means the argument was not a report object of this module, and the error is already set.
  const qev::VetraReport* report = vetra_report_arg(state, "report", a[0]);
  if (!report) return nullptr;
  PyObject* model_dict = nullptr;
  if (!arg_optional_dict("model", a[1], &model_dict)) return nullptr;
  // A null model_dict, left by an absent model argument, gives the default BeliefModel.
  std::optional<qev::BeliefModel> model = dict_to_belief_model(model_dict);
  if (!model) return nullptr;
  return wrap(state.belief_report, qev::belief_report_from_vetra_with_model(*report, *model))
      .release();
}

PyObject* validate_and_compare(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"train", true},
                                  {"test", true},
                                  {"label", false},
                                  {"options", false},
                                  {"drift_config", false}};
  BoundArgs<5> a;
  if (!bind("validate_and_compare()", kParams, args, kwargs, a)) return nullptr;
  // Ctrl-C reaches the conversions and the engine run below.
  ScopedSignalCheck interruptible;
  if (!arg_dict("train", a[0]) || !arg_dict("test", a[1])) return nullptr;
  // Stays "dataset" when label is absent, matching the default in the published signature.
  std::string label = "dataset";
  if (!arg_str_or_default("label", a[2], label)) return nullptr;
  PyObject* options_dict = nullptr;
  PyObject* config_dict = nullptr;
  if (!arg_optional_dict("options", a[3], &options_dict) ||
      !arg_optional_dict("drift_config", a[4], &config_dict)) {
    return nullptr;
  }

  // All inputs are converted and checked before the engine runs, so any bad argument returns
  // without doing any validation or drift work.
  std::optional<qev_data::DataFrame> train = dict_to_dataframe(a[0]);
  if (!train) return nullptr;
  std::optional<qev_data::DataFrame> test = dict_to_dataframe(a[1]);
  if (!test) return nullptr;
  // The label is handed to the validation options, not to the drift comparison.
  std::optional<qev::ValidateOptions> options = dict_to_validate_options(options_dict, label);
  if (!options) return nullptr;
  std::optional<qev::DriftConfig> config = dict_to_drift_config(config_dict);
  if (!config) return nullptr;

  // One engine call returns all three results; they are moved out into Python objects below.
  qev::ValidateAndCompare result = qev::validate_and_compare(*train, *test, *options, *config);

  const ModuleState& state = module_state(module);
  // If a later wrap fails, the Refs already built free their objects on return, so nothing leaks.
  Ref report_obj = wrap_vetra_report(state, std::move(result.report));
  if (!report_obj) return nullptr;
  Ref drift_obj = wrap(state.induction_risk_report, std::move(result.drift));
  if (!drift_obj) return nullptr;
  Ref belief_obj = wrap(state.belief_report, std::move(result.belief));
  if (!belief_obj) return nullptr;
  // PyTuple_Pack takes its own references, and the Refs drop theirs on return; the tuple order is
  // report, drift, belief, and a null result carries the error.
  return PyTuple_Pack(3, report_obj.get(), drift_obj.get(), belief_obj.get());
}

}  // namespace

// ClassSpec reads as name, doc, methods, getset, repr, new; the new slot is null, and in this file
// instances come from wrap in compare_drift and validate_and_compare.
PyTypeObject* make_induction_risk_report_class(PyObject* module) {
  ClassSpec spec{"InductionRiskReport", nullptr, kDriftMethods, kDriftGetSet,
                 guarded<drift_repr>,   nullptr};
  return make_class<InductionRiskReport>(module, spec);
}

PyTypeObject* make_belief_report_class(PyObject* module) {
  ClassSpec spec{"BeliefReport",       nullptr, kBeliefMethods, kBeliefGetSet,
                 guarded<belief_repr>, nullptr};
  return make_class<BeliefReport>(module, spec);
}

// These three definitions are listed in the module's name table in module.cc, which turns each
// into a module function.
PyMethodDef kCompareDriftDef = {
    "compare_drift", guarded_method<compare_drift>(), METH_VARARGS | METH_KEYWORDS,
    "compare_drift(train, test, drift_config=None)\n--\n\n"
    "Compare two DataFrames (train vs test) and emit an InductionRiskReport."};

PyMethodDef kValidateAndCompareDef = {
    "validate_and_compare", guarded_method<validate_and_compare>(), METH_VARARGS | METH_KEYWORDS,
    "validate_and_compare(train, test, label=\"dataset\", options=None, drift_config=None)\n--\n\n"
    "Combined validate + drift + belief."};

PyMethodDef kBeliefReportDef = {"belief_report", guarded_method<belief_report>(),
                                METH_VARARGS | METH_KEYWORDS,
                                "belief_report(report, model=None)\n--\n\n"};

}  // namespace qevpy
