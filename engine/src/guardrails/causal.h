// Causal guardrail: association-based risk indicators over a frame. It lists
// pairwise Pearson correlations of the numeric columns, strong ones as
// warnings, possible confounders of a target column, causal wording in a
// label text and the causal reading of model explanations. It never states
// an effect; every output is a warning that an association is only that.
// `causal_guardrail` is pure and cannot fail; only `parse_causal_mode` (used
// while reading a caller's config) returns an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.h"
#include "record/id.h"
#include "record/report.h"
#include "record/result.h"

namespace qev {

enum class CausalMode : uint8_t { kDefault, kObservationalOnly };

// "default" -> kDefault, "observational_only" -> kObservationalOnly, exactly;
// anything else fails with the "unknown causal mode" text.
Result<CausalMode> parse_causal_mode(std::string_view text);

struct CausalConfig {
  double strong_correlation_threshold = 0.7;
  double confounder_threshold = 0.4;
  CausalMode mode = CausalMode::kDefault;
  std::vector<std::string> causal_keywords = {"causes", "causal",     "leads_to",
                                              "due_to", "because_of", "drives"};
};

struct CorrelationFinding {
  std::string a;  // the byte-wise smaller name
  std::string b;
  double r = 0.0;  // signed, not clamped
  uint64_t n = 0;  // rows of the frame, not usable rows
};

struct ConfounderHint {
  std::string candidate;
  std::string partner;
  std::string target;
  double r_candidate_partner = 0.0;
  double r_candidate_target = 0.0;
};

enum class CausalWarningKind : uint8_t {
  kStrongCorrelationNoIntervention,
  kLikelyConfounder,
  kCausalLanguageInLabel,
  kObservationalOnly,
  kModelExplanationAsCausal,
};

// "StrongCorrelationNoIntervention", ... (the names Python shows).
std::string_view causal_warning_kind_name(CausalWarningKind kind);
// "strong-corr", "confounder", "causal-lang", "observational", "explain-as-cause".
std::string_view causal_warning_kind_slug(CausalWarningKind kind);
Severity causal_warning_kind_severity(CausalWarningKind kind);

class CausalWarning {
 public:
  // Severity comes from the kind; the id is a fingerprint of everything else.
  static CausalWarning make(CausalWarningKind kind, std::string message,
                            std::pair<std::string, std::string> columns, std::optional<double> r,
                            std::vector<std::string> assumptions);

  FingerprintId id() const { return id_; }
  CausalWarningKind kind() const { return kind_; }
  Severity severity() const { return severity_; }
  const std::string& message() const { return message_; }
  const std::pair<std::string, std::string>& columns() const { return columns_; }
  const std::optional<double>& r() const { return r_; }
  const std::vector<std::string>& assumptions() const { return assumptions_; }

 private:
  CausalWarning() = default;

  FingerprintId id_;
  CausalWarningKind kind_ = CausalWarningKind::kStrongCorrelationNoIntervention;
  Severity severity_ = Severity::kWarning;
  std::string message_;
  std::pair<std::string, std::string> columns_;
  std::optional<double> r_;
  std::vector<std::string> assumptions_;
};

struct CausalGuardrailReport {
  std::vector<CorrelationFinding> correlations;  // computation order
  std::vector<CausalWarning> warnings;           // slug, columns, message
  std::vector<ConfounderHint> confounder_hints;  // candidate, partner, target
  std::string disclaimer;
  bool observational_only = false;
};

// Correlations of every pair of Int/Float columns, ordered by name byte-wise,
// over the rows where neither value is NaN. A pair is skipped when fewer
// than two rows are usable, when either column is constant over them, or
// when the spread is not a finite positive number.
std::vector<CorrelationFinding> compute_correlations(
    std::span<const qev_data::NamedColumn> columns);

CausalGuardrailReport causal_guardrail(std::span<const qev_data::NamedColumn> columns,
                                       const CausalConfig& config,
                                       const std::optional<std::string>& target_column,
                                       const std::optional<std::string>& label_text,
                                       bool interpret_model_explanation_as_causal);

}  // namespace qev
