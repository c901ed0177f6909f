// Findings, evidence and the validation report. Records are plain values
// made only through their constructors (`ValidationFinding::make`,
// `VetraReport::make`), which derive the id, the canonical order, the severity
// counts and the run id; they are immutable afterwards. Copies are deep.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/id.h"
#include "validation/per_value_lineage_types.h"

namespace qev {

enum class Severity : uint8_t { kInfo = 0, kNotice = 1, kWarning = 2, kError = 3 };

// "info", "notice", "warning", "error".
std::string_view severity_name(Severity s);

// One typed evidence item. Exactly one kind; fields other than the kind's own
// are unused (zero / empty).
struct FindingEvidence {
  enum class Kind : uint8_t { kCount, kRatio, kRange, kMetric, kSample };

  Kind kind = Kind::kCount;
  std::string label;
  uint64_t count = 0;  // kCount
  double value = 0.0;  // kRatio, kMetric; kRange: min
  double max = 0.0;    // kRange
  std::string text;    // kSample

  static FindingEvidence Count(std::string label, uint64_t v);
  static FindingEvidence Ratio(std::string label, double v);
  static FindingEvidence Range(std::string label, double min, double max);
  static FindingEvidence Metric(std::string label, double v);
  static FindingEvidence Sample(std::string label, std::string v);

  // "count", "ratio", "range", "metric", "sample".
  std::string_view kind_name() const;
  // Tag byte, label, 0x00, payload: the bytes hashed into the finding id.
  std::string canonical_bytes() const;
};

using RowRange = std::pair<uint64_t, uint64_t>;

class ValidationFinding {
 public:
  // Computes the id from code, severity, message, column, row range and
  // evidence; sample size, assumptions and next checks are not hashed.
  static ValidationFinding make(std::string code, Severity severity, std::string message,
                                std::optional<std::string> column,
                                std::optional<RowRange> row_range,
                                std::vector<FindingEvidence> evidence, uint64_t sample_size,
                                std::vector<std::string> assumptions,
                                std::vector<std::string> suggested_next_checks);

  FingerprintId id() const { return id_; }
  const std::string& code() const { return code_; }
  Severity severity() const { return severity_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& column() const { return column_; }
  const std::optional<RowRange>& row_range() const { return row_range_; }
  uint64_t sample_size() const { return sample_size_; }
  const std::vector<FindingEvidence>& evidence() const { return evidence_; }
  const std::vector<std::string>& assumptions() const { return assumptions_; }
  const std::vector<std::string>& suggested_next_checks() const { return suggested_next_checks_; }

 private:
  ValidationFinding() = default;

  FingerprintId id_;
  std::string code_;
  Severity severity_ = Severity::kInfo;
  std::string message_;
  std::optional<std::string> column_;
  std::optional<RowRange> row_range_;
  uint64_t sample_size_ = 0;
  std::vector<FindingEvidence> evidence_;
  std::vector<std::string> assumptions_;
  std::vector<std::string> suggested_next_checks_;
};

// Canonical report order: severity, code (byte-wise), column (absent first,
// then byte-wise), id. Stable.
void sort_findings(std::vector<ValidationFinding>& findings);

struct VetraInputSummary {
  std::string dataset_label;
  uint64_t n_rows = 0;
  uint64_t n_cols = 0;
  std::map<std::string, std::string> column_types;  // name -> type name
};

struct SeverityCounts {
  uint64_t info = 0;
  uint64_t notice = 0;
  uint64_t warning = 0;
  uint64_t error = 0;
};

struct ColumnBeliefReport {
  std::string column;
  std::vector<ValidationFinding> findings;  // this column's findings, report order
  double missing_rate = 0.0;
  uint64_t distinct_count = 0;
  bool is_constant = false;
  bool is_near_constant = false;
};

class VetraReport {
 public:
  // Sorts the findings, counts them and derives the run id.
  static VetraReport make(VetraInputSummary input, std::vector<ValidationFinding> findings,
                          std::map<std::string, ColumnBeliefReport> column_beliefs,
                          std::vector<std::string> assumptions);

  uint32_t schema_version() const { return 1; }
  FingerprintId run_id() const { return run_id_; }
  const VetraInputSummary& input() const { return input_; }
  const std::vector<ValidationFinding>& findings() const { return findings_; }
  const SeverityCounts& severity_counts() const { return counts_; }
  const std::vector<std::string>& assumptions() const { return assumptions_; }
  const std::map<std::string, ColumnBeliefReport>& column_beliefs() const {
    return column_beliefs_;
  }
  const std::optional<PerValueLineageMap>& per_value_lineage() const { return per_value_lineage_; }

  // Only the pipeline attaches per-value lineage; it does not enter the run id.
  void attach_per_value_lineage(PerValueLineageMap lineage) {
    per_value_lineage_ = std::move(lineage);
  }

 private:
  VetraReport() = default;

  FingerprintId run_id_;
  VetraInputSummary input_;
  std::vector<ValidationFinding> findings_;
  SeverityCounts counts_;
  std::vector<std::string> assumptions_;
  std::map<std::string, ColumnBeliefReport> column_beliefs_;
  std::optional<PerValueLineageMap> per_value_lineage_;
};

}  // namespace qev
