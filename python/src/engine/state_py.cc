// qev_vetra._engine.StateAccumulator: one mergeable validation state
// (engine/src/partial) filled from tables, from the bytes of other states or
// from other accumulators, then judged into the report `validate` gives for
// all of its rows.
//
// Every method reads its arguments with the lock held, then runs the engine
// with the lock released under an UnlockedRunControl (Ctrl-C and progress,
// common/signal_control.h). Meanwhile the accumulator is marked busy: another
// thread's call on it raises RuntimeError rather than racing. A method works
// on a copy of the state (its runs are shared, not copied) and commits it
// only when everything succeeded, so a failed or interrupted call leaves the
// accumulator as it was. StateError becomes ValueError, a spill file that
// cannot be written OSError.
//
// Spill files go under `spill_dir`, or a private directory made on the first
// spill and removed, with whatever is left in it, once neither this
// accumulator nor one that merged its runs holds it.
#include "state_py.h"

#include <stdlib.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binder.h"
#include "calls.h"
#include "common/guard.h"
#include "common/signal_control.h"
#include "options.h"
#include "outputs.h"
#include "partial/drift.h"
#include "partial/judge.h"
#include "partial/state.h"
#include "table_input.h"

namespace qevpy {

namespace {

namespace arrow = qev_data::arrow;
namespace partial = qev::partial;
namespace fs = std::filesystem;

constexpr const char* kClassName = "StateAccumulator";

class PrivateDir {
 public:
  static std::shared_ptr<PrivateDir> make() {
    std::error_code ec;
    fs::path parent = fs::temp_directory_path(ec);
    if (ec) parent = "/tmp";
    std::string name = (parent / "qev-state-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      throw partial::StateIoError("cannot create a spill directory under " + parent.string() +
                                  ": " + std::strerror(errno));
    }
    return std::shared_ptr<PrivateDir>(new PrivateDir(name));
  }
  ~PrivateDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Hands the heap's free pages back to the system (glibc keeps them in its
// arenas otherwise): the runs an add or merge replaced are freed in pieces
// below the mmap threshold, and a process that keeps adding batches under a
// memory limit would hold their pages on top of the limited state.
void release_free_heap() {
#if defined(__GLIBC__)
  Py_BEGIN_ALLOW_THREADS malloc_trim(0);
  Py_END_ALLOW_THREADS
#endif
}

// True when some table holds more runs than `bound` keeps (it merges them
// then, into a file when a memory limit is given).
bool too_many_runs(const partial::State& state) {
  if (state.row_keys.size() > partial::kMaxRuns) return true;
  for (const partial::ColumnState& c : state.columns) {
    if (c.values.size() > partial::kMaxRuns || c.levels.size() > partial::kMaxRuns) return true;
  }
  return false;
}

struct Accumulator {
  // Declared before the state: its runs (and their files) go first.
  std::shared_ptr<PrivateDir> own_dir;
  std::vector<std::shared_ptr<PrivateDir>> held_dirs;  // of accumulators merged in
  std::optional<fs::path> spill_dir;
  std::optional<uint64_t> memory_limit;
  uint64_t duplicate_sample_cap = 5;
  unsigned threads = 1;
  bool busy = false;
  partial::State state;

  void hold(const std::shared_ptr<PrivateDir>& dir) {
    if (!dir) return;
    for (const auto& d : held_dirs) {
      if (d == dir) return;
    }
    held_dirs.push_back(dir);
  }

