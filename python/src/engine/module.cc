// qev_vetra._engine: the engine's entry points over Arrow tables.
//
// Every function follows the same path: arguments and option dicts are read
// with the lock held; the Arrow structs are taken out of the table object;
// then, with the lock released, the table is read into frame columns and the
// engine runs (UnlockedRunControl::run); the results are turned into Python objects
// with the lock held again. Ctrl-C and progress reach the run through the
// run control (common/signal_control.h); C++ exceptions stop at the guard
// (common/guard.h). Nothing of a failed call survives: the structs and
// columns are owned by RAII values released on every path.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binder.h"
#include "calls.h"
#include "common/guard.h"
#include "common/signal_control.h"
#include "frame.h"
#include "guardrails/temporal.h"
#include "numpy_api.h"
#include "options.h"
#include "outputs.h"
#include "run/pool.h"
#include "state_py.h"
#include "table_input.h"
#include "validation/pipeline.h"

namespace qevpy {

namespace arrow = qev_data::arrow;

namespace {

// The parsed arguments, each held by a reference for the whole call: with
// f(**d) they live in the caller's dict, and the code a call runs (a
// producer's __arrow_c_stream__, a progress callback) may empty it.
template <size_t N>
class Held {
 public:
  explicit Held(std::array<PyObject*, N> objects) {
    for (size_t i = 0; i < N; ++i) refs_[i] = Ref::borrow(objects[i]);
  }

 private:
  std::array<Ref, N> refs_;
};

}  // namespace

// ---- arguments ------------------------------------------------------------------------

bool require_keyword(const char* func, const char* param, PyObject* value) {
  if (value != nullptr) return true;
  PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument: '%s'", func, param);
  return false;
}

// `threads`: an int >= 0 (0 = every core), 1 when absent. The engine's output
// never depends on it. Counts above the machine's are capped there: more
// threads than cores only add switching.
bool check_threads(PyObject* value, unsigned& out) {
  out = 1;
  if (value == nullptr) return true;
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    raise_type_error("argument 'threads' must be int, got " + type_short_name(value));
    return false;
  }
  const long long n = PyLong_AsLongLong(value);
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < 0) {
    raise_value_error("argument 'threads' must be >= 0, got " + std::to_string(n));
    return false;
  }
  const unsigned cores = qev::resolve_threads(0);
  out = n == 0 || static_cast<unsigned long long>(n) > cores ? cores : static_cast<unsigned>(n);
  return true;
}

bool check_progress(PyObject* value) {
  if (value == nullptr || value == Py_None || PyCallable_Check(value)) return true;
  raise_type_error("argument 'progress' must be None or a callable (done, total), got " +
                   type_short_name(value));
  return false;
}

namespace {

std::optional<std::optional<std::string>> optional_str(const char* param, PyObject* value) {
  if (value == nullptr || value == Py_None) return std::optional<std::string>();
  std::optional<std::string> s = arg_str(param, value);
  if (!s) return std::nullopt;
  return s;
}

std::optional<std::optional<int64_t>> optional_i64(const char* param, PyObject* value) {
  if (value == nullptr || value == Py_None) return std::optional<int64_t>();
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    raise_type_error(std::string("argument '") + param + "' must be int or None, got " +
                     type_short_name(value));
    return std::nullopt;
  }
  std::optional<int64_t> v = arg_i64(param, value);
  if (!v) return std::nullopt;
  return v;
}

}  // namespace

// ---- reading tables ---------------------------------------------------------------------

std::optional<arrow::ImportedTable> read_table(TableInput& input, unsigned threads,
                                               arrow::ImportOptions options) {
  UnlockedRunControl control(nullptr, 0);
  options.progress = [](uint64_t rows) { qev::checkpoint(rows); };
  if (threads != 1) {
    options.run_columns = [threads](size_t n, const std::function<void(size_t)>& task) {
      qev::run_tasks(n, threads, task);
    };
  }
  auto result = control.run([&] { return input.read(options); });
  if (!result.ok()) return raise_import_error(result.error()), std::nullopt;
  return std::move(result.value());
}

// The frame of an imported table; Arrow null rows are merged into `masks`
// when given. Columns of one import always have equal lengths.
qev_data::DataFrame to_frame(arrow::ImportedTable& table, qev::NullMaskMap* masks) {
  if (masks != nullptr) {
    qev::NullMaskMap from_arrow;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      std::vector<uint64_t>& rows = table.null_rows[i];
      if (rows.empty()) continue;
      qev::NullMask& m = from_arrow[table.columns[i].name];
      if (m.rows.empty()) {
        m.rows = std::move(rows);
      } else {  // a repeated column name: one mask for the name
        rows.insert(rows.end(), m.rows.begin(), m.rows.end());
        m = qev::NullMask::from_indices(std::move(rows));
      }
    }
    if (!from_arrow.empty()) *masks = qev::merge_null_mask_maps(*masks, from_arrow);
  }
  auto built = qev_data::DataFrame::from_columns(std::move(table.columns));
  return std::move(std::get<qev_data::DataFrame>(built));
}

