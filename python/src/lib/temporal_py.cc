// detect_temporal_issues: the engine's time-column findings, returned to
// Python as their codes in check order.
#include "common/signal_control.h"
#include "convert.h"
#include "guardrails/temporal.h"
#include "registry.h"

namespace qevpy {

namespace {

// `key` of the config dict as a signed 64-bit integer when present.
bool opt_limit(PyObject* dict, const char* key, std::optional<int64_t>& out) {
  // With no config dict at all, both limits stay unset.
  if (dict == nullptr) return true;
  bool failed = false;
  Ref value = dict_get(dict, key, &failed);
  if (failed) return false;
  // A missing key leaves out empty, and it is passed on to the engine that way.
  if (!value) return true;
  out = extract_i64(value.get());
  // Returns false when extract_i64 yields nothing.
  return out.has_value();
}

PyObject* detect_temporal_issues(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"data", true}, {"time_col", true}, {"config", false}};
  BoundArgs<3> a;
  if (!bind("detect_temporal_issues()", kParams, args, kwargs, a)) return nullptr;
  // Ctrl-C reaches the conversions and the engine run below.
  ScopedSignalCheck interruptible;
  // data, time_col and config are all checked before data is converted into a frame.
  if (!arg_dict("data", a[0])) return nullptr;
  std::optional<std::string> time_col = arg_str("time_col", a[1]);
  if (!time_col) return nullptr;
  PyObject* config = nullptr;
  if (!arg_optional_dict("config", a[2], &config)) return nullptr;

  std::optional<qev_data::DataFrame> frame = dict_to_dataframe(a[0]);
  if (!frame) return nullptr;
  std::optional<int64_t> max_timestamp;
  std::optional<int64_t> gap_threshold;
  if (!opt_limit(config, "max_timestamp", max_timestamp)) return nullptr;
  if (!opt_limit(config, "gap_threshold", gap_threshold)) return nullptr;

  // time_col is not looked up in the frame here; it is handed to the engine as given.
  const std::vector<qev::ValidationFinding> findings =
      qev::detect_temporal_issues(frame->columns(), *time_col, max_timestamp, gap_threshold);
  std::vector<std::string> codes;
  codes.reserve(findings.size());
  // Only each finding's code crosses to Python, in the order the engine returned them.
  for (const qev::ValidationFinding& f : findings) codes.push_back(f.code());
  return py_str_list(codes).release();
}

}  // namespace

PyMethodDef kTemporalDef = {"detect_temporal_issues", guarded_method<detect_temporal_issues>(),
                            METH_VARARGS | METH_KEYWORDS,
                            "detect_temporal_issues(data, time_col, config=None)\n--\n\n"};

}  // namespace qevpy
