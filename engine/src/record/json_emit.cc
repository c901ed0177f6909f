/*
 * Writes a VetraReport as compact JSON by appending directly to one string. emit_vetra_report_json
 * writes the top-level fields in a fixed order and passes each finding to write_finding, which
 * passes each evidence item to write_evidence. Every string goes through write_string and every
 * number through the numtext appenders, so the output bytes depend only on the report's contents.
 * The key order here is the exact order the reader in json_read.cc expects, field by field, so the
 * two must change together.
 */
#include "record/json_emit.h"

#include "record/numtext.h"

namespace qev {

void write_string(std::string& buf, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  buf.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Ordinary bytes, including every byte at or above 0x80, only extend the pending run; nothing
    // is appended until a byte needs escaping, so unchanged text goes in with as few appends as
    // possible.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    buf.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        buf.append("\\\"");
        break;
      case '\\':
        buf.append("\\\\");
        break;
      case '\t':
        buf.append("\\t");
        break;
      case '\n':
        buf.append("\\n");
        break;
      case '\r':
        buf.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        buf.append(esc, 6);
      }
    }
  }
  // Flushes the run after the last escaped byte, or the whole text when nothing needed escaping.
  buf.append(text.substr(run));
  buf.push_back('"');
}

void write_string_array(std::string& buf, const std::vector<std::string>& texts) {
  buf.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) buf.push_back(',');
    write_string(buf, texts[i]);
  }
  buf.push_back(']');
}

namespace {

void write_id(std::string& buf, FingerprintId id) {
  buf.push_back('"');
  append_hex16(buf, id.value);
  buf.push_back('"');
}

void write_evidence(std::string& buf, const FindingEvidence& e) {
  buf.append("{\"kind\":\"");
  buf.append(e.kind_name());
  buf.append("\",\"label\":");
  write_string(buf, e.label);
  switch (e.kind) {
    case FindingEvidence::Kind::kCount:
      buf.append(",\"value\":");
      append_u64(buf, e.count);
      break;
    case FindingEvidence::Kind::kRatio:
    case FindingEvidence::Kind::kMetric:
      buf.append(",\"value\":");
      append_json_float(buf, e.value);
      break;
    // A range keeps its lower bound in value and its upper bound in max, and they are written
    // under the keys min and max.
    case FindingEvidence::Kind::kRange:
      buf.append(",\"min\":");
      append_json_float(buf, e.value);
      buf.append(",\"max\":");
      append_json_float(buf, e.max);
      break;
    case FindingEvidence::Kind::kSample:
      buf.append(",\"value\":");
      write_string(buf, e.text);
      break;
  }
  buf.push_back('}');
}

}  // namespace

void write_finding(std::string& buf, const ValidationFinding& f) {
  buf.append("{\"id\":");
  write_id(buf, f.id());
  // Codes and severity names are escaped like every other string: engine-made
  // codes are unchanged by it, and a code read back from JSON stays valid JSON.
  buf.append(",\"code\":");
  write_string(buf, f.code());
  buf.append(",\"severity\":");
  write_string(buf, severity_name(f.severity()));
  buf.append(",\"message\":");
  write_string(buf, f.message());
  buf.append(",\"column\":");
  // An absent column is written as JSON null, not as an empty string, so the reader can tell the
  // two apart.
  if (f.column())
    write_string(buf, *f.column());
  else
    buf.append("null");
  buf.append(",\"row_range\":");
  if (f.row_range()) {
    buf.push_back('[');
    append_u64(buf, f.row_range()->first);
    buf.push_back(',');
    append_u64(buf, f.row_range()->second);
    buf.push_back(']');
  } else {
    buf.append("null");
  }
  buf.append(",\"sample_size\":");
  append_u64(buf, f.sample_size());
  buf.append(",\"evidence\":[");
  for (size_t i = 0; i < f.evidence().size(); ++i) {
    if (i) buf.push_back(',');
    write_evidence(buf, f.evidence()[i]);
  }
  buf.append("],\"assumptions\":");
  write_string_array(buf, f.assumptions());
  buf.append(",\"suggested_next_checks\":");
  write_string_array(buf, f.suggested_next_checks());
  buf.push_back('}');
}

std::string emit_vetra_report_json(const VetraReport& report) {
  std::string buf;
  // The reserve is only a size estimate; the buffer still grows when findings run longer.
  buf.reserve(256 + 256 * report.findings().size() + 64 * report.assumptions().size());
  buf.append("{\"schema_version\":");
  append_u64(buf, report.schema_version());
  buf.append(",\"run_id\":");
  write_id(buf, report.run_id());
  const VetraInputSummary& in = report.input();
  buf.append(",\"input\":{\"dataset_label\":");
  write_string(buf, in.dataset_label);
  buf.append(",\"n_rows\":");
  append_u64(buf, in.n_rows);
  buf.append(",\"n_cols\":");
  append_u64(buf, in.n_cols);
  buf.append(",\"column_types\":{");
  bool first = true;
  // Column types are written in the order the container yields them; the reader collects them into
  // a std::map, so a report read back lists them by key.
  for (const auto& [name, type] : in.column_types) {
    if (!first) buf.push_back(',');
    first = false;
    write_string(buf, name);
    buf.push_back(':');
    write_string(buf, type);
  }
  const SeverityCounts& c = report.severity_counts();
  buf.append("}},\"severity_counts\":{\"info\":");
  append_u64(buf, c.info);
  buf.append(",\"notice\":");
  append_u64(buf, c.notice);
  buf.append(",\"warning\":");
  append_u64(buf, c.warning);
  buf.append(",\"error\":");
  append_u64(buf, c.error);
  buf.append("},\"findings\":[");
  for (size_t i = 0; i < report.findings().size(); ++i) {
    if (i) buf.push_back(',');
    write_finding(buf, report.findings()[i]);
  }
  buf.append("],\"assumptions\":");
  write_string_array(buf, report.assumptions());
  buf.push_back('}');
  return buf;
}

}  // namespace qev