// Progress total of a run over `table`: its cells.
uint64_t work_units(const arrow::ImportedTable& table) {
  return table.n_rows * std::max<uint64_t>(table.columns.size(), 1);
}

// A finished run tells its progress callback once: progress(total, total),
// so a bar ends full however often the run itself reported.
bool report_done(PyObject* progress, uint64_t total) {
  if (progress == nullptr || progress == Py_None) return true;
  Ref result =
      Ref::steal(PyObject_CallFunction(progress, "KK", static_cast<unsigned long long>(total),
                                       static_cast<unsigned long long>(total)));
  return static_cast<bool>(result);
}

namespace {

// ---- validate ---------------------------------------------------------------------------

PyObject* validate(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"table", "label", "options", "threads", "progress", nullptr};
  PyObject* table = nullptr;
  PyObject* label = nullptr;
  PyObject* options = nullptr;
  PyObject* threads = nullptr;
  PyObject* progress = Py_None;
  unsigned n_threads = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:validate", const_cast<char**>(kKeywords),
                                   &table, &label, &options, &threads, &progress)) {
    return nullptr;
  }
  Held<5> held({table, label, options, threads, progress});
  if (!require_keyword("validate", "label", label) ||
      !require_keyword("validate", "options", options) || !check_threads(threads, n_threads) ||
      !check_progress(progress)) {
    return nullptr;
  }
  std::optional<std::string> label_text = arg_str("label", label);
  if (!label_text) return nullptr;
  std::optional<qev::ValidateOptions> opts = read_validate_options(options, *label_text);
  if (!opts) return nullptr;
  opts->threads = n_threads;
  std::optional<TableInput> input = TableInput::from_object(table, "table");
  if (!input) return nullptr;
  std::optional<arrow::ImportedTable> imported = read_table(*input, n_threads);
  if (!imported) return nullptr;

  const uint64_t total = work_units(*imported);
  UnlockedRunControl control(progress, total);
  qev::VetraReport report = control.run([&] {
    qev_data::DataFrame frame = to_frame(*imported, &opts->null_masks);
    return qev::validate(frame.columns(), *opts);
  });
  if (!report_done(progress, total)) return nullptr;
  return validate_result(report, opts->config.record_per_value_lineage).release();
}

// ---- compare_drift ------------------------------------------------------------------------

PyObject* compare_drift(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"train", "test", "config", "threads", "progress", nullptr};
  PyObject* train = nullptr;
  PyObject* test = nullptr;
  PyObject* config = nullptr;
  PyObject* threads = nullptr;
  PyObject* progress = Py_None;
  unsigned n_threads = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOO:compare_drift",
                                   const_cast<char**>(kKeywords), &train, &test, &config, &threads,
                                   &progress)) {
    return nullptr;
  }
  Held<5> held({train, test, config, threads, progress});
  if (!require_keyword("compare_drift", "config", config) || !check_threads(threads, n_threads) ||
      !check_progress(progress)) {
    return nullptr;
  }
  std::optional<qev::DriftConfig> drift_config = read_drift_config(config);
  if (!drift_config) return nullptr;
  // One table is read before the other's stream is asked for: a producer
  // (a DuckDB connection) may hold one open result at a time.
  std::optional<TableInput> train_input = TableInput::from_object(train, "train");
  if (!train_input) return nullptr;
  std::optional<arrow::ImportedTable> train_table = read_table(*train_input, n_threads);
  if (!train_table) return nullptr;
  std::optional<TableInput> test_input = TableInput::from_object(test, "test");
  if (!test_input) return nullptr;
  std::optional<arrow::ImportedTable> test_table = read_table(*test_input, n_threads);
  if (!test_table) return nullptr;

  const uint64_t total = work_units(*train_table) + work_units(*test_table);
  UnlockedRunControl control(progress, total);
  std::string json = control.run([&] {
    qev_data::DataFrame train_frame = to_frame(*train_table, nullptr);
    qev_data::DataFrame test_frame = to_frame(*test_table, nullptr);
    return drift_json(qev::compare(train_frame, test_frame, *drift_config, n_threads));
  });
  if (!report_done(progress, total)) return nullptr;
  return py_str(json).release();
}