  // After an add or merge (lock released): few runs per table, and at most
  // memory_limit bytes of them in memory.
  void settle(partial::State& next) {
    const uint64_t* limit = memory_limit ? &*memory_limit : nullptr;
    const fs::path* dir = spill_dir ? &*spill_dir : (own_dir ? &own_dir->path() : nullptr);
    if (limit != nullptr && dir == nullptr &&
        (partial::resident_bytes(next) > *limit || too_many_runs(next))) {
      own_dir = PrivateDir::make();
      dir = &own_dir->path();
    }
    partial::bound(next, limit, dir);
  }
};

struct AccObject {
  PyObject_HEAD Accumulator* acc;
};

Accumulator& acc_of(PyObject* self) { return *reinterpret_cast<AccObject*>(self)->acc; }

// Marks the accumulator busy for the scope (made and ended with the lock held).
class Busy {
 public:
  explicit Busy(Accumulator& acc) : acc_(acc) { acc_.busy = true; }
  ~Busy() { acc_.busy = false; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Accumulator& acc_;
};

bool check_idle(const Accumulator& acc) {
  if (!acc.busy) return true;
  raise(PyExc_RuntimeError, "StateAccumulator is in use by another thread");
  return false;
}

// Runs `fn` with the lock released; false with ValueError / OSError set for
// state errors. Other exceptions pass to the guard.
template <typename F>
bool run_unlocked(UnlockedRunControl& control, F&& fn) {
  try {
    control.run(std::forward<F>(fn));
    return true;
  } catch (const partial::StateIoError& e) {
    raise(PyExc_OSError, e.what());
  } catch (const partial::StateError& e) {
    raise_value_error(e.what());
  } catch (const fs::filesystem_error& e) {
    raise(PyExc_OSError, e.what());
  }
  return false;
}

// A count argument: an int >= 0.
std::optional<uint64_t> arg_count(const char* param, PyObject* value) {
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    raise_type_error(std::string("argument '") + param + "' must be int, got " +
                     type_short_name(value));
    return std::nullopt;
  }
  int overflow = 0;
  const long long signed_value = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (signed_value == -1 && overflow == 0 && PyErr_Occurred()) return std::nullopt;
  if (overflow < 0 || (overflow == 0 && signed_value < 0)) {
    raise_value_error(std::string("argument '") + param + "' must be >= 0");
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(value);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise(PyExc_OverflowError, std::string("argument '") + param + "' must be < 2**64");
    }
    return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

// ---- construction ------------------------------------------------------------------------

PyObject* acc_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"duplicate_sample_cap", false},
                                  {"memory_limit", false},
                                  {"spill_dir", false},
                                  {"threads", false}};
  BoundArgs<4> a;
  if (!bind("StateAccumulator()", kParams, args, kwargs, a)) return nullptr;
  auto acc = std::make_unique<Accumulator>();
  if (a[0] != nullptr) {
    std::optional<uint64_t> cap = arg_count("duplicate_sample_cap", a[0]);
    if (!cap) return nullptr;
    acc->duplicate_sample_cap = *cap;
  }
  if (a[1] != nullptr && a[1] != Py_None) {
    std::optional<uint64_t> limit = arg_count("memory_limit", a[1]);
    if (!limit) return nullptr;
    acc->memory_limit = *limit;
  }
  if (a[2] != nullptr && a[2] != Py_None) {
    Ref path = Ref::steal(PyOS_FSPath(a[2]));
    if (!path || !PyUnicode_Check(path.get())) {
      PyErr_Clear();
      return raise_type_error("argument 'spill_dir' must be None, str or os.PathLike[str], got " +
                              type_short_name(a[2]));
    }
    std::optional<std::string> text = extract_str(path.get());
    if (!text) return nullptr;
    if (text->empty()) return raise_value_error("argument 'spill_dir' must not be empty");
    acc->spill_dir = fs::path(*text);
  }
  if (!check_threads(a[3], acc->threads)) return nullptr;
  acc->state.duplicate_sample_cap = acc->duplicate_sample_cap;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<AccObject*>(self)->acc = acc.release();
  return self;
}

