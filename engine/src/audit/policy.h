// Policy gates over a report's findings: suppressions (acknowledged findings
// to drop), owner attributions of what remains, and requirements on how many
// findings of a code may remain. `apply_policy` is pure and infallible once
// the policy is built; the only fallible piece is reading an operator name.
// The policy fingerprint depends on the policy alone, never on the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/id.h"
#include "record/report.h"
#include "record/result.h"

namespace qev {

// Byte-wise, case-sensitive; "*" matches any run of bytes, including none.
bool glob_match(std::string_view pattern, std::string_view text);

// How a rule selects findings by column. `Any` also accepts findings without
// a column; `Exact` and `Glob` need a column that equals / matches.
struct ColumnMatcher {
  enum class Kind : uint8_t { kAny, kExact, kGlob };

  Kind kind = Kind::kAny;
  std::string pattern;  // empty for kAny

  // Glob when the text contains "*", otherwise Exact.
  static ColumnMatcher from_pattern(std::string text);
  static ColumnMatcher any() { return {}; }
  bool accepts(const std::optional<std::string>& column) const;
};

struct SuppressionRule {
  std::string code;
  ColumnMatcher column;
  std::string reason;
};

struct OwnerRule {
  std::string team;
  std::optional<std::string> code;  // absent: every code
  ColumnMatcher column;
};

enum class RequirementOperator : uint8_t { kEqZero, kLe, kGe, kLt, kGt, kEq };

// Accepts every spelling of the operator table ("le", "<=", "lte", ...).
Result<RequirementOperator> parse_requirement_operator(std::string_view text);
// Canonical symbol used in the policy fingerprint: "==0", "<=", ">=", "<", ">", "==".
std::string_view requirement_operator_symbol(RequirementOperator op);
bool requirement_satisfied(RequirementOperator op, uint64_t observed, uint64_t threshold);

struct RequiredFindingRule {
  std::string code;
  RequirementOperator op = RequirementOperator::kEqZero;
  uint64_t threshold = 0;
  std::optional<std::string> owner;
};

struct Policy {
  std::vector<SuppressionRule> suppressions;
  std::vector<OwnerRule> owners;
  std::vector<RequiredFindingRule> requirements;
};

// Error texts of the policy reader for a rule missing its required key.
inline constexpr std::string_view kSuppressionNeedsCode = "SuppressionRule needs `code`";
inline constexpr std::string_view kOwnerNeedsTeam = "OwnerRule needs `team`";
inline constexpr std::string_view kRequirementNeedsCode = "RequiredFindingRule needs `code`";

struct SuppressionDecision {
  std::string code;
  std::string reason;
  std::optional<std::string> column_pattern;  // absent for an Any rule
  FingerprintId finding_id;
  uint64_t rule_index = 0;
  Severity severity = Severity::kInfo;
  FingerprintId decision_id;
};

struct OwnerAttribution {
  std::string team;
  FingerprintId finding_id;
  uint64_t rule_index = 0;
};

struct RequirementResult {
  std::string code;
  std::optional<std::string> owner;
  uint64_t threshold = 0;
  uint64_t observed = 0;
  RequirementOperator op = RequirementOperator::kEqZero;
  bool satisfied = false;
};

struct PolicyResult {
  std::vector<SuppressionDecision> suppressed;  // report order
  std::vector<OwnerAttribution> attributions;   // report order
  std::vector<RequirementResult> requirements;  // requirement order
  std::vector<ValidationFinding> remaining;     // report order, copies
  FingerprintId policy_fingerprint;

  bool gate_fails() const;
  bool all_requirements_satisfied() const { return !gate_fails(); }
};

// Each finding is suppressed by the first matching rule; each remaining one is
// owned by the first matching owner rule.
PolicyResult apply_policy(const std::vector<ValidationFinding>& findings, const Policy& policy);

}  // namespace qev