// ---- causal_guardrail ---------------------------------------------------------------------

// Correlations skip NaN rows: an Int column's null rows become NaN (as a
// Float column) rather than entering the correlations as zeros.
void nulls_to_nan(arrow::ImportedTable& table) {
  for (size_t i = 0; i < table.columns.size(); ++i) {
    auto* ints = std::get_if<qev_data::Int>(&table.columns[i].column);
    if (ints == nullptr || table.null_rows[i].empty()) continue;
    qev_data::Float floats;
    floats.values.assign(ints->values.begin(), ints->values.end());
    for (uint64_t row : table.null_rows[i]) {
      floats.values[row] = std::numeric_limits<double>::quiet_NaN();
    }
    table.columns[i].column = std::move(floats);
    table.null_rows[i].clear();
  }
}

PyObject* causal_guardrail(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {
      "table", "target_column", "config", "label_text", "interpret_model_explanation_as_causal",
      nullptr};
  PyObject* table = nullptr;
  PyObject* target = nullptr;
  PyObject* config = nullptr;
  PyObject* label_text = nullptr;
  PyObject* explain = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:causal_guardrail",
                                   const_cast<char**>(kKeywords), &table, &target, &config,
                                   &label_text, &explain)) {
    return nullptr;
  }
  Held<5> held({table, target, config, label_text, explain});
  if (!require_keyword("causal_guardrail", "target_column", target) ||
      !require_keyword("causal_guardrail", "config", config) ||
      !require_keyword("causal_guardrail", "label_text", label_text) ||
      !require_keyword("causal_guardrail", "interpret_model_explanation_as_causal", explain)) {
    return nullptr;
  }
  std::optional<std::optional<std::string>> target_name = optional_str("target_column", target);
  if (!target_name) return nullptr;
  std::optional<std::optional<std::string>> label = optional_str("label_text", label_text);
  if (!label) return nullptr;
  std::optional<bool> explain_flag = arg_bool("interpret_model_explanation_as_causal", explain);
  if (!explain_flag) return nullptr;
  std::optional<qev::CausalConfig> causal_config = read_causal_config(config);
  if (!causal_config) return nullptr;
  std::optional<TableInput> input = TableInput::from_object(table, "table");
  if (!input) return nullptr;
  std::optional<arrow::ImportedTable> imported = read_table(*input);
  if (!imported) return nullptr;

  UnlockedRunControl control(nullptr, work_units(*imported));
  std::string json = control.run([&] {
    nulls_to_nan(*imported);
    qev_data::DataFrame frame = to_frame(*imported, nullptr);
    return causal_json(qev::causal_guardrail(frame.columns(), *causal_config, *target_name, *label,
                                             *explain_flag));
  });
  return py_str(json).release();
}

// ---- detect_temporal_issues / column_unit -------------------------------------------------

// A null time is no time: each null row of an integer or DateTime column
// takes the time of the row before it (leading nulls the first time present),
// so the order, cutoff and gap checks see the rows that have a time, at their
// own positions, and a missing time never shows as a jump back to 0.
void carry_times_over_nulls(arrow::ImportedTable& table) {
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const std::vector<uint64_t>& nulls = table.null_rows[i];
    // Before any write access: that would copy values the column borrows.
    if (nulls.empty()) continue;
    std::span<int64_t> values;
    bool timed = false;
    if (auto* ints = std::get_if<qev_data::Int>(&table.columns[i].column)) {
      values = std::span<int64_t>(ints->values.data(), ints->values.size());
      timed = true;
    }
    if (auto* times = std::get_if<qev_data::DateTime>(&table.columns[i].column)) {
      values = std::span<int64_t>(times->values.data(), times->values.size());
      timed = true;
    }
    if (!timed || nulls.size() == values.size()) continue;
    // The first row with a time: the first gap in the ascending null rows.
    uint64_t first = 0;
    while (first < nulls.size() && nulls[first] == first) ++first;
    const int64_t first_time = values[first];
    size_t k = 0;
    for (uint64_t row = 0; row < values.size() && k < nulls.size(); ++row) {
      if (nulls[k] != row) continue;
      values[row] = row == 0 || row < first ? first_time : values[row - 1];
      ++k;
    }
  }
}