void acc_dealloc(PyObject* self) {
  delete reinterpret_cast<AccObject*>(self)->acc;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- adding ------------------------------------------------------------------------------

PyObject* acc_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"table", true}, {"row_offset", true}};
  BoundArgs<2> a;
  if (!bind("StateAccumulator.add()", kParams, args, kwargs, a)) return nullptr;
  Accumulator& acc = acc_of(self);
  if (!check_idle(acc)) return nullptr;
  std::optional<uint64_t> offset = arg_count("row_offset", a[1]);
  if (!offset) return nullptr;
  Busy busy(acc);
  std::optional<TableInput> input = TableInput::from_object(a[0], "table");
  if (!input) return nullptr;
  std::optional<arrow::ImportedTable> imported = read_table(*input, acc.threads);
  if (!imported) return nullptr;
  UnlockedRunControl control(nullptr, work_units(*imported));
  partial::State next;
  const bool ok = run_unlocked(control, [&] {
    qev::NullMaskMap arrow_masks;
    qev_data::DataFrame frame = to_frame(*imported, &arrow_masks);
    std::map<std::string, std::vector<uint64_t>> masks;
    for (auto& [name, mask] : arrow_masks) masks[name] = std::move(mask.rows);
    partial::State chunk =
        partial::collect(frame.columns(), *offset, masks, acc.duplicate_sample_cap, acc.threads);
    frame = qev_data::DataFrame();
    next = acc.state;
    partial::merge(next, std::move(chunk));
    acc.settle(next);
  });
  if (!ok) return nullptr;
  acc.state = std::move(next);
  release_free_heap();
  Py_RETURN_NONE;
}

// Merges `other` into the accumulator's state (lock held on entry; released
// while merging).
bool merge_state(Accumulator& acc, partial::State other, UnlockedRunControl& control) {
  if (!other.columns.empty() && other.duplicate_sample_cap != acc.duplicate_sample_cap) {
    raise_value_error("the state keeps duplicate_sample_cap " +
                      std::to_string(other.duplicate_sample_cap) + ", this accumulator " +
                      std::to_string(acc.duplicate_sample_cap));
    return false;
  }
  partial::State next;
  const bool ok = run_unlocked(control, [&] {
    next = acc.state;
    partial::merge(next, std::move(other));
    acc.settle(next);
  });
  if (!ok) return false;
  acc.state = std::move(next);
  release_free_heap();
  return true;
}

