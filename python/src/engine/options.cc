/*
 * Converts the Python option dicts given to the engine's validate, drift and causal calls into qev
 * option records. Each public reader requires a dict, rejects any key outside its fixed list with
 * check_keys, then passes each present key through read_key with a converter (as_str, as_str_map,
 * as_rules, extract_f64, ...). Absent keys leave the record's defaults. Converters return nullopt
 * with a Python exception set, and prefix_error puts the key, column or rule index in front of the
 * message on the way out. Any failure returns nullopt and leaves the exception pending for the
 * caller.
 */
#include "options.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "binder.h"

namespace qevpy {

namespace {

// Replaces a pending TypeError / ValueError / OverflowError by the same type
// with "<prefix>: " in front of its message; other exceptions pass unchanged.
void prefix_error(const std::string& prefix) {
  // Other exception types stay pending unchanged, so their type and message reach the caller
  // exactly as raised.
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
      !PyErr_ExceptionMatches(PyExc_OverflowError)) {
    return;
  }
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetch takes ownership of the three parts and clears the indicator; normalizing turns a lazily
  // stored value such as a bare message into an exception instance, so str() yields the message.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // The Refs release the original exception. Only its type is passed on, so the traceback is
  // dropped.
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  Ref text = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
  const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  // If str() fails or the text cannot be encoded, that second error is cleared and a generic
  // message is used, so the prefix is still applied.
  if (message == nullptr) {
    PyErr_Clear();
    message = "invalid value";
  }
  // Prefixes nest as errors climb: a bad third rule yields "option 'rules': rule 2: ..." with the
  // original exception type.
  raise(t.get(), prefix + ": " + message);
}

// The dict's keys must all be in `known`.
bool check_keys(PyObject* dict, std::initializer_list<std::string_view> known, const char* what) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next hands out borrowed key and value references; nothing here mutates the dict while
  // it iterates.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      raise_type_error(std::string(what) + " keys must be str, got " + type_short_name(key));
      return false;
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &len);
    // Encoding fails, for example, on lone surrogates; that exception is left set.
    if (text == nullptr) return false;
    // Uses the explicit length, so a key with an embedded NUL is compared in full and cannot match
    // a shorter known name.
    const std::string_view name(text, static_cast<size_t>(len));
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      // An unknown key is a TypeError, so a misspelt option stops the call instead of being
      // ignored.
      raise_type_error(std::string("unknown ") + what + " key '" + std::string(name) + "'");
      return false;
    }
  }
  return true;
}

// Reads `key` when present (and not None when `none_is_absent`) with
// `convert`; errors name the key.
template <typename T, typename F>
bool read_key(PyObject* dict, const char* key, F convert, T& field, bool none_is_absent = false) {
  bool failed = false;
  // `failed` separates a lookup error, which is already raised, from a missing key.
  Ref v = dict_get(dict, key, &failed);
  if (failed) return false;
  // A missing key, or None when none_is_absent is set, leaves `field` at its default, so
  // key_column=None behaves like omitting it.
  if (!v || (none_is_absent && v.get() == Py_None)) return true;
  auto converted = convert(v.get());
  if (!converted) {
    prefix_error(std::string("option '") + key + "'");
    return false;
  }
  // `field` is written only after a successful conversion; a failure leaves it untouched.
  field = std::move(*converted);
  return true;
}

std::optional<std::string> as_str(PyObject* obj) {
  // Refuses non-str input such as bytes before extraction, so the TypeError names the received
  // type.
  if (!PyUnicode_Check(obj)) {
    raise_type_error("expected str, got " + type_short_name(obj));
    return std::nullopt;
  }
  return extract_str(obj);
}

std::optional<bool> as_bool(PyObject* obj) { return extract_bool(obj); }