PyObject* detect_temporal_issues(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"table", "time_col", "max_timestamp", "gap_threshold", nullptr};
  PyObject* table = nullptr;
  PyObject* time_col = nullptr;
  PyObject* max_timestamp = nullptr;
  PyObject* gap_threshold = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOO:detect_temporal_issues",
                                   const_cast<char**>(kKeywords), &table, &time_col, &max_timestamp,
                                   &gap_threshold)) {
    return nullptr;
  }
  Held<4> held({table, time_col, max_timestamp, gap_threshold});
  if (!require_keyword("detect_temporal_issues", "time_col", time_col) ||
      !require_keyword("detect_temporal_issues", "max_timestamp", max_timestamp) ||
      !require_keyword("detect_temporal_issues", "gap_threshold", gap_threshold)) {
    return nullptr;
  }
  std::optional<std::string> column = arg_str("time_col", time_col);
  if (!column) return nullptr;
  std::optional<std::optional<int64_t>> max_ts = optional_i64("max_timestamp", max_timestamp);
  if (!max_ts) return nullptr;
  std::optional<std::optional<int64_t>> gap = optional_i64("gap_threshold", gap_threshold);
  if (!gap) return nullptr;
  std::optional<TableInput> input = TableInput::from_object(table, "table");
  if (!input) return nullptr;
  // Only the time column is read: other columns of any type do not matter.
  arrow::ImportOptions only;
  only.only_fields = std::vector<std::string>{*column};
  std::optional<arrow::ImportedTable> imported = read_table(*input, 1, only);
  if (!imported) return nullptr;
  if (imported->columns.empty()) {
    return raise_value_error("time column `" + *column + "` not found");
  }
  const std::string format = imported->formats.front();

  UnlockedRunControl control(nullptr, work_units(*imported));
  std::string json = control.run([&] {
    carry_times_over_nulls(*imported);
    qev_data::DataFrame frame = to_frame(*imported, nullptr);
    return findings_json(qev::detect_temporal_issues(frame.columns(), *column, *max_ts, *gap));
  });
  Ref type = py_str(format);
  if (!type) return nullptr;
  Ref findings = py_str(json);
  if (!findings) return nullptr;
  return PyTuple_Pack(2, type.get(), findings.get());
}

PyObject* column_unit(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"table", "column", nullptr};
  PyObject* table = nullptr;
  PyObject* column = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:column_unit", const_cast<char**>(kKeywords),
                                   &table, &column)) {
    return nullptr;
  }
  Held<2> held({table, column});
  std::optional<std::string> name = arg_str("column", column);
  if (!name) return nullptr;
  std::optional<TableInput> input = TableInput::from_object(table, "table");
  if (!input) return nullptr;
  UnlockedRunControl control(nullptr, 0);
  auto fields = control.run([&] { return input->read_schema(); });
  if (!fields.ok()) return raise_import_error(fields.error());
  for (const arrow::FieldFormat& f : fields.value()) {
    if (f.name == *name) return py_str(f.format).release();
  }
  return raise_value_error("column `" + *name + "` not found");
}

// ---- module -------------------------------------------------------------------------------

PyMethodDef kMethods[] = {
    {"validate", guarded_method<validate>(), METH_VARARGS | METH_KEYWORDS,
     "validate(table, *, label, options, threads=1, progress=None)\n--\n\n"
     "Validate an Arrow table; returns (report_json, digest, lineage)."},
    {"compare_drift", guarded_method<compare_drift>(), METH_VARARGS | METH_KEYWORDS,
     "compare_drift(train, test, *, config, threads=1, progress=None)\n--\n\n"
     "Drift between two Arrow tables; returns one JSON object."},
    {"causal_guardrail", guarded_method<causal_guardrail>(), METH_VARARGS | METH_KEYWORDS,
     "causal_guardrail(table, *, target_column, config, label_text, "
     "interpret_model_explanation_as_causal)\n--\n\n"
     "Causal guardrail over an Arrow table; returns one JSON object."},
    {"detect_temporal_issues", guarded_method<detect_temporal_issues>(),
     METH_VARARGS | METH_KEYWORDS,
     "detect_temporal_issues(table, *, time_col, max_timestamp, gap_threshold)\n--\n\n"
     "Time-column checks; returns (arrow_format_of_time_col, findings_json)."},
    {"column_unit", guarded_method<column_unit>(), METH_VARARGS | METH_KEYWORDS,
     "column_unit(table, column)\n--\n\n"
     "The Arrow format string of one column of the table (e.g. \"tsu:UTC\")."},
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) {
  // The shared converters read NumPy bool scalars.
  if (!import_numpy()) return -1;
  return add_state_accumulator(module) ? 0 : -1;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(guarded<exec_module>)},
                             {0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "qev_vetra._engine",
                       "The qev_vetra engine over Arrow tables (C data / C stream interface).",
                       0,
                       kMethods,
                       kSlots,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

}  // namespace qevpy

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&qevpy::kModule); }
