// apply_policy, the policy dict reader and the PolicyResult class.
#include "audit/policy.h"
#include "report_py.h"

namespace qevpy {

namespace {

using qev::ColumnMatcher;
using qev::Policy;
using qev::PolicyResult;

// Value of `key` in one rule dict. `*present` tells whether the key exists;
// with `none_is_absent` a None value counts as absent. False on error.
bool rule_value(PyObject* rule, const char* key, bool none_is_absent, Ref& out, bool* present) {
  // dict_get reports a lookup error through failed, separately from a missing key, which leaves
  // out null.
  bool failed = false;
  out = dict_get(rule, key, &failed);
  if (failed) return false;
  *present = out && !(none_is_absent && out.get() == Py_None);
  return true;
}

// A required string key: absent gives ValueError `missing`.
bool required_str(PyObject* rule, const char* key, std::string_view missing, std::string& field) {
  Ref v;
  bool present = false;
  // None is not absent here, so {"code": None} fails in extract_str rather than with the `missing`
  // message.
  if (!rule_value(rule, key, false, v, &present)) return false;
  if (!present) {
    raise_value_error(missing);
    return false;
  }
  // A non-string value fails with extract_str's exception and leaves field unchanged.
  std::optional<std::string> s = extract_str(v.get());
  if (!s) return false;
  field = std::move(*s);
  return true;
}

// An optional string key whose None means absent.
bool optional_str(PyObject* rule, const char* key, std::optional<std::string>& field) {
  Ref v;
  bool present = false;
  if (!rule_value(rule, key, true, v, &present)) return false;
  // An absent or None key leaves field as it was, so the caller's default survives.
  if (!present) return true;
  std::optional<std::string> s = extract_str(v.get());
  if (!s) return false;
  field = std::move(*s);
  return true;
}

bool column_matcher(PyObject* rule, ColumnMatcher& field) {
  std::optional<std::string> pattern;
  if (!optional_str(rule, "column", pattern)) return false;
  // No "column" key, or None, gives a matcher for any column; a string becomes a pattern.
  field = pattern ? ColumnMatcher::from_pattern(std::move(*pattern)) : ColumnMatcher::any();
  return true;
}

bool read_suppression(PyObject* rule, Policy& policy) {
  qev::SuppressionRule r;
  // The required key is read first, so a rule lacking it fails with that error before the other
  // keys are looked at.
  if (!required_str(rule, "code", qev::kSuppressionNeedsCode, r.code)) return false;
  if (!opt_str(rule, "reason", r.reason)) return false;
  if (!column_matcher(rule, r.column)) return false;
  policy.suppressions.push_back(std::move(r));
  return true;
}

bool read_owner(PyObject* rule, Policy& policy) {
  qev::OwnerRule r;
  if (!required_str(rule, "team", qev::kOwnerNeedsTeam, r.team)) return false;
  if (!optional_str(rule, "code", r.code)) return false;
  if (!column_matcher(rule, r.column)) return false;
  policy.owners.push_back(std::move(r));
  return true;
}

bool read_requirement(PyObject* rule, Policy& policy) {
  qev::RequiredFindingRule r;
  if (!required_str(rule, "code", qev::kRequirementNeedsCode, r.code)) return false;
  // This default is used when the rule has no "operator" key, and it goes through the same parser
  // as a given one.
  std::string op = "eq_zero";
  if (!opt_str(rule, "operator", op)) return false;
  qev::Result<qev::RequirementOperator> parsed = qev::parse_requirement_operator(op);
  // An unknown operator string becomes a ValueError carrying the parser's message.
  if (!parsed) {
    raise_value_error(parsed.error());
    return false;
  }
  r.op = parsed.value();
  if (!opt_u64(rule, "threshold", r.threshold)) return false;
  if (!optional_str(rule, "owner", r.owner)) return false;
  policy.requirements.push_back(std::move(r));
  return true;
}

// The list under `key` (when present), each element a dict read by `read`.
// The list is read by index with its length re-read on every step and each
// element held while it is read, so rule code that mutates the list (a key
// comparison running Python code) cannot pull an element from under us.
bool read_rules(PyObject* policy_dict, const char* key, bool (*read)(PyObject*, Policy&),
                Policy& policy) {
  bool failed = false;
  Ref list = dict_get(policy_dict, key, &failed);
  if (failed) return false;
  // A missing key means no rules of this kind, not an error.
  if (!list) return true;
  if (!PyList_Check(list.get())) {
    raise_cannot_convert(list.get(), "PyList");
    return false;
  }
  // PyList_GET_SIZE is evaluated on every pass, so a list shortened during an earlier read ends
  // the loop instead of indexing past its end.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    // borrow adds a reference, so the element stays alive even if the list drops it while read
    // runs.
    Ref item = Ref::borrow(PyList_GET_ITEM(list.get(), i));
    if (!PyDict_Check(item.get())) {
      raise_cannot_convert(item.get(), "PyDict");
      return false;
    }
    // The first bad rule stops the whole read; rules already pushed stay in policy, but
    // read_policy then discards it.
    if (!read(item.get(), policy)) return false;
  }
  return true;
}

// Suppressions, owners and requirements are read in that order and short-circuit, so the first
// failing section's exception is the one left set.
std::optional<Policy> read_policy(PyObject* dict) {
  Policy policy;
  if (!read_rules(dict, "suppressions", read_suppression, policy) ||
      !read_rules(dict, "owners", read_owner, policy) ||
      !read_rules(dict, "requirements", read_requirement, policy)) {
    return std::nullopt;
  }
  return policy;
}

// ---- PolicyResult ------------------------------------------------------------

const PolicyResult& result(PyObject* self) { return unbox<PolicyResult>(self); }

// Each getter reports the size of a vector in the held result, not its items.
PyObject* get_n_suppressed(PyObject* self, void*) {
  return py_u64(result(self).suppressed.size()).release();
}
PyObject* get_n_remaining(PyObject* self, void*) {
  return py_u64(result(self).remaining.size()).release();
}
PyObject* get_n_attributions(PyObject* self, void*) {
  return py_u64(result(self).attributions.size()).release();
}

PyObject* remaining_codes(PyObject* self, PyObject*) {
  return py_finding_codes(result(self).remaining).release();
}

// gate_fails and all_requirements_satisfied pass on the engine's own verdict as a Python bool.
PyObject* gate_fails(PyObject* self, PyObject*) {
  return py_bool(result(self).gate_fails()).release();
}
PyObject* all_requirements_satisfied(PyObject* self, PyObject*) {
  return py_bool(result(self).all_requirements_satisfied()).release();
}

// Every entry has a null setter, so all three attributes are read-only.
PyGetSetDef kGetSet[] = {{"n_suppressed", guarded<get_n_suppressed>, nullptr, nullptr, nullptr},
                         {"n_remaining", guarded<get_n_remaining>, nullptr, nullptr, nullptr},
                         {"n_attributions", guarded<get_n_attributions>, nullptr, nullptr, nullptr},
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef kMethods[] = {
    {"remaining_codes", guarded_method<remaining_codes>(), METH_NOARGS,
     "remaining_codes($self)\n--\n\n"},
    {"gate_fails", guarded_method<gate_fails>(), METH_NOARGS, "gate_fails($self)\n--\n\n"},
    {"all_requirements_satisfied", guarded_method<all_requirements_satisfied>(), METH_NOARGS,
     "all_requirements_satisfied($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyObject* apply_policy(PyObject* module, PyObject* args, PyObject* kwargs) {
  // Both parameters are required; bind fills `a` from positional or keyword arguments.
  static const Param kParams[] = {{"report", true}, {"policy", true}};
  BoundArgs<2> a;
  if (!bind("apply_policy()", kParams, args, kwargs, a)) return nullptr;
  const ModuleState& state = module_state(module);
  // a[0] must be a VetraReport of this module's class; otherwise vetra_report_arg has already set
  // the argument TypeError.
  const qev::VetraReport* report = vetra_report_arg(state, "report", a[0]);
  if (!report) return nullptr;
  // The policy's type is checked before any of its rules are read.
  if (!arg_dict("policy", a[1])) return nullptr;
  // Reading the policy may run Python code (key comparisons), but the report
  // belongs to its Python object, which `a[0]` keeps alive, and is immutable.
  std::optional<Policy> policy = read_policy(a[1]);
  if (!policy) return nullptr;
  // The result is boxed in the PolicyResult class this module made, looked up in its state.
  return wrap(state.policy_result, qev::apply_policy(report->findings(), *policy)).release();
}

}  // namespace

// The spec gives methods and getters but no docstring, repr or __new__; instances here come from
// apply_policy through wrap.
PyTypeObject* make_policy_result_class(PyObject* module) {
  ClassSpec spec{"PolicyResult", nullptr, kMethods, kGetSet, nullptr, nullptr};
  return make_class<PolicyResult>(module, spec);
}

// The example shows each section's keys; a requirement without "operator" gets eq_zero.
PyMethodDef kApplyPolicyDef = {
    "apply_policy", guarded_method<apply_policy>(), METH_VARARGS | METH_KEYWORDS,
    "apply_policy(report, policy)\n--\n\n"
    "Apply a policy to a VetraReport. The policy is a dict like:\n"
    "`{\"suppressions\": [{\"code\": \"E9001\", \"column\": \"phone\", \"reason\": \"ack\"}],\n"
    "  \"owners\": [{\"team\": \"data\", \"code\": \"E9072\"}],\n"
    "  \"requirements\": [{\"code\": \"E9001\", \"operator\": \"eq_zero\", \"threshold\": 0}]}`"};

}  // namespace qevpy