// A str -> str dict.
std::optional<std::map<std::string, std::string>> as_str_map(PyObject* obj) {
  if (!PyDict_Check(obj)) {
    raise_type_error("expected dict[str, str], got " + type_short_name(obj));
    return std::nullopt;
  }
  Ref items = Ref::steal(PyDict_Items(obj));
  if (!items) return std::nullopt;
  std::map<std::string, std::string> out;
  // PyDict_Items returns a fresh list of (key, value) tuples, so the unchecked GET_ITEM macros
  // index valid items.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    std::optional<std::string> k = as_str(PyTuple_GET_ITEM(pair, 0));
    if (!k) return std::nullopt;
    std::optional<std::string> v = as_str(PyTuple_GET_ITEM(pair, 1));
    if (!v) return std::nullopt;
    // Dict keys are distinct strings, so no entry is overwritten; the std::map orders entries by
    // key, not by dict order.
    out[*k] = std::move(*v);
  }
  return out;
}

std::optional<qev::NullMaskMap> as_null_masks(PyObject* obj) {
  if (!PyDict_Check(obj)) {
    raise_type_error("expected dict[str, list[int]], got " + type_short_name(obj));
    return std::nullopt;
  }
  Ref items = Ref::steal(PyDict_Items(obj));
  if (!items) return std::nullopt;
  qev::NullMaskMap out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    std::optional<std::string> column = as_str(PyTuple_GET_ITEM(pair, 0));
    if (!column) return std::nullopt;
    std::optional<std::vector<uint64_t>> rows = extract_u64_list(PyTuple_GET_ITEM(pair, 1));
    if (!rows) {
      // For {"age": [1, -2]} the list error becomes "column 'age': ...", and read_key then adds
      // "option 'null_masks': " in front.
      prefix_error("column '" + *column + "'");
      return std::nullopt;
    }
    out[*column] = qev::NullMask::from_indices(std::move(*rows));
  }
  return out;
}

// One rule tuple: ("range", col, lo, hi) | ("allowed_floats", col, [float]) |
// ("allowed_ints", col, [int]) | ("allowed_strings", col, [str]) |
// ("non_negative", col) | ("positive", col).
std::optional<qev::ImpossibleValueRule> as_rule(PyObject* obj) {
  // Only a real tuple of at least two items is accepted; a list such as ["positive", "x"] is a
  // TypeError.
  if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) < 2) {
    raise_type_error("a rule must be a tuple (kind, column, ...), got " + type_short_name(obj));
    return std::nullopt;
  }
  std::optional<std::string> kind = as_str(PyTuple_GET_ITEM(obj, 0));
  if (!kind) return std::nullopt;
  std::optional<std::string> column = as_str(PyTuple_GET_ITEM(obj, 1));
  if (!column) return std::nullopt;
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  // Each kind needs an exact length: ("range", "x", 0) has 3 items and raises "a 'range' rule has
  // 4 items, got 3".
  auto arity = [&](Py_ssize_t want) {
    if (n == want) return true;
    raise_type_error("a '" + *kind + "' rule has " + std::to_string(want) + " items, got " +
                     std::to_string(n));
    return false;
  };
  // Kind and column are both checked as str before dispatch, so arity and unknown-kind messages
  // can quote the kind.
  if (*kind == "range") {
    if (!arity(4)) return std::nullopt;
    std::optional<double> lo = extract_f64(PyTuple_GET_ITEM(obj, 2));
    if (!lo) return std::nullopt;
    std::optional<double> hi = extract_f64(PyTuple_GET_ITEM(obj, 3));
    if (!hi) return std::nullopt;
    return qev::rule::Range{std::move(*column), *lo, *hi};
  }
  if (*kind == "allowed_floats") {
    if (!arity(3)) return std::nullopt;
    std::optional<std::vector<double>> v = extract_f64_list(PyTuple_GET_ITEM(obj, 2));
    if (!v) return std::nullopt;
    return qev::rule::AllowedFloats{std::move(*column), std::move(*v)};
  }
  if (*kind == "allowed_ints") {
    if (!arity(3)) return std::nullopt;
    std::optional<std::vector<int64_t>> v = extract_i64_list(PyTuple_GET_ITEM(obj, 2));
    if (!v) return std::nullopt;
    return qev::rule::AllowedInts{std::move(*column), std::move(*v)};
  }
  if (*kind == "allowed_strings") {
    if (!arity(3)) return std::nullopt;
    std::optional<std::vector<std::string>> v = extract_str_list(PyTuple_GET_ITEM(obj, 2));
    if (!v) return std::nullopt;
    // Repeated strings in the allowed list collapse into one set entry.
    return qev::rule::AllowedStrings{std::move(*column),
                                     std::set<std::string>(v->begin(), v->end())};
  }
  if (*kind == "non_negative") {
    if (!arity(2)) return std::nullopt;
    return qev::rule::NonNegative{std::move(*column)};
  }
  if (*kind == "positive") {
    if (!arity(2)) return std::nullopt;
    return qev::rule::Positive{std::move(*column)};
  }
  // An unknown kind is a ValueError, while shape and type problems above are TypeErrors.
  raise_value_error("unknown rule kind '" + *kind + "'");
  return std::nullopt;
}

