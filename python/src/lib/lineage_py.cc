// LineageBuilder, LineageGraph, AuditEvent and make_audit_event.
//
// Every method converts all of its arguments before it touches the builder,
// so a conversion error (or Python code run by a conversion) never leaves a
// half-applied change behind; the engine itself changes nothing on failure.
#include <map>

#include "audit/lineage.h"
#include "registry.h"

namespace qevpy {

namespace {

using qev::AuditEvent;
using qev::FingerprintId;
using qev::LineageBuilder;
using qev::LineageGraph;

// A FingerprintId reaches Python as its raw unsigned 64-bit value, and the methods below take ints
// back by the same value.
Ref py_id(FingerprintId id) { return py_u64(id.value); }

// `parents`: a sequence of ints (not a str), each an unsigned 64-bit value.
std::optional<std::vector<FingerprintId>> parents_arg(PyObject* obj) {
  // On failure the pending error gets the "parents" prefix so the message names the argument.
  std::optional<std::vector<uint64_t>> values = extract_u64_list(obj);
  if (!values) {
    prefix_argument_error("parents");
    return std::nullopt;
  }
  std::vector<FingerprintId> ids;
  ids.reserve(values->size());
  // Order and duplicates are kept as given; for example [3, 3, 7] gives three ids.
  for (uint64_t v : *values) ids.push_back(FingerprintId{v});
  return ids;
}

// `params`: absent, None or a dict of str to str. The items are taken as a
// snapshot first, so a key whose comparison runs Python code cannot change
// the dict under the walk.
std::optional<std::map<std::string, std::string>> params_arg(PyObject* obj) {
  // An absent or None params leaves dict null, which yields an empty map.
  PyObject* dict = nullptr;
  if (!arg_optional_dict("params", obj, &dict)) return std::nullopt;
  std::map<std::string, std::string> params;
  if (!dict) return params;
  // PyDict_Items returns a new list of (key, value) tuples, so the loop reads this copy rather
  // than the live dict.
  Ref items = Ref::steal(PyDict_Items(dict));
  if (!items) return std::nullopt;
  // The GET macros skip type checks, which holds because PyDict_Items always returns a list of
  // 2-tuples.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    // Both the key and the value are reported under "params" if they are not str.
    std::optional<std::string> key = arg_str("params", PyTuple_GET_ITEM(pair, 0));
    if (!key) return std::nullopt;
    std::optional<std::string> value = arg_str("params", PyTuple_GET_ITEM(pair, 1));
    if (!value) return std::nullopt;
    // std::map orders keys by string comparison, so add_idea gets the params sorted whatever the
    // dict's order; if two keys convert to the same string, the later pair wins.
    params.insert_or_assign(std::move(*key), std::move(*value));
  }
  return params;
}

// ---- AuditEvent ------------------------------------------------------------

const AuditEvent& event(PyObject* self) { return unbox<AuditEvent>(self); }

// Each AuditEvent getter copies one field into a new Python int or str.
PyObject* event_id(PyObject* self, void*) { return py_id(event(self).id).release(); }
PyObject* event_seq(PyObject* self, void*) { return py_u64(event(self).seq).release(); }
PyObject* event_kind(PyObject* self, void*) { return py_str(event(self).kind).release(); }
PyObject* event_note(PyObject* self, void*) { return py_str(event(self).note).release(); }
PyObject* event_run_label(PyObject* self, void*) { return py_str(event(self).run_label).release(); }
PyObject* event_subject_id(PyObject* self, void*) {
  return py_id(event(self).subject_id).release();
}

// Read-only fields: no setters, and the all-null entry ends the table.
PyGetSetDef kEventGetSet[] = {{"id", guarded<event_id>, nullptr, nullptr, nullptr},
                              {"seq", guarded<event_seq>, nullptr, nullptr, nullptr},
                              {"kind", guarded<event_kind>, nullptr, nullptr, nullptr},
                              {"note", guarded<event_note>, nullptr, nullptr, nullptr},
                              {"run_label", guarded<event_run_label>, nullptr, nullptr, nullptr},
                              {"subject_id", guarded<event_subject_id>, nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

// All five arguments are required and converted in order; the first one that fails returns with
// its error set, before any event is built.
PyObject* make_audit_event(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {
      {"run_label", true}, {"seq", true}, {"kind", true}, {"subject_id", true}, {"note", true}};
  BoundArgs<5> a;
  if (!bind("make_audit_event()", kParams, args, kwargs, a)) return nullptr;
  std::optional<std::string> run_label = arg_str("run_label", a[0]);
  if (!run_label) return nullptr;
  std::optional<uint64_t> seq = arg_u64("seq", a[1]);
  if (!seq) return nullptr;
  std::optional<std::string> kind = arg_str("kind", a[2]);
  if (!kind) return nullptr;
  std::optional<uint64_t> subject = arg_u64("subject_id", a[3]);
  if (!subject) return nullptr;
  std::optional<std::string> note = arg_str("note", a[4]);
  if (!note) return nullptr;
  // The event is built directly with the given seq, and nothing here compares it with other
  // events.
  return wrap(module_state(module).audit_event,
              AuditEvent::make(std::move(*run_label), *seq, std::move(*kind),
                               FingerprintId{*subject}, std::move(*note)))
      .release();
}

// ---- LineageGraph ----------------------------------------------------------

const LineageGraph& graph(PyObject* self) { return unbox<LineageGraph>(self); }

// The three count getters report the sizes of the graph's nodes, edges and audit vectors.
PyObject* graph_n_nodes(PyObject* self, void*) {
  return py_u64(graph(self).nodes().size()).release();
}
PyObject* graph_n_edges(PyObject* self, void*) {
  return py_u64(graph(self).edges().size()).release();
}
PyObject* graph_n_audit_events(PyObject* self, void*) {
  return py_u64(graph(self).audit().size()).release();
}
PyObject* graph_root(PyObject* self, void*) { return py_id(graph(self).root()).release(); }

// node_id must convert to an unsigned 64-bit value; the ids come back in the order ancestors
// returns them.
PyObject* graph_ancestors(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"node_id", true}};
  BoundArgs<1> a;
  if (!bind("LineageGraph.ancestors()", kParams, args, kwargs, a)) return nullptr;
  std::optional<uint64_t> node = arg_u64("node_id", a[0]);
  if (!node) return nullptr;
  const std::vector<FingerprintId> ids = graph(self).ancestors(FingerprintId{*node});
  // The list is made at full size with empty slots; if py_id fails part way, releasing the list
  // with empty slots is allowed.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    Ref v = py_id(ids[i]);
    if (!v) return nullptr;
    // PyList_SET_ITEM steals the reference, hence release() instead of get().
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v.release());
  }
  return list.release();
}

