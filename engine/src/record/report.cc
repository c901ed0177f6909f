/*
 * Builds the immutable finding and report records and gives each a content-derived id. Each id
 * comes from hashing its fields one by one with `fingerprint_bytes` under `kTagFinding` and then
 * combining the hashes with `fingerprint_compose`. `ValidationFinding::make` hashes each evidence
 * item's `canonical_bytes`. `VetraReport::make` sorts the findings, counts them by severity and
 * folds their ids into the run id, so findings must be complete before the report is made.
 */
#include "record/report.h"

#include <algorithm>
#include <cstring>

namespace qev {
namespace {

// Writes `v` as 8 bytes, lowest byte first, whatever the host byte order; for example, 1 becomes
// 01 followed by seven 00 bytes.
void put_le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Copies the exact bit pattern of the double, so 0.0 and -0.0, or two NaNs with different
// payloads, hash differently.
uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

uint64_t h(std::string_view s) { return fingerprint_bytes(kTagFinding, s); }

}  // namespace

std::string_view severity_name(Severity s) {
  switch (s) {
    case Severity::kInfo:
      return "info";
    case Severity::kNotice:
      return "notice";
    case Severity::kWarning:
      return "warning";
    case Severity::kError:
      return "error";
  }
  // Reached only for a value outside the four enumerators; such a value is named "info".
  return "info";
}

FindingEvidence FindingEvidence::Count(std::string label, uint64_t v) {
  FindingEvidence e;
  e.kind = Kind::kCount;
  e.label = std::move(label);
  e.count = v;
  return e;
}
FindingEvidence FindingEvidence::Ratio(std::string label, double v) {
  FindingEvidence e;
  e.kind = Kind::kRatio;
  e.label = std::move(label);
  e.value = v;
  return e;
}
FindingEvidence FindingEvidence::Range(std::string label, double min, double max) {
  FindingEvidence e;
  e.kind = Kind::kRange;
  e.label = std::move(label);
  e.value = min;
  e.max = max;
  return e;
}
FindingEvidence FindingEvidence::Metric(std::string label, double v) {
  FindingEvidence e;
  e.kind = Kind::kMetric;
  e.label = std::move(label);
  e.value = v;
  return e;
}
FindingEvidence FindingEvidence::Sample(std::string label, std::string v) {
  FindingEvidence e;
  e.kind = Kind::kSample;
  e.label = std::move(label);
  e.text = std::move(v);
  return e;
}

std::string_view FindingEvidence::kind_name() const {
  switch (kind) {
    case Kind::kCount:
      return "count";
    case Kind::kRatio:
      return "ratio";
    case Kind::kRange:
      return "range";
    case Kind::kMetric:
      return "metric";
    case Kind::kSample:
      return "sample";
  }
  return "count";
}

// Example: Count("n", 3) gives 'C', 'n', 0x00, then 03 and seven 00 bytes, 11 bytes in all. The
// NUL ends the label so it cannot run into the payload. A sample's text is last and unterminated.
std::string FindingEvidence::canonical_bytes() const {
  std::string out;
  out.reserve(1 + label.size() + 1 + 16 + text.size());
  switch (kind) {
    case Kind::kCount:
      out.push_back('C');
      break;
    case Kind::kRatio:
      out.push_back('R');
      break;
    case Kind::kRange:
      out.push_back('G');
      break;
    case Kind::kMetric:
      out.push_back('M');
      break;
    case Kind::kSample:
      out.push_back('S');
      break;
  }
  out.append(label);
  out.push_back('\0');
  switch (kind) {
    case Kind::kCount:
      put_le(out, count);
      break;
    case Kind::kRatio:
    case Kind::kMetric:
      put_le(out, bits(value));
      break;
    case Kind::kRange:
      put_le(out, bits(value));
      put_le(out, bits(max));
      break;
    case Kind::kSample:
      out.append(text);
      break;
  }
  return out;
}

ValidationFinding ValidationFinding::make(
    std::string code, Severity severity, std::string message, std::optional<std::string> column,
    std::optional<RowRange> row_range, std::vector<FindingEvidence> evidence, uint64_t sample_size,
    std::vector<std::string> assumptions, std::vector<std::string> suggested_next_checks) {
  std::vector<uint64_t> parts;
  parts.reserve(5 + evidence.size());
  parts.push_back(h(code));
  // Hashes the enum's underlying byte, so kError contributes the single byte 3.
  const char sev = static_cast<char>(severity);
  parts.push_back(h(std::string_view(&sev, 1)));
  parts.push_back(h(message));
  // An absent column or row range adds no part at all, so the part list is shorter rather than
  // holding a placeholder.
  if (column) parts.push_back(h(*column));
  if (row_range) {
    std::string rr;
    put_le(rr, row_range->first);
    put_le(rr, row_range->second);
    parts.push_back(h(rr));
  }
  // Evidence is hashed in the given order, so the same items in another order give another id.
  for (const FindingEvidence& e : evidence) parts.push_back(h(e.canonical_bytes()));

  ValidationFinding f;
  // The id is composed before any argument is moved into the record, because the hashes above read
  // those same strings.
  f.id_ = fingerprint_compose(kTagFinding, "finding", parts);
  f.code_ = std::move(code);
  f.severity_ = severity;
  f.message_ = std::move(message);
  f.column_ = std::move(column);
  f.row_range_ = row_range;
  f.sample_size_ = sample_size;
  f.evidence_ = std::move(evidence);
  f.assumptions_ = std::move(assumptions);
  f.suggested_next_checks_ = std::move(suggested_next_checks);
  return f;
}

void sort_findings(std::vector<ValidationFinding>& findings) {
  std::stable_sort(findings.begin(), findings.end(),
                   [](const ValidationFinding& a, const ValidationFinding& b) {
                     // Ascending enum value, so info findings come first and errors last.
                     if (a.severity() != b.severity()) return a.severity() < b.severity();
                     if (int c = a.code().compare(b.code()); c != 0) return c < 0;
                     const auto& ca = a.column();
                     const auto& cb = b.column();
                     // A finding without a column sorts before one with a column.
                     if (ca.has_value() != cb.has_value()) return !ca.has_value();
                     if (ca && cb) {
                       if (int c = ca->compare(*cb); c != 0) return c < 0;
                     }
                     // Equal ids keep their incoming relative order, because the sort is stable.
                     return a.id().value < b.id().value;
                   });
}

VetraReport VetraReport::make(VetraInputSummary input, std::vector<ValidationFinding> findings,
                              std::map<std::string, ColumnBeliefReport> column_beliefs,
                              std::vector<std::string> assumptions) {
  VetraReport r;
  // Sorting before hashing makes the run id independent of the order in which callers supplied the
  // findings.
  sort_findings(findings);
  for (const ValidationFinding& f : findings) {
    switch (f.severity()) {
      case Severity::kInfo:
        ++r.counts_.info;
        break;
      case Severity::kNotice:
        ++r.counts_.notice;
        break;
      case Severity::kWarning:
        ++r.counts_.warning;
        break;
      case Severity::kError:
        ++r.counts_.error;
        break;
    }
  }
  std::vector<uint64_t> parts;
  parts.reserve(3 + 2 * input.column_types.size() + findings.size());
  parts.push_back(h(input.dataset_label));
  parts.push_back(fingerprint_u64(kTagFinding, input.n_rows));
  parts.push_back(fingerprint_u64(kTagFinding, input.n_cols));
  // `column_types` is a `std::map`, so names are hashed in key order and the run id is
  // deterministic.
  for (const auto& [name, type] : input.column_types) {
    parts.push_back(h(name));
    parts.push_back(h(type));
  }
  // Column beliefs, assumptions and per-value lineage are never hashed. Changing them leaves the
  // run id unchanged.
  for (const ValidationFinding& f : findings) parts.push_back(f.id().value);
  r.run_id_ = fingerprint_compose(kTagFinding, "vetra-run", parts);
  r.input_ = std::move(input);
  r.findings_ = std::move(findings);
  r.column_beliefs_ = std::move(column_beliefs);
  r.assumptions_ = std::move(assumptions);
  return r;
}

}  // namespace qev