std::optional<std::vector<qev::ImpossibleValueRule>> as_rules(PyObject* obj) {
  // A str is a sequence, so it is excluded explicitly; otherwise "range" would be read character
  // by character as rules.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    raise_type_error("expected a sequence of rule tuples, got " + type_short_name(obj));
    return std::nullopt;
  }
  // PySequence_Fast yields a list or tuple, so items can be indexed directly; an empty sequence
  // gives an empty rule vector.
  Ref seq = Ref::steal(PySequence_Fast(obj, "expected a sequence of rule tuples"));
  if (!seq) return std::nullopt;
  std::vector<qev::ImpossibleValueRule> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::optional<qev::ImpossibleValueRule> rule = as_rule(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (!rule) {
      // The index is zero-based, so the first rule is reported as "rule 0".
      prefix_error("rule " + std::to_string(i));
      return std::nullopt;
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

bool require_dict(PyObject* obj, const char* param) {
  if (PyDict_Check(obj)) return true;
  raise_type_error(std::string("argument '") + param + "' must be a dict, got " +
                   type_short_name(obj));
  return false;
}

}  // namespace

std::optional<qev::ValidateOptions> read_validate_options(PyObject* options, std::string label) {
  qev::ValidateOptions out;
  out.dataset_label = std::move(label);
  if (!require_dict(options, "options")) return std::nullopt;
  if (!check_keys(
          options,
          {"key_column", "expected_schema", "strict_extra", "rules", "near_constant_threshold",
           "high_cardinality_ratio", "duplicate_sample_cap", "auto_detect_sentinels",
           "additional_sentinels", "per_value_lineage", "null_masks"},
          "option")) {
    return std::nullopt;
  }
  qev::ValidationConfig& c = out.config;
  // The schema and strict_extra are read into locals because together they form a single
  // ExpectedSchema.
  std::optional<std::map<std::string, std::string>> schema;
  bool strict_extra = false;
  // Keys are read in this order, and the || chain stops at the first failure, so only that key's
  // error is raised.
  if (!read_key(options, "key_column", as_str, out.key_column, true) ||
      !read_key(options, "expected_schema", as_str_map, schema, true) ||
      !read_key(options, "strict_extra", as_bool, strict_extra) ||
      !read_key(options, "rules", as_rules, out.impossible_value_rules) ||
      !read_key(options, "near_constant_threshold", extract_f64, c.near_constant_threshold) ||
      !read_key(options, "high_cardinality_ratio", extract_f64, c.high_cardinality_ratio) ||
      !read_key(options, "duplicate_sample_cap", extract_u64, c.duplicate_sample_cap) ||
      !read_key(options, "auto_detect_sentinels", as_bool, c.auto_detect_sentinels) ||
      !read_key(options, "additional_sentinels", extract_str_list, c.additional_sentinels) ||
      !read_key(options, "per_value_lineage", as_bool, c.record_per_value_lineage) ||
      !read_key(options, "null_masks", as_null_masks, out.null_masks, true)) {
    return std::nullopt;
  }
  // Without expected_schema, a strict_extra value is still type-checked but has no effect.
  if (schema) out.expected_schema = qev::ExpectedSchema{std::move(*schema), strict_extra};
  return out;
}

std::optional<qev::DriftConfig> read_drift_config(PyObject* config) {
  qev::DriftConfig c;
  if (!require_dict(config, "config")) return std::nullopt;
  if (!check_keys(
          config,
          {"mean_shift_warn", "mean_shift_error", "std_shift_warn", "ks_d_warn", "ks_d_error",
           "category_tvd_warn", "category_tvd_error", "missingness_shift_warn",
           "small_sample_threshold", "cardinality_explosion_ratio", "entropy_shift_warn",
           "entropy_min_distinct", "mean_shift_near_zero_threshold"},
          "config")) {
    return std::nullopt;
  }
  // Count fields go through extract_u64 and ratios or thresholds through extract_f64; every
  // missing key keeps its DriftConfig default.
  if (!read_key(config, "mean_shift_warn", extract_f64, c.mean_shift_warn) ||
      !read_key(config, "mean_shift_error", extract_f64, c.mean_shift_error) ||
      !read_key(config, "std_shift_warn", extract_f64, c.std_shift_warn) ||
      !read_key(config, "ks_d_warn", extract_f64, c.ks_d_warn) ||
      !read_key(config, "ks_d_error", extract_f64, c.ks_d_error) ||
      !read_key(config, "category_tvd_warn", extract_f64, c.category_tvd_warn) ||
      !read_key(config, "category_tvd_error", extract_f64, c.category_tvd_error) ||
      !read_key(config, "missingness_shift_warn", extract_f64, c.missingness_shift_warn) ||
      !read_key(config, "small_sample_threshold", extract_u64, c.small_sample_threshold) ||
      !read_key(config, "cardinality_explosion_ratio", extract_f64,
                c.cardinality_explosion_ratio) ||
      !read_key(config, "entropy_shift_warn", extract_f64, c.entropy_shift_warn) ||
      !read_key(config, "entropy_min_distinct", extract_u64, c.entropy_min_distinct) ||
      !read_key(config, "mean_shift_near_zero_threshold", extract_f64,
                c.mean_shift_near_zero_threshold)) {
    return std::nullopt;
  }
  return c;
}

std::optional<qev::CausalConfig> read_causal_config(PyObject* config) {
  qev::CausalConfig c;
  if (!require_dict(config, "config")) return std::nullopt;
  if (!check_keys(
          config,
          {"strong_correlation_threshold", "confounder_threshold", "mode", "causal_keywords"},
          "config")) {
    return std::nullopt;
  }
  // The mode is read as plain text first and parsed afterwards, because parse_causal_mode reports
  // failure as a Result, not as a Python exception.
  std::optional<std::string> mode;
  if (!read_key(config, "strong_correlation_threshold", extract_f64,
                c.strong_correlation_threshold) ||
      !read_key(config, "confounder_threshold", extract_f64, c.confounder_threshold) ||
      !read_key(config, "mode", as_str, mode) ||
      !read_key(config, "causal_keywords", extract_str_list, c.causal_keywords)) {
    return std::nullopt;
  }
  if (mode) {
    qev::Result<qev::CausalMode> parsed = qev::parse_causal_mode(*mode);
    if (!parsed) {
      // The parse error text is given the same "option 'mode'" prefix by hand, since prefix_error
      // handles only pending Python exceptions.
      raise_value_error("option 'mode': " + parsed.error());
      return std::nullopt;
    }
    c.mode = parsed.value();
  }
  return c;
}

}  // namespace qevpy
