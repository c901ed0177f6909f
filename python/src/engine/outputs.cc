/*
 * Turns engine results into the values the Python functions return. Findings, drift and causal
 * results become JSON text appended to a std::string with the record writers, and findings use
 * write_finding, the same writer the report uses. Validate returns a Python tuple of the report
 * JSON, a per-column digest list and an optional lineage list. The JSON builders create no Python
 * objects. The tuple builders do, and on any failed step they return an empty Ref and drop
 * everything built so far.
 */
#include "outputs.h"

#include "binder.h"
#include "record/id.h"
#include "record/json_emit.h"
#include "record/numtext.h"

namespace qevpy {

namespace {

// Each field writer emits `"key":value` with no separator, so callers place the commas. The key is
// copied unescaped and must be a literal free of quotes and backslashes.
void write_u64_field(std::string& buf, const char* key, uint64_t v) {
  buf.push_back('"');
  buf.append(key);
  buf.append("\":");
  qev::append_u64(buf, v);
}

void write_float_field(std::string& buf, const char* key, double v) {
  buf.push_back('"');
  buf.append(key);
  buf.append("\":");
  qev::append_json_float(buf, v);
}

void write_str_field(std::string& buf, const char* key, std::string_view v) {
  buf.push_back('"');
  buf.append(key);
  buf.append("\":");
  qev::write_string(buf, v);
}

void write_findings(std::string& buf, const std::vector<qev::ValidationFinding>& findings) {
  buf.push_back('[');
  for (size_t i = 0; i < findings.size(); ++i) {
    // A comma goes before every finding except the first, so an empty vector gives "[]".
    if (i) buf.push_back(',');
    qev::write_finding(buf, findings[i]);
  }
  buf.push_back(']');
}

// The same text is used for the JSON "id" fields and the digest's finding ids, so the two can be
// matched.
std::string hex_id(qev::FingerprintId id) {
  std::string out;
  qev::append_hex16(out, id.value);
  return out;
}

const char* transform_name(qev::ValueTransform::Kind kind) {
  using K = qev::ValueTransform::Kind;
  switch (kind) {
    case K::kSentinelToNull:
      return "SentinelToNull";
    case K::kLowercase:
      return "Lowercase";
    case K::kNormalizeWhitespacePunct:
      return "NormalizeWhitespacePunct";
    case K::kStripCombiningMarks:
      return "StripCombiningMarks";
    case K::kRareCategory:
      return "RareCategory";
    case K::kTooManyDistinct:
      return "TooManyDistinct";
  }
  // Reached only for a value outside the listed enumerators, since every case above returns.
  return "";
}

// The stage's own figures: (text,) for the sentinel and punctuation stages,
// (count, limit) for the rare and too-many stages, () otherwise.
Ref transform_payload(const qev::ValueTransform& t) {
  using K = qev::ValueTransform::Kind;
  switch (t.kind) {
    case K::kSentinelToNull:
    case K::kNormalizeWhitespacePunct: {
      Ref text = py_str(t.text);
      if (!text) return Ref();
      // PyTuple_Pack takes its own reference to `text`, so the Ref's reference is released on
      // return.
      return Ref::steal(PyTuple_Pack(1, text.get()));
    }
    case K::kRareCategory:
    case K::kTooManyDistinct: {
      Ref count = py_u64(t.count);
      if (!count) return Ref();
      Ref limit = py_u64(t.limit);
      if (!limit) return Ref();
      return Ref::steal(PyTuple_Pack(2, count.get(), limit.get()));
    }
    // Lowercase and StripCombiningMarks carry no figures and get an empty tuple.
    default:
      return Ref::steal(PyTuple_New(0));
  }
}

Ref str_tuple(const std::vector<std::string>& items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return t;
  for (size_t i = 0; i < items.size(); ++i) {
    Ref s = py_str(items[i]);
    if (!s) return Ref();
    // PyTuple_SET_ITEM steals the reference, hence release(). If a later string fails, `t` frees
    // the partly filled tuple, and its unset slots are NULL, which tuple deallocation tolerates.
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return t;
}

Ref stage_tuple(const qev::LineageStage& stage) {
  Ref kind = py_str(transform_name(stage.transform.kind));
  if (!kind) return Ref();
  Ref payload = transform_payload(stage.transform);
  if (!payload) return Ref();
  // A stage without output gets None. The collisions are first copied into a vector so str_tuple
  // can take them.
  Ref output = stage.output ? py_str(*stage.output) : Ref::borrow(Py_None);
  if (!output) return Ref();
  Ref collisions =
      str_tuple(std::vector<std::string>(stage.collisions.begin(), stage.collisions.end()));
  if (!collisions) return Ref();
  // Each stage becomes (kind, payload, output, collisions).
  return Ref::steal(PyTuple_Pack(4, kind.get(), payload.get(), output.get(), collisions.get()));
}

Ref lineage_list(const qev::PerValueLineageMap& lineage) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return list;
  for (const auto& [key, entry] : lineage) {
    Ref stages = Ref::steal(PyList_New(static_cast<Py_ssize_t>(entry.stages.size())));
    if (!stages) return Ref();
    for (size_t i = 0; i < entry.stages.size(); ++i) {
      Ref stage = stage_tuple(entry.stages[i]);
      if (!stage) return Ref();
      // PyList_SET_ITEM steals, filling the list that was pre-sized to the stage count.
      PyList_SET_ITEM(stages.get(), static_cast<Py_ssize_t>(i), stage.release());
    }
    Ref column = py_str(entry.column);
    if (!column) return Ref();
    Ref value = py_str(entry.value);
    if (!value) return Ref();
    Ref item = Ref::steal(PyTuple_Pack(3, column.get(), value.get(), stages.get()));
    // PyList_Append adds its own reference, so `item`'s Ref drops ours. Each entry is (column,
    // value, stages).
    if (!item || PyList_Append(list.get(), item.get()) < 0) return Ref();
  }
  return list;
}

Ref digest_list(const qev::VetraReport& report) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return list;
  for (const auto& [name, belief] : report.column_beliefs()) {
    std::vector<std::string> ids;
    ids.reserve(belief.findings.size());
    for (const qev::ValidationFinding& f : belief.findings) ids.push_back(hex_id(f.id()));
    Ref column = py_str(name);
    if (!column) return Ref();
    Ref missing = py_f64(belief.missing_rate);
    if (!missing) return Ref();
    Ref distinct = py_u64(belief.distinct_count);
    if (!distinct) return Ref();
    Ref finding_ids = str_tuple(ids);
    if (!finding_ids) return Ref();
    // The digest entry is (column, missing_rate, distinct_count, is_constant, is_near_constant,
    // finding ids). PyTuple_Pack increments Py_True and Py_False itself.
    Ref item = Ref::steal(PyTuple_Pack(
        6, column.get(), missing.get(), distinct.get(), belief.is_constant ? Py_True : Py_False,
        belief.is_near_constant ? Py_True : Py_False, finding_ids.get()));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return Ref();
  }
  return list;
}

}  // namespace