PyObject* acc_add_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"b", true}};
  BoundArgs<1> a;
  if (!bind("StateAccumulator.add_bytes()", kParams, args, kwargs, a)) return nullptr;
  Accumulator& acc = acc_of(self);
  if (!check_idle(acc)) return nullptr;
  if (!PyObject_CheckBuffer(a[0]) || PyUnicode_Check(a[0])) {
    return raise_type_error("argument 'b' must be bytes, bytearray or memoryview, got " +
                            type_short_name(a[0]));
  }
  Py_buffer view;
  if (PyObject_GetBuffer(a[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  Busy busy(acc);
  UnlockedRunControl control(nullptr, 0);
  partial::State other;
  // The buffer stays exported (a bytearray cannot be resized) while read.
  const std::string_view bytes(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  if (!run_unlocked(control, [&] { other = partial::deserialize(bytes); })) return nullptr;
  if (!merge_state(acc, std::move(other), control)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* acc_merge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"other", true}};
  BoundArgs<1> a;
  if (!bind("StateAccumulator.merge()", kParams, args, kwargs, a)) return nullptr;
  if (!PyObject_TypeCheck(a[0], Py_TYPE(self))) {
    raise_cannot_convert(a[0], kClassName);
    prefix_argument_error("other");
    return nullptr;
  }
  Accumulator& acc = acc_of(self);
  Accumulator& other = acc_of(a[0]);
  if (!check_idle(acc) || !check_idle(other)) return nullptr;
  Busy busy(acc);
  std::optional<Busy> busy_other;
  if (&other != &acc) busy_other.emplace(other);
  UnlockedRunControl control(nullptr, 0);
  if (!merge_state(acc, other.state, control)) return nullptr;
  // Our runs may now live in the other's private directory.
  if (&other != &acc) {
    acc.hold(other.own_dir);
    for (const auto& d : other.held_dirs) acc.hold(d);
  }
  Py_RETURN_NONE;
}

// ---- reading -----------------------------------------------------------------------------

Ref state_bytes(Accumulator& acc) {
  if (!check_idle(acc)) return Ref();
  Busy busy(acc);
  UnlockedRunControl control(nullptr, 0);
  std::string bytes;
  if (!run_unlocked(control, [&] { bytes = partial::serialize(acc.state); })) return Ref();
  return Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

PyObject* acc_to_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!bind_args("StateAccumulator.to_bytes()", {}, args, kwargs, nullptr)) return nullptr;
  return state_bytes(acc_of(self)).release();
}

// Pickling (process pools, distributed schedulers): the settings and the
// state's bytes. The spill directory stays behind: a path of this machine.
PyObject* acc_reduce(PyObject* self, PyObject*) {
  Accumulator& acc = acc_of(self);
  Ref bytes = state_bytes(acc);
  if (!bytes) return nullptr;
  Ref limit = acc.memory_limit ? py_u64(*acc.memory_limit) : Ref::borrow(Py_None);
  Ref cap = py_u64(acc.duplicate_sample_cap);
  Ref threads = py_u64(acc.threads);
  if (!limit || !cap || !threads) return nullptr;
  return Py_BuildValue("O(OOOO)O", reinterpret_cast<PyObject*>(Py_TYPE(self)), cap.get(),
                       limit.get(), Py_None, threads.get(), bytes.get());
}

PyObject* acc_setstate(PyObject* self, PyObject* state) {
  Ref args = Ref::steal(PyTuple_Pack(1, state));
  if (!args) return nullptr;
  return acc_add_bytes(self, args.get(), nullptr);
}

PyObject* acc_judge(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {
      {"label", true}, {"options", true}, {"threads", false}, {"progress", false}};
  // Keyword-only: positional arguments are refused.
  if (args != nullptr && PyTuple_GET_SIZE(args) > 0) {
    return raise_type_error("StateAccumulator.judge() takes 0 positional arguments but " +
                            std::to_string(PyTuple_GET_SIZE(args)) + " were given");
  }
  BoundArgs<4> a;
  if (!bind("StateAccumulator.judge()", kParams, args, kwargs, a)) return nullptr;
  Accumulator& acc = acc_of(self);
  if (!check_idle(acc)) return nullptr;
  unsigned n_threads = 1;
  PyObject* progress = a[3] == nullptr ? Py_None : a[3];
  if (!check_threads(a[2], n_threads) || !check_progress(progress)) return nullptr;
  std::optional<std::string> label = arg_str("label", a[0]);
  if (!label) return nullptr;
  std::optional<qev::ValidateOptions> opts = read_validate_options(a[1], *label);
  if (!opts) return nullptr;
  if (!opts->null_masks.empty()) {
    return raise_value_error(
        "option 'null_masks' must be empty: masks are collected with the chunks");
  }
  // Without an explicit cap the accumulator's applies.
  bool failed = false;
  Ref cap = dict_get(a[1], "duplicate_sample_cap", &failed);
  if (failed) return nullptr;
  if (!cap) opts->config.duplicate_sample_cap = acc.duplicate_sample_cap;
  opts->threads = n_threads;
  Busy busy(acc);
  const uint64_t total = acc.state.n_rows * std::max<uint64_t>(acc.state.columns.size(), 1);
  UnlockedRunControl control(progress, total);
  std::optional<qev::VetraReport> report;
  if (!run_unlocked(control, [&] { report.emplace(partial::judge(acc.state, *opts)); })) {
    return nullptr;
  }
  if (!report_done(progress, total)) return nullptr;
  return validate_result(*report, opts->config.record_per_value_lineage).release();
}

PyObject* acc_compare_drift(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {
      {"test", true}, {"config", false}, {"threads", false}, {"progress", false}};
  // `test` alone may be positional.
  if (args != nullptr && PyTuple_GET_SIZE(args) > 1) {
    return raise_type_error("StateAccumulator.compare_drift() takes 1 positional argument but " +
                            std::to_string(PyTuple_GET_SIZE(args)) + " were given");
  }
  BoundArgs<4> a;
  if (!bind("StateAccumulator.compare_drift()", kParams, args, kwargs, a)) return nullptr;
  if (!PyObject_TypeCheck(a[0], Py_TYPE(self))) {
    raise_cannot_convert(a[0], kClassName);
    prefix_argument_error("test");
    return nullptr;
  }
  if (!require_keyword("StateAccumulator.compare_drift", "config", a[1])) return nullptr;
  Accumulator& train = acc_of(self);
  Accumulator& test = acc_of(a[0]);
  if (!check_idle(train) || !check_idle(test)) return nullptr;
  unsigned n_threads = 1;
  PyObject* progress = a[3] == nullptr ? Py_None : a[3];
  if (!check_threads(a[2], n_threads) || !check_progress(progress)) return nullptr;
  std::optional<qev::DriftConfig> config = read_drift_config(a[1]);
  if (!config) return nullptr;
  Busy busy(train);
  std::optional<Busy> busy_test;
  if (&test != &train) busy_test.emplace(test);
  auto cells = [](const partial::State& s) {
    return s.n_rows * std::max<uint64_t>(s.columns.size(), 1);
  };
  const uint64_t total = cells(train.state) + cells(test.state);
  UnlockedRunControl control(progress, total);
  std::string json;
  if (!run_unlocked(control, [&] {
        json = drift_json(partial::compare_drift(train.state, test.state, *config, n_threads));
      })) {
    return nullptr;
  }
  if (!report_done(progress, total)) return nullptr;
  return py_str(json).release();
}

// ---- properties ----------------------------------------------------------------------------

template <uint64_t (*Fn)(const Accumulator&)>
PyObject* get_count(PyObject* self, void*) {
  const Accumulator& acc = acc_of(self);
  if (!check_idle(acc)) return nullptr;
  return py_u64(Fn(acc)).release();
}

uint64_t n_rows_of(const Accumulator& a) { return a.state.n_rows; }
uint64_t resident_of(const Accumulator& a) { return partial::resident_bytes(a.state); }
uint64_t spilled_of(const Accumulator& a) { return partial::spilled_bytes(a.state); }

PyMethodDef kMethods[] = {
    {"add", guarded_method<acc_add>(), METH_VARARGS | METH_KEYWORDS,
     "add($self, table, row_offset)\n--\n\n"
     "Collect an Arrow table whose first row is global row `row_offset`."},
    {"add_bytes", guarded_method<acc_add_bytes>(), METH_VARARGS | METH_KEYWORDS,
     "add_bytes($self, b)\n--\n\nMerge a state serialized by to_bytes()."},
    {"merge", guarded_method<acc_merge>(), METH_VARARGS | METH_KEYWORDS,
     "merge($self, other)\n--\n\nMerge another accumulator's state (the other is unchanged)."},
    {"to_bytes", guarded_method<acc_to_bytes>(), METH_VARARGS | METH_KEYWORDS,
     "to_bytes($self)\n--\n\nThe state's versioned, checksummed bytes."},
    {"__reduce__", guarded_method<acc_reduce>(), METH_NOARGS, nullptr},
    {"__setstate__", guarded_method<acc_setstate>(), METH_O, nullptr},
    {"judge", guarded_method<acc_judge>(), METH_VARARGS | METH_KEYWORDS,
     "judge($self, /, *, label, options, threads=1, progress=None)\n--\n\n"
     "The (report_json, digest, lineage) of validate over all collected rows."},
    {"compare_drift", guarded_method<acc_compare_drift>(), METH_VARARGS | METH_KEYWORDS,
     "compare_drift($self, test, *, config, threads=1, progress=None)\n--\n\n"
     "What compare_drift returns for this state's rows as train and `test`'s as test."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef kGetSet[] = {
    {"n_rows", guarded<get_count<n_rows_of>>, nullptr, "Rows collected.", nullptr},
    {"resident_bytes", guarded<get_count<resident_of>>, nullptr, "Bytes of runs held in memory.",
     nullptr},
    {"spilled_bytes", guarded<get_count<spilled_of>>, nullptr, "Bytes of runs in spill files.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

bool add_state_accumulator(PyObject* module) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(guarded<acc_new>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(acc_dealloc)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSet},
      {Py_tp_doc, const_cast<char*>(
                      "StateAccumulator(duplicate_sample_cap=5, memory_limit=None, spill_dir=None, "
                      "threads=1)\n--\n\n"
                      "A mergeable validation state: add tables, bytes of other states or other "
                      "accumulators, then judge.")},
      {0, nullptr}};
  PyType_Spec spec = {"qev_vetra._engine.StateAccumulator", static_cast<int>(sizeof(AccObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  if (!type) return false;
  return PyModule_AddObjectRef(module, kClassName, type.get()) == 0;
}

}  // namespace qevpy