PyObject* graph_is_acyclic(PyObject* self, PyObject*) {
  return py_bool(graph(self).is_acyclic()).release();
}

PyObject* graph_emit_text(PyObject* self, PyObject*) {
  return py_str(qev::emit_lineage_text(graph(self))).release();
}

PyObject* graph_emit_mermaid(PyObject* self, PyObject*) {
  return py_str(qev::emit_lineage_mermaid(graph(self))).release();
}

// A present error becomes a ValueError with the engine's message; no error returns None.
PyObject* graph_validate_audit_monotonic(PyObject* self, PyObject*) {
  std::optional<qev::AuditMonotonicError> err = graph(self).validate_audit_monotonic();
  if (err) return raise_value_error(err->message());
  Py_RETURN_NONE;
}

// Read-only graph attributes; root_fingerprint reports root() as an int.
PyGetSetDef kGraphGetSet[] = {
    {"n_nodes", guarded<graph_n_nodes>, nullptr, nullptr, nullptr},
    {"n_edges", guarded<graph_n_edges>, nullptr, nullptr, nullptr},
    {"n_audit_events", guarded<graph_n_audit_events>, nullptr, nullptr, nullptr},
    {"root_fingerprint", guarded<graph_root>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef kGraphMethods[] = {
    {"ancestors", guarded_method<graph_ancestors>(), METH_VARARGS | METH_KEYWORDS,
     "ancestors($self, node_id)\n--\n\n"
     "Reachable ancestor set of `node_id`. Returns a sorted list of u64 ids."},
    {"is_acyclic", guarded_method<graph_is_acyclic>(), METH_NOARGS, "is_acyclic($self)\n--\n\n"},
    {"emit_text", guarded_method<graph_emit_text>(), METH_NOARGS, "emit_text($self)\n--\n\n"},
    {"emit_mermaid", guarded_method<graph_emit_mermaid>(), METH_NOARGS,
     "emit_mermaid($self)\n--\n\n"},
    {"validate_audit_monotonic", guarded_method<graph_validate_audit_monotonic>(), METH_NOARGS,
     "validate_audit_monotonic($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// ---- LineageBuilder ----------------------------------------------------------

LineageBuilder& builder(PyObject* self) { return unbox<LineageBuilder>(self); }

// run_label is converted before allocation, so a bad argument allocates nothing.
PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"run_label", true}};
  BoundArgs<1> a;
  if (!bind("LineageBuilder.__new__()", kParams, args, kwargs, a)) return nullptr;
  std::optional<std::string> run_label = arg_str("run_label", a[0]);
  if (!run_label) return nullptr;
  Ref obj = Ref::steal(alloc_box<LineageBuilder>(type));
  if (!obj) return nullptr;
  // alloc_box hands back a PyObject*, so it is cast to the box to build the LineageBuilder in
  // place from the moved label.
  reinterpret_cast<Box<LineageBuilder>*>(obj.get())->value.emplace(std::move(*run_label));
  return obj.release();
}

// Turns an engine Result into Python: an error becomes a ValueError with its message, and a value
// becomes its id as an int.
template <typename T>
PyObject* id_result(const qev::Result<T>& r) {
  if (!r) return raise_value_error(r.error());
  return py_id(r.value()).release();
}

PyObject* builder_add_impression(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {
      {"source", true}, {"kind", false}, {"n_rows", false}, {"columns", false}};
  BoundArgs<4> a;
  if (!bind("LineageBuilder.add_impression()", kParams, args, kwargs, a)) return nullptr;
  std::optional<std::string> source = arg_str("source", a[0]);
  if (!source) return nullptr;
  // Omitted optional arguments keep these defaults: kind "dataset", n_rows 0 and no columns.
  std::string kind = "dataset";
  if (!arg_str_or_default("kind", a[1], kind)) return nullptr;
  uint64_t n_rows = 0;
  if (a[2]) {
    std::optional<uint64_t> n = arg_u64("n_rows", a[2]);
    if (!n) return nullptr;
    n_rows = *n;
  }
  std::vector<std::string> columns;
  if (a[3]) {
    std::optional<std::vector<std::string>> c = arg_str_list("columns", a[3]);
    if (!c) return nullptr;
    columns = std::move(*c);
  }
  // The builder is called only once every argument has converted.
  return id_result(builder(self).add_impression(*source, kind, n_rows, std::move(columns)));
}

PyObject* builder_add_idea(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {
      {"name", true}, {"op_id", true}, {"parents", true}, {"params", false}, {"seed", false}};
  BoundArgs<5> a;
  if (!bind("LineageBuilder.add_idea()", kParams, args, kwargs, a)) return nullptr;
  std::optional<std::string> name = arg_str("name", a[0]);
  if (!name) return nullptr;
  std::optional<std::string> op_id = arg_str("op_id", a[1]);
  if (!op_id) return nullptr;
  std::optional<std::vector<FingerprintId>> parents = parents_arg(a[2]);
  if (!parents) return nullptr;
  std::optional<std::map<std::string, std::string>> params = params_arg(a[3]);
  if (!params) return nullptr;
  // seed stays unset, not zero, when absent or None, so the engine can tell "no seed" from seed 0.
  std::optional<uint64_t> seed;
  if (a[4] && a[4] != Py_None) {
    seed = arg_u64("seed", a[4]);
    if (!seed) return nullptr;
  }
  return id_result(
      builder(self).add_idea(*name, *op_id, std::move(*parents), std::move(*params), seed));
}

PyObject* builder_audit_note(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param kParams[] = {{"kind", true}, {"subject_id", true}, {"note", true}};
  BoundArgs<3> a;
  if (!bind("LineageBuilder.audit_note()", kParams, args, kwargs, a)) return nullptr;
  std::optional<std::string> kind = arg_str("kind", a[0]);
  if (!kind) return nullptr;
  std::optional<uint64_t> subject = arg_u64("subject_id", a[1]);
  if (!subject) return nullptr;
  std::optional<std::string> note = arg_str("note", a[2]);
  if (!note) return nullptr;
  // The success value is std::monostate and carries nothing, so success returns None.
  qev::Result<std::monostate> r =
      builder(self).audit_note(std::move(*kind), FingerprintId{*subject}, std::move(*note));
  if (!r) return raise_value_error(r.error());
  Py_RETURN_NONE;
}

// A finish error becomes a ValueError; on success the graph is moved into a new LineageGraph
// object.
PyObject* builder_finish(PyObject* self, PyObject*) {
  qev::Result<LineageGraph> r = builder(self).finish();
  if (!r) return raise_value_error(r.error());
  // This method has no module argument, so the LineageGraph type is found from self's type through
  // module_state.
  return wrap(module_state(Py_TYPE(self)).lineage_graph, std::move(r.value())).release();
}

PyMethodDef kBuilderMethods[] = {
    {"add_impression", guarded_method<builder_add_impression>(), METH_VARARGS | METH_KEYWORDS,
     "add_impression($self, source, kind=\"dataset\", n_rows=0, columns=...)\n--\n\n"
     "Add a leaf impression (a source dataset/table/event).\n"
     "\n"
     "Returns the fingerprint id as `int` (use it as the `parent` for ideas\n"
     "built on top of this impression)."},
    {"add_idea", guarded_method<builder_add_idea>(), METH_VARARGS | METH_KEYWORDS,
     "add_idea($self, name, op_id, parents, params=None, seed=None)\n--\n\n"
     "Add a derived idea node with a transformation record.\n"
     "\n"
     "`parents` is a list of parent fingerprint ids (returned by previous\n"
     "`add_impression` / `add_idea` calls). `op_id` is the operation\n"
     "identifier (e.g. \"filter\", \"join\", \"select\"). `params` is an optional\n"
     "dict of stable-string parameters used in fingerprinting."},
    {"audit_note", guarded_method<builder_audit_note>(), METH_VARARGS | METH_KEYWORDS,
     "audit_note($self, kind, subject_id, note)\n--\n\n"},
    {"finish", guarded_method<builder_finish>(), METH_NOARGS, "finish($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// The only class of the three with a constructor: builder_new binds run_label, and the doc gives
// the call signature.
PyTypeObject* make_lineage_builder_class(PyObject* module) {
  ClassSpec spec{"LineageBuilder", "LineageBuilder(run_label)\n--\n\n",
                 kBuilderMethods,  nullptr,
                 nullptr,          guarded<builder_new>};
  return make_class<LineageBuilder>(module, spec);
}

// No constructor slot, so in this file graphs come from LineageBuilder.finish.
PyTypeObject* make_lineage_graph_class(PyObject* module) {
  ClassSpec spec{"LineageGraph", nullptr, kGraphMethods, kGraphGetSet, nullptr, nullptr};
  return make_class<LineageGraph>(module, spec);
}

// No constructor slot either; events here come from make_audit_event.
PyTypeObject* make_audit_event_class(PyObject* module) {
  ClassSpec spec{"AuditEvent", nullptr, nullptr, kEventGetSet, nullptr, nullptr};
  return make_class<AuditEvent>(module, spec);
}

PyMethodDef kMakeAuditEventDef = {
    "make_audit_event", guarded_method<make_audit_event>(), METH_VARARGS | METH_KEYWORDS,
    "make_audit_event(run_label, seq, kind, subject_id, note)\n--\n\n"
    "Construct an audit event. Monotonicity (seq strictly increasing per\n"
    "run_label) is the caller's responsibility \u2014 use `LineageBuilder` for\n"
    "automatic seq assignment, or validate via `LineageGraph.validate_audit_monotonic`."};

}  // namespace qevpy