std::string findings_json(const std::vector<qev::ValidationFinding>& findings) {
  std::string buf;
  write_findings(buf, findings);
  return buf;
}

std::string drift_json(const qev::InductionRiskReport& report) {
  std::string buf = "{";
  write_u64_field(buf, "n_train", report.n_train);
  buf.push_back(',');
  write_u64_field(buf, "n_test", report.n_test);
  buf.append(",\"shared_columns\":");
  qev::write_string_array(buf, report.shared_columns);
  buf.append(",\"train_only_columns\":");
  qev::write_string_array(buf, report.train_only_columns);
  buf.append(",\"test_only_columns\":");
  qev::write_string_array(buf, report.test_only_columns);
  buf.append(",\"findings\":");
  write_findings(buf, report.findings);
  buf.push_back(',');
  // The full drift report JSON is embedded as a string field, so Python receives it as text to
  // parse separately.
  write_str_field(buf, "report_json", qev::emit_drift_json(report));
  buf.push_back('}');
  return buf;
}

std::string causal_json(const qev::CausalGuardrailReport& report) {
  std::string buf = "{\"warnings\":[";
  for (size_t i = 0; i < report.warnings.size(); ++i) {
    const qev::CausalWarning& w = report.warnings[i];
    if (i) buf.push_back(',');
    buf.push_back('{');
    write_str_field(buf, "kind", qev::causal_warning_kind_name(w.kind()));
    buf.push_back(',');
    write_str_field(buf, "slug", qev::causal_warning_kind_slug(w.kind()));
    buf.push_back(',');
    write_str_field(buf, "id", hex_id(w.id()));
    buf.push_back(',');
    write_str_field(buf, "severity", qev::severity_name(w.severity()));
    buf.push_back(',');
    write_str_field(buf, "message", w.message());
    buf.append(",\"columns\":");
    // The column pair becomes a two-item array, for example ("a", "b") gives ["a","b"].
    qev::write_string_array(buf, {w.columns().first, w.columns().second});
    buf.append(",\"r\":");
    // A warning with no correlation value writes JSON null for "r".
    if (w.r()) {
      qev::append_json_float(buf, *w.r());
    } else {
      buf.append("null");
    }
    buf.append(",\"assumptions\":");
    qev::write_string_array(buf, w.assumptions());
    buf.push_back('}');
  }
  buf.append("],\"correlations\":[");
  for (size_t i = 0; i < report.correlations.size(); ++i) {
    const qev::CorrelationFinding& c = report.correlations[i];
    if (i) buf.push_back(',');
    buf.push_back('{');
    write_str_field(buf, "a", c.a);
    buf.push_back(',');
    write_str_field(buf, "b", c.b);
    buf.push_back(',');
    write_float_field(buf, "r", c.r);
    buf.push_back(',');
    write_u64_field(buf, "n", c.n);
    buf.push_back('}');
  }
  buf.append("],\"confounder_hints\":[");
  for (size_t i = 0; i < report.confounder_hints.size(); ++i) {
    const qev::ConfounderHint& h = report.confounder_hints[i];
    if (i) buf.push_back(',');
    buf.push_back('{');
    write_str_field(buf, "candidate", h.candidate);
    buf.push_back(',');
    write_str_field(buf, "partner", h.partner);
    buf.push_back(',');
    write_str_field(buf, "target", h.target);
    buf.push_back(',');
    write_float_field(buf, "r_candidate_partner", h.r_candidate_partner);
    buf.push_back(',');
    write_float_field(buf, "r_candidate_target", h.r_candidate_target);
    buf.push_back('}');
  }
  // "]," closes confounder_hints and supplies the comma before the disclaimer field.
  buf.append("],");
  write_str_field(buf, "disclaimer", report.disclaimer);
  buf.append(",\"observational_only\":");
  buf.append(report.observational_only ? "true" : "false");
  buf.push_back('}');
  return buf;
}

Ref validate_result(const qev::VetraReport& report, bool with_lineage) {
  Ref json = py_str(qev::emit_vetra_report_json(report));
  if (!json) return Ref();
  Ref digest = digest_list(report);
  if (!digest) return Ref();
  // The lineage is None when not requested, an empty list when requested but the report kept none,
  // and otherwise the stage list.
  Ref lineage = Ref::borrow(Py_None);
  if (with_lineage && report.per_value_lineage()) {
    lineage = lineage_list(*report.per_value_lineage());
    if (!lineage) return Ref();
  } else if (with_lineage) {
    lineage = Ref::steal(PyList_New(0));
    if (!lineage) return Ref();
  }
  return Ref::steal(PyTuple_Pack(3, json.get(), digest.get(), lineage.get()));
}

}  // namespace qevpy
